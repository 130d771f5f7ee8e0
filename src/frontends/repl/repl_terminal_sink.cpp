// The REPL terminal sink.
#include "frontends/repl/repl_terminal_sink.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "frontends/repl/terminal/chrome.hpp"
#include "frontends/repl/input/hint.hpp"
#include "frontends/repl/terminal/info_bar.hpp"
#include "frontends/repl/terminal/info_bar_edits.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/session/unknown_outcome_call.hpp"
#include "kernel/engine/turn/dispatch.hpp"
#include "kernel/model/interaction.hpp"
#include "kernel/model/tool_action_summary.hpp"
#include "kernel/ports/display_format.hpp"
#include "kernel/ports/row_renderers.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/runtime/runtime_goals.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::frontends::repl {
namespace {

using kernel::model::EventView;
using kernel::ports::SinkResult;

// The REPL's rows are always at detail 1.
constexpr std::uint8_t kDetail = 1;

void saturating_add(std::atomic<std::uint32_t>& counter, std::uint32_t amount) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t current = counter.load();
  while (!counter.compare_exchange_weak(current, current > kMax - amount ? kMax : current + amount)) {
  }
}

// Rows that repeat what the info bar already shows.
bool is_suppressed_row(std::string_view row) {
  return row.find("[turn ") != std::string_view::npos &&
         (row.find(" llm]") != std::string_view::npos || row.find(" call ") != std::string_view::npos);
}

// A request that never reached the server: the client's words for a refused connection or a host
// that does not resolve, as the failure row shows them.
bool connection_failed(std::string_view error) {
  return error.find("Failed to connect to ") != std::string_view::npos ||
         error.find("Could not resolve host") != std::string_view::npos ||
         error.find("Couldn't connect to server") != std::string_view::npos;
}

template <class... Kinds>
bool is_any(const EventView& view) {
  return (std::holds_alternative<Kinds>(view.value) || ...);
}

// The tool name of the tool views the activity list follows.
const std::string* tool_name(const EventView& view) {
  return std::visit(
      [](const auto& kind) -> const std::string* {
        if constexpr (requires { kind.name; }) return &kind.name;
        return nullptr;
      },
      view.value);
}

SinkResult first_failure(SinkResult current, SinkResult next) { return current ? next : current; }

// An echo's input as a turn start row shows it: one line, at most 180 characters.
constexpr std::size_t kEchoPreviewChars = 180;
constexpr std::size_t kEchoWidth = 140;

// Whether a runtime reply answers a command of `kind` itself.
bool answers(CommandAnswer kind, std::string_view reply) {
  switch (kind) {
    case CommandAnswer::goal:
      return reply.starts_with("[goal] ");
    case CommandAnswer::side_close:
      return reply.starts_with("[side] ");
    case CommandAnswer::main:
      return reply.starts_with("[main] ");
    case CommandAnswer::none:
      break;
  }
  return false;
}

// The bar's state words of their own: a call waiting for its approval, a side answer being written.
constexpr std::string_view kApprovalWord = "approval";
constexpr std::string_view kSideAnswerWord = "side answer";

// Said below an answer a failed request cut off, once a retry will write it again from its start.
constexpr std::string_view kAnswerRestarts = "answer cut off above; the retry writes it again from its start";

// The events after which the side chat no longer waits for an answer.
bool ends_side_answer(const EventView& view) {
  const auto* other = std::get_if<EventView::Other>(&view.value);
  return other != nullptr &&
         (other->kind == "side_chat_message" || other->kind == "side_chat_failed" || other->kind == "side_chat_closed");
}

// The fixed-window strategies' refusal: the newest exchange does not fit the context.
bool context_overflow(const EventView& view) {
  const auto* failed = std::get_if<EventView::LlmError>(&view.value);
  return failed != nullptr &&
         failed->error.find("cannot fit its locked request and newest complete exchange") != std::string::npos;
}

