// The display projection: which rows an event view gives, in the line form and the card form.
#include "kernel/ports/display_projection.hpp"

#include <limits>
#include <variant>

#include "kernel/ports/display_format.hpp"

namespace mirvak::kernel::ports {
namespace {

using model::EventView;

// Turns a stream of event views into text rows, either a line per event or cards grouped under
// numbered requests. push picks the form from compact_ and the detail level. The card form keeps
// state between events: an input opens a user turn, plans wait for their results, and the end row
// is held back until a new input or end_turn shows that no further request came. Events must
// therefore reach one projector in order, and the caller has to call flush and end_turn at the end
// to get the rows still held.
constexpr std::size_t kTurnStartWidth = 140;
constexpr std::size_t kPlanWidth = 100;
constexpr std::size_t kBatchWidth = 140;
constexpr std::size_t kCardWidth = 100;
constexpr std::size_t kResultWidth = 140;

// Saturates at the u32 maximum instead of wrapping.
void add(std::uint32_t& counter, std::uint32_t amount) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  counter = counter > kMax - amount ? kMax : counter + amount;
}

void append(std::vector<std::string>& rows, std::vector<std::string> more) {
  for (auto& row : more) rows.push_back(std::move(row));
}

std::string first_line_of(std::string_view text) {
  // Without a line break, end is npos and substr takes the whole text. A trailing "\r" is dropped,
  // so "no\r\nwhy" gives "no".
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

bool is_approval(const EventView& view) {
  return std::holds_alternative<EventView::ToolApprovalRequested>(view.value) ||
         std::holds_alternative<EventView::ToolApprovalDecided>(view.value);
}

}  // namespace

DisplayProjector DisplayProjector::compact_transcript() {
  DisplayProjector projector;
  projector.compact_ = true;
  // Refusals get their own card in this form, so flush has nothing to summarize.
  projector.summarize_approvals_ = false;
  return projector;
}

std::vector<std::string> DisplayProjector::push(const EventView& view, std::uint8_t detail) {
  std::vector<std::string> rows;
  // Detail 2 and above gives the line form even on a compact projector. Below that, a projector
  // that is not compact holds back only the approval events.
  if (detail >= 2 || (!compact_ && !is_approval(view))) {
    // Held approvals come out first, so their summary stands before the row of the event that
    // followed them.
    rows = flush();
    if (auto row = render_event_line(view, detail)) rows.push_back(std::move(*row));
    return rows;
  }
  if (!compact_) {
    if (!summarize_approvals_) return rows;
    if (const auto* requested = std::get_if<EventView::ToolApprovalRequested>(&view.value)) {
      add(approvals_[requested->name].requested, 1);
    } else if (const auto* decided = std::get_if<EventView::ToolApprovalDecided>(&view.value)) {
      auto& counts = approvals_[decided->name];
      add(decided->approved ? counts.approved : counts.denied, 1);
      // The latest reason given for a tool wins; a denial without a reason keeps the earlier one.
      if (!decided->approved && decided->reason) counts.denied_reason = first_line_of(*decided->reason);
    }
    return rows;
  }
  push_card(view, rows, /*failures_only=*/detail == 0);
  return rows;
}

// Failures give rows at every detail that reaches this method. With failures_only, tools_, errors_
// and the terminal flag stay as they are, though request_number may still hand out a number.
void DisplayProjector::push_card(const EventView& view, std::vector<std::string>& rows, bool failures_only) {
  const bool count = !failures_only;
  if (const auto* v = std::get_if<EventView::LlmError>(&view.value)) {
    if (count) {
      add(errors_, 1);
      // A failed request may be the last word of the turn, so the next TurnFinished may hold an
      // end row. A scheduled retry takes this back.
      turn_has_terminal_response_ = true;
    }
    rows.push_back("request " + std::to_string(request_number(v->turn)) + " llm failed  " + v->error);
    return;
  }
  if (const auto* v = std::get_if<EventView::LlmRetryScheduled>(&view.value)) {
    // The failure before it was not the request's last word.
    if (count) turn_has_terminal_response_ = false;
    rows.push_back("request " + std::to_string(request_number(v->turn)) + " llm retry " +
                   std::to_string(v->next_attempt) + "/" + std::to_string(v->max_attempts) + " in " +
                   std::to_string(v->wait_ms) + "ms  " + v->reason);
    return;
  }
  if (const auto* v = std::get_if<EventView::ToolError>(&view.value)) {
    if (count) {
      add(tools_, 1);
      add(errors_, 1);
    }
    // Only the last row of the card is kept, so the renderer must return at least one. The call
    // also uses up the waiting plan and batch slot of this tool call.
    rows.push_back(render_tool_card_rows(v->turn, v->name, ToolStatus::failed(), v->error).back());
    return;
  }
  if (const auto* v = std::get_if<EventView::ToolTimedOut>(&view.value)) {
    if (count) {
      add(tools_, 1);
      add(errors_, 1);
    }
    rows.push_back(
        render_tool_card_rows(v->turn, v->name, ToolStatus::timed_out(v->after_ms), "status=unknown-service-state")
            .back());
    return;
  }
  // An approved decision does not match here and gives no row, as the result will speak for the
  // call.
  if (const auto* v = std::get_if<EventView::ToolApprovalDecided>(&view.value); v && !v->approved) {
    // A refused call never runs: its card says so and why, in place of a result.
    if (count) {
      add(tools_, 1);
      add(errors_, 1);
    }
    rows.push_back(render_tool_card_rows(v->turn, v->name, ToolStatus::named("denied"),
                                         v->reason ? first_line_of(*v->reason) : std::string("refused"))
                       .back());
    return;
  }
  if (failures_only) return;

  if (const auto* v = std::get_if<EventView::TurnInput>(&view.value)) {
    // A held end row belongs to the turn before this input.
    end_turn_into(rows);
    // Input that arrives in an open turn whose start row was already shown continues that turn,
    // keeping its number and totals. In other cases a new turn begins with everything reset.
    if (!(turn_open_ && !pending_input_)) {
      add(turn_ordinal_, 1);
      turn_open_ = true;
      turn_started_at_.reset();
      // Cleared together with requests_, so request numbers start again at 1.
      request_numbers_.clear();
      turn_has_terminal_response_ = false;
      requests_ = context_tokens_sum_ = output_tokens_estimate_ = tools_ = errors_ = 0;
      turn_elapsed_ms_ = 0;
    }
    // Kept until a start row is due, because the start time may come with a later TurnStarted.
    pending_input_ = v->content_preview;
  } else if (const auto* v = std::get_if<EventView::TurnStarted>(&view.value)) {
    if (auto row = take_turn_start_row(v->started_at)) rows.push_back(std::move(*row));
  } else if (const auto* v = std::get_if<EventView::LlmRequest>(&view.value)) {
    push_request(v->turn, v->model, v->messages, v->tool_defs, v->context_tokens, v->context_window,
                 v->max_output_tokens, rows);
  } else if (const auto* v = std::get_if<EventView::LlmResponse>(&view.value)) {
    // A response whose request was not seen must still come after the turn's start row.
    if (!request_numbers_.contains(v->turn)) {
      if (auto row = take_turn_start_row(std::nullopt)) rows.push_back(std::move(*row));
    }
    add(output_tokens_estimate_, estimated_output_tokens(v->content_chars));
    const std::uint32_t req = request_number(v->turn);
    rows.push_back(render_request_response_header(req, v->content_chars, v->tool_calls, v->elapsed_ms));
    // TurnFinished reads this to tell a cut-off reply from one that went on to call tools.
    replied_without_calls_ = v->tool_calls == 0;
    if (v->tool_calls == 0) turn_has_terminal_response_ = true;
  } else if (std::holds_alternative<EventView::FinalResult>(view.value)) {
    final_seen_ = true;
  } else if (const auto* v = std::get_if<EventView::ToolPlanBatch>(&view.value)) {
    if (v->plans.empty()) return;
    for (const auto& plan : v->plans) {
      const ToolKey key{v->turn, plan.name};
      // Each plan is noted three times: its action for the later card, one slot to suppress the
      // plan row of the matching call event, and one slot to give its result the short form. Two
      // calls of one tool in a batch make both slot counts 2.
      pending_plans_[key].push_back(plan.action);
      add(batch_plan_slots_[key], 1);
      add(batch_result_slots_[key], 1);
    }
    append(rows, render_request_tool_plan_batch(request_number(v->turn), v->plans, kBatchWidth));
  } else if (const auto* v = std::get_if<EventView::ToolCallSummary>(&view.value)) {
    push_tool_call(v->turn, v->name, v->action, rows);
  } else if (const auto* v = std::get_if<EventView::ToolCall>(&view.value)) {
    // This event is projected without an action text, so the tool's name stands in.
    push_tool_call(v->turn, v->name, "tool=" + v->name, rows);
  } else if (const auto* v = std::get_if<EventView::ToolResult>(&view.value)) {
    add(tools_, 1);
    append(rows, render_tool_card_rows(v->turn, v->name, ToolStatus::ok(), std::to_string(v->latency_ms) + "ms"));
  } else if (const auto* v = std::get_if<EventView::ToolResultSummary>(&view.value)) {
    add(tools_, 1);
    append(rows, render_tool_card_rows(v->turn, v->name, v->status ? ToolStatus::named(*v->status) : ToolStatus::ok(),
                                       v->observation));
  } else if (const auto* v = std::get_if<EventView::TurnFinished>(&view.value)) {
    // Every engine turn of the user turn counts toward its time, also those that give no row.
    constexpr auto kMaxMs = std::numeric_limits<std::uint64_t>::max();
    // Saturating sum: engine turns of 1200 ms and 800 ms give a user turn of 2000 ms.
    turn_elapsed_ms_ = v->elapsed_ms > kMaxMs - turn_elapsed_ms_ ? kMaxMs : turn_elapsed_ms_ + v->elapsed_ms;
    // A reply without tool calls that was not the final answer and did not fail: the model was cut off
    // at its output limit, and the engine asks it to go on.
    if (v->status == model::TurnStatus::Success && replied_without_calls_ && !final_seen_) {
      rows.push_back("request " + std::to_string(request_number(v->turn)) + " answer cut at the output limit");
      // Makes the next request say that it continues the cut answer.
      continuation_next_ = true;
    }
    replied_without_calls_ = false;
    final_seen_ = false;
    // Held, not printed: a following request drops it, while a new input or end_turn prints it.
    if (turn_has_terminal_response_) pending_end_ = *v;
  } else if (const auto* v = std::get_if<EventView::Other>(&view.value)) {
    if (v->kind == "llm_request" && v->turn) {
      // Only the turn is known here, so the header gets "unknown", zero counts and no token
      // figures.
      push_request(*v->turn, "unknown", 0, 0, std::nullopt, std::nullopt, std::nullopt, rows);
    }
  }
}

void DisplayProjector::push_request(std::uint32_t turn, std::string_view model, std::uint32_t messages,
                                    std::uint32_t tool_defs, std::optional<std::uint32_t> context_tokens,
                                    std::optional<std::uint32_t> context_window,
                                    std::optional<std::uint32_t> max_output_tokens, std::vector<std::string>& rows) {
  // Another request: the user turn goes on past any reply before it.
  pending_end_.reset();
  turn_has_terminal_response_ = false;
  replied_without_calls_ = false;
  final_seen_ = false;
  // The start row must come before the first request header.
  if (auto row = take_turn_start_row(std::nullopt)) rows.push_back(std::move(*row));
  const std::uint32_t req = request_number(turn);
  // Summed as a fallback for the end row, for turns that report no input tokens.
  if (context_tokens) add(context_tokens_sum_, *context_tokens);
  // An empty row separates requests; the first one has none before it.
  if (req >= 2) rows.emplace_back();
  rows.push_back(
      render_request_start_header(req, model, messages, tool_defs, context_tokens, context_window, max_output_tokens));
  if (continuation_next_) {
    rows.push_back("request " + std::to_string(req) + " asks the model to continue after the output limit");
    continuation_next_ = false;
  }
}

// For the end of the event stream, when no further input will release the held row. Returns
// nothing if no end is held.
std::vector<std::string> DisplayProjector::end_turn() {
  std::vector<std::string> rows;
  end_turn_into(rows);
  return rows;
}

void DisplayProjector::end_turn_into(std::vector<std::string>& rows) {
  if (!pending_end_) return;
  const EventView::TurnFinished v = *pending_end_;
  pending_end_.reset();
  continuation_next_ = false;
  // If the input was never shown, its start row comes now, so the end row does not stand alone.
  if (auto row = take_turn_start_row(std::nullopt)) rows.push_back(std::move(*row));
  if (!turn_open_) return;
  TurnSummary summary;
  summary.turn = turn_ordinal_ == 0 ? 1 : turn_ordinal_;
  summary.started_at = turn_started_at_;
  summary.elapsed_ms = turn_elapsed_ms_;
  summary.status = v.status;
  // A reported total of 0 counts as not reported. Two requests with 1000 and 1500 context tokens
  // then give 2500.
  summary.tokens_in = v.tokens_in != 0 ? v.tokens_in : context_tokens_sum_;
  summary.tokens_out = v.tokens_out != 0 ? v.tokens_out : output_tokens_estimate_;
  summary.requests = requests_;
  summary.tools = tools_;
  summary.errors = errors_;
  // A turn that did not succeed shows at least one error, even if no error event was counted.
  if (v.status != model::TurnStatus::Success && summary.errors == 0) summary.errors = 1;
  rows.push_back(render_turn_end_line(summary));
  turn_open_ = false;
  turn_has_terminal_response_ = false;
  pending_input_.reset();
  turn_started_at_.reset();
}

void DisplayProjector::push_tool_call(std::uint32_t turn, const std::string& name, const std::string& action,
                                      std::vector<std::string>& rows) {
  const ToolKey key{turn, name};
  // The batch has already printed this plan and queued its action, so doing either again would
  // duplicate it.
  if (take_batch_plan_slot(key)) return;
  pending_plans_[key].push_back(action);
  rows.push_back(render_request_tool_plan(request_number(turn), name, action, kPlanWidth));
}

std::uint32_t DisplayProjector::request_number(std::uint32_t turn) {
  // Looked up before counting, so repeated events of one engine turn share a number. Engine turns
  // 7 and 8 of a new user turn become requests 1 and 2.
  if (const auto it = request_numbers_.find(turn); it != request_numbers_.end()) return it->second;
  add(requests_, 1);
  request_numbers_.emplace(turn, requests_);
  return requests_;
}

std::optional<std::string> DisplayProjector::take_turn_start_row(const std::optional<std::string>& started_at) {
  if (!turn_open_) return std::nullopt;
  // The first known time is kept, even when no row can be given yet.
  if (!turn_started_at_) turn_started_at_ = started_at;
  if (!pending_input_) return std::nullopt;
  // Taking the input out makes the row appear once per input, whichever event asks for it first.
  std::string input = std::move(*pending_input_);
  pending_input_.reset();
  return render_turn_start_line(turn_ordinal_ == 0 ? 1 : turn_ordinal_, turn_started_at_.value_or("unknown"), input,
                                kTurnStartWidth);
}

bool DisplayProjector::take_batch_plan_slot(const ToolKey& key) {
  const auto it = batch_plan_slots_.find(key);
  if (it == batch_plan_slots_.end()) return false;
  if (it->second == 0) {
    batch_plan_slots_.erase(it);
    return false;
  }
  // The entry goes with its last slot, so a later call of the same tool outside the batch prints
  // its own plan row again.
  if (--it->second == 0) batch_plan_slots_.erase(it);
  return true;
}

std::vector<std::string> DisplayProjector::render_tool_card_rows(std::uint32_t turn, const std::string& name,
                                                                 const ToolStatus& status,
                                                                 const std::string& observation) {
  const ToolKey key{turn, name};
  std::string action = "tool=" + name;
  if (const auto it = pending_plans_.find(key); it != pending_plans_.end()) {
    if (!it->second.empty()) {
      // Calls with the same turn and name are matched in order: the oldest waiting action goes
      // with the next result. Without one, "tool=" and the name is used.
      action = std::move(it->second.front());
      it->second.erase(it->second.begin());
    }
    if (it->second.empty()) pending_plans_.erase(it);
  }
  const std::uint32_t req = request_number(turn);
  if (const auto it = batch_result_slots_.find(key); it != batch_result_slots_.end()) {
    if (it->second > 0) {
      if (--it->second == 0) batch_result_slots_.erase(it);
      // The batch already showed the action, so a result row is enough. The action was still taken
      // from the queue above, which keeps later calls in step.
      return {render_request_tool_result(req, name, status, observation, kResultWidth)};
    }
    batch_result_slots_.erase(it);
  }
  return render_request_tool_card(req, ToolCard{status, name, action, observation}, kCardWidth);
}

std::vector<std::string> DisplayProjector::flush() {
  if (!summarize_approvals_ || approvals_.empty()) return {};
  std::uint32_t total = 0;
  bool any_denied = false;
  std::string parts;
  for (const auto& [name, counts] : approvals_) {
    std::uint32_t decided = counts.approved;
    add(decided, counts.denied);
    add(total, decided);
    // One denial marks the whole tool as denied. A tool counts as pending only if nothing was
    // decided.
    const char* label = counts.denied > 0 ? "denied" : counts.approved > 0 ? "approved" : "pending";
    any_denied = any_denied || counts.denied > 0;
    if (!parts.empty()) parts += ", ";
    // The count after "x" is of requests, while the audit total is of decisions. For shell with 2
    // requests, 1 approved and 1 denied as "too risky", the row is "approvals: shell x2 denied
    // (too risky) [attention; audit: 2 decisions]".
    parts += name + " x" + std::to_string(counts.requested) + " " + label;
    if (counts.denied > 0 && counts.denied_reason) parts += " (" + *counts.denied_reason + ")";
  }
  // Without this, the next flush would report the same approvals again.
  approvals_.clear();
  return {"approvals: " + parts + " [" + (any_denied ? "attention" : "ok") + "; audit: " + std::to_string(total) + " " +
          (total == 1 ? "decision" : "decisions") + "]"};
}

}  // namespace mirvak::kernel::ports
