// Event views made from core events: tool arguments and results reduced to one-line summaries.
#include "kernel/model/event_view.hpp"
#include "kernel/util/overloaded.hpp"

#include "kernel/model/event.hpp"
#include "kernel/model/tool_action_summary.hpp"

namespace mirvak::kernel::model {
namespace {

using kernel::util::Overloaded;

}  // namespace

// Turns a core event into its display view by visiting the event's variant with one lambda per
// handled kind, plus a generic one for the rest. Fields are copied across as they are, except that
// tool arguments and result previews become summaries and an approval reason is kept only for a
// refusal. Each lambda names EventView as its return type because std::visit needs the same type
// from every branch; the struct it returns is wrapped by the implicit constructor.
EventView EventView::from_event(const CoreEvent& event) {
  namespace e = events;
  return std::visit(
      Overloaded{
          [](const e::SessionStart& v) -> EventView {
            return SessionStart{v.session_id, v.started_at};
          },
          [](const e::TurnStart& v) -> EventView { return TurnStart{v.turn}; },
          [](const e::TurnStarted& v) -> EventView {
            return TurnStarted{v.turn, v.started_at};
          },
          [](const e::TurnInput& v) -> EventView {
            return TurnInput{v.turn, v.content_preview};
          },
          [](const e::LlmRequest& v) -> EventView {
            return LlmRequest{v.turn,           v.model,          v.messages,         v.tool_defs,
                              v.context_tokens, v.context_window, v.max_output_tokens};
          },
          [](const e::LlmResponse& v) -> EventView {
            return LlmResponse{v.turn, v.content_preview, v.tool_calls, v.content_chars, v.elapsed_ms};
          },
          [](const e::LlmError& v) -> EventView {
            return LlmError{v.turn, v.error};
          },
          [](const e::LlmRetryScheduled& v) -> EventView {
            return LlmRetryScheduled{v.turn, v.failed_attempt, v.next_attempt, v.max_attempts, v.wait_ms, v.reason};
          },
          [](const e::ToolCall& v) -> EventView {
            // The kind changes here, from a call to a call summary. The summary is made from both
            // the tool's name and its arguments, and the arguments themselves do not enter the
            // view.
            return ToolCallSummary{v.turn, v.name, summarize_tool_action(v.name, v.args)};
          },
          [](const e::ToolResult& v) -> EventView {
            // status is not listed and so starts empty; code that wants to show something like
            // "exit 2" has to set it afterwards.
            return ToolResultSummary{v.turn, v.name, summarize_tool_observation(v.result_preview), v.latency_ms};
          },
          [](const e::ToolError& v) -> EventView {
            return ToolError{v.turn, v.name, v.error};
          },
          [](const e::SessionEnd& v) -> EventView {
            return SessionEnd{v.turns, v.tool_calls, v.tool_errors, v.llm_errors};
          },
          [](const e::ToolApprovalRequested& v) -> EventView {
            return ToolApprovalRequested{v.turn, v.name};
          },
          [](const e::ToolApprovalDecided& v) -> EventView {
            // With approved true the reason is dropped whatever it says; with approved false it is
            // passed on, and may still be empty.
            return ToolApprovalDecided{v.turn, v.name, v.approved, v.approved ? std::nullopt : v.reason};
          },
          [](const e::ToolStarted& v) -> EventView {
            return ToolStarted{v.turn, v.name};
          },
          [](const e::ToolProgress& v) -> EventView {
            return ToolProgress{v.turn, v.name, v.elapsed_ms};
          },
          [](const e::ToolFinished& v) -> EventView {
            return ToolFinished{v.turn, v.name, v.latency_ms, v.outcome};
          },
          [](const e::ToolCancelled& v) -> EventView {
            return ToolCancelled{v.turn, v.name, v.latency_ms};
          },
          [](const e::ToolTimedOut& v) -> EventView {
            return ToolTimedOut{v.turn, v.name, v.after_ms};
          },
          [](const e::TurnFinished& v) -> EventView {
            return TurnFinished{v.turn, v.status, v.elapsed_ms, v.tokens_in, v.tokens_out};
          },
          [](const e::FinalResult& v) -> EventView {
            return FinalResult{v.turn, v.status, v.content};
          },
          [&event](const auto&) -> EventView {
            // Overload resolution prefers the exact non-generic lambdas, so this one runs only for
            // kinds without their own. A kind newly added to the core variant therefore compiles
            // and lands here, losing its fields until it gets a branch. The whole event is
            // captured because the tag and turn are asked of it, not of the visited value.
            return Other{std::string(event_tag_name(event)), event.turn()};
          },
      },
      event.value());
}

}  // namespace mirvak::kernel::model
