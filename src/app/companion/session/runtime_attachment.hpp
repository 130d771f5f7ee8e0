// Connects one running runtime session to the companion: the input arbiter restored from the
// receipts, the projection subscriber on the session's hub, activity projections from the event
// feed, and delivery of dispatched prompts through the prompt router.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/companion/session/approval_coordinator.hpp"
#include "app/companion/projection/projection_subscriber.hpp"
#include "app/companion/session/prompt_router.hpp"
#include "app/error/error.hpp"
#include "kernel/model/envelope.hpp"
#include "kernel/model/event.hpp"
#include "kernel/async/cancellation_token.hpp"
#include "kernel/async/join_handle.hpp"
#include "kernel/runtime/runtime_handle.hpp"

namespace mirvak::kernel::engine {
class MessageHub;
}  // namespace mirvak::kernel::engine

namespace mirvak::app::companion::session {

struct SingleSessionSettings;

/// The session's stored events and, optionally, its live event subscription.
struct AttachReplay {
  std::vector<kernel::model::Envelope> stored;
  std::optional<kernel::async::BroadcastReceiver<kernel::runtime::SharedEnvelope>> live;
};

/// Everything the common attach needs. The handle does not expose the session's hub or workspace,
/// so the caller that created the runtime passes them.
struct AttachInputs {
  kernel::runtime::RuntimeHandle runtime;
  std::shared_ptr<kernel::engine::MessageHub> hub;
  std::filesystem::path session_folder;
  std::filesystem::path workspace;
  std::shared_ptr<CompanionApprovalCoordinator> approvals;
  std::shared_ptr<CompanionPromptRouter> router;
  AttachReplay replay;
};

/// The runtime handle with the shared arbiter and router: what the REPL and the companion runtimes
/// use to offer and deliver input.
struct CompanionInputHandle {
  kernel::runtime::RuntimeHandle runtime;
  std::shared_ptr<SharedArbiter> arbiter;
  std::shared_ptr<CompanionPromptRouter> router;

  /// Routes the prompt and sends it as a Prompt intent, its message to take `message_txn` in the
  /// journal when given; nothing is sent when the router consumed it (false). Errors: the router's
  /// text or the send error's text.
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, app::Error>> deliver(
      std::string prompt, std::optional<std::string> message_txn = std::nullopt, RouteDropped dropped = {}) const;
};

/// What the host knows when the session's runtime ended without being asked to (a turn failed).
struct RuntimeEnd {
  /// The model step under way when it ended: it ends now, with `turn_status`.
  std::optional<std::uint32_t> open_turn;
  kernel::model::TurnStatus turn_status = kernel::model::TurnStatus::Cancelled;
  /// A tool call's effect is unknown: the session cannot go on until that is settled.
  bool awaiting_reconciliation = false;
};

/// Thread safety: the accessors may be called from any task; shared state sits behind mutexes held
/// for one step, and delivery to the runtime happens with none of them held. Destroying the
/// attachment aborts its tasks.
class CompanionRuntimeAttachment {
 public:
  /// The common attach: restores the arbiter, subscribes the projector, projects the session
  /// header, replays the journal and the stored events, delivers a restored prompt and starts the
  /// live event task on `executor`. Fails on an unreadable receipts file or an existing but
  /// unreadable journal.
  [[nodiscard]] static std::expected<std::unique_ptr<CompanionRuntimeAttachment>, app::Error> attach(
      AttachInputs inputs, boost::asio::any_io_executor executor);
  /// The common attach with `PassthroughPromptRouter`, for a session hosted by the supervisor.
  [[nodiscard]] static std::expected<std::unique_ptr<CompanionRuntimeAttachment>, app::Error> attach_hosted(
      kernel::runtime::RuntimeHandle runtime, std::shared_ptr<kernel::engine::MessageHub> hub,
      std::filesystem::path session_folder, std::filesystem::path workspace,
      std::shared_ptr<CompanionApprovalCoordinator> approvals, AttachReplay replay,
      boost::asio::any_io_executor executor);

  /// The common attach with the given router, then the single-session bridge loop prepared (its
  /// failures returned, nothing left running) and spawned. The loop holds the home's companion
  /// runtime lock while it runs: when another runtime holds it the attach fails with the lock's text.
  [[nodiscard]] static std::expected<std::unique_ptr<CompanionRuntimeAttachment>, app::Error> attach_configured(
      AttachInputs inputs, SingleSessionSettings settings, boost::asio::any_io_executor executor);
  /// `attach_configured` with `PassthroughPromptRouter`.
  [[nodiscard]] static std::expected<std::unique_ptr<CompanionRuntimeAttachment>, app::Error>
  attach_configured_passthrough(AttachInputs inputs, SingleSessionSettings settings,
                                boost::asio::any_io_executor executor);

