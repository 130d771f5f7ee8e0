// The cells behind a Session handle; included only by the session's own sources.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/engine/session/compact_ids.hpp"
#include "kernel/engine/session/model_view_facts.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/ports/interaction_fact_writer.hpp"

namespace mirvak::kernel::engine {

struct Session::Cells {
  mutable std::mutex messages_mu;
  std::deque<model::Message> messages;
  /// How many assistant tool calls in `messages` carry each id; a tool result whose id counts 0
  /// is orphaned. Kept so the sweep need not rescan the list after every push.
  std::unordered_map<std::string, std::uint32_t> call_counts;
  /// How many tool results in `messages` carry each call id, so a sweep knows how many to find.
  std::unordered_map<std::string, std::uint32_t> result_counts;

  mutable std::mutex task_mu;
  TaskStore task_store;

  mutable std::mutex totals_mu;
  SessionTotals totals;
  mutable std::mutex times_mu;
  SessionTimes times;

  std::atomic<std::uint64_t> dropped_messages{0};
  /// Messages of the context history the latest model request left out.
  std::atomic<std::uint32_t> request_left_out{0};
  std::atomic<std::uint32_t> request_left_out_of_abandoned_turns{0};

  mutable std::mutex sweep_mu;
  std::vector<std::string> last_sweep;

  mutable std::mutex context_mu;
  SessionContextState context;
  /// Behind `context_mu` too: what the fixed-window cut reads of each message of `context.history`.
  ModelViewFacts view_facts;
  /// Behind `context_mu` too: by txn id, the first 8 bytes of the SHA-256 of each applied entry's
  /// canonical JSON, for every entry of the journal (24 bytes an entry).
  CompactIdMap<Digest8> journal_identities;

  mutable std::mutex boundary_mu;
  ActionBoundaryState action_boundary;

  mutable std::mutex recovery_mu;
  std::optional<ActiveRecoveryToolProjection> recovery_tool_projection;

  mutable std::mutex interaction_mu;
  InteractionState interaction;

  mutable std::mutex writer_mu;
  std::shared_ptr<ports::InteractionFactWriter> interaction_writer;

  mutable std::mutex semantic_mu;
  model::SemanticMemoryReducer semantic_memory;

  mutable std::mutex reasoning_mu;
  std::map<std::string, std::string, std::less<>> volatile_reasoning;

  mutable std::mutex inventory_mu;
  std::vector<std::string> effective_tool_inventory;
  mutable std::mutex registry_mu;
  std::optional<model::ToolRegistry> effective_tool_registry;
};

namespace session_detail {

/// Lowercase hex SHA-256 of a message's content, the empty text when absent.
[[nodiscard]] std::string content_sha256(const model::Message& message);
/// True when some history entry has the id. Caller holds `context`.
[[nodiscard]] bool history_has(const SessionContextState& context, std::string_view id);
/// The positions of the latest interaction's prompt and of the goal continuation after it, when that
/// interaction has no answer: a turn went on without it. Caller holds `context`.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> prompt_left_by_continuation(
    const SessionContextState& context);
/// Caller holds `context`.
void replace_failure(SessionContextState& context, std::string_view failure);
/// Caller holds `context`.
void keep_first_failure(SessionContextState& context, std::string_view failure);
/// The blob projection check for a message pushed under `id`; `content_sha256`, when not empty, is the
/// SHA-256 hex of `content` the caller already has. Caller holds `context`.
void check_blob_projection(SessionContextState& context, std::string_view id, std::string_view role,
                           std::string_view content, std::string_view content_sha256 = {});

}  // namespace session_detail
}  // namespace mirvak::kernel::engine
