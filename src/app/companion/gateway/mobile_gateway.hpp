// The one gateway every phone command of the multi-session protocol passes through, and every update
// for the phone leaves through: idempotent commands per device, their log, the projection queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/companion/gateway/gateway_state.hpp"
#include "app/companion/gateway/gateway_wal.hpp"
#include "app/companion/gateway/runtime_port.hpp"
#include "app/companion/interaction/companion_interaction_coordinator.hpp"
#include "app/companion/session/controller_lease.hpp"
#include "app/companion/wire/gateway_fact.hpp"
#include "app/companion/wire/wire_command.hpp"
#include "app/error/error.hpp"

namespace mirvak::kernel::model {
struct CoreEvent;
}  // namespace mirvak::kernel::model

namespace mirvak::frontends::mobile_projection {
struct MobileProjection;
}  // namespace mirvak::frontends::mobile_projection

namespace mirvak::app::companion::gateway {

inline constexpr const char* kDefaultSessionTitle = "New Session";

using Projections = std::vector<wire::MirvakAgentProjection>;

/// The command digest: lower-case hexadecimal SHA-256 of the command's canonical form, so two commands
/// that differ only in key order or spacing are the same command.
[[nodiscard]] std::expected<std::string, Error> command_digest(const wire::MirvakAgentWireCommand& command);

/// Thread safety: every method may be called from any thread. One state lock guards the memory; it is
/// never held while the runtime port is awaited. Log appends that record a state change are made before
/// the change, with the state lock taken first and the log's own lock second. The caller keeps the
/// gateway alive until `handle_command` has returned.
class MirvakMobileGateway {
 public:
  /// Builds the gateway over the port and the opened log, replaying the log; fails with the log's read
  /// error (an unreadable line included), and then no gateway exists.
  [[nodiscard]] static std::expected<std::shared_ptr<MirvakMobileGateway>, Error> create(
      std::shared_ptr<MirvakSessionRuntimePort> port, FileMirvakGatewayWal log);

  MirvakMobileGateway(const MirvakMobileGateway&) = delete;
  MirvakMobileGateway& operator=(const MirvakMobileGateway&) = delete;

  /// Handles one decoded command from the phone `device_id`: the projections to send at once (possibly
  /// none) or an error text. Failures of the host on the command path are not errors: they finish the
  /// command as failed with an error class and a receipt.
  [[nodiscard]] boost::asio::awaitable<std::expected<Projections, Error>> handle_command(
      std::string device_id, wire::MirvakAgentWireCommand command);

  /// Unacknowledged durable projections and unsent non-durable ones, by ascending sequence.
  [[nodiscard]] Projections pending_projections() const;
  /// After the transport sent a projection: a non-durable one leaves the queue, a durable one stays
  /// pending until it is acknowledged.
  void mark_projection_sent(const wire::MirvakAgentProjection& projection);
  /// Success for a durable projection, written once however often it is acknowledged; any other id
  /// fails with "projection acknowledgement is unknown".
  [[nodiscard]] std::expected<void, Error> acknowledge(std::string_view projection_id);
  /// Durable projections of the window, unchanged; nothing is queued, logged or marked.
  [[nodiscard]] Projections replay(const ReplayWindow& window) const;

  /// The queue's single entry point: numbers, encodes and (when durable) logs the projection.
  [[nodiscard]] std::expected<wire::MirvakAgentProjection, Error> queue_projection(
      std::string kind, std::optional<std::string> session_id, std::optional<std::string> turn_id,
      std::optional<std::string> item_id, nlohmann::json payload, bool durable);
  /// Queues a controllerState projection unless this version was the last one queued for the session.
  [[nodiscard]] std::expected<void, Error> ingest_controller_state(const std::string& session_id,
                                                                   const session::ControllerLeaseSnapshot& snapshot);
  /// Queues a durable commandReceipt for the device's command; a repeat of that command is answered
  /// with it.
  [[nodiscard]] std::expected<wire::MirvakAgentProjection, Error> queue_command_receipt(
      const std::string& device_id, const std::string& command_id, const std::optional<SessionCommandOutcome>& outcome,
      const std::optional<std::string>& error_class);
  /// Logs how an accepted command ended, then records it. An unknown command fails with
  /// "accepted command disappeared".
  [[nodiscard]] std::expected<void, Error> finish_command(const std::string& device_id, const std::string& command_id,
                                                          const std::optional<SessionCommandOutcome>& outcome,
                                                          const std::optional<std::string>& error_class);

