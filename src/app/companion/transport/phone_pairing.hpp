// Which phone may pair with this desktop: a new phone only inside the enrollment window and while no
// phone is pinned, afterwards only the pinned phone (by its signature key), never a revoked device.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"

namespace mirvak::app::companion::transport {

class FileCompanionIdentityStore;

/// "paired-phone-{host id}": the hex signature key of the phone that paired first.
[[nodiscard]] std::string paired_phone_key_id(std::string_view host_id);

struct PairingAdmission {
  /// The phone's signature key, lower-case hex.
  std::string signature_key_hex;
  /// True when no phone was pinned yet: the caller pins this one once the group exists.
  bool first_pairing = false;
  /// Lower-case hex SHA-256 of the signature key.
  std::string fingerprint;
};

struct PairingRequest {
  std::string_view host_id;
  /// The phone's client identity in this protocol (the configured mobile endpoint id).
  std::string_view device_id;
  std::span<const std::uint8_t> key_package_message;
  std::vector<std::string> revoked_devices;
  /// Why the revoked list could not be read; when set, no device is admitted.
  std::string revocations_unreadable;
  std::uint64_t now_unix_seconds = 0;
};

/// Decides whether the key package may replace the group. The refusal text is a full "[mirvak]"
/// notice for the user.
[[nodiscard]] std::expected<PairingAdmission, Error> admit_key_package(const FileCompanionIdentityStore& store,
                                                                       const PairingRequest& request);

/// Stores the admitted phone's signature key as the pinned phone.
[[nodiscard]] std::expected<void, Error> pin_phone(const FileCompanionIdentityStore& store, std::string_view host_id,
                                                   const PairingAdmission& admission);

/// The "revoked_devices" of "companion.json" in the home folder; none when the file is absent. A file
/// that cannot be read, or holds no list of text there, is an error saying why (without the path).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_revoked_devices(
    const std::filesystem::path& state_path);

}  // namespace mirvak::app::companion::transport
