// The display form of a core event: what a front end shows, with tool arguments and results
// already reduced to one-line summaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kernel/model/event_enums.hpp"

namespace mirvak::kernel::model {

// Holds one core event in a form ready for display, as a single variant over small value structs.
// from_event picks the struct and fills it, the implicit constructor wraps it into a view, and tag
// and to_json_text then work on whatever the variant holds. The structs are plain aggregates that
// own their strings and lists, so a view can outlive the event it was made from. CoreEvent is only
// declared here, because from_event takes it by reference and no member stores it.
struct CoreEvent;

/// One planned tool call of a model reply.
struct ToolPlanSummary {
  std::string name;
  std::string action;
  bool operator==(const ToolPlanSummary&) const = default;
};

struct EventView {
  struct SessionStart {
    std::string session_id;
    std::string started_at;
    bool operator==(const SessionStart&) const = default;
  };
  struct TurnStart {
    std::uint32_t turn = 0;
    bool operator==(const TurnStart&) const = default;
  };
  struct TurnStarted {
    std::uint32_t turn = 0;
    std::optional<std::string> started_at;
    bool operator==(const TurnStarted&) const = default;
  };
  struct TurnInput {
    std::uint32_t turn = 0;
    std::string content_preview;
    bool operator==(const TurnInput&) const = default;
  };
  // from_event fills this struct by position. messages and tool_defs have the same type, as do the
  // three optional counts, so reordering them here still compiles but puts the numbers under the
  // wrong names.
  struct LlmRequest {
    std::uint32_t turn = 0;
    std::string model;
    std::uint32_t messages = 0;
    std::uint32_t tool_defs = 0;
    // Empty means that no number was given, which is not the same as 0.
    std::optional<std::uint32_t> context_tokens;
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> max_output_tokens;
    bool operator==(const LlmRequest&) const = default;
  };
  struct LlmResponse {
    std::uint32_t turn = 0;
    std::optional<std::string> content_preview;
    std::uint32_t tool_calls = 0;
    std::uint32_t content_chars = 0;
    std::optional<std::uint64_t> elapsed_ms;
    bool operator==(const LlmResponse&) const = default;
  };
  struct LlmError {
    std::uint32_t turn = 0;
    std::string error;
    bool operator==(const LlmError&) const = default;
  };
  // Four counts of one type stand next to each other and are filled by position, so their order
  // must match the initialiser in from_event.
  struct LlmRetryScheduled {
    std::uint32_t turn = 0;
    std::uint32_t failed_attempt = 0;
    std::uint32_t next_attempt = 0;
    std::uint32_t max_attempts = 0;
    std::uint64_t wait_ms = 0;
    std::string reason;
    bool operator==(const LlmRetryScheduled&) const = default;
  };
  // from_event does not produce this bare form: a core tool call becomes a ToolCallSummary, which
  // also carries the shortened arguments.
  struct ToolCall {
    std::uint32_t turn = 0;
    std::string name;
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolCallSummary {
    std::uint32_t turn = 0;
    std::string name;
    std::string action;
    bool operator==(const ToolCallSummary&) const = default;
  };
  // from_event has no branch that builds this kind, so a batch enters a view through the
  // converting constructor.
  struct ToolPlanBatch {
    std::uint32_t turn = 0;
    std::vector<ToolPlanSummary> plans;
    bool operator==(const ToolPlanBatch&) const = default;
  };
  struct ToolResult {
    std::uint32_t turn = 0;
    std::string name;
    std::uint64_t latency_ms = 0;
    bool operator==(const ToolResult&) const = default;
  };
  // status must stay last. from_event lists values for the first four members only, and the one
  // left out becomes an empty optional.
  struct ToolResultSummary {
    std::uint32_t turn = 0;
    std::string name;
    std::string observation;
    std::uint64_t latency_ms = 0;
    /// Shown in place of "ok" for a call that completed but failed by its own account ("exit 2");
    /// display only, never written.
    std::optional<std::string> status;
    bool operator==(const ToolResultSummary&) const = default;
  };
  struct ToolError {
    std::uint32_t turn = 0;
    std::string name;
    std::string error;
    bool operator==(const ToolError&) const = default;
  };
  struct SessionEnd {
    std::uint32_t turns = 0;
    std::uint32_t tool_calls = 0;
    std::uint32_t tool_errors = 0;
    std::uint32_t llm_errors = 0;
    bool operator==(const SessionEnd&) const = default;
  };
  struct ToolApprovalRequested {
    std::uint32_t turn = 0;
    std::string name;
    bool operator==(const ToolApprovalRequested&) const = default;
  };
  // reason is empty for an approved call made by from_event, even if the core event carried a
  // text.
  struct ToolApprovalDecided {
    std::uint32_t turn = 0;
    std::string name;
    bool approved = false;
    /// Why a refused call was refused; display only, never written.
    std::optional<std::string> reason;
    bool operator==(const ToolApprovalDecided&) const = default;
  };
  struct ToolStarted {
    std::uint32_t turn = 0;
    std::string name;
    bool operator==(const ToolStarted&) const = default;
  };
  struct ToolProgress {
    std::uint32_t turn = 0;
    std::string name;
    std::uint64_t elapsed_ms = 0;
    bool operator==(const ToolProgress&) const = default;
  };
  struct ToolFinished {
    std::uint32_t turn = 0;
    std::string name;
    std::uint64_t latency_ms = 0;
    ToolOutcomeKind outcome = ToolOutcomeKind::Ok;
    bool operator==(const ToolFinished&) const = default;
  };
  struct ToolCancelled {
    std::uint32_t turn = 0;
    std::string name;
    std::uint64_t latency_ms = 0;
    bool operator==(const ToolCancelled&) const = default;
  };
  struct ToolTimedOut {
    std::uint32_t turn = 0;
    std::string name;
    std::uint64_t after_ms = 0;
    bool operator==(const ToolTimedOut&) const = default;
  };
  struct TurnFinished {
    std::uint32_t turn = 0;
    TurnStatus status = TurnStatus::Success;
    std::uint64_t elapsed_ms = 0;
    std::uint32_t tokens_in = 0;
    std::uint32_t tokens_out = 0;
    bool operator==(const TurnFinished&) const = default;
  };
  struct FinalResult {
    std::uint32_t turn = 0;
    FinalStatus status = FinalStatus::Completed;
    std::string content;
    bool operator==(const FinalResult&) const = default;
  };
  /// An event without a view kind of its own: its tag and its turn.
  struct Other {
    std::string kind;
    // Empty when the event has no turn, which keeps it apart from turn 0.
    std::optional<std::uint32_t> turn;
    bool operator==(const Other&) const = default;
  };