// What the first request after an overflow left out: the abandoned turn, and the oldest messages when the
// rest did not fit beside them; nothing when it left out nothing.
std::optional<std::string> left_out_after_overflow_row(std::uint32_t left_out, std::uint32_t of_abandoned) {
  of_abandoned = std::min(of_abandoned, left_out);
  const std::uint32_t older = left_out - of_abandoned;
  const auto messages = [](std::uint32_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); };
  if (of_abandoned == 0 && older == 0) return std::nullopt;
  if (of_abandoned == 0) {
    return "[mirvak] the model no longer sees the oldest " + messages(older) +
           " of this session: they do not fit its context beside the rest";
  }
  std::string row =
      "[mirvak] the model no longer sees the turn whose outputs did not fit (" + messages(of_abandoned) + ")";
  if (older == 0) return row + "; it still sees every exchange before it";
  return row + ", nor the oldest " + messages(older) + " of this session: they do not fit its context beside the rest";
}

// The runtime's answer to a prompt in a session whose tool outcome is unknown.
constexpr std::string_view kUnknownOutcomeReply = "this session cannot continue: tool outcome unknown for ";

std::string_view without_trailing_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

ReplTerminalSink::ReplTerminalSink(std::shared_ptr<SharedTerminal> terminal, std::uint16_t width,
                                   std::optional<StatusSender> status)
    : terminal_(std::move(terminal)),
      renderer_(terminal_),
      printer_(terminal_, width),
      width_(width),
      status_(std::move(status)),
      projector_(kernel::ports::DisplayProjector::compact_transcript()) {}

void ReplTerminalSink::set_raw_chrome_enabled(bool enabled) {
  raw_chrome_.store(enabled);
  printer_.set_raw_chrome(enabled);
}

void ReplTerminalSink::set_model_server(std::string base_url, std::string file, bool built_in) {
  server_row_ = built_in ? "[mirvak] no model server answered at " + base_url +
                               ", the built-in base_url: start one there, or set base_url in " + file +
                               " to where it runs"
                         : "[mirvak] no model server answered at " + base_url + ": base_url in " + file +
                               " names it; start the server there, or set base_url to where it runs";
}

void ReplTerminalSink::mark_startup_rendered() {
  startup_rendered_.store(true);
  reset_prompt_row();
}

boost::asio::awaitable<SinkResult> ReplTerminalSink::write_assistant(std::string text) {
  co_return write_assistant_now(text);
}

boost::asio::awaitable<SinkResult> ReplTerminalSink::write_event(EventView view) { co_return write_event_now(view); }

boost::asio::awaitable<SinkResult> ReplTerminalSink::write_assistant_delta(std::string text) {
  co_return write_assistant_delta_now(text);
}

boost::asio::awaitable<SinkResult> ReplTerminalSink::write_reply(std::string text) { co_return write_reply_now(text); }

boost::asio::awaitable<SinkResult> ReplTerminalSink::flush() { co_return flush_now(); }