  /// Activity of the hosted sessions, queued for the phone (activity_ingest.cpp). Each returns the
  /// first check or queueing failure; projections queued before it stay queued.
  /// One engine event of the session: zero, one or two projections.
  [[nodiscard]] std::expected<void, Error> observe_core_event(const std::string& session_id,
                                                              const kernel::model::CoreEvent& event);
  /// One committed-history item; a committed user message also finishes its command as "committed".
  [[nodiscard]] std::expected<void, Error> ingest_session_projection(
      const frontends::mobile_projection::MobileProjection& item);
  /// The session's goal and side chat when they changed, and each side chat message not sent before.
  [[nodiscard]] std::expected<void, Error> ingest_interaction_snapshot(const SessionInteractionSnapshot& snapshot);
  /// A question or elicitation card, or its abandonment.
  [[nodiscard]] std::expected<void, Error> ingest_interaction_projection(
      const interaction::InteractionProjectionItem& item);

  /// Bookkeeping kept for the session activity projections, as far as the log rebuilt it.
  [[nodiscard]] std::optional<std::string> interaction_digest(std::string_view session_id) const;
  [[nodiscard]] bool side_chat_message_seen(const std::string& session_id, const std::string& side_chat_id,
                                            const std::string& message_id) const;
  [[nodiscard]] std::optional<std::uint64_t> controller_version(std::string_view session_id) const;
  [[nodiscard]] std::uint64_t last_sequence() const;

 private:
  MirvakMobileGateway(std::shared_ptr<MirvakSessionRuntimePort> port, FileMirvakGatewayWal log)
      : port_(std::move(port)), log_(std::move(log)) {}

  /// The answer to a repeated command, or nothing for a new one; a reused id with other bytes fails.
  struct Admission {
    std::optional<Projections> repeat;
  };

  [[nodiscard]] boost::asio::awaitable<std::expected<Projections, Error>> run_command(
      std::string device_id, wire::MirvakAgentWireCommand command);
  [[nodiscard]] boost::asio::awaitable<std::expected<Projections, Error>> run_response(
      std::string device_id, wire::MirvakAgentWireCommand command);
  /// Calls the command's port operation and its follow-up; the outcome or the error text.
  [[nodiscard]] boost::asio::awaitable<std::expected<SessionCommandOutcome, std::string>> dispatch(
      std::string device_id, wire::MirvakAgentWireCommand command);
  [[nodiscard]] std::expected<Admission, Error> admit(const std::string& device_id, const std::string& command_id,
                                                      const std::string& digest);

  [[nodiscard]] std::expected<wire::MirvakAgentProjection, Error> queue_locked(std::string kind,
                                                                               std::optional<std::string> session_id,
                                                                               std::optional<std::string> turn_id,
                                                                               std::optional<std::string> item_id,
                                                                               nlohmann::json payload, bool durable);
  [[nodiscard]] std::expected<wire::MirvakAgentProjection, Error> queue_receipt_locked(
      const GatewayState::CommandKey& key, const std::optional<SessionCommandOutcome>& outcome,
      const std::optional<std::string>& error_class);

  std::shared_ptr<MirvakSessionRuntimePort> port_;
  FileMirvakGatewayWal log_;
  mutable std::mutex mutex_;
  GatewayState state_;
};

}  // namespace mirvak::app::companion::gateway
