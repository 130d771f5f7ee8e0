// The message list of one model request and the report of how a context strategy built it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/model/context_decision.hpp"
#include "kernel/error/error.hpp"
#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {

/// How a strategy cut the history for one request.
struct ContextPackReport {
  std::string strategy_id;
  /// Empty only for the "custom-v1" trim path.
  std::string strategy_digest;
  std::vector<std::string> dropped_unit_ids;
  std::optional<model::ContextDecision> decision;
  std::uint32_t window_tokens = 0;
  std::uint32_t request_budget_tokens = 0;
  std::uint32_t nominal_request_budget_tokens = 0;
  std::uint32_t effective_request_budget_tokens = 0;
  std::uint32_t recency_n = 0;
  std::uint32_t tool_result_cap_chars = 0;
  std::uint32_t source_tokens = 0;
  std::uint32_t kept_tokens = 0;
  std::uint32_t dropped_messages = 0;
  bool tool_result_cap_enabled = false;
  /// True exactly when `strategy_digest` is not empty; enables the output-limit continuation.
  bool strategy_digest_bound = false;
};

/// What the request assembly hands a strategy about the request being built.
struct ContextPackRequest {
  std::string strategy_environment_digest;
  std::string capability_snapshot_digest;
  std::uint32_t request_overhead_tokens = 0;
  std::uint32_t output_reserve_tokens = 0;
  std::optional<std::uint32_t> context_window_tokens;
  std::optional<std::uint32_t> provider_max_output_tokens;
  /// The logical request id the decision of a typed-history strategy is bound to.
  std::string request_id;
};

/// A synthetic note a strategy put into the pack's messages.
struct ContextNote {
  std::string text;
  /// Messages read and messages left out; both saturate.
  std::uint32_t source_messages = 0;
  std::uint32_t dropped_messages = 0;
  friend bool operator==(const ContextNote&, const ContextNote&) = default;
};

/// The in-progress tasks (ids and subjects in list order) a pack was built with.
struct ContextTaskState {
  std::vector<std::string> active_task_ids;
  std::vector<std::string> active_task_subjects;
  std::uint32_t recency_n = 0;
  friend bool operator==(const ContextTaskState&, const ContextTaskState&) = default;
};

/// The messages sent after the system message, in order, and the report (absent only for the null
/// context manager).
struct ContextPack {
  std::vector<model::Message> messages;
  std::optional<ContextPackReport> report;
  std::optional<ContextNote> context_note;
  std::optional<ContextTaskState> task_state;
};

/// True when the message carries at least one tool call.
[[nodiscard]] inline bool has_tool_calls(const model::Message& message) {
  return message.tool_calls.has_value() && !message.tool_calls->empty();
}

/// "tool-exchange:{ids joined by ,}" for a unit led by a message with tool calls, else
/// "message:{position}:{role}" of its first message.
[[nodiscard]] std::string context_unit_id(std::span<const model::Message> history, std::size_t first);

/// The identities of the stateless fixed-window strategies.
inline constexpr std::string_view kSuccess64kId = "success-64k-v1";
inline constexpr std::string_view kSuccess64kDigest =
    "178866bd7a532d36ae7ed44d031d32543802afa7ae96b1752046a312d61a8cea";
inline constexpr std::string_view kSuccess40kId = "success-40k-v1";
inline constexpr std::string_view kSuccess40kDigest =
    "30299f3267aea79bec278e538384f4913f29ae6a5c07b54c0d84f7bd71bcc823";
inline constexpr std::string_view kSuccess40kExactHistoryId = "success-40k-exact-history-v1";
inline constexpr std::string_view kSuccess40kExactHistoryDigest =
    "e6a7d2946efd7fda5260c75a3ff19581572f50f6fc64d46d0ce5cdce58f60a6b";

/// One fixed-window strategy: its identity, the window it assumes and the budget it cuts to.
struct FixedWindowSpec {
  std::string_view strategy_id;
  std::string_view strategy_digest;
  std::uint32_t window_tokens = 0;
  std::uint32_t budget_tokens = 0;
};

/// A report of a named strategy: its identity, one budget for all three budget fields, the
/// source and kept estimates and the dropped-message count, each narrowed to 32 bits.
[[nodiscard]] ContextPackReport named_strategy_report(std::string_view strategy_id, std::string_view strategy_digest,
                                                      std::uint32_t window_tokens, std::uint32_t budget_tokens,
                                                      std::uint64_t source_tokens, std::uint64_t kept_tokens,
                                                      std::uint64_t dropped_messages);

using TokenEstimator = std::function<std::uint64_t(std::span<const model::Message>)>;

/// The shared algorithm of the fixed-window strategies: the whole history when it fits the budget,
/// else the oldest whole units dropped (never the newest, never system messages or the first user
/// message) until it does. Fails with `Error::config` when no prefix of drops fits.
[[nodiscard]] std::expected<ContextPack, error::Error> pack_fixed_window(const FixedWindowSpec& spec,
                                                                        std::vector<model::Message> history,
                                                                        const TokenEstimator& estimate);

}  // namespace mirvak::kernel::engine