  using Value = std::variant<SessionStart, TurnStart, TurnStarted, TurnInput, LlmRequest, LlmResponse, LlmError,
                             LlmRetryScheduled, ToolCall, ToolCallSummary, ToolPlanBatch, ToolResult, ToolResultSummary,
                             ToolError, SessionEnd, ToolApprovalRequested, ToolApprovalDecided, ToolStarted,
                             ToolProgress, ToolFinished, ToolCancelled, ToolTimedOut, TurnFinished, FinalResult, Other>;

  // A default-built view holds the first alternative, a SessionStart with two empty strings, so
  // changing which type comes first in Value changes what an empty view is.
  Value value;

  EventView() = default;
  // Takes anything the variant can be built from, so a function returning EventView may simply
  // return TurnStart{3}. The first test makes unsuitable types drop out of overload resolution
  // instead of failing inside the constructor. The second keeps EventView arguments out, const or
  // not, so that copies and moves go to the implicit constructors.
  template <class Kind>
  requires std::is_constructible_v<Value, Kind&&> &&
      (!std::is_same_v<std::remove_cvref_t<Kind>, EventView>)EventView(Kind&& kind)
      : value(std::forward<Kind>(kind)) {}  // NOLINT: implicit on purpose

  // Compares the held kind first and then its fields: TurnStart{3} and TurnStarted{3} differ
  // although both carry turn 3. The display-only status and reason count too, so adding one makes
  // a view unequal to the one it was copied from.
  bool operator==(const EventView&) const = default;

  /// The view of `event`; never fails.
  [[nodiscard]] static EventView from_event(const CoreEvent& event);

  /// The view kind's tag ("tool_call_summary").
  [[nodiscard]] std::string_view tag() const;

  /// The compact JSON object of the view: "type" first, then every field in declared order,
  /// absent optional values written as null.
  [[nodiscard]] std::string to_json_text() const;
};

}  // namespace mirvak::kernel::model
