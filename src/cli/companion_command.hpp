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

/// A new identity secret under a name of its own ("desktop-" and a fresh UUID), the state naming it
/// written and synced with the generation raised (saturating), then the secret it replaced removed;
/// returns "rotated key generation {}".
[[nodiscard]] std::expected<std::string, std::string> rotate_key(
    const std::filesystem::path& state_path, const app::companion::transport::FileCompanionIdentityStore& store);

/// Removes what a killed enrollment command left in `home` (the temporaries of "companion.json",
/// "config.toml" and the secrets) when no enrollment command runs; for `serve`, which never waits for
/// "companion.lock".
void clear_enrollment_leftovers(const std::filesystem::path& home);

/// The QR payload: compact JSON, keys in byte order, `expiresAt` a number.
[[nodiscard]] std::string enrollment_payload(std::string_view bridge_url, std::string_view desktop_endpoint_id,
                                             std::string_view desktop_fingerprint, std::uint64_t expires_at,
                                             std::string_view host_id, std::string_view mobile_endpoint_id,
                                             std::string_view one_time_secret);

}  // namespace mirvak::cli
