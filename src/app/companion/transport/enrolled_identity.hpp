// The desktop identity an enrollment names: whether the secret kept for it is whole and still the one
// the enrollment recorded. A phone link runs on it, so a damaged one is refused before any link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::app::companion::transport {

/// Why the identity secret `identity_key_id` under "{home}/secrets/companion" cannot stand for the
/// desktop that `state_path` records by `desktop_fingerprint`: "{state} names no identity secret",
/// "identity secret {path} holds no whole secret", "identity secret {path} is not the one {state}
/// records: its fingerprint differs", or the store's own error text. None when it is whole and the same.
[[nodiscard]] std::optional<std::string> enrolled_identity_fault(const std::filesystem::path& home,
                                                                 const std::filesystem::path& state_path,
                                                                 std::string_view identity_key_id,
                                                                 std::string_view desktop_fingerprint);

/// The command that enrols this desktop again at the bridge the settings name, as it is typed:
/// "mirvak companion connect --bridge {bridge_url}", the address one shell word.
[[nodiscard]] std::string connect_command_line(std::string_view bridge_url);

/// `enrolled_identity_fault` for what "{home}/companion.json" records. None as well when that file does
/// not read or records no identity: what reads it tells that.
[[nodiscard]] std::optional<std::string> recorded_identity_fault(const std::filesystem::path& home);

}  // namespace mirvak::app::companion::transport