// The session is read before any suspension; the caller holds it while it awaits (so for the next one).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<SinkResult> ReplTerminalSink::refresh_derived_state(const kernel::engine::Session& session,
                                                                           std::uint32_t dropped_messages) {
  co_return refresh_derived_state_now(session, dropped_messages);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<SinkResult> ReplTerminalSink::refresh_interaction_state(const kernel::engine::Session& session) {
  co_return refresh_interaction_state_now(session);
}

std::size_t ReplTerminalSink::current_width(std::optional<TerminalSize> size) const {
  return size ? size->columns : width_;
}

void ReplTerminalSink::send_status(ReplStatusEvent event) const {
  // Never waits: a full or closed channel drops the event.
  if (status_) (void)status_->try_send(std::move(event));
}

void ReplTerminalSink::reset_prompt_row() {
  terminal_->with_lock([](SharedTerminal::Locked& terminal) {
    // Text the user is typing stays on the prompt row.
    if (!terminal.prompt().editing) terminal.prompt() = PromptRow{std::string(hint::kPlaceholder), 0, false};
  });
}

template <class Edit>
void ReplTerminalSink::edit_info_bar(Edit&& edit, bool redraw) {
  const bool raw = raw_chrome_.load();
  std::optional<std::string> changed;
  terminal_->with_lock([&](SharedTerminal::Locked& terminal) {
    // The bar is kept whole and fitted to the window as it is drawn: a segment the width left out
    // comes back once there is room, and an edit never lands inside the goal's words.
    std::string& text = terminal.info_bar();
    if (!text.empty()) {
      std::string edited = text;
      edit(edited);
      if (edited != text) {
        text = std::move(edited);
        changed = fit_info_bar(text, current_width(terminal.size()));
      }
    }
    if (redraw && raw) (void)terminal.write(current_chrome_text(terminal));
  });
  if (raw && changed && !changed->empty()) send_status(ReplStatusEvent::info_bar_text(std::move(*changed)));
}

std::string_view ReplTerminalSink::busy_word() const {
  return approvals_waiting_.load() > 0 ? kApprovalWord : std::string_view("running");
}

std::string_view ReplTerminalSink::resting_word() const {
  if (awaiting_reconciliation_.load()) return "awaiting reconciliation";
  return side_answer_.load() ? kSideAnswerWord : std::string_view("idle");
}

void ReplTerminalSink::set_state(std::string_view word, bool running) {
  running_.store(running);
  edit_info_bar([&](std::string& text) { replace_state_word(text, word); }, /*redraw=*/true);
  if (raw_chrome_.load()) send_status(running ? ReplStatusEvent::running() : ReplStatusEvent::idle());
}

std::uint32_t ReplTerminalSink::request_number(std::uint32_t turn) {
  // A view carries no request id; the engine numbers one turn per model request, so its turn
  // number identifies the request.
  std::lock_guard lock(requests_mutex_);
  if (const auto found = request_numbers_.find(turn); found != request_numbers_.end()) return found->second;
  saturating_add(requests_, 1);
  const std::uint32_t number = requests_.load();
  request_numbers_.emplace(turn, number);
  return number;
}

std::optional<std::string> ReplTerminalSink::running_tools_segment() {
  std::lock_guard lock(activity_mutex_);
  auto segment = activity_segment(running_tools_);
  if (segment) *segment = kernel::ports::sanitize_terminal_text(*segment, /*keep_line_feeds=*/false);
  return segment;
}

void ReplTerminalSink::apply_event(const EventView& view) {
  const std::uint32_t turn = turn_number_.load();
  if (const auto* batch = std::get_if<EventView::ToolPlanBatch>(&view.value)) {
    std::lock_guard lock(calls_mutex_);
    last_plans_ = batch->plans;
  }
  if (is_any<EventView::TurnInput>(view)) {
    {
      std::lock_guard lock(calls_mutex_);
      last_plans_.clear();
    }
    std::uint32_t waiting = unstarted_prompts_.load();
    while (waiting > 0 && !unstarted_prompts_.compare_exchange_weak(waiting, waiting - 1)) {
    }
    tool_results_.store(0);
    requests_.store(0);
    {
      std::lock_guard lock(requests_mutex_);
      request_numbers_.clear();
    }
    {
      std::lock_guard lock(activity_mutex_);
      running_tools_.clear();
    }
    edit_info_bar(
        [&](std::string& text) {
          set_activity_segment(text, std::nullopt);
          replace_figure(text, "turn:", turn);
          replace_figure(text, "req:", 0);
          replace_figure(text, "tools:", 0);
        },
        /*redraw=*/false);
  }
  if (is_any<EventView::TurnStart>(view)) {
    running_.store(true);
    const std::uint32_t requests = requests_.load();
    edit_info_bar(
        [&](std::string& text) {
          replace_state_word(text, busy_word());
          replace_figure(text, "turn:", turn);
          replace_figure(text, "req:", requests);
        },
        /*redraw=*/true);
    if (raw_chrome_.load()) send_status(ReplStatusEvent::running());
  }
  if (const auto* request = std::get_if<EventView::LlmRequest>(&view.value)) {
    const std::uint32_t number = request_number(request->turn);
    // The context is what this request sends, not a sum over the requests before it.
    if (request->context_tokens) input_tokens_.store(*request->context_tokens);
    edit_info_bar(
        [&](std::string& text) {
          replace_figure(text, "turn:", turn);
          replace_figure(text, "req:", number);
          if (input_tokens_.load() != 0 || output_tokens_.load() != 0) {
            replace_context_tokens(text, input_tokens_.load(), output_tokens_.load());
          }
        },
        /*redraw=*/true);
  }
  if (const auto* response = std::get_if<EventView::LlmResponse>(&view.value)) {
    if (response->content_chars > 0) {
      saturating_add(output_tokens_, kernel::ports::estimated_output_tokens(response->content_chars));
    }
    edit_info_bar(
        [&](std::string& text) {
          if (input_tokens_.load() != 0 || output_tokens_.load() != 0) {
            replace_context_tokens(text, input_tokens_.load(), output_tokens_.load());
          }
        },
        /*redraw=*/true);
  }
  if (is_any<EventView::TurnFinished>(view)) {
    running_.store(false);
    {
      std::lock_guard lock(activity_mutex_);
      running_tools_.clear();
    }
    edit_info_bar(
        [this](std::string& text) {
          replace_state_word(text, resting_word());
          set_activity_segment(text, std::nullopt);
        },
        /*redraw=*/true);
    if (raw_chrome_.load()) send_status(ReplStatusEvent::idle());
  }
  if (const auto* started = std::get_if<EventView::ToolStarted>(&view.value)) {
    {
      std::lock_guard lock(activity_mutex_);
      running_tools_.push_back(started->name);
    }
    const auto segment = running_tools_segment();
    edit_info_bar([&](std::string& text) { set_activity_segment(text, segment); }, /*redraw=*/true);
  }
  if (const auto* progress = std::get_if<EventView::ToolProgress>(&view.value)) {
    const std::string segment = kernel::ports::sanitize_terminal_text(
        "activity:tool " + progress->name + " running " + std::to_string(progress->elapsed_ms / 1000) + "s",
        /*keep_line_feeds=*/false);
    edit_info_bar([&](std::string& text) { set_activity_segment(text, segment); }, /*redraw=*/true);
  }
  if (is_any<EventView::ToolResult, EventView::ToolResultSummary, EventView::ToolError, EventView::ToolTimedOut>(
          view)) {
    saturating_add(tool_results_, 1);
    const std::uint32_t results = tool_results_.load();
    edit_info_bar([&](std::string& text) { replace_figure(text, "tools:", results); }, /*redraw=*/false);
  }
  if (is_any<EventView::ToolError, EventView::ToolFinished, EventView::ToolCancelled, EventView::ToolTimedOut>(view)) {
    {
      std::lock_guard lock(activity_mutex_);
      const std::string& name = *tool_name(view);
      for (auto it = running_tools_.begin(); it != running_tools_.end(); ++it) {
        if (*it == name) {
          running_tools_.erase(it);
          break;
        }
      }
    }
    const auto segment = running_tools_segment();
    edit_info_bar([&](std::string& text) { set_activity_segment(text, segment); }, /*redraw=*/true);
  }
  if (ends_side_answer(view)) {
    side_answer_.store(false);
    // A turn or a run keeps its own word.
    if (!running_.load() && !workflow_running_.load()) {
      edit_info_bar([this](std::string& text) { replace_state_word(text, resting_word()); }, /*redraw=*/true);
    }
  }
}

SinkResult ReplTerminalSink::show_answer_text(std::string_view text) {
  std::vector<std::string> complete;
  std::string partial;
  {
    std::lock_guard lock(answer_mutex_);
    const std::string shown = filter_.push(text);
    if (!kernel::text::is_blank(shown)) request_showed_text_ = true;
    answer_.append(shown);
    complete = answer_.take_complete();
    partial = answer_.partial();
  }
  return printer_.show_answer(complete, partial);
}

SinkResult ReplTerminalSink::end_answer() {
  std::vector<std::string> rest;
  {
    std::lock_guard lock(answer_mutex_);
    const std::string shown = filter_.end_response(/*await_next_start=*/true);
    if (!kernel::text::is_blank(shown)) request_showed_text_ = true;
    answer_.append(shown);
    rest = answer_.finish();
  }
  // In this order: the rest replaces the rows that showed the incomplete line, then they are final.
  const SinkResult shown = printer_.show_answer(rest, {});
  return first_failure(shown, printer_.end_answer());
}

SinkResult ReplTerminalSink::write_event_now(const EventView& view) {
  SinkResult result;
  // A response that ends, fails or gives way to the next request (or the turn's end) leaves its
  // answer as shown; its rows come below it.
  if (is_any<EventView::LlmRequest, EventView::LlmResponse, EventView::LlmError, EventView::TurnFinished>(view)) {
    result = end_answer();
  }
  // A retry writes the answer again from its start: the copy a failed request cut off says so.
  bool cut_answer_restarts = false;
  {
    std::lock_guard lock(answer_mutex_);
    if (is_any<EventView::LlmRequest>(view)) {
      answer_streamed_ = false;
      request_showed_text_ = false;
    } else if (is_any<EventView::LlmRetryScheduled>(view)) {
      cut_answer_restarts = std::exchange(request_showed_text_, false);
    }
  }
  std::vector<std::string> rows;
  {
    std::lock_guard lock(projector_mutex_);
    rows = projector_.push(view, kDetail);
    turn_number_.store(projector_.turn_ordinal());
  }
  apply_event(view);
  if (const auto* failed = std::get_if<EventView::LlmError>(&view.value)) {
    server_unreachable_.store(connection_failed(failed->error));
  } else if (is_any<EventView::LlmResponse>(view)) {
    server_unreachable_.store(false);
  }
  if (const auto* other = std::get_if<EventView::Other>(&view.value);
      other && (other->kind == "side_chat_message" || other->kind == "side_chat_failed")) {
    // The side chat's answer or failure: the "[side] " reply that follows shows it.
    side_outcome_recorded_.store(true);
  }
  result = first_failure(result, print_rows(rows));
  if (cut_answer_restarts) result = first_failure(result, printer_.print_text(kAnswerRestarts));
  if (is_any<EventView::TurnFinished>(view) && server_unreachable_.exchange(false) && !server_row_.empty()) {
    // Below the turn's own failure rows: what points at the server that did not answer.
    result = first_failure(result, print_local(server_row_));
  }
  if (context_overflow(view)) {
    result = first_failure(result, print_local(context_overflow_row()));
    overflow_follow_up_.store(OverflowFollowUp::told);
  } else if (is_any<EventView::LlmRequest>(view)) {
    auto told = OverflowFollowUp::told;
    overflow_follow_up_.compare_exchange_strong(told, OverflowFollowUp::requested);
  }
  return result;
}

std::string ReplTerminalSink::context_overflow_row() {
  std::vector<kernel::model::ToolPlanSummary> plans;
  {
    std::lock_guard lock(calls_mutex_);
    plans = last_plans_;
  }
  constexpr std::string_view kAfter = ": this turn ends here, and the next prompt goes on without ";
  if (plans.empty()) {
    return "[mirvak] the newest exchange does not fit the model's context" + std::string(kAfter) + "it";
  }
  const std::string first = plans.front().name + " " + plans.front().action;
  if (plans.size() == 1) {
    return "[mirvak] the output of the last tool call (" + first + ") does not fit the model's context" +
           std::string(kAfter) + "it";
  }
  return "[mirvak] the outputs of the last " + std::to_string(plans.size()) + " tool calls (" + first + " and " +
         std::to_string(plans.size() - 1) + " more) do not fit the model's context together" + std::string(kAfter) +
         "them";
}

std::optional<std::string> ReplTerminalSink::cut_command_row() {
  std::lock_guard lock(calls_mutex_);
  if (!cut_command_) return std::nullopt;
  return "[mirvak] " + kernel::engine::unknown_outcome_call_text(*cut_command_) +
         "; look at what it may have left in the workspace before /new starts a new session";
}

SinkResult ReplTerminalSink::flush_now() {
  std::vector<std::string> rows;
  {
    std::lock_guard lock(projector_mutex_);
    rows = projector_.flush();
  }
  return print_rows(rows);
}

SinkResult ReplTerminalSink::write_assistant_now(std::string_view text) {
  if (closed_.load()) return {};
  bool expected = false;
  if (startup_rendered_.compare_exchange_strong(expected, true)) {
    // The startup line: shown as it is, before any filtering.
    SinkResult result = printer_.print_text(without_trailing_line_ends(text));
    reset_prompt_row();
    if (raw_chrome_.load()) {
      send_status(ReplStatusEvent::reset_hint());
    } else {
      result = first_failure(result, terminal_->write_line(hint::render_placeholder(current_width(terminal_->size()))));
    }
    return result;
  }
  {
    std::lock_guard lock(answer_mutex_);
    // The deltas showed this answer as it came.
    if (answer_streamed_) return {};
  }
  return show_answer_text(text);
}

SinkResult ReplTerminalSink::write_assistant_delta_now(std::string_view text) {
  if (closed_.load()) return {};
  {
    std::lock_guard lock(answer_mutex_);
    answer_streamed_ = true;
  }
  return show_answer_text(text);
}

SinkResult ReplTerminalSink::write_reply_now(std::string_view text) {
  if (closed_.load()) return {};
  std::optional<std::string> echo;
  {
    std::lock_guard lock(answers_mutex_);
    if (!expected_answers_.empty()) {
      // A reply while the runtime applies the oldest command: that command is under way.
      auto& front = expected_answers_.front();
      echo = std::exchange(front.echo, std::nullopt);
      if (answers(front.kind, text)) front.answered = true;
    }
  }
  if (echo) (void)print_local(*echo);
  // A side answer, failure or close is settled before its row shows: a line typed once the row is on
  // the screen must find the lines held behind it already free to go, or it would overtake them (a
  // prompt ahead of "/side close" prints the close's row inside its answer). What they print comes
  // through the runtime's writer, which prints it below this row.
  if (text.starts_with("[side] ")) {
    if (side_outcome_recorded_.exchange(false)) side_answer_due_.store(false);
    side_changes_.notify();
  }
  SinkResult result = print_local(text);
  // The reply names the call by its id alone: the row below names what it ran.
  if (text.starts_with(kUnknownOutcomeReply)) {
    if (auto row = cut_command_row()) result = first_failure(result, print_local(*row));
  }
  return result;
}

SinkResult ReplTerminalSink::print_local(std::string_view text) {
  text = without_trailing_line_ends(text);
  if (text.empty()) return {};
  return printer_.print_aside(text);
}

SinkResult ReplTerminalSink::echo_input(InputEcho kind, std::string_view text) {
  return print_local(echo_row(kind, text));
}

std::string ReplTerminalSink::echo_row(InputEcho kind, std::string_view text) const {
  const std::string preview = kernel::engine::preview_for_turn_input(text, kEchoPreviewChars);
  std::string row;
  switch (kind) {
    case InputEcho::steer:
      row = "turn " + std::to_string(std::max<std::uint32_t>(turn_number_.load(), 1)) + " steer  user -> " + preview;
      break;
    case InputEcho::queued:
      row = "queued  user -> " + preview;
      break;
    case InputEcho::side:
      row = "[side] user -> " + preview;
      break;
    case InputEcho::side_queued:
      row = "[side] queued  user -> " + preview;
      break;
    case InputEcho::workflow:
      row = "workflow run  user -> " + preview;
      break;
    case InputEcho::held:
      row = "queued after the workflow run  user -> " + preview;
      break;
  }
  return kernel::ports::truncate_display(row, kEchoWidth);
}

void ReplTerminalSink::note_prompt_sent() { saturating_add(unstarted_prompts_, 1); }

bool ReplTerminalSink::turn_in_progress() const { return running_.load() || unstarted_prompts_.load() > 0; }

void ReplTerminalSink::expect_command_answer(CommandAnswer kind, std::optional<std::string> echo) {
  std::lock_guard lock(answers_mutex_);
  const bool question = echo.has_value();
  expected_answers_.push_back(ExpectedAnswer{kind, std::move(echo), false, question});
}

void ReplTerminalSink::forget_last_command_answer() {
  std::lock_guard lock(answers_mutex_);
  if (!expected_answers_.empty()) expected_answers_.pop_back();
}

bool ReplTerminalSink::commands_in_flight() {
  std::lock_guard lock(answers_mutex_);
  return !expected_answers_.empty();
}

SinkResult ReplTerminalSink::refresh_derived_state_now(const kernel::engine::Session& session,
                                                       std::uint32_t dropped_messages) {
  SinkResult result = end_answer();
  // The turn really ended: no steer or continuation adds a request to it any more.
  std::vector<std::string> end_rows;
  {
    std::lock_guard lock(projector_mutex_);
    end_rows = projector_.end_turn();
  }
  result = first_failure(result, print_rows(end_rows));
  if (auto requested = OverflowFollowUp::requested;
      overflow_follow_up_.compare_exchange_strong(requested, OverflowFollowUp::none)) {
    const auto row = left_out_after_overflow_row(dropped_messages, session.request_left_out_of_abandoned_turns());
    if (row) result = first_failure(result, print_local(*row));
  }
  {
    std::lock_guard lock(answer_mutex_);
    answer_streamed_ = false;
  }
  running_.store(false);
  {
    std::lock_guard lock(activity_mutex_);
    running_tools_.clear();
  }
  const std::string text = render_info_bar_text(session, dropped_messages);
  if (raw_chrome_.load()) {
    send_status(ReplStatusEvent::idle());
    if (!text.empty()) send_status(ReplStatusEvent::info_bar_text(text));
    reset_prompt_row();
    (void)renderer_.redraw_chrome();
    return result;
  }
  result = first_failure(result, terminal_->write_line(text));
  if (startup_rendered_.load()) {
    result = first_failure(result, terminal_->write_line(hint::render_placeholder(current_width(terminal_->size()))));
  }
  return result;
}

SinkResult ReplTerminalSink::refresh_interaction_state_now(const kernel::engine::Session& session) {
  // The runtime has applied the oldest command handed to it: the answer it is still due.
  std::optional<std::string> answer;
  std::optional<std::string> echo;
  {
    std::lock_guard lock(answers_mutex_);
    if (!expected_answers_.empty()) {
      const ExpectedAnswer expected = expected_answers_.front();
      expected_answers_.pop_front();
      echo = expected.echo;
      if (expected.question) {
        // The question was taken up: its answer is due unless it was turned away.
        const auto side = session.side_chat_snapshot();
        if (side && side->open && side->request_active) {
          side_outcome_recorded_.store(false);
          side_answer_due_.store(true);
        }
      }
      if (!expected.answered) {
        switch (expected.kind) {
          case CommandAnswer::goal:
            answer = kernel::runtime::goal_show_line(session.goal_snapshot());
            break;
          case CommandAnswer::side_close:
            answer = "[side] no open side chat";
            break;
          case CommandAnswer::main:
            answer = "[main] already selected";
            break;
          case CommandAnswer::none:
            break;
        }
      }
    }
  }
  if (echo) (void)print_local(*echo);
  if (answer) (void)print_local(*answer);
  if (const auto side = session.side_chat_snapshot(); !side || !side->open) {
    // A closed chat drops the answer it waited for.
    side_answer_due_.store(false);
    side_outcome_recorded_.store(false);
  }
  side_changes_.notify();
  // Only the surface and the goal changed; the live figures and the running tools stay.
  (void)render_info_bar_text(session, 0);
  const auto segment = running_tools_segment();
  const std::string text = terminal_->with_lock([&](SharedTerminal::Locked& terminal) {
    if (segment) set_activity_segment(terminal.info_bar(), segment);
    return fit_info_bar(terminal.info_bar(), current_width(terminal.size()));
  });
  if (raw_chrome_.load()) {
    if (!text.empty()) send_status(ReplStatusEvent::info_bar_text(text));
    (void)renderer_.redraw_chrome();
  }
  return {};
}

void ReplTerminalSink::approval_waiting(bool waiting) {
  if (waiting) {
    saturating_add(approvals_waiting_, 1);
  } else {
    std::uint32_t count = approvals_waiting_.load();
    while (count > 0 && !approvals_waiting_.compare_exchange_weak(count, count - 1)) {
    }
  }
  const std::string_view word = running_.load() ? busy_word() : waiting ? kApprovalWord : resting_word();
  edit_info_bar([&](std::string& text) { replace_state_word(text, word); }, /*redraw=*/true);
}

SinkResult ReplTerminalSink::write_stage_answer(std::string_view text) {
  if (closed_.load()) return {};
  return show_answer_text(text);
}

SinkResult ReplTerminalSink::end_stage_answer() { return end_answer(); }

void ReplTerminalSink::begin_workflow() {
  workflow_running_.store(true);
  requests_.store(0);
  tool_results_.store(0);
  edit_info_bar(
      [](std::string& text) {
        replace_figure(text, "req:", 0);
        replace_figure(text, "tools:", 0);
      },
      /*redraw=*/false);
  set_state("running", /*running=*/true);
}

void ReplTerminalSink::update_workflow(WorkflowFigures figures) {
  requests_.store(figures.requests);
  tool_results_.store(figures.tool_calls);
  edit_info_bar(
      [&](std::string& text) {
        replace_figure(text, "req:", figures.requests);
        replace_figure(text, "tools:", figures.tool_calls);
      },
      /*redraw=*/true);
}

void ReplTerminalSink::end_workflow() {
  workflow_running_.store(false);
  set_state(resting_word(), /*running=*/false);
  reset_prompt_row();
  if (raw_chrome_.load()) (void)renderer_.redraw_chrome();
}

std::string ReplTerminalSink::render_info_bar_text(const kernel::engine::Session& session,
                                                   std::uint32_t dropped_messages) {
  InfoBarSnapshot snapshot;
  snapshot.todos = TodoProgress::from_tasks(session.task_store().tasks);
  snapshot.context = ContextWindowSnapshot::from_session(session, dropped_messages);
  snapshot.context.input_tokens = input_tokens_.load();
  snapshot.context.output_tokens = output_tokens_.load();
  snapshot.turn = turn_number_.load();
  snapshot.requests = requests_.load();
  snapshot.tool_results = tool_results_.load();
  // A call under way has an open execution too: while a turn runs, only one whose terminal record says
  // its outcome is unknown counts; once no turn runs, every open one was cut off by a stop or a kill.
  const bool turn_running = running_.load();
  const bool awaiting = turn_running ? !session.receipted_unresolved_tool_executions().empty()
                                     : session.has_unresolved_tool_executions();
  if (!awaiting_reconciliation_.exchange(awaiting) && awaiting) {
    // A call was cut off with its outcome unknown: what it ran is said once here, by name.
    if (auto call = kernel::engine::unknown_outcome_call(session, /*receipted_only=*/turn_running)) {
      {
        std::lock_guard lock(calls_mutex_);
        cut_command_ = std::move(*call);
      }
      if (auto row = cut_command_row()) (void)print_local(*row);
    }
  }
  const auto side_chat = session.side_chat_snapshot();
  side_answer_.store(side_chat && side_chat->open && side_chat->request_active);
  snapshot.state = std::string(running_.load() ? busy_word() : resting_word());
  snapshot.surface = side_chat && side_chat->open && side_chat->selected ? "side" : "main";
  if (const auto goal = session.goal_snapshot()) {
    // The objective can come from the model's goal tools: it is outside text.
    snapshot.goal = std::string(kernel::model::as_str(goal->status)) + ":" +
                    kernel::ports::sanitize_terminal_text(goal->objective, /*keep_line_feeds=*/false);
  }
  snapshot.session_id = session.session_id();
  return terminal_->with_lock([&](SharedTerminal::Locked& terminal) {
    terminal.info_bar() = compose_info_bar_text(snapshot, 0);
    return fit_info_bar(terminal.info_bar(), current_width(terminal.size()));
  });
}

std::string ReplTerminalSink::info_bar_text() const {
  return terminal_->with_lock([this](SharedTerminal::Locked& terminal) {
    return fit_info_bar(terminal.info_bar(), current_width(terminal.size()));
  });
}

std::string ReplTerminalSink::goodbye_chrome() const {
  return raw_chrome_.load() ? renderer_.current_chrome() : std::string("\n");
}

SinkResult ReplTerminalSink::print_farewell(std::string_view text) { return printer_.print_farewell(text); }

SinkResult ReplTerminalSink::print_rows(const std::vector<std::string>& rows) {
  std::string text;
  bool any = false;
  for (const auto& row : rows) {
    const std::string rendered = kernel::ports::render_display_line_styled(row, kernel::ports::kColorNever);
    if (is_suppressed_row(rendered)) continue;
    // An empty row (the gap before a later request) is a row too.
    if (any) text += '\n';
    text += rendered;
    any = true;
  }
  if (!any) return {};
  return printer_.print_text(text);
}

}  // namespace mirvak::frontends::repl
