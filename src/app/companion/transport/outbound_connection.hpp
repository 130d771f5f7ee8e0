// The desktop's WebSocket to the relay bridge: one pump that owns the socket, and send and receive
// of opaque ciphertext frames for the companion runtimes.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/companion/transport/connection_plan.hpp"
#include "app/error/error.hpp"
#include "kernel/ports/secret.hpp"

namespace mirvak::app::companion::transport {

using CiphertextFrame = std::vector<std::uint8_t>;

/// What the companion runtimes send and receive through.
class CompanionCiphertextTransport {
 public:
  virtual ~CompanionCiphertextTransport() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, Error>> send_ciphertext(CiphertextFrame frame) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<CiphertextFrame, Error>> receive_ciphertext() = 0;
};

/// The time limits of the connector; tests shorten them.
struct CompanionConnectorLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds write{10000};
};

namespace detail {
struct ConnectionState;
}

/// Thread safety: `send_ciphertext` may be called from several tasks at once (the outbound channel
/// of 4 orders them); receives are serialised. The socket is touched only by the pump, whose reading
/// and writing run independently (one read and one write in flight): a full inbound channel stalls
/// reading only, so a burst of phone frames cannot block a desktop that is sending.
class OutboundCompanionConnection final : public CompanionCiphertextTransport {
 public:
  /// Opens the WebSocket (TCP, TLS with host-name verification against the system's roots or the
  /// file SSL_CERT_FILE names, upgrade with "Authorization: Bearer {token}") within the connect
  /// limit and starts the pump on a strand of `executor`. Errors: "companion desktop token is
  /// unavailable", those of `desktop_endpoint_url`, "companion WebSocket request: {}",
  /// "companion authorization header: {}", "companion WebSocket connect timed out",
  /// "companion WebSocket connect: {}".
  [[nodiscard]] static boost::asio::awaitable<std::expected<std::unique_ptr<OutboundCompanionConnection>, Error>>
  connect(boost::asio::any_io_executor executor, CompanionConnectionPlan plan, std::string desktop_endpoint_id,
          std::string mobile_endpoint_id, kernel::ports::Secret desktop_token, CompanionConnectorLimits limits = {});

  /// Stops the pump: the socket is closed and every pending send and receive ends "disconnected".
  ~OutboundCompanionConnection() override;
  OutboundCompanionConnection(const OutboundCompanionConnection&) = delete;
  OutboundCompanionConnection& operator=(const OutboundCompanionConnection&) = delete;

  /// One binary message, within the write limit including queueing. Errors: the frame size check,
  /// "companion WebSocket is disconnected", "companion WebSocket write timed out",
  /// "companion WebSocket write: {}".
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> send_ciphertext(CiphertextFrame frame) override;
  /// The next received frame; "companion WebSocket is disconnected" once the queued ones are read
  /// after the link ended.
  [[nodiscard]] boost::asio::awaitable<std::expected<CiphertextFrame, Error>> receive_ciphertext() override;

 private:
  explicit OutboundCompanionConnection(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ConnectionState> state_;
};

/// What ended a bridge loop, as its notice shows it; none when it was a stop: the cancellation of the
/// wait it was in (operation_aborted), or of a group of waits, such as a write raced against its time
/// limit, each of which the cancellation ended (the group then throws them together, the first first).
[[nodiscard]] std::optional<std::string> bridge_loop_failure(const std::exception_ptr& error);

}  // namespace mirvak::app::companion::transport