  /// Prepares the single-session bridge loop of an attachment made by `attach` (the identity secret it
  /// connects with read, the link planned) and spawns it. A failure leaves the attachment working
  /// without a phone link.
  [[nodiscard]] std::expected<void, app::Error> start_bridge(SingleSessionSettings settings,
                                                             const std::filesystem::path& session_folder,
                                                             const std::filesystem::path& workspace,
                                                             boost::asio::any_io_executor executor);

  ~CompanionRuntimeAttachment();
  CompanionRuntimeAttachment(const CompanionRuntimeAttachment&) = delete;
  CompanionRuntimeAttachment& operator=(const CompanionRuntimeAttachment&) = delete;

  [[nodiscard]] std::optional<std::string> active_turn() const;
  [[nodiscard]] std::uint64_t lease_version() const;
  [[nodiscard]] std::vector<frontends::mobile_projection::MobileProjection> drain_projections();
  [[nodiscard]] CompanionInputHandle input_handle() const;
  /// Tells the phone that the runtime is gone: the open turn's end (its status row) and the session's
  /// state. Returns the turn's end as an engine event, for a feed that projects engine events itself;
  /// none when no turn was open.
  [[nodiscard]] std::optional<kernel::model::CoreEvent> runtime_ended(const RuntimeEnd& end);
  /// Completes once the phone has acknowledged every projection made so far, or once `quiet` passes
  /// without an acknowledgement (a phone that is not there acknowledges none): an owner about to drop
  /// the attachment, which stops the bridge loop, lets the loop hand over a run's end first.
  [[nodiscard]] boost::asio::awaitable<void> projections_acknowledged(std::chrono::milliseconds quiet) const;
  /// The session's owner ends it: from now on nothing is handed to the runtime (a phone input waits,
  /// pending, for the next host) and the runtime is told to finish once its work is done, while
  /// this attachment goes on projecting what it does. False when the runtime could not be told (its
  /// queue is full): it ends only once the attachment is dropped.
  [[nodiscard]] bool close_input();
  /// True while the runtime runs, or has still to run, the input the phone handed on last.
  [[nodiscard]] bool phone_turn_running() const;
  /// Completes once the live events have brought the runtime's session end (everything the runtime
  /// did is projected then), or once `quiet` passes.
  [[nodiscard]] boost::asio::awaitable<void> runtime_end_handled(std::chrono::milliseconds quiet) const;
  /// The model step the events left open, for `RuntimeEnd` when the runtime ended without its end.
  [[nodiscard]] std::optional<std::uint32_t> open_turn() const;
  [[nodiscard]] const std::shared_ptr<CompanionProjectionSubscriber>& subscriber() const { return subscriber_; }
  [[nodiscard]] const std::shared_ptr<CompanionApprovalCoordinator>& approvals() const { return approvals_; }
  [[nodiscard]] const std::shared_ptr<FileCompanionReceiptStore>& receipts() const { return receipts_; }
  /// True once the task delivering a prompt restored at attach has ended (or when there was none).
  [[nodiscard]] bool restored_delivery_done() const;
  /// True while the single-session bridge loop runs.
  [[nodiscard]] bool bridge_running() const { return bridge_task_ && !bridge_task_->is_finished(); }
  /// The bridge loop's task, so an owner can wait for it to end after dropping the attachment.
  [[nodiscard]] std::optional<kernel::async::JoinHandle<void>> bridge_task() const { return bridge_task_; }

 private:
  CompanionRuntimeAttachment() = default;

  std::optional<kernel::runtime::RuntimeHandle> runtime_;
  std::shared_ptr<CompanionPromptRouter> router_;
  std::shared_ptr<CompanionApprovalCoordinator> approvals_;
  std::shared_ptr<SharedArbiter> arbiter_;
  std::shared_ptr<ProjectionQueue> pending_;
  std::shared_ptr<FileCompanionReceiptStore> receipts_;
  std::shared_ptr<CompanionProjectionSubscriber> subscriber_;
  std::optional<kernel::async::JoinHandle<void>> live_task_;
  std::optional<kernel::async::JoinHandle<void>> restored_task_;
  std::optional<kernel::async::JoinHandle<void>> bridge_task_;
  // Cancelled once the live events brought the runtime's session end.
  kernel::async::CancellationToken session_end_handled_;
};

/// Hands an input the arbiter dispatched to the runtime. A phone input first gets its Dispatched
/// receipt, naming the journal entry `subscriber` saw last, so that a host started after a kill can
/// tell whether the input's message reached the journal; it is not handed on when that receipt cannot
/// be written. A phone input not handed on gets its Failed receipt (best effort), and any input not
/// handed on is observed as failed. Errors: the receipt's or the delivery's text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, app::Error>> hand_on(
    CompanionInputHandle input, std::shared_ptr<FileCompanionReceiptStore> receipts,
    std::shared_ptr<CompanionProjectionSubscriber> subscriber, InputCandidate candidate);

/// Lowercase hex SHA-256 of the bytes.
[[nodiscard]] std::string payload_sha256(std::string_view bytes);

}  // namespace mirvak::app::companion::session
