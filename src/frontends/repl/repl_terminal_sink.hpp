// The REPL's output sink: engine events as transcript rows above the chrome, the model's answer as
// it streams with reasoning hidden, runtime replies on rows of their own, live info-bar figures,
// and status events for the raw input side.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontends/repl/answer_lines.hpp"
#include "frontends/repl/reasoning_filter.hpp"
#include "frontends/repl/terminal/repl_renderer.hpp"
#include "frontends/repl/repl_status_event.hpp"
#include "frontends/repl/terminal/shared_terminal.hpp"
#include "frontends/repl/transcript_printer.hpp"
#include "kernel/async/async_notify.hpp"
#include "kernel/ports/display_projection.hpp"
#include "kernel/ports/output_sink.hpp"

namespace mirvak::frontends::repl {

/// What the info bar shows of a workflow run the REPL drives.
struct WorkflowFigures {
  std::uint32_t requests = 0;
  std::uint32_t tool_calls = 0;
};

/// What a line typed at the prompt became, for its echo.
enum class InputEcho { steer, queued, side, side_queued, workflow, held };

/// The one-line answer a conversation command gets from the REPL once the runtime has applied it,
/// unless the runtime answered it itself.
enum class CommandAnswer {
  none,        ///< the runtime answers, or nothing is due
  goal,        ///< the goal as it then stands
  side_close,  ///< "[side] no open side chat"
  main,        ///< "[main] already selected"
};

/// Thread safety: shared by the runtime (events, assistant text, replies), the REPL task (its own
/// replies, workflow runs) and the input side. Counters and flags are atomics; the projector, the
/// request map, the activity list and the answer's filter each have their own lock, taken one at a
/// time and never around a terminal write; the transcript goes through the printer's lock; the
/// info-bar and prompt-row texts live in the terminal's chrome state under its lock.
class ReplTerminalSink final : public kernel::ports::OutputSink {
 public:
  /// `width` is used while the terminal's size cannot be read.
  ReplTerminalSink(std::shared_ptr<SharedTerminal> terminal, std::uint16_t width,
                   std::optional<StatusSender> status = std::nullopt);

  /// Where the model server is said to be: its base_url and the file that sets it (`built_in`: no
  /// file does, `file` is where one would). A turn that ends without reaching it names them.
  void set_model_server(std::string base_url, std::string file, bool built_in);

  /// On: lines go into the scroll region and every change redraws the chrome.
  void set_raw_chrome_enabled(bool enabled);
  [[nodiscard]] bool raw_chrome_enabled() const { return raw_chrome_.load(); }
  /// The startup line is taken as shown; the prompt row goes back to the placeholder.
  void mark_startup_rendered();

  /// The model's visible answer: shown as it comes unless its deltas showed it already.
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> write_assistant(std::string text) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> write_event(kernel::model::EventView view) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> write_assistant_delta(std::string text) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> write_reply(std::string text) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> flush() override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> refresh_derived_state(
      const kernel::engine::Session& session, std::uint32_t dropped_messages) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> refresh_interaction_state(
      const kernel::engine::Session& session) override;
  /// Later assistant text is ignored.
  void close() override {
    closed_.store(true);
    side_changes_.notify();
  }
  [[nodiscard]] bool closed() const { return closed_.load(); }

  // The synchronous bodies of the operations above. Plain-output write failures are returned;
  // failures of chrome writes are ignored.
  [[nodiscard]] SinkResult write_assistant_now(std::string_view text);
  [[nodiscard]] SinkResult write_assistant_delta_now(std::string_view text);
  [[nodiscard]] SinkResult write_reply_now(std::string_view text);
  [[nodiscard]] SinkResult write_event_now(const kernel::model::EventView& view);
  [[nodiscard]] SinkResult flush_now();
  [[nodiscard]] SinkResult refresh_derived_state_now(const kernel::engine::Session& session,
                                                     std::uint32_t dropped_messages);
  [[nodiscard]] SinkResult refresh_interaction_state_now(const kernel::engine::Session& session);

  /// Text of the REPL itself (a command's answer, a notice, a workflow's report): its own lines,
  /// shown at once, never part of the model's answer.
  [[nodiscard]] SinkResult print_local(std::string_view text);

