// Event views: tags and the JSON form written by the standard-output sink.
#include "kernel/model/event_view.hpp"
#include "kernel/util/overloaded.hpp"

#include <array>

#include "kernel/json/writer.hpp"

namespace mirvak::kernel::model {
namespace {

// Writes an event view as one JSON object for the standard-output sink. EventView::to_json_text
// looks up the tag by the variant's index, starts a ViewWriter with it, lets std::visit run the
// lambda of the held kind to add the fields, and closes the object. The tags must follow the order
// of the view's variant, which is not that of the core events: "turn_started" is at 2 here but at
// 21 in the core table. An index from one must not be used with the other, and a wrong order still
// compiles.
constexpr std::array<std::string_view, 25> kViewTags = {"session_start",
                                                        "turn_start",
                                                        "turn_started",
                                                        "turn_input",
                                                        "llm_request",
                                                        "llm_response",
                                                        "llm_error",
                                                        "llm_retry_scheduled",
                                                        "tool_call",
                                                        "tool_call_summary",
                                                        "tool_plan_batch",
                                                        "tool_result",
                                                        "tool_result_summary",
                                                        "tool_error",
                                                        "session_end",
                                                        "tool_approval_requested",
                                                        "tool_approval_decided",
                                                        "tool_started",
                                                        "tool_progress",
                                                        "tool_finished",
                                                        "tool_cancelled",
                                                        "tool_timed_out",
                                                        "turn_finished",
                                                        "final_result",
                                                        "other"};

// Every field of a view is written; an absent optional value as null.
class ViewWriter {
 public:
  // Opens the object and writes "type" first, so the writer is ready for fields once constructed,
  // and finish() must close what is opened here.
  explicit ViewWriter(std::string_view tag) {
    w_.begin_object();
    w_.key("type");
    w_.string(tag);
  }
  // A plain std::uint32_t also lands here, since widening an integer ranks above converting it to
  // an optional. Returning *this lets calls be chained, and the keys appear in the order of the
  // calls.
  ViewWriter& u(std::string_view key, std::uint64_t v) {
    w_.key(key);
    w_.uint(v);
    return *this;
  }
  ViewWriter& u(std::string_view key, const std::optional<std::uint64_t>& v) {
    w_.key(key);
    // v tests presence and not the number, so an optional holding 0 is written as 0 and not as
    // null.
    v ? w_.uint(*v) : w_.null();
    return *this;
  }
  ViewWriter& u(std::string_view key, const std::optional<std::uint32_t>& v) {
    w_.key(key);
    v ? w_.uint(*v) : w_.null();
    return *this;
  }
  ViewWriter& s(std::string_view key, std::string_view v) {
    w_.key(key);
    w_.string(v);
    return *this;
  }
  // Needed for std::string arguments: without it they would convert equally well to
  // std::string_view and to std::optional<std::string>, and the call would be ambiguous. The
  // explicit std::string_view picks the overload above; passing v itself would call this function
  // again without end.
  ViewWriter& s(std::string_view key, const std::string& v) { return s(key, std::string_view(v)); }
  ViewWriter& s(std::string_view key, const std::optional<std::string>& v) {
    w_.key(key);
    v ? w_.string(*v) : w_.null();
    return *this;
  }
  ViewWriter& b(std::string_view key, bool v) {
    w_.key(key);
    w_.boolean(v);
    return *this;
  }
  // Writes one object per plan in vector order. An empty vector still writes the key, with [] as
  // its value.
  ViewWriter& plans(std::string_view key, const std::vector<ToolPlanSummary>& plans) {
    w_.key(key);
    w_.begin_array();
    for (const auto& plan : plans) {
      w_.begin_object();
      w_.key("name");
      w_.string(plan.name);
      w_.key("action");
      w_.string(plan.action);
      w_.end_object();
    }
    w_.end_array();
    return *this;
  }
  // Call it once and last: it closes the object and takes the text out of the writer.
  std::string finish() {
    w_.end_object();
    return w_.take();
  }

