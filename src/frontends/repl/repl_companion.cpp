#include "frontends/repl/repl_companion.hpp"

#include "app/config/store_modes.hpp"

#include <map>

#include "app/companion/session/desktop_first_approval.hpp"
#include "app/companion/bridge_v1/single_session_runtime.hpp"
#include "app/companion/transport/enrolled_identity.hpp"
#include "frontends/repl/input/local_input.hpp"
#include "frontends/repl/repl_terminal_sink.hpp"
#include "kernel/async/clock.hpp"
#include "kernel/model/tool_action_summary.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/runtime/runtime_handle_error.hpp"

namespace mirvak::frontends::repl {

namespace cs = app::companion::session;

// The calls that wait for the controller's approval, with where the desk is told of them. Shared by
// the approval port's watch and the REPL task's controls.
struct ReplCompanion::WaitingApprovals {
  std::mutex mu;
  std::map<std::string, std::string> calls;  // correlation id -> the call as its rows name it
  std::function<void(std::string_view)> notice;
  std::shared_ptr<ReplTerminalSink> sink;
};

namespace {

// "{tool} {main argument}", as a tool call's row shows it.
std::string call_named(const kernel::ports::ApprovalRequest& request) {
  return request.tool_name + " " + kernel::model::summarize_tool_action(request.tool_name, request.args);
}

}  // namespace

std::string approval_waiting_notice(std::string_view call, bool phone_controls) {
  if (phone_controls) {
    return "[mirvak] approval waiting for the current Session controller, the phone: " + std::string(call) +
           "\n[mirvak] /take-control, then /approve or /deny, answers it from this desk\n";
  }
  return "[mirvak] approval waiting for the current Session controller, this desk: " + std::string(call) +
         "\n[mirvak] /approve or /deny answers it\n";
}

// The context is the composition's, which awaits this before it goes on.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::expected<std::shared_ptr<ReplCompanion>, std::string>> ReplCompanion::prepare(
    kernel::engine::EngineContext& context, std::filesystem::path session_folder) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto companion = std::make_shared<ReplCompanion>();
  // The port's watch says that a call waits, naming it and who answers: the coordinator's bare line
  // would only say it again.
  cs::CompanionApprovalOptions options;
  options.notice = [](std::string_view) {};
  auto approvals = cs::CompanionApprovalCoordinator::create(session_folder, std::move(options));
  if (!approvals) co_return std::unexpected(approvals.error().message());
  companion->approvals_ = std::move(*approvals);
  companion->waiting_ = std::make_shared<WaitingApprovals>();
  auto scanning = context.event_store->scan();
  auto stored = co_await std::move(scanning);
  if (!stored) co_return std::unexpected("companion event replay: " + stored.error().to_string());
  companion->stored_ = std::move(*stored);
  cs::ApprovalWatch watch;
  watch.waiting = [waiting = companion->waiting_,
                   coordinator = std::weak_ptr(companion->approvals_)](const kernel::ports::ApprovalRequest& request) {
    const std::string call = call_named(request);
    std::function<void(std::string_view)> notice;
    std::shared_ptr<ReplTerminalSink> sink;
    {
      std::lock_guard lock(waiting->mu);
      waiting->calls[request.correlation_id.to_string()] = call;
      notice = waiting->notice;
      sink = waiting->sink;
    }
    const auto lease = coordinator.lock();
    const bool phone_controls = !lease || lease->lease().snapshot().holder_kind != "desktop";
    if (sink) sink->approval_waiting(true);
    const std::string text = approval_waiting_notice(call, phone_controls);
    if (notice) {
      notice(text);
    } else {
      kernel::ports::write_stderr_notice(text);
    }
  };
  watch.ended = [waiting = companion->waiting_](const kernel::ports::ApprovalRequest& request) {
    std::shared_ptr<ReplTerminalSink> sink;
    {
      std::lock_guard lock(waiting->mu);
      waiting->calls.erase(request.correlation_id.to_string());
      sink = waiting->sink;
    }
    if (sink) sink->approval_waiting(false);
  };
  context.approval = std::make_shared<cs::DesktopFirstApprovalPort>(companion->approvals_, std::move(watch));
  co_return companion;
}

