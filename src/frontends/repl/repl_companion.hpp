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
#include "kernel/async/semaphore.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/runtime/runtime_session.hpp"

namespace mirvak::frontends::repl {

/// How long a closing session waits for the phone to take the next piece of the end of a run the
/// desk stopped: a phone that acknowledges nothing for that long is not there.
inline constexpr std::chrono::milliseconds kHandOver{2000};

/// Thread safety: `release` and `wait_stopped` may run on any task, one after the other (a permit
/// orders them); the attachment sits behind the mutex.
class ReplCompanion {
 public:
  /// Creates the coordinator on the session folder, reads the stored events and makes the kernel's
  /// approval port the desktop-first port over the coordinator. Errors: the coordinator's text,
  /// "companion event replay: {}".
  [[nodiscard]] static boost::asio::awaitable<std::expected<std::shared_ptr<ReplCompanion>, std::string>> prepare(
      kernel::engine::EngineContext& context, const std::filesystem::path& session_folder);

  /// Attaches the runtime. With the home's companion runtime lock the bridge loop runs too;
  /// without it the REPL says so and runs without a phone link. The router passes the phone's
  /// prompts on (the workflow router takes its place once it exists).
  [[nodiscard]] std::expected<void, std::string> attach(
      const app::CompanionOpts& settings, const std::filesystem::path& companion_home,
      kernel::runtime::RuntimeSession& runtime, const std::filesystem::path& session_folder,
      const std::filesystem::path& workspace, std::shared_ptr<app::companion::session::CompanionPromptRouter> router,
      boost::asio::any_io_executor executor, const std::function<void(std::string_view)>& notice);

  /// Drops the attachment, which stops its tasks and gives up its runtime handles. With
  /// `phone_run_stopped` (the desk stopped a run the phone started) the phone is first told the
  /// session stopped, as when a hosted session's runtime ends, and the bridge loop gets to hand that
  /// and the run's end over while the phone takes them (`kHandOver` without an acknowledgement ends
  /// the wait).
  [[nodiscard]] boost::asio::awaitable<void> release(bool phone_run_stopped);
  /// `release`, then completes once the bridge loop has ended (and released the home's companion
  /// runtime lock), so a following session of this process can take it.
  [[nodiscard]] boost::asio::awaitable<void> wait_stopped(bool phone_run_stopped);

  /// "/take-control", "/approve" and "/deny" over the coordinator and, once attached, the path of
  /// a desktop line through the session's input arbiter.
  [[nodiscard]] std::shared_ptr<const ReplCompanionControls> controls() const;

  [[nodiscard]] const std::shared_ptr<app::companion::session::CompanionApprovalCoordinator>& approvals() const {
    return approvals_;
  }

 private:
  std::shared_ptr<app::companion::session::CompanionApprovalCoordinator> approvals_;
  std::vector<kernel::model::Envelope> stored_;
  mutable std::mutex mu_;
  std::unique_ptr<app::companion::session::CompanionRuntimeAttachment> attachment_;
  // Held while the attachment is let go: a stop of the bridge loop waits for the hand-over.
  kernel::async::Semaphore releasing_{1};
  std::optional<kernel::async::JoinHandle<void>> bridge_;
};

}  // namespace mirvak::frontends::repl
