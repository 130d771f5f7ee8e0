// The JSON forms of "output.json" and its enumerations.
#include "app/sub_agent/sub_agent_output.hpp"

#include "kernel/json/record.hpp"

namespace mirvak::app::sub_agent {

namespace json = kernel::json;

// Keeps no table of its own: the names are listed once, in the schema below, and serve both this
// function and the JSON form.
std::string_view termination_name(SubAgentTermination termination) { return json::enum_name(termination); }

// The names are given without their enumerators, so they match by position: "completed" stands for
// 0 and "interrupted" for 6. A new value has to take the same place in the enum and in this list,
// or the later names shift.
MIRVAK_JSON_DECLARE(SubAgentTermination) {
  static const auto schema = json::enumeration<SubAgentTermination>(
      "SubAgentTermination",
      {"completed", "turn_limit", "repeated_cycle", "unresolved_final", "cancelled", "runtime_error", "interrupted"});
  return schema;
}

// Also matched by position. These names are capitalised, unlike the lower-case termination names,
// so a cancelled child can carry "Cancelled" as its abort reason and "cancelled" as its
// termination.
MIRVAK_JSON_DECLARE(AbortReason) {
  static const auto schema = json::enumeration<AbortReason>("AbortReason", {"Cancelled", "Timeout"});
  return schema;
}

MIRVAK_JSON_DECLARE(SerializableSessionStats) {
  using S = SerializableSessionStats;
  // The static is built on the first call and reused afterwards. The order of the fields here is
  // the order of the keys in the output, so moving an entry changes the written text.
  static const auto schema =
      json::record<S>("SerializableSessionStats",
                      {json::field<&S::turns>("turns"), json::field<&S::tool_calls>("tool_calls"),
                       json::field<&S::tool_errors>("tool_errors"), json::field<&S::llm_errors>("llm_errors"),
                       json::field<&S::action_rejections>("action_rejections", json::omit_empty),
                       json::field<&S::action_boundary_episodes>("action_boundary_episodes", json::omit_empty),
                       json::field<&S::incomplete>("incomplete"), json::field<&S::termination>("termination"),
                       json::field<&S::tokens_in>("tokens_in"), json::field<&S::tokens_out>("tokens_out")});
  return schema;
}

MIRVAK_JSON_DECLARE(SubAgentOutput) {
  using O = SubAgentOutput;
  // The six optional members are marked to be written as null, so their keys stay present: a child
  // that was not aborted still has an "abort_reason" key. The nested `stats` differs, since its
  // two boundary counters disappear when they are 0. A member added to the struct is not written
  // until it is listed here, yet the defaulted comparison already includes it.
  static const auto schema = json::record<O>(
      "SubAgentOutput", {json::field<&O::schema_version>("schema_version"),
                         json::field<&O::sub_session_id>("sub_session_id"),
                         json::field<&O::parent_session_id>("parent_session_id", json::null_when_absent),
                         json::field<&O::req_id>("req_id"),
                         json::field<&O::sub_skill>("sub_skill", json::null_when_absent),
                         json::field<&O::stage_id>("stage_id", json::null_when_absent),
                         json::field<&O::depth>("depth"),
                         json::field<&O::started_at>("started_at"),
                         json::field<&O::finished_at>("finished_at"),
                         json::field<&O::abort_reason>("abort_reason", json::null_when_absent),
                         json::field<&O::turns>("turns"),
                         json::field<&O::tool_calls>("tool_calls"),
                         json::field<&O::tool_errors>("tool_errors"),
                         json::field<&O::llm_errors>("llm_errors"),
                         json::field<&O::incomplete>("incomplete"),
                         json::field<&O::aborted_by_orchestrator>("aborted_by_orchestrator"),
                         json::field<&O::termination>("termination"),
                         json::field<&O::error>("error", json::null_when_absent),
                         json::field<&O::final_response>("final_response", json::null_when_absent),
                         json::field<&O::stats>("stats")});
  return schema;
}

}  // namespace mirvak::app::sub_agent
