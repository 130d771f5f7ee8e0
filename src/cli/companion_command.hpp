// The companion command: `connect`, `revoke` and `rotate-key` under "companion.lock"; `serve`
// has its own entry (companion_serve.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "cli/dispatch.hpp"

namespace mirvak::app::companion::transport {
class FileCompanionIdentityStore;
class HostEnrollmentPort;
}  // namespace mirvak::app::companion::transport

namespace mirvak::cli {

/// Runs one companion subcommand in the home folder (`default_home`) and returns the text to print.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_companion(CompanionSub sub,
                                                                                            RunEnv env);

/// As `run_companion` with a given home folder and bridge client.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_companion_in(
    CompanionSub sub, std::filesystem::path home, app::companion::transport::HostEnrollmentPort& bridge,
    kernel::async::BlockingHandle blocking);

/// Sets the five text keys of home/"config.toml"'s "companion" table, keeping every other key and
/// table; writes through ".config-{uuid v7}.tmp".
[[nodiscard]] std::expected<void, std::string> persist_config(const std::filesystem::path& home,
                                                              std::string_view bridge_url, std::string_view host_id,
                                                              std::string_view desktop_endpoint_id,
                                                              std::string_view mobile_endpoint_id,
                                                              std::string_view desktop_token_key_id);

/// A new identity secret under "desktop-{host id}", the state updated, the generation raised
/// (saturating); returns "rotated key generation {}".
[[nodiscard]] std::expected<std::string, std::string> rotate_key(
    const std::filesystem::path& state_path, const app::companion::transport::FileCompanionIdentityStore& store);

/// The QR payload: compact JSON, keys in byte order, `expiresAt` a number.
[[nodiscard]] std::string enrollment_payload(std::string_view bridge_url, std::string_view desktop_endpoint_id,
                                             std::string_view desktop_fingerprint, std::uint64_t expires_at,
                                             std::string_view host_id, std::string_view mobile_endpoint_id,
                                             std::string_view one_time_secret);

}  // namespace mirvak::cli
