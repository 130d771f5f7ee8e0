/*
 * Defines the JSON form of a journal entry: a transaction id, an optional set of counter changes
 * and a payload. The entry's schema refers to the other two through its field types.
 */
#include "kernel/model/journal_entry.hpp"

#include "kernel/json/record.hpp"
#include "kernel/json/uuid_field.hpp"

namespace mirvak::kernel::model {

MIRVAK_JSON_DECLARE(StatsDelta) {
  using json::field;
  using S = StatsDelta;
  static const auto s = json::record<S>(
      "StatsDelta",
      {field<&S::turns>("turns"), field<&S::tool_calls>("tool_calls"), field<&S::tool_errors>("tool_errors"),
       field<&S::llm_errors>("llm_errors"), field<&S::total_tokens>("total_tokens"),
       field<&S::cached_tokens>("cached_tokens"), field<&S::dropped_messages>("dropped_messages", json::defaulted),
       field<&S::action_rejections>("action_rejections", json::omit_empty),
       field<&S::action_boundary_episodes>("action_boundary_episodes", json::omit_empty)});
  return s;
}

MIRVAK_JSON_DECLARE(EntryPayload) {
  // The payload carries no tag of its own, so its alternatives must stay distinguishable by their
  // content.
  static const auto s = json::untagged_union<EntryPayload>("EntryPayload");
  return s;
}

MIRVAK_JSON_DECLARE(JournalEntryFull) {
  using json::field;
  using E = JournalEntryFull;
  // A missing stats_delta is accepted on reading, and an empty one is written as null.
  static const auto s =
      json::record<E>("JournalEntryFull",
                      {json::uuid_field<&E::txn_id>("txn_id"),
                       field<&E::stats_delta>("stats_delta", json::null_when_absent), field<&E::payload>("payload")});
  return s;
}

}  // namespace mirvak::kernel::model
