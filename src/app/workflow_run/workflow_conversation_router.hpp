// The prompt router of a session with workflows: a workflow request runs one at a time per session,
// on the blocking pool (the stage driver waits for every child); any other input passes through.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/error/error.hpp"
#include "app/compose/companion_prompt_router.hpp"
#include "app/workflow_run/workflow_request.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "kernel/async/semaphore.hpp"

namespace mirvak::app::workflow_run {

/// Thread safety: `route` and `run_line` may be awaited from any task; runs are serialised by one lock.
class WorkflowConversationRouter final : public companion::session::CompanionPromptRouter {
 public:
  /// `notice` writes the "workflow input rejected: {}" line of a phone request that fails.
  WorkflowConversationRouter(WorkflowRequestEnv env, boost::asio::any_io_executor executor,
                             kernel::async::BlockingHandle blocking, std::function<void(std::string_view)> notice);

  /// The phone's input: a workflow request is started on a task of its own and reported as routed
  /// (nothing to send), its line taking `message_txn` in the conversation; other input comes back
  /// unchanged; a parse error is the error. A request that finds the session closing once the run
  /// before it ends never starts, and `dropped` is told so.
  [[nodiscard]] boost::asio::awaitable<companion::session::RouteResult> route(
      std::string prompt, std::optional<std::string> message_txn, companion::session::RouteDropped dropped) override;

  /// What a line typed at the desk is, without waiting for anything: a workflow request, a line refused
  /// as one (a marker that parses wrong, or a near miss of the request form, with the reason), or plain.
  enum class LineKind { plain, request, refused };
  struct LineClass {
    LineKind kind = LineKind::plain;
    std::string refusal;
  };
  [[nodiscard]] static LineClass classify(std::string_view line);

  /// The REPL's input: a workflow request is run to its end under the same lock; any other line comes
  /// back at once as not a workflow request, without waiting for a run in progress.
  [[nodiscard]] boost::asio::awaitable<std::expected<WorkflowRequestHandling, Error>> run_line(std::string line);

  /// A run the phone sends writes into the conversation only while `turn_running` says no turn of the
  /// session runs (a turn typed at the desk may run beside it). Set before the phone's input is routed.
  void write_between_turns(std::function<bool()> turn_running) { turn_running_ = std::move(turn_running); }

  /// Stops the run in progress where it is (its stage child's turn cancelled, nothing more written
  /// than a killed run would have written) and every later one before it starts.
  void cancel() const { env_.cancel.cancel(); }
  [[nodiscard]] bool cancelled() const { return env_.cancel.is_cancelled(); }
  /// Completes once no run is in progress.
  [[nodiscard]] boost::asio::awaitable<void> finished();
  /// The session is closing: no workflow request starts from now on (one sent from the phone is
  /// rejected), and this waits until a run the phone started has ended, since it writes into the
  /// session's records and draws through its terminal. The first call that waits says so through
  /// the notice, naming Ctrl-C, which stops the run.
  [[nodiscard]] boost::asio::awaitable<void> close_and_wait();
  /// A run the phone started ended because it was stopped from here (`cancel`).
  [[nodiscard]] bool phone_run_stopped() const { return phone_runs_->stopped.load(); }
  /// The session's close waited for a run the phone started: its answer came after the desk ended
  /// the session, and is the phone's to hear before the session lets the phone go.
  [[nodiscard]] bool phone_run_outlived_input() const { return phone_runs_->outlived.load(); }
  /// A run the phone started is under way or waits for the one before it.
  [[nodiscard]] bool phone_run_in_progress() const { return phone_runs_->started.load() > 0; }
  /// The front end already told the user that the session waits for the phone's run and that Ctrl-C
  /// stops it: `close_and_wait` does not say it again.
  void waiting_told() const { phone_runs_->waiting_told.store(true); }

 private:
  WorkflowRequestEnv env_;
  boost::asio::any_io_executor executor_;
  kernel::async::BlockingHandle blocking_;
  std::function<void(std::string_view)> notice_;
  std::function<bool()> turn_running_;
  kernel::async::Semaphore lock_{1};
  /// Shared with the tasks of the phone's runs, which may outlive a call.
  struct PhoneRuns {
    std::atomic<bool> closed{false};
    std::atomic<std::size_t> started{0};  // spawned and not yet ended
    std::atomic<bool> stopped{false};     // one ran and was cancelled
    std::atomic<bool> outlived{false};    // the close waited for one
    std::atomic<bool> waiting_told{false};
  };
  std::shared_ptr<PhoneRuns> phone_runs_ = std::make_shared<PhoneRuns>();
};

}  // namespace mirvak::app::workflow_run
