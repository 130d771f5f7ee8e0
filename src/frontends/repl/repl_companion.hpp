// The REPL's companion: the approval coordinator and event replay taken before the runtime exists,
// and the attachment (with the bridge loop when this REPL is the home's companion runtime) after.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/companion/session/approval_coordinator.hpp"
#include "app/companion/session/prompt_router.hpp"
#include "app/companion/session/runtime_attachment.hpp"
#include "app/config/headless_opts.hpp"
#include "kernel/model/envelope.hpp"
#include "frontends/repl/input/input_routing.hpp"
#include "kernel/async/join_handle.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/runtime/runtime_session.hpp"

namespace mirvak::frontends::repl {

class ReplTerminalSink;

/// How long a closing session waits for the phone to take the next piece of the end of a turn or a
/// run the desk cut, and for the runtime's last events: a phone that acknowledges nothing for that
/// long is not there.
inline constexpr std::chrono::milliseconds kHandOver{2000};

/// The rows that say a tool call waits for the controller's approval: the call, who controls the
/// session, and on a row of its own how the desk answers it.
[[nodiscard]] std::string approval_waiting_notice(std::string_view call, bool phone_controls);

/// How the session's runtime ended, for what the phone is told of it.
struct SessionClose {
  /// The desk stopped a workflow run the phone started.
  bool phone_run_stopped = false;
  /// The session waited for a workflow run the phone started, which ended after the desk's input.
  bool phone_run_waited = false;
  /// The runtime closed its records: its session end is among its events. Otherwise it ended in an
  /// error and the model step it ran ends now.
  bool records_closed = true;
  /// A tool call's outcome is unknown: the session cannot go on until that is settled.
  bool awaiting_reconciliation = false;
};

/// Thread safety: every member may be called from any task or thread; the attachment sits behind
/// the mutex.
class ReplCompanion {
 public:
  /// Creates the coordinator on the session folder, reads the stored events and makes the kernel's
  /// approval port the desktop-first port over the coordinator. Errors: the coordinator's text,
  /// "companion event replay: {}".
  [[nodiscard]] static boost::asio::awaitable<std::expected<std::shared_ptr<ReplCompanion>, std::string>> prepare(
      kernel::engine::EngineContext& context, std::filesystem::path session_folder);

  /// Attaches the runtime. With the home's companion runtime lock the bridge loop runs too;
  /// without it the REPL says so and runs without a phone link. The router passes the phone's
  /// prompts on (the workflow router takes its place once it exists).
  [[nodiscard]] std::expected<void, std::string> attach(
      const app::CompanionOpts& settings, const std::filesystem::path& companion_home,
      kernel::runtime::RuntimeSession& runtime, const std::filesystem::path& session_folder,
      const std::filesystem::path& workspace, std::shared_ptr<app::companion::session::CompanionPromptRouter> router,
      boost::asio::any_io_executor executor, const std::function<void(std::string_view)>& notice);

  /// Where a tool call waiting for the phone's approval is told: a row naming the call and who can
  /// answer it, and the bar's state while it waits. Until this is called the rows go to standard
  /// error.
  void show_approvals(std::function<void(std::string_view)> notice, std::shared_ptr<ReplTerminalSink> sink);

  /// The desk stops the session's work (Ctrl-C, a termination request, a hang-up), which ends the
  /// runtime: called before the stop, so that a turn the phone started is still seen running; nothing
  /// more is handed to the runtime. With `phone_run_going` (a workflow run the phone started outlives
  /// the runtime) the phone hears of the session's end only after the run's, in `wait_stopped`.
  void stopping(bool phone_run_going = false);
  /// The REPL's input side is done: nothing more is handed to the runtime, which ends once its work
  /// is done, and the phone goes on seeing what it does until `wait_stopped`.
  void input_ended();
  /// Once the runtime has ended: when the desk ended the session while a turn the phone started ran
  /// (or stopped a workflow run it started, or waited for one to end), the phone gets that turn's or
  /// run's end as it gets any other, then that the session stopped, while the bridge loop hands them
  /// over (`kHandOver` without an acknowledgement ends the wait). Then drops the attachment and completes once the bridge loop
  /// has ended (and released the home's companion runtime lock), so a following session of this
  /// process can take it.
  [[nodiscard]] boost::asio::awaitable<void> wait_stopped(SessionClose how);

  /// "/take-control", "/approve" and "/deny" over the coordinator and, once attached, the path of
  /// a desktop line through the session's input arbiter.
  [[nodiscard]] std::shared_ptr<const ReplCompanionControls> controls() const;

  [[nodiscard]] const std::shared_ptr<app::companion::session::CompanionApprovalCoordinator>& approvals() const {
    return approvals_;
  }

 private:
  struct WaitingApprovals;

  std::shared_ptr<app::companion::session::CompanionApprovalCoordinator> approvals_;
  std::shared_ptr<WaitingApprovals> waiting_;
  std::vector<kernel::model::Envelope> stored_;
  mutable std::mutex mu_;
  std::unique_ptr<app::companion::session::CompanionRuntimeAttachment> attachment_;
  // A turn the phone started ran when the desk ended the session.
  bool phone_turn_cut_ = false;
  std::optional<kernel::async::JoinHandle<void>> bridge_;
};

}  // namespace mirvak::frontends::repl