  /// A line typed while a turn runs, shown once as what it became: a steer of the running turn, a
  /// prompt queued behind it, or a side-chat question.
  [[nodiscard]] SinkResult echo_input(InputEcho kind, std::string_view text);
  /// The echo of a side-chat question, for `expect_command_answer`.
  [[nodiscard]] std::string side_question_echo(std::string_view text) const { return echo_row(InputEcho::side, text); }
  /// A prompt handed to the runtime; until its turn starts, a further prompt waits behind it.
  void note_prompt_sent();
  /// A turn runs, or a prompt handed to the runtime has not started yet.
  [[nodiscard]] bool turn_in_progress() const;
  /// A workflow run is under way (`begin_workflow` without its `end_workflow` yet).
  [[nodiscard]] bool workflow_in_progress() const { return workflow_running_.load(); }
  /// A tool's outcome is unknown as of the last bar computed from the session: no prompt starts a
  /// turn, the runtime answers it instead.
  [[nodiscard]] bool awaiting_reconciliation() const { return awaiting_reconciliation_.load(); }
  /// A conversation command is about to go to the runtime: once the runtime has applied it, it gets
  /// the answer of `kind` unless the runtime wrote its own. `echo` (a side-chat question) is shown
  /// when the runtime takes the command up, before any reply to it, so it keeps its place among the
  /// answers of the commands before it. `forget_last_command_answer` takes the last one back when the
  /// command could not be sent.
  void expect_command_answer(CommandAnswer kind, std::optional<std::string> echo = std::nullopt);
  void forget_last_command_answer();
  /// Some conversation command handed to the runtime has not been applied yet.
  [[nodiscard]] bool commands_in_flight();
  /// A side question the runtime took up has not had its answer, failure or close shown yet. The
  /// runtime records the answer before it writes it: until the row is on the screen a question asked
  /// next would print its own row above it.
  [[nodiscard]] bool side_answer_due() const { return side_answer_due_.load(); }
  /// The lines typed and not yet taken up by a turn, which a closing waits for too: `count` is asked
  /// whenever a closing is acknowledged.
  void set_lines_queued(std::function<std::size_t()> count) {
    std::lock_guard lock(queued_mutex_);
    lines_queued_ = std::move(count);
  }
  [[nodiscard]] std::size_t lines_queued() const {
    std::lock_guard lock(queued_mutex_);
    return lines_queued_ ? lines_queued_() : 0;
  }
  /// Notified whenever the side chat may have stopped waiting for an answer: its answer, failure or
  /// close was shown, or the runtime applied a command.
  [[nodiscard]] kernel::async::AsyncNotify side_changes() const { return side_changes_; }

  /// A tool call waits for the session's controller to decide it: the bar reads approval while any
  /// does (`waiting` true once per call, false once its wait ends).
  void approval_waiting(bool waiting);

  /// A piece of a workflow stage's answer as the model writes it, shown as a turn's answer is;
  /// `end_stage_answer` once that response is over.
  [[nodiscard]] SinkResult write_stage_answer(std::string_view text);
  [[nodiscard]] SinkResult end_stage_answer();

  /// A workflow run the REPL drives: the bar reads running with the run's figures, then idle.
  void begin_workflow();
  void update_workflow(WorkflowFigures figures);
  void end_workflow();

  /// Recomputes the info-bar text from the session and the counters, stores it whole and returns it
  /// fitted to the window.
  std::string render_info_bar_text(const kernel::engine::Session& session, std::uint32_t dropped_messages);
  /// The bar as the window now has room for it.
  [[nodiscard]] std::string info_bar_text() const;
  /// With raw chrome the chrome as it stands, otherwise "\n".
  [[nodiscard]] std::string goodbye_chrome() const;
  /// The session's last line; with raw chrome the chrome rows are then cleared and the cursor left
  /// below the transcript.
  [[nodiscard]] SinkResult print_farewell(std::string_view text);
  [[nodiscard]] const ReplRenderer& renderer() const { return renderer_; }

