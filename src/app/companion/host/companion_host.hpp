// Assembles one session served to the phone: its lock, kernel, approval coordinator, event replay,
// tools, conversation state, runtime and companion attachment. The supervisor hosts sessions through
// `host_session`; `companion serve --session-id` runs one through `serve_single_session`.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/companion/session/approval_coordinator.hpp"
#include "app/companion/session/runtime_attachment.hpp"
#include "app/companion/bridge_v1/single_session_runtime.hpp"
#include "app/config/headless_opts.hpp"
#include "app/error/error.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "kernel/async/join_handle.hpp"
#include "kernel/async/signals.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/ports/session_lock.hpp"
#include "kernel/runtime/runtime_handle.hpp"
#include "kernel/runtime/runtime_session.hpp"

namespace mirvak::kernel::ports {
class HumanInteractionPort;
class McpClientPort;
}  // namespace mirvak::kernel::ports

namespace mirvak::app::companion::host {

inline constexpr const char* kSessionIdMessage = "companion session id must use 1-64 ASCII letters, digits, '-' or '_'";
inline constexpr std::chrono::seconds kStopWait{10};

/// 1 to 64 characters, each an ASCII letter, digit, "-" or "_".
[[nodiscard]] std::expected<void, Error> validate_session_id(std::string_view id);

/// home/"sessions"/<id>.
[[nodiscard]] std::filesystem::path companion_session_folder(const std::filesystem::path& home, std::string_view id);

/// The kernel's session, reopened from a non-empty "journal.jsonl" (cap 4096; the calls a stop cut
/// off before they started are answered through the kernel's journal, and the task list is settled
/// against it) or new (cap 200). Error: "resume session {}: {}", with the journal's path and line
/// when it does not read or breaks the session's rules; nothing is written then.
[[nodiscard]] std::expected<kernel::engine::Session, Error> load_or_create_session(
    const kernel::engine::EngineContext& kernel, const std::filesystem::path& session_folder);

/// The runtime task's own result unchanged; a task cancelled or failed without one becomes its join
/// failure's text.
[[nodiscard]] std::expected<kernel::engine::TurnOutcome, Error> map_runtime_result(
    const std::expected<kernel::runtime::RuntimeResult, kernel::async::JoinError>& joined);

/// The display text of a join failure.
[[nodiscard]] std::string join_error_text(const kernel::async::JoinError& error);

/// The listener of the terminate wait: SIGTERM and the interrupt (Ctrl-C), installed at once so a
/// signal that arrives early waits for the wait. Failing to install it yields its text.
[[nodiscard]] std::expected<std::unique_ptr<kernel::async::SignalListener>, Error> install_terminate_listener(
    const boost::asio::any_io_executor& executor);
/// Completes at the first SIGTERM or interrupt the listener delivers.
[[nodiscard]] boost::asio::awaitable<void> wait_for_terminate(kernel::async::SignalListener& listener);

/// One hosted session. Dropping it aborts its runtime task and, unless already released, releases
/// the session lock.
struct HostedCompanionSession {
  std::string session_id;
  std::filesystem::path session_folder;
  std::optional<kernel::runtime::RuntimeHandle> runtime;
  std::optional<kernel::async::JoinHandle<kernel::runtime::RuntimeResult>> task;
  std::unique_ptr<session::CompanionRuntimeAttachment> attachment;
  std::shared_ptr<session::CompanionApprovalCoordinator> approvals;
  std::optional<kernel::async::BroadcastReceiver<kernel::runtime::SharedEnvelope>> events;
  std::unique_ptr<kernel::ports::LockGuard> lock;
  bool lock_released = false;
  kernel::async::CancellationToken cancel;
  /// The session the runtime drives, to tell why it ended.
  std::shared_ptr<const kernel::engine::Session> session;
  /// The model step the session's events left open, as the supervisor read them.
  std::optional<std::uint32_t> open_turn;
  /// Set once the runtime ended without being asked to and the phone and the desktop were told: the
  /// session takes no more commands.
  bool ended = false;

  HostedCompanionSession() = default;
  HostedCompanionSession(const HostedCompanionSession&) = delete;
  HostedCompanionSession& operator=(const HostedCompanionSession&) = delete;
  ~HostedCompanionSession();

  /// Gives the session lock back; "release session lock: {}" is not reported by the lock port, so
  /// this cannot fail.
  [[nodiscard]] boost::asio::awaitable<void> release_lock();
};

/// Hosts one session for the multi-session supervisor (intent channel 16, the default tools plus
/// request_user_input over `interaction` and, with `mcp`, the MCP tools).
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<HostedCompanionSession>, Error>> host_session(
    HeadlessOpts options, std::filesystem::path home, std::string session_id,
    std::shared_ptr<kernel::ports::HumanInteractionPort> interaction, std::shared_ptr<kernel::ports::McpClientPort> mcp,
    boost::asio::any_io_executor executor, kernel::async::BlockingHandle blocking);

/// What `serve_single_session` needs beyond the options.
struct SingleServeSettings {
  /// The approval coordinator's settings (tests shorten the wait).
  session::CompanionApprovalOptions approvals;
  /// Where "[mirvak]" notices go; standard error when empty.
  std::function<void(std::string_view)> notice;
};

/// `companion serve --session-id`: hosts one session with the single-session bridge loop until the
/// runtime ends or SIGTERM or an interrupt arrives; returns "companion session {} stopped".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, Error>> serve_single_session(
    HeadlessOpts options, std::filesystem::path home, std::string session_id, SingleServeSettings settings,
    boost::asio::any_io_executor executor, kernel::async::BlockingHandle blocking);

}  // namespace mirvak::app::companion::host
