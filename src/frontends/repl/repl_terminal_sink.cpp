// The REPL terminal sink.
#include "frontends/repl/repl_terminal_sink.hpp"

#include <limits>
#include <variant>

#include "frontends/repl/chrome.hpp"
#include "frontends/repl/hint.hpp"
#include "frontends/repl/info_bar.hpp"
#include "frontends/repl/info_bar_edits.hpp"
#include "frontends/repl/line_pieces.hpp"
#include "kernel/engine/session.hpp"
#include "kernel/model/interaction.hpp"
#include "kernel/ports/display_format.hpp"
#include "kernel/ports/row_renderers.hpp"
#include "kernel/ports/terminal_text.hpp"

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

}  // namespace

ReplTerminalSink::ReplTerminalSink(std::shared_ptr<SharedTerminal> terminal, std::uint16_t width,
                                   std::optional<StatusSender> status)
    : terminal_(std::move(terminal)),
      renderer_(terminal_),
      width_(width),
      status_(std::move(status)),
      projector_(kernel::ports::DisplayProjector::compact_transcript()) {}

void ReplTerminalSink::set_raw_chrome_enabled(bool enabled) { raw_chrome_.store(enabled); }

void ReplTerminalSink::mark_startup_rendered() {
  startup_rendered_.store(true);
  reset_prompt_row();
}

boost::asio::awaitable<SinkResult> ReplTerminalSink::write_assistant(std::string text) {
  co_return write_assistant_now(text);
}

boost::asio::awaitable<SinkResult> ReplTerminalSink::write_event(EventView view) {
  co_return write_event_now(view);
}

boost::asio::awaitable<SinkResult> ReplTerminalSink::flush() { co_return flush_now(); }

boost::asio::awaitable<SinkResult> ReplTerminalSink::refresh_derived_state(
    const kernel::engine::Session& session, std::uint32_t dropped_messages) {
  co_return refresh_derived_state_now(session, dropped_messages);
}

std::size_t ReplTerminalSink::current_width(std::optional<TerminalSize> size) const {
  return size ? size->columns : width_;
}

void ReplTerminalSink::send_status(ReplStatusEvent event) const {
  // Never waits: a full or closed channel drops the event.
  if (status_) (void)status_->try_send(std::move(event));
}

void ReplTerminalSink::redraw() {
  if (raw_chrome_.load()) (void)renderer_.redraw_chrome();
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
    std::string& text = terminal.info_bar();
    if (!text.empty()) {
      std::string edited = text;
      edit(edited);
      edited = fit_to_width(edited, current_width(terminal.size()));
      if (edited != text) {
        text = edited;
        changed = std::move(edited);
      }
    }
    if (redraw && raw) (void)terminal.write(current_chrome_text(terminal));
  });
  if (raw && changed && !changed->empty()) send_status(ReplStatusEvent::info_bar_text(std::move(*changed)));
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
  if (is_any<EventView::TurnInput>(view)) {
    request_index_.store(0);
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
        [](std::string& text) {
          set_activity_segment(text, std::nullopt);
          replace_figure(text, "turn:", 0);
          replace_figure(text, "req:", 0);
          replace_figure(text, "tools:", 0);
        },
        /*redraw=*/false);
  }
  if (is_any<EventView::TurnStart>(view)) {
    running_.store(true);
    const std::uint32_t requests = requests_.load();
    request_index_.store(requests == 0 ? 0 : requests - 1);
    edit_info_bar(
        [&](std::string& text) {
          replace_state_word(text, "running");
          replace_figure(text, "turn:", requests > 0 ? 1 : 0);
          replace_figure(text, "req:", requests);
        },
        /*redraw=*/true);
    if (raw_chrome_.load()) send_status(ReplStatusEvent::running());
  }
  if (const auto* request = std::get_if<EventView::LlmRequest>(&view.value)) {
    const std::uint32_t number = request_number(request->turn);
    request_index_.store(number - 1);
    if (request->context_tokens) saturating_add(input_tokens_, *request->context_tokens);
    edit_info_bar(
        [&](std::string& text) {
          replace_figure(text, "turn:", 1);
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
        [](std::string& text) {
          replace_state_word(text, "idle");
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
    const std::string segment =
        kernel::ports::sanitize_terminal_text("activity:tool " + progress->name + " running " +
                                                  std::to_string(progress->elapsed_ms / 1000) + "s",
                                              /*keep_line_feeds=*/false);
    edit_info_bar([&](std::string& text) { set_activity_segment(text, segment); }, /*redraw=*/true);
  }
  if (is_any<EventView::ToolResult, EventView::ToolResultSummary, EventView::ToolError, EventView::ToolTimedOut>(
          view)) {
    saturating_add(tool_results_, 1);
    const std::uint32_t results = tool_results_.load();
    edit_info_bar([&](std::string& text) { replace_figure(text, "tools:", results); }, /*redraw=*/false);
  }
  if (is_any<EventView::ToolError, EventView::ToolFinished, EventView::ToolCancelled, EventView::ToolTimedOut>(
          view)) {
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
}

SinkResult ReplTerminalSink::write_event_now(const EventView& view) {
  apply_event(view);
  SinkResult result;
  if (std::holds_alternative<EventView::LlmResponse>(view.value)) {
    // The response is over: what its start held back is shown now.
    std::vector<std::string> lines;
    {
      std::lock_guard lock(filter_mutex_);
      lines = filter_.end_response(/*await_next_start=*/false);
    }
    result = print_lines(lines);
  }
  std::vector<std::string> rows;
  {
    std::lock_guard lock(projector_mutex_);
    rows = projector_.push(view, kDetail);
  }
  return first_failure(result, print_rows(rows));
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
    SinkResult result = print_text(text);
    reset_prompt_row();
    if (raw_chrome_.load()) {
      send_status(ReplStatusEvent::reset_hint());
    } else {
      result = first_failure(result, terminal_->write_line(hint::render_placeholder(current_width(terminal_->size()))));
    }
    return result;
  }
  std::vector<std::string> lines;
  {
    std::lock_guard lock(filter_mutex_);
    lines = filter_.push(text);
  }
  return print_lines(lines);
}

SinkResult ReplTerminalSink::refresh_derived_state_now(const kernel::engine::Session& session,
                                                       std::uint32_t dropped_messages) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(filter_mutex_);
    lines = filter_.end_response(/*await_next_start=*/true);
  }
  SinkResult result = print_lines(lines);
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
    redraw();
    return result;
  }
  result = first_failure(result, terminal_->write_line(text));
  if (startup_rendered_.load()) {
    result = first_failure(result, terminal_->write_line(hint::render_placeholder(current_width(terminal_->size()))));
  }
  return result;
}