 private:
  void apply_event(const kernel::model::EventView& view);
  template <class Edit>
  void edit_info_bar(Edit&& edit, bool redraw);
  void send_status(ReplStatusEvent event) const;
  void reset_prompt_row();
  void set_state(std::string_view word, bool running);
  // The state word while a turn runs, and while none does.
  [[nodiscard]] std::string_view busy_word() const;
  [[nodiscard]] std::string_view resting_word() const;
  [[nodiscard]] std::size_t current_width(std::optional<TerminalSize> size) const;
  [[nodiscard]] std::uint32_t request_number(std::uint32_t turn);
  [[nodiscard]] std::optional<std::string> running_tools_segment();
  [[nodiscard]] SinkResult show_answer_text(std::string_view text);
  [[nodiscard]] SinkResult end_answer();
  [[nodiscard]] SinkResult print_rows(const std::vector<std::string>& rows);
  [[nodiscard]] std::string echo_row(InputEcho kind, std::string_view text) const;
  // The row that says which outputs the model's context could not hold, and what comes next.
  [[nodiscard]] std::string context_overflow_row();
  // The row naming the command whose outcome is unknown, when it is known.
  [[nodiscard]] std::optional<std::string> cut_command_row();

  std::shared_ptr<SharedTerminal> terminal_;
  ReplRenderer renderer_;
  TranscriptPrinter printer_;
  std::uint16_t width_;
  std::optional<StatusSender> status_;

  std::mutex projector_mutex_;
  kernel::ports::DisplayProjector projector_;

  std::atomic<std::uint32_t> turn_number_{0};
  std::atomic<std::uint32_t> requests_{0};
  std::atomic<std::uint32_t> tool_results_{0};
  std::atomic<std::uint32_t> input_tokens_{0};
  std::atomic<std::uint32_t> output_tokens_{0};

  std::mutex requests_mutex_;
  std::map<std::uint32_t, std::uint32_t> request_numbers_;  // engine turn → request number
  std::mutex activity_mutex_;
  std::vector<std::string> running_tools_;
  std::mutex answer_mutex_;
  ReasoningFilter filter_;
  AnswerLines answer_;
  bool answer_streamed_ = false;  // the deltas of the current response were shown
  bool request_showed_text_ = false;  // the current request's answer put text on the screen

  // Conversation commands handed to the runtime, oldest first: each is applied in order, and each
  // application ends with one `refresh_interaction_state`.
  struct ExpectedAnswer {
    CommandAnswer kind = CommandAnswer::none;
    std::optional<std::string> echo;  // not shown yet
    bool answered = false;            // the runtime wrote the answer itself
    bool question = false;            // a side question: its answer follows the command's application
  };
  std::mutex answers_mutex_;
  std::deque<ExpectedAnswer> expected_answers_;
  std::atomic<std::uint32_t> unstarted_prompts_{0};
  // A side question's answer is due; the side chat's outcome (answer or failure) was recorded and its
  // reply is the next "[side] " row.
  std::atomic<bool> side_answer_due_{false};
  // Set once before the runtime starts; the last request of the turn failed to connect.
  std::string server_row_;
  std::atomic<bool> server_unreachable_{false};
  std::atomic<bool> side_outcome_recorded_{false};

  kernel::async::AsyncNotify side_changes_;

  // The calls the last request asked for, as their rows name them, for a context that cannot hold
  // their outputs; and the command whose outcome is unknown, once the session awaits reconciliation.
  std::mutex calls_mutex_;
  std::vector<kernel::model::ToolPlanSummary> last_plans_;
  std::optional<std::string> cut_command_;

  // After the context overflow row: the turn's end that follows the next request says what that request
  // left out.
  enum class OverflowFollowUp : std::uint8_t { none, told, requested };
  std::atomic<OverflowFollowUp> overflow_follow_up_{OverflowFollowUp::none};

  std::atomic<bool> awaiting_reconciliation_{false};
  std::atomic<std::uint32_t> approvals_waiting_{0};
  // The side chat waits for the model's answer, as the session last said.
  std::atomic<bool> side_answer_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> workflow_running_{false};
  mutable std::mutex queued_mutex_;
  std::function<std::size_t()> lines_queued_;
  std::atomic<bool> raw_chrome_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> startup_rendered_{false};
};

}  // namespace mirvak::frontends::repl
