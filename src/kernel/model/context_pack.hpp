// The message list of one model request and the report of how a context strategy built it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/model/context_decision.hpp"
#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {

/// How a strategy cut the history for one request.
struct ContextPackReport {
  std::string strategy_id;
  /// Empty only for the "custom-v1" trim path.
  std::string strategy_digest;
  model::SharedTexts dropped_unit_ids;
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
  /// Messages of the session's context history the pack leaves out, where that is not the report's
  /// dropped messages (a context epoch leaves out the history its checkpoint replaced, while its
  /// report counts only what this request's rollover dropped).
  std::optional<std::uint32_t> history_left_out;
  /// Messages of abandoned turns (their prompts hidden from the model) among those left out.
  std::uint32_t abandoned_turns_left_out = 0;
  std::optional<ContextNote> context_note;
  std::optional<ContextTaskState> task_state;
};

}  // namespace mirvak::kernel::engine