std::expected<void, std::string> ReplCompanion::attach(
    const app::CompanionOpts& settings, const std::filesystem::path& companion_home,
    kernel::runtime::RuntimeSession& runtime, const std::filesystem::path& session_folder,
    const std::filesystem::path& workspace, std::shared_ptr<cs::CompanionPromptRouter> router,
    boost::asio::any_io_executor executor, const std::function<void(std::string_view)>& notice) {
  cs::AttachInputs inputs{runtime.handle,
                          runtime.hub,
                          session_folder,
                          workspace,
                          approvals_,
                          std::move(router),
                          cs::AttachReplay{std::move(stored_), runtime.handle.subscribe_events()}};
  auto lock = cs::lock_companion_runtime(companion_home);
  if (!lock) notice("[mirvak] " + lock.error().message() + "; this REPL runs without the phone link\n");
  auto attached = cs::CompanionRuntimeAttachment::attach(std::move(inputs), executor);
  if (!attached) return std::unexpected(attached.error().message());
  // A desktop identity that cannot stand for this desktop is refused before any phone links, as
  // `companion serve` refuses it.
  // The secrets' modes and owners first: a chmod or chown keeps the pairing that enrolling again would end.
  auto settled = app::config::settle_store(companion_home / "secrets");
  for (const auto& note : settled ? *settled : std::vector<std::string>{}) notice("[mirvak] " + note + "\n");
  if (!settled) {
    notice("[mirvak] " + settled.error().text + "; this REPL runs without the phone link; once `" +
           settled.error().step + "` gives it back to this user, the next start links the phone again\n");
    lock = std::unexpected(app::Error(app::ErrorCode::Failed, settled.error().text));
  }
  const auto identity_fault =
      lock ? app::companion::transport::recorded_identity_fault(companion_home) : std::optional<std::string>();
  const std::string enrol_again =
      "[mirvak] " + app::companion::transport::connect_command_line(settings.bridge_url) + " enrols this desktop again\n";
  if (identity_fault) {
    notice("[mirvak] " + *identity_fault + "; this REPL runs without the phone link\n");
    notice(enrol_again);
  }
  if (lock && !identity_fault) {
    // A home-wide companion file that cannot be used (the desktop token gone or damaged) takes the phone
    // link away, never the REPL.
    auto bridge = cs::single_session_settings(companion_home, settings, notice, std::move(*lock));
    // The link's state changes (connecting, unreachable and why, paired) are rows of their own.
    bridge.status = notice;
    if (auto started = (*attached)->start_bridge(std::move(bridge), session_folder, workspace, executor); !started) {
      notice("[mirvak] " + started.error().message() + "; this REPL runs without the phone link\n");
      notice(enrol_again);
    }
  }
  std::lock_guard guard(mu_);
  bridge_ = (*attached)->bridge_task();
  attachment_ = std::move(*attached);
  return {};
}

void ReplCompanion::show_approvals(std::function<void(std::string_view)> notice,
                                   std::shared_ptr<ReplTerminalSink> sink) {
  std::lock_guard lock(waiting_->mu);
  waiting_->notice = std::move(notice);
  waiting_->sink = std::move(sink);
}

void ReplCompanion::stopping(bool phone_run_going) {
  std::lock_guard guard(mu_);
  if (!attachment_) return;
  // The stop ends the runtime at once, while the run goes on until it notices: its end comes first.
  if (phone_run_going) attachment_->subscriber()->hold_session_end();
  if (attachment_->phone_turn_running()) phone_turn_cut_ = true;
  // The stop ends the runtime, so a phone input arriving from now on waits, pending, for the next
  // host instead of failing against a runtime that is gone. The stop needs no Finish to end it.
  (void)attachment_->close_input();
}