 private:
  json::Writer w_;
};

using kernel::util::Overloaded;

}  // namespace

// value is a data member here, while CoreEvent has a function of that name. The last position, 24,
// is "other", whose original kind is written under "kind".
std::string_view EventView::tag() const { return kViewTags[value.index()]; }

// There is no generic lambda, so a new view kind fails to compile until its fields are listed
// here. The output is narrower than the core event's JSON: a ToolCall, for example, gives turn and
// name but no args.
std::string EventView::to_json_text() const {
  ViewWriter w(tag());
  std::visit(
      Overloaded{
          [&](const SessionStart& v) { w.s("session_id", v.session_id).s("started_at", v.started_at); },
          [&](const TurnStart& v) { w.u("turn", v.turn); },
          [&](const TurnStarted& v) { w.u("turn", v.turn).s("started_at", v.started_at); },
          [&](const TurnInput& v) { w.u("turn", v.turn).s("content_preview", v.content_preview); },
          [&](const LlmRequest& v) {
            // The last three values may be absent. With no context_window the object still has
            // "context_window":null, so readers find the same keys for each request.
            w.u("turn", v.turn)
                .s("model", v.model)
                .u("messages", v.messages)
                .u("tool_defs", v.tool_defs)
                .u("context_tokens", v.context_tokens)
                .u("context_window", v.context_window)
                .u("max_output_tokens", v.max_output_tokens);
          },
          [&](const LlmResponse& v) {
            w.u("turn", v.turn)
                .s("content_preview", v.content_preview)
                .u("tool_calls", v.tool_calls)
                .u("content_chars", v.content_chars)
                .u("elapsed_ms", v.elapsed_ms);
          },
          [&](const LlmError& v) { w.u("turn", v.turn).s("error", v.error); },
          [&](const LlmRetryScheduled& v) {
            w.u("turn", v.turn)
                .u("failed_attempt", v.failed_attempt)
                .u("next_attempt", v.next_attempt)
                .u("max_attempts", v.max_attempts)
                .u("wait_ms", v.wait_ms)
                .s("reason", v.reason);
          },
          [&](const ToolCall& v) { w.u("turn", v.turn).s("name", v.name); },
          [&](const ToolCallSummary& v) { w.u("turn", v.turn).s("name", v.name).s("action", v.action); },
          [&](const ToolPlanBatch& v) { w.u("turn", v.turn).plans("plans", v.plans); },
          [&](const ToolResult& v) { w.u("turn", v.turn).s("name", v.name).u("latency_ms", v.latency_ms); },
          [&](const ToolResultSummary& v) {
            w.u("turn", v.turn).s("name", v.name).s("observation", v.observation).u("latency_ms", v.latency_ms);
          },
          [&](const ToolError& v) { w.u("turn", v.turn).s("name", v.name).s("error", v.error); },
          [&](const SessionEnd& v) {
            w.u("turns", v.turns)
                .u("tool_calls", v.tool_calls)
                .u("tool_errors", v.tool_errors)
                .u("llm_errors", v.llm_errors);
          },
          [&](const ToolApprovalRequested& v) { w.u("turn", v.turn).s("name", v.name); },
          [&](const ToolApprovalDecided& v) { w.u("turn", v.turn).s("name", v.name).b("approved", v.approved); },
          [&](const ToolStarted& v) { w.u("turn", v.turn).s("name", v.name); },
          [&](const ToolProgress& v) { w.u("turn", v.turn).s("name", v.name).u("elapsed_ms", v.elapsed_ms); },
          [&](const ToolFinished& v) {
            // to_text gives the JSON spelling, so a run that timed out is written as "timed_out"
            // and not as display_name's "TimedOut".
            w.u("turn", v.turn).s("name", v.name).u("latency_ms", v.latency_ms).s("outcome", to_text(v.outcome));
          },
          [&](const ToolCancelled& v) { w.u("turn", v.turn).s("name", v.name).u("latency_ms", v.latency_ms); },
          [&](const ToolTimedOut& v) { w.u("turn", v.turn).s("name", v.name).u("after_ms", v.after_ms); },
          [&](const TurnFinished& v) {
            w.u("turn", v.turn)
                .s("status", to_text(v.status))
                .u("elapsed_ms", v.elapsed_ms)
                .u("tokens_in", v.tokens_in)
                .u("tokens_out", v.tokens_out);
          },
          [&](const FinalResult& v) { w.u("turn", v.turn).s("status", to_text(v.status)).s("content", v.content); },
          [&](const Other& v) { w.s("kind", v.kind).u("turn", v.turn); },
      },
      value);
  return w.finish();
}

}  // namespace mirvak::kernel::model
