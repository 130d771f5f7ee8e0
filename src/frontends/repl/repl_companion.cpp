#include "frontends/repl/repl_companion.hpp"

#include "app/companion/session/desktop_first_approval.hpp"
#include "app/companion/bridge_v1/single_session_runtime.hpp"
#include "frontends/repl/input/local_input.hpp"
#include "kernel/async/clock.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/runtime/runtime_handle_error.hpp"

namespace mirvak::frontends::repl {

namespace cs = app::companion::session;

boost::asio::awaitable<std::expected<std::shared_ptr<ReplCompanion>, std::string>> ReplCompanion::prepare(
    kernel::engine::EngineContext& context, const std::filesystem::path& session_folder) {
  auto companion = std::make_shared<ReplCompanion>();
  auto approvals = cs::CompanionApprovalCoordinator::create(session_folder);
  if (!approvals) co_return std::unexpected(approvals.error().message());
  companion->approvals_ = std::move(*approvals);
  auto scanning = context.event_store->scan();
  auto stored = co_await std::move(scanning);
  if (!stored) co_return std::unexpected("companion event replay: " + stored.error().to_string());
  companion->stored_ = std::move(*stored);
  context.approval = std::make_shared<cs::DesktopFirstApprovalPort>(companion->approvals_);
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
  if (lock) {
    // A home-wide companion file that cannot be used (the desktop token gone or damaged) takes the phone
    // link away, never the REPL.
    auto bridge = cs::single_session_settings(companion_home, settings, notice, std::move(*lock));
    if (auto started = (*attached)->start_bridge(std::move(bridge), session_folder, workspace, executor); !started) {
      notice("[mirvak] " + started.error().message() + "; this REPL runs without the phone link\n");
      notice("[mirvak] mirvak companion connect enrols this desktop again\n");
    }
  }
  std::lock_guard guard(mu_);
  bridge_ = (*attached)->bridge_task();
  attachment_ = std::move(*attached);
  return {};
}

void ReplCompanion::stopping() {
  std::lock_guard guard(mu_);
  if (!attachment_) return;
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
  bool owed = how.phone_run_stopped;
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
    (void)dropped->runtime_ended(end);
    auto handing_over = dropped->projections_acknowledged(kHandOver);
    co_await std::move(handing_over);
  }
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
  controls->decide_latest = [approvals](bool allow) { return approvals->decide_latest_desktop(allow); };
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
  }
  return controls;
}

}  // namespace mirvak::frontends::repl