std::string ReplTerminalSink::render_info_bar_text(const kernel::engine::Session& session,
                                                   std::uint32_t dropped_messages) {
  InfoBarSnapshot snapshot;
  snapshot.todos = TodoProgress::from_tasks(session.task_store().tasks);
  snapshot.context = ContextWindowSnapshot::from_session(session, dropped_messages);
  snapshot.context.input_tokens = input_tokens_.load();
  snapshot.context.output_tokens = output_tokens_.load();
  snapshot.request_index = request_index_.load();
  snapshot.tool_results = tool_results_.load();
  if (running_.load()) snapshot.state = "running";
  else if (session.has_unresolved_tool_executions()) snapshot.state = "awaiting reconciliation";
  else snapshot.state = "idle";
  const auto side_chat = session.side_chat_snapshot();
  snapshot.surface = side_chat && side_chat->open && side_chat->selected ? "side" : "main";
  if (const auto goal = session.goal_snapshot()) {
    // The objective can come from the model's goal tools: it is outside text.
    snapshot.goal = std::string(kernel::model::as_str(goal->status)) + ":" +
                    kernel::ports::sanitize_terminal_text(goal->objective, /*keep_line_feeds=*/false);
  }
  snapshot.session_id = session.session_id();
  return terminal_->with_lock([&](SharedTerminal::Locked& terminal) {
    terminal.info_bar() = compose_info_bar_text(snapshot, current_width(terminal.size()));
    return terminal.info_bar();
  });
}

std::string ReplTerminalSink::info_bar_text() const {
  return terminal_->with_lock([](SharedTerminal::Locked& terminal) { return terminal.info_bar(); });
}

std::string ReplTerminalSink::goodbye_chrome() const {
  return raw_chrome_.load() ? renderer_.current_chrome() : std::string("\n");
}

SinkResult ReplTerminalSink::print_line(std::string_view line) {
  if (raw_chrome_.load()) {
    (void)renderer_.print_above_chrome(line);
    return {};
  }
  return terminal_->write_line(line);
}

SinkResult ReplTerminalSink::print_text(std::string_view text) {
  // Outside text must not move the cursor or rewrite the screen; a line feed inside it starts
  // another transcript line.
  const std::string safe = kernel::ports::sanitize_terminal_text(text, /*keep_line_feeds=*/true);
  SinkResult result;
  for (const auto line : line_pieces(safe)) result = first_failure(result, print_line(line));
  return result;
}

SinkResult ReplTerminalSink::print_lines(const std::vector<std::string>& lines) {
  SinkResult result;
  for (const auto& line : lines) result = first_failure(result, print_text(line));
  return result;
}

SinkResult ReplTerminalSink::print_rows(const std::vector<std::string>& rows) {
  SinkResult result;
  for (const auto& row : rows) {
    const std::string rendered = kernel::ports::render_display_line_styled(row, kernel::ports::kColorNever);
    if (is_suppressed_row(rendered)) continue;
    result = first_failure(result, print_text(rendered));
  }
  return result;
}

}  // namespace mirvak::frontends::repl
