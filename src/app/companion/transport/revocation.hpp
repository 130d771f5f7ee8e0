// A revoked phone, as the desktop keeps it out: the revoked list of "companion.json" watched while a
// companion runtime runs, and what revoking the paired phone removes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"

namespace mirvak::app::companion::transport {

class FileCompanionIdentityStore;

/// Removes what lets the paired phone talk to this desktop: the MLS group state of both runtimes, the
/// pinned phone key and the enrollment window, so the phone comes back only through a new
/// `companion connect`. Absent files are no error; the first failure is returned.
[[nodiscard]] std::expected<void, Error> forget_paired_phone(const FileCompanionIdentityStore& store,
                                                             std::string_view host_id,
                                                             std::string_view desktop_endpoint_id);

/// The lower-case hex SHA-256 of the pinned phone's signature key, the fingerprint shown when it
/// paired; empty when no phone is pinned.
[[nodiscard]] std::string pinned_phone_fingerprint(const FileCompanionIdentityStore& store, std::string_view host_id);

/// Follows the revoked list of "companion.json" for one device: `companion revoke` replaces that
/// file, so a look at its identity (inode, size, time) tells when to read the list again. An absent
/// file revokes nothing; one that cannot be read leaves the device's standing unknown.
/// Thread safety: one owner (the runtime loop).
class RevocationWatch {
 public:
  enum class Standing { allowed, revoked, unknown };

  RevocationWatch(std::filesystem::path state_path, std::string device_id)
      : state_path_(std::move(state_path)), device_id_(std::move(device_id)) {}

  /// The device's standing as the file reads now.
  [[nodiscard]] Standing standing();
  /// While the standing is unknown: why the list could not be read, naming the file.
  [[nodiscard]] const std::string& unreadable() const { return unreadable_; }
  [[nodiscard]] const std::string& device_id() const { return device_id_; }
  /// Whether the file was absent at the last look.
  [[nodiscard]] bool state_missing() const { return read_once_ && !stamp_.present; }

 private:
  struct Stamp {
    bool present = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  std::filesystem::path state_path_;
  std::string device_id_;
  bool read_once_ = false;
  Stamp stamp_;
  Standing standing_ = Standing::allowed;
  std::string unreadable_;
};

/// "the revoked devices in {path} cannot be read: {why}".
[[nodiscard]] std::string unreadable_revocations(const std::filesystem::path& state_path, std::string_view why);

}  // namespace mirvak::app::companion::transport
