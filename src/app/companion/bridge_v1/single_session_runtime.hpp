// The single-session bridge loop: one attached session served to the paired phone over the relay
// bridge (pairing, the four phone commands, projections sent one at a time until acknowledged).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/companion/session/approval_coordinator.hpp"
#include "app/config/headless_opts.hpp"
#include "app/companion/bridge_v1/event_log_tail.hpp"
#include "app/companion/projection/projection_subscriber.hpp"
#include "app/companion/session/runtime_attachment.hpp"
#include "app/companion/transport/connection_plan.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/companion/transport/link_status.hpp"
#include "app/companion/transport/outbound_connection.hpp"
#include "app/companion/transport/phone_channel.hpp"
#include "app/companion/transport/runtime_descriptor.hpp"
#include "app/error/error.hpp"

namespace mirvak::app::companion::wire::v1 {
struct MobileInput;
struct ApprovalDecision;
struct ProjectionAck;
struct ProjectionReplayRequest;
}  // namespace mirvak::app::companion::wire::v1

namespace mirvak::app::companion::session {

inline constexpr std::chrono::milliseconds kSendTick{100};
inline constexpr std::chrono::milliseconds kActivityTick{250};
inline constexpr std::chrono::milliseconds kReconnectPause{250};
inline constexpr std::chrono::milliseconds kResendAfter{1000};
inline constexpr std::size_t kMaxMobilePromptBytes = 32768;

/// The companion table of the configuration and where the loop's files are.
struct SingleSessionSettings {
  std::filesystem::path home;
  std::string bridge_url;
  std::string host_id;
  std::string desktop_endpoint_id;
  std::string mobile_endpoint_id;
  std::string desktop_token_key_id;
  transport::CompanionConnectorLimits limits;
  /// Where "[mirvak]" notices go; standard error when empty.
  std::function<void(std::string_view)> notice;
  /// Where the link's state changes go (connecting, connected, paired, unreachable); not reported
  /// when empty.
  std::function<void(std::string_view)> status;
  /// The home's companion runtime lock, when the caller took it already; the loop holds it while it runs.
  std::shared_ptr<void> runtime_lock;
};

/// The loop's settings from the user's companion table, with its notice sink and the runtime lock taken.
[[nodiscard]] SingleSessionSettings single_session_settings(const std::filesystem::path& home,
                                                            const CompanionOpts& companion,
                                                            std::function<void(std::string_view)> notice,
                                                            std::shared_ptr<void> runtime_lock);

/// "companion-runtime.lock" in the home folder, taken exclusively without waiting: one bridge loop
/// per home. Error: "companion runtime lock {}: {}" (path, lock error), "another companion runtime
/// is running in {}" (home) when it is held.
[[nodiscard]] std::expected<std::shared_ptr<void>, app::Error> lock_companion_runtime(const std::filesystem::path& home);

/// The attachment's shared pieces the loop works on.
struct SingleSessionParts {
  std::string session_id;
  std::filesystem::path session_folder;
  std::filesystem::path workspace;
  CompanionInputHandle input;
  std::shared_ptr<CompanionProjectionSubscriber> subscriber;
  std::shared_ptr<ProjectionQueue> pending;
  std::shared_ptr<CompanionApprovalCoordinator> approvals;
  std::shared_ptr<FileCompanionReceiptStore> receipts;
};

/// Thread safety: `run` is one task; everything it shares with the session sits behind the
/// shared pieces' own mutexes, never held across a network write.
class SingleSessionRuntime {
 public:
  /// Checks the plan, loads the desktop token, builds the descriptor and finds the end of the event
  /// log. Each failure is returned as its text; nothing runs yet.
  [[nodiscard]] static std::expected<std::shared_ptr<SingleSessionRuntime>, app::Error> prepare(
      SingleSessionSettings settings, SingleSessionParts parts);

  /// Connects, pairs or restores, and serves the phone until aborted, or until sealing or saving a
  /// projection fails.
  [[nodiscard]] boost::asio::awaitable<void> run();

 private:
  enum class Step { Continue, Reconnect, Stop };

  SingleSessionRuntime(SingleSessionSettings settings, SingleSessionParts parts,
                       transport::CompanionConnectionPlan plan, transport::Secret token,
                       transport::CodingAgentRuntimeDescriptor descriptor, EventLogTail tail);

  [[nodiscard]] boost::asio::awaitable<Step> serve_connection(
      std::shared_ptr<transport::OutboundCompanionConnection> link);
  [[nodiscard]] boost::asio::awaitable<Step> on_frame(transport::OutboundCompanionConnection& link,
                                                      transport::CiphertextFrame frame);
  [[nodiscard]] boost::asio::awaitable<Step> on_mobile_input(wire::v1::MobileInput command);
  [[nodiscard]] boost::asio::awaitable<void> on_approval(wire::v1::ApprovalDecision command);
  void on_ack(const wire::v1::ProjectionAck& command);
  void on_replay(const wire::v1::ProjectionReplayRequest& command);
  [[nodiscard]] boost::asio::awaitable<Step> on_send_tick(transport::OutboundCompanionConnection& link);
  void on_activity_tick();
  void project_command_error(const std::string& command_id, const std::string& digest, const std::string& text);

  SingleSessionSettings settings_;
  SingleSessionParts parts_;
  transport::CompanionConnectionPlan plan_;
  transport::Secret token_;
  transport::CodingAgentRuntimeDescriptor descriptor_;
  EventLogTail tail_;
  transport::PhoneChannel phone_;
  transport::LinkStatus link_;
};

}  // namespace mirvak::app::companion::session
