// One durable journal line: the transaction id, the statistics delta and the untagged payload.
#pragma once

#include "kernel/json/fwd.hpp"
#include "kernel/model/audit_events.hpp"
#include "kernel/model/interaction.hpp"
#include "kernel/model/journal_meta.hpp"
#include "kernel/model/message.hpp"
#include "kernel/model/tool_execution.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirvak::kernel::model {

/// The change to the session's counters that an entry accounts for.
struct StatsDelta {
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t llm_errors = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint64_t dropped_messages = 0;
  /// Written only when not 0.
  std::uint32_t action_rejections = 0;
  /// Written only when not 0.
  std::uint32_t action_boundary_episodes = 0;
  friend bool operator==(const StatsDelta&, const StatsDelta&) = default;
};

using EntryPayloadVariant = std::variant<Message, AssistantToolCalls, JournalMetaFull, InteractionFact, AuditEvent>;

/// Untagged: the payload object is the alternative's own object. Reading tries the alternatives in
/// this order and takes the first that reads, so an object with a valid "role" is always a message.
struct EntryPayload : EntryPayloadVariant {
  using EntryPayloadVariant::EntryPayloadVariant;
  using EntryPayloadVariant::operator=;
  friend bool operator==(const EntryPayload&, const EntryPayload&) = default;
};

struct JournalEntryFull {
  /// Canonical lower-case UUID text; a fresh random version 4 for every entry.
  std::string txn_id;
  /// Written as null when absent.
  std::optional<StatsDelta> stats_delta;
  /// Stays the last member: the session takes a tool terminal's digest from the tail of the entry's
  /// encoding.
  EntryPayload payload;
  friend bool operator==(const JournalEntryFull&, const JournalEntryFull&) = default;
};

MIRVAK_JSON_DECLARE(StatsDelta);
MIRVAK_JSON_DECLARE(EntryPayload);
MIRVAK_JSON_DECLARE(JournalEntryFull);

}  // namespace mirvak::kernel::model
