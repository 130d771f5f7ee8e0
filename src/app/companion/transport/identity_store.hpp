// The companion's secrets as small private key files in one folder, by key id: the desktop
// identity secret, the desktop token and the saved MLS endpoint state.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"
#include "kernel/ports/secret.hpp"

namespace mirvak::app::companion::transport {

using kernel::ports::Secret;

/// The key id and the fingerprint of a freshly made identity secret.
struct IdentityKey {
  std::string key_id;
  std::string fingerprint;
};

/// 32 random bytes as 64 lower-case hexadecimal characters; nothing is stored.
[[nodiscard]] Secret generate_secret();

/// The lower-case hexadecimal SHA-256 of the raw secret bytes (not of their hexadecimal text).
[[nodiscard]] std::string identity_fingerprint(std::span<const unsigned char> raw_secret);

/// "enrollment-window-{host id}": the key under which `companion connect` keeps the enrollment's
/// expiresAt (Unix seconds, decimal), the window in which a new phone may pair.
[[nodiscard]] std::string enrollment_window_key_id(std::string_view host_id);

/// True when the id is non-empty and holds only ASCII letters, digits, "-" and "_".
[[nodiscard]] bool is_valid_key_id(std::string_view key_id);

class FileCompanionIdentityStore;

/// The desktop token stored under `key_id`, as the bridge's authorization header must carry it: the
/// errors of `load`, or "desktop token {path} holds a character no authorization header can carry"
/// (a control character other than a tab; code InvalidRecord).
[[nodiscard]] std::expected<Secret, Error> load_desktop_token(const FileCompanionIdentityStore& store,
                                                              std::string_view key_id);

/// Thread safety: no shared state; concurrent stores of one key id leave one complete value (the
/// last rename wins) and a concurrent load sees the old or the new content.
class FileCompanionIdentityStore {
 public:
  /// Records the folder only; nothing is touched until a store or load.
  explicit FileCompanionIdentityStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  /// <folder>/"{key id}.key", or "invalid companion key id".
  [[nodiscard]] std::expected<std::filesystem::path, Error> key_file_path(std::string_view key_id) const;

  /// A new identity secret under "desktop-{host id}"; the earlier secret of another id stays.
  /// Errors: "host id must not be empty", "invalid companion key id", those of `store`.
  [[nodiscard]] std::expected<IdentityKey, Error> create_or_rotate(std::string_view host_id) const;

  /// Replaces the key file with the secret's text (mode 0600, in a 0700 folder; a group- or
  /// world-accessible folder or a key file that is not a regular file is refused, and so is the folder,
  /// or the "secrets" folder above it, when it is a symbolic link).
  [[nodiscard]] std::expected<void, Error> store(std::string_view key_id, const Secret& secret) const;

  /// The key file's text, untrimmed. Errors: "invalid companion key id", "read {}: {}",
  /// "companion identity is empty". A symbolic link in place of the file is refused, and so is one in
  /// place of the folder or of the "secrets" folder above it ("read {}: {folder} is a symbolic link, which
  /// no secret is kept through; move it aside").
  [[nodiscard]] std::expected<Secret, Error> load(std::string_view key_id) const;

  /// Removes the key file when present (used to forget MLS state after a revocation).
  [[nodiscard]] std::expected<void, Error> remove(std::string_view key_id) const;

  /// Deletes the temporaries of stores that a kill cut short (each a copy of a secret). A companion
  /// runtime calls it holding the home's runtime lock, so no other runtime stores meanwhile; the
  /// commands that store (connect, rotate-key, revoke) hold the home's enrollment lock
  /// ("companion.lock", beside "secrets"). Taken here as well, it makes every such temporary a
  /// leftover, whatever its age; while a command holds it, only those that stood unchanged for a
  /// minute go.
  void remove_stale_temporaries() const;
  /// Deletes every such temporary, whatever its age: for a caller that holds the enrollment lock
  /// and is the home's only writer of secrets meanwhile.
  void remove_temporaries() const;

  /// The ids of the identity secrets in the folder ("desktop-" and a UUID, as `create_or_rotate`
  /// names them for `connect` and `rotate-key`).
  [[nodiscard]] std::vector<std::string> identity_key_ids() const;
  /// The ids of the key files in the folder whose id starts with `prefix` and goes on after it.
  [[nodiscard]] std::vector<std::string> key_ids_with_prefix(std::string_view prefix) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace mirvak::app::companion::transport