void ReplCompanion::input_ended() {
  std::lock_guard guard(mu_);
  if (!attachment_) return;
  if (attachment_->phone_turn_running()) phone_turn_cut_ = true;
  // A runtime that cannot be told to finish ends once its channel closes, with the phone left out.
  if (!attachment_->close_input()) attachment_.reset();
}

boost::asio::awaitable<void> ReplCompanion::wait_stopped(SessionClose how) {
  // A signal ends the runtime while the input side still waits.
  input_ended();
  std::unique_ptr<cs::CompanionRuntimeAttachment> dropped;
  bool owed = how.phone_run_stopped || how.phone_run_waited;
  {
    std::lock_guard guard(mu_);
    dropped = std::move(attachment_);
    owed = owed || phone_turn_cut_;
  }
  if (dropped && owed) {
    cs::RuntimeEnd end;
    if (how.records_closed) {
      // The turn's end is among the runtime's events; the live events bring it before its session end.
      auto handling = dropped->runtime_end_handled(kHandOver);
      co_await std::move(handling);
    } else {
      end.open_turn = dropped->open_turn();
      end.awaiting_reconciliation = how.awaiting_reconciliation;
    }
    // The run the phone started has ended and told its end: the session's follows it.
    dropped->subscriber()->release_session_end();
    (void)dropped->runtime_ended(end);
    auto handing_over = dropped->projections_acknowledged(kHandOver);
    co_await std::move(handing_over);
  }
  if (dropped) dropped->subscriber()->release_session_end();
  dropped.reset();
  std::optional<kernel::async::JoinHandle<void>> bridge;
  {
    std::lock_guard guard(mu_);
    bridge = bridge_;
  }
  if (!bridge) co_return;
  bridge->abort();
  co_await bridge->finished();
}

std::shared_ptr<const ReplCompanionControls> ReplCompanion::controls() const {
  auto approvals = approvals_;
  auto controls = std::make_shared<ReplCompanionControls>();
  controls->take_control = [approvals]() -> std::string {
    auto taken = approvals->lease().take_desktop();
    if (!taken) return "[mirvak] could not take control: " + taken.error().message() + "\n";
    return "[mirvak] desktop controls this Session at version " + std::to_string(taken->controller_version) + "\n";
  };
  controls->decide_latest = [approvals, waiting = waiting_](bool allow) -> std::optional<std::string> {
    std::optional<std::string> call;
    {
      std::lock_guard lock(waiting->mu);
      if (waiting->calls.size() == 1) call = waiting->calls.begin()->second;
    }
    if (!approvals->decide_latest_desktop(allow)) return std::nullopt;
    return call.value_or("the waiting call");
  };
  std::lock_guard guard(mu_);
  if (attachment_) {
    const auto input = attachment_->input_handle();
    LocalInputPath path;
    // The lease lives as long as its coordinator.
    path.lease = std::shared_ptr<cs::ControllerLeaseAuthority>(approvals, &approvals->lease());
    path.arbiter = input.arbiter;
    path.send = [runtime = input.runtime](std::string line) -> std::expected<void, std::string> {
      if (auto sent = runtime.send(kernel::runtime::intent::Prompt{std::move(line)}); !sent) {
        return std::unexpected(std::string(kernel::runtime::to_string(sent.error())));
      }
      return {};
    };
    path.clock = kernel::async::make_steady_clock();
    controls->offer_local = [path](std::string line) { return offer_local_input(path, std::move(line)); };
    controls->phone_controls = [lease = path.lease]() -> std::optional<std::string> {
      if (auto authorized = lease->authorize_desktop(); !authorized) return authorized.error().message();
      return std::nullopt;
    };
  }
  return controls;
}

}  // namespace mirvak::frontends::repl
