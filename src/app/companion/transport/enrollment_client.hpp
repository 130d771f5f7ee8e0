// The desktop's HTTPS client of the relay bridge for its two administrative calls: enrolling the
// Host and revoking a phone device.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/error/error.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "kernel/ports/secret.hpp"

namespace mirvak::app::companion::transport {

using kernel::ports::Secret;

/// The bridge's enrollment reply; the token is kept as a secret from here on.
struct HostEnrollmentResponse {
  std::string hostId;
  std::string desktopEndpointId;
  std::string mobileEndpointId;
  Secret desktopToken;
};

/// How the companion command reaches the bridge.
class HostEnrollmentPort {
 public:
  virtual ~HostEnrollmentPort() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<HostEnrollmentResponse, Error>> enroll_host(
      std::string bridge_url, std::string desktop_fingerprint, Secret one_time_secret, std::uint64_t expires_at) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, Error>> revoke_device(std::string bridge_url,
                                                                                         std::string host_id,
                                                                                         std::string device_id,
                                                                                         Secret desktop_token) = 0;
};

/// The HTTPS address of one bridge call: the wss bridge URL with the scheme https, its host, port
/// and user information, the given path, and no query or fragment. Errors: "invalid companion
/// bridge URL: {}", "companion bridge requires wss", "invalid companion bridge scheme".
[[nodiscard]] std::expected<std::string, Error> bridge_request_url(std::string_view bridge_url, std::string_view path);

/// The enrollment request body: {"desktopFingerprint":…,"oneTimeSecret":…,"expiresAt":…}, compact.
[[nodiscard]] std::string host_enrollment_request_body(std::string_view desktop_fingerprint,
                                                       const Secret& one_time_secret, std::uint64_t expires_at);

/// Reads the enrollment reply. The error never quotes the body.
[[nodiscard]] std::expected<HostEnrollmentResponse, Error> parse_host_enrollment_response(std::string_view body);

/// libcurl with its defaults (proxies from the environment, no request time limit); the system's
/// root certificates, or the file that SSL_CERT_FILE names. Each call runs on the blocking pool.
///
/// Thread safety: stateless between calls; may be shared.
class BridgeEnrollmentClient final : public HostEnrollmentPort {
 public:
  explicit BridgeEnrollmentClient(kernel::async::BlockingHandle pool) : pool_(std::move(pool)) {}

  /// POST "/v1/enroll/host". Errors: those of `bridge_request_url`, "bridge host enrollment: {}",
  /// "bridge host enrollment status {code} {reason}", "bridge host enrollment response: {}".
  [[nodiscard]] boost::asio::awaitable<std::expected<HostEnrollmentResponse, Error>> enroll_host(
      std::string bridge_url, std::string desktop_fingerprint, Secret one_time_secret,
      std::uint64_t expires_at) override;

  /// POST "/v1/hosts/{host}/devices/{device}/revoke" with the Bearer token and no body. Errors:
  /// "host and device ids must not be empty" (before any request), those of `bridge_request_url`,
  /// "bridge device revocation: {}", "bridge device revocation status {code} {reason}".
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> revoke_device(std::string bridge_url,
                                                                                 std::string host_id,
                                                                                 std::string device_id,
                                                                                 Secret desktop_token) override;

 private:
  kernel::async::BlockingHandle pool_;
};

}  // namespace mirvak::app::companion::transport
