// Key files of the companion identity store.
#include "app/companion/transport/identity_store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <sodium/utils.h>

#include "adapters/session_lock.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/random.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::app::companion::transport {
namespace {

// Keeps each secret as the text of one key file in a single folder, with the file's path built
// from a key id that is checked first. A new identity is made from random bytes, fingerprinted,
// turned into hex and handed to `store`, which makes the folders private and then has the key file
// replaced through a temporary file. `load` reads that text back, and `load_desktop_token` adds a
// check of its characters. The object holds only the folder path, so listings and clean-up read
// the directory afresh and recognise files by name alone. The names that `store` gives and the
// patterns they look for must therefore change together.
bool is_blank_host_id(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

/// Random bytes turned into hex; the raw bytes are wiped by the caller.
std::string hex_of(std::span<const unsigned char> bytes) {
  return kernel::util::to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

/// The system's own message where there is one, else the helper's refusal ("group/world accessible").
std::string cause_of(const kernel::util::PrivateFsError& error) {
  return error.code ? error.code.message() : error.cause;
}

/// A failed store in the store's own words: the verb of the step that failed and the path it acted
/// on (the folder, the temporary file, or the key file that the rename would replace).
Error store_failure(const kernel::util::PrivateFsError& error, const std::filesystem::path& folder,
                    const std::filesystem::path& key_file) {
  using Step = kernel::util::PrivateFsStep;
  std::string verb = "rename";
  // The rename of the key file is the default: the steps grouped at the end of the switch keep
  // this verb and path, while the cases before them put in their own.
  std::filesystem::path path = key_file;
  switch (error.step) {
    case Step::CreateTemp:
      verb = "create";
      path = error.subject;
      break;
    case Step::Write:
      verb = "write";
      path = error.subject;
      break;
    case Step::Sync:
      verb = "sync";
      path = error.subject;
      break;
    case Step::SyncDir:
      verb = "sync";
      path = folder;
      break;
    // What stands at the key file's path and would be replaced.
    case Step::Inspect:
    case Step::NotRegularFile:
    case Step::GroupWorldAccessible:
    case Step::InvalidName:
    case Step::Rename:
    case Step::Mkdir:
    case Step::NotDirectory:
    case Step::Protect:
    case Step::Open:
    case Step::Read:
    case Step::TooLarge:
      break;
  }
  return Error(ErrorCode::Io, verb + " " + path.string() + ": " + cause_of(error));
}

// The first folder on the way to the store's secrets that is a symbolic link: "secrets" of the home, or
// the store's own folder. The key files are never read through a final link; nor is their folder.
std::optional<std::filesystem::path> linked_folder_of(const std::filesystem::path& folder) {
  // The parent is tested first, so when both are links the outer one is named in the error.
  for (const auto& path : {folder.parent_path(), folder}) {
    struct stat st {};
    // `lstat` looks at the link itself, where `stat` would follow it. A folder that does not exist
    // yet fails the call and counts as not linked, which lets the first store create it. A
    // one-part relative folder has an empty parent, which is skipped.
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return path;
  }
  return std::nullopt;
}

std::string linked_folder_text(const std::filesystem::path& folder) {
  return folder.string() + " is a symbolic link, which no secret is kept through; move it aside";
}

}  // namespace

Secret generate_secret() {
  std::array<std::uint8_t, 32> raw{};
  kernel::util::random_bytes(raw);
  std::string text = kernel::util::to_hex(std::span<const std::uint8_t>(raw));
  // The array is wiped through libsodium because a plain memset before the end of its lifetime may
  // be optimised away.
  sodium_memzero(raw.data(), raw.size());
  return Secret(std::move(text));
}

std::string identity_fingerprint(std::span<const unsigned char> raw_secret) {
  return kernel::util::sha256_hex(
      std::string_view(reinterpret_cast<const char*>(raw_secret.data()), raw_secret.size()));
}

std::string enrollment_window_key_id(std::string_view host_id) { return "enrollment-window-" + std::string(host_id); }

// With no dot or slash allowed, an id cannot name a path outside the folder or bring its own
// extension. `key_file_path` relies on this when it appends ".key".
bool is_valid_key_id(std::string_view key_id) {
  if (key_id.empty()) return false;
  for (const char c : key_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::filesystem::path, Error> FileCompanionIdentityStore::key_file_path(std::string_view key_id) const {
  if (!is_valid_key_id(key_id)) return fail_with(ErrorCode::Failed, "invalid companion key id");
  return folder_ / (std::string(key_id) + ".key");
}

std::expected<IdentityKey, Error> FileCompanionIdentityStore::create_or_rotate(std::string_view host_id) const {
  // Only blank ids are caught here. An id such as "a b" passes this test and is refused by the key
  // id check inside `store`.
  if (is_blank_host_id(host_id)) return fail_with(ErrorCode::Failed, "host id must not be empty");
  std::array<unsigned char, 32> raw{};
  kernel::util::random_bytes(std::span<std::uint8_t>(raw.data(), raw.size()));
  Secret text(hex_of(raw));
  // The fingerprint is taken from the raw bytes, so it has to be computed before they are wiped on
  // the next line.
  IdentityKey key{"desktop-" + std::string(host_id), identity_fingerprint(raw)};
  sodium_memzero(raw.data(), raw.size());
  // The id and fingerprint are returned only once the secret is stored, so a caller never holds a
  // fingerprint whose secret was not written.
  if (auto stored = store(key.key_id, text); !stored) return std::unexpected(std::move(stored.error()));
  return key;
}

std::expected<void, Error> FileCompanionIdentityStore::store(std::string_view key_id, const Secret& secret) const {
  // The folder holds every companion secret: it is made private and an open one is refused.
  const auto create_failed = [this](const kernel::util::PrivateFsError& error) {
    return fail_with(ErrorCode::Io, "create " + folder_.string() + ": " + cause_of(error));
  };
  // Tested before any folder is created, so nothing is made behind a link.
  if (const auto linked = linked_folder_of(folder_)) {
    return fail_with(ErrorCode::Io, "create " + folder_.string() + ": " + linked_folder_text(*linked));
  }
  if (auto parent = kernel::util::create_dir_private_if_missing(folder_.parent_path()); !parent) {
    return create_failed(parent.error());
  }
  if (auto dir = kernel::util::create_private_dir(folder_); !dir) return create_failed(dir.error());
  auto path = key_file_path(key_id);
  if (!path) return std::unexpected(std::move(path.error()));
  kernel::util::PrivateWriteOptions options;
  // `remove_identity_temporaries` finds leftovers by exactly this shape: the prefix, a canonical
  // UUID and the suffix. A change to only one side would leave copies of secrets undeleted. The
  // fresh UUID also keeps concurrent stores from sharing a temporary.
  options.temp_name = [](std::string_view) { return ".identity-" + kernel::util::uuid_v7() + ".tmp"; };
  auto written = kernel::util::write_private_file_atomic(*path, secret.expose(), options);
  if (!written) return std::unexpected(store_failure(written.error(), folder_, *path));
  return {};
}

std::expected<Secret, Error> FileCompanionIdentityStore::load(std::string_view key_id) const {
  auto path = key_file_path(key_id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (const auto linked = linked_folder_of(folder_)) {
    return fail_with(ErrorCode::Io, "read " + path->string() + ": " + linked_folder_text(*linked));
  }
  auto text = kernel::util::read_private_file(*path);
  if (!text) return fail_with(ErrorCode::Io, "read " + path->string() + ": " + cause_of(text.error()));
  // The read itself succeeded but gave no text; this is reported as a missing file, with the
  // system's wording for ENOENT.
  if (!*text) return fail_with(ErrorCode::Io, "read " + path->string() + ": " + std::strerror(ENOENT));
  // An empty file is an error here, so callers need not test a loaded secret for emptiness.
  if ((*text)->empty()) return fail_with(ErrorCode::InvalidRecord, "companion identity is empty: " + path->string());
  Secret secret(std::move(**text));
  return secret;
}

namespace {

// What an HTTP header value may hold: no control character but a tab.
bool is_header_safe_token(std::string_view token) {
  // The parameter is unsigned on purpose. Byte 0xC3 is 195 and passes, but as a signed char it
  // would be -61, fall below 0x20 and be refused. A trailing newline (0x0A) in the file makes the
  // whole token unusable.
  return std::none_of(token.begin(), token.end(), [](unsigned char c) { return c != '\t' && (c < 0x20 || c == 0x7f); });
}

}  // namespace

std::expected<Secret, Error> load_desktop_token(const FileCompanionIdentityStore& store, std::string_view key_id) {
  auto token = store.load(key_id);
  if (!token) return token;
  if (!is_header_safe_token(token->expose())) {
    // The message names the file and never the token. The same id has already passed
    // `key_file_path` inside `load`, so the fallback to the bare id is only a formality.
    const auto path = store.key_file_path(key_id);
    return fail_with(ErrorCode::InvalidRecord, "desktop token " + (path ? path->string() : std::string(key_id)) +
                                                   " holds a character no authorization header can carry");
  }
  return token;
}

namespace {

// The store's temporaries (".identity-{uuid}.tmp"); with `changed_by`, only those nothing changed since.
void remove_identity_temporaries(const std::filesystem::path& folder, std::optional<std::time_t> changed_by) {
  constexpr std::string_view kPrefix = ".identity-";
  constexpr std::string_view kSuffix = ".tmp";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // Both the constructor and `increment` report through `ec` instead of throwing. A missing folder
  // or a failed step just ends the sweep.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    // The prefix has 10 characters and the suffix 4, so a name with a 36-character UUID is 50 long
    // and yields characters 10 to 45. The two cannot overlap in a name that matches both, so the
    // subtraction cannot wrap.
    const std::string_view id =
        std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (!kernel::util::is_canonical_uuid_text(id)) continue;
    struct stat st {};
    // Only regular files are deleted; a link or folder that happens to bear such a name stays.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (changed_by && st.st_mtime > *changed_by) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace

void FileCompanionIdentityStore::remove_stale_temporaries() const {
  constexpr std::time_t kStaleAfterSeconds = 60;
  // The store is "secrets/companion" of the home, where "companion.lock" is.
  const auto enrollment = adapters::lock_file_now(folder_.parent_path().parent_path() / "companion.lock",
                                                  /*exclusive=*/true);
  // Without the lock a command may be storing right now, so age decides. At time 1000 the limit is
  // 940: a file last changed at 940 goes, one changed at 941 stays.
  remove_identity_temporaries(folder_, enrollment ? std::nullopt
                                                  : std::optional<std::time_t>(std::time(nullptr) - kStaleAfterSeconds));
}

void FileCompanionIdentityStore::remove_temporaries() const { remove_identity_temporaries(folder_, std::nullopt); }

std::vector<std::string> FileCompanionIdentityStore::key_ids_with_prefix(std::string_view prefix) const {
  constexpr std::string_view kSuffix = ".key";
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder_, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The `<=` demands at least one character between prefix and suffix. For "desktop-" the bound
    // is 8 + 4 = 12, so "desktop-.key" is skipped and "desktop-a.key" is taken.
    if (name.size() <= prefix.size() + kSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    std::string id = name.substr(0, name.size() - kSuffix.size());
    // A file whose name is no valid key id is left out, so each id returned is accepted by `load`
    // and `remove`. The order is that of the directory, which is unspecified.
    if (is_valid_key_id(id)) out.push_back(std::move(id));
  }
  return out;
}

std::vector<std::string> FileCompanionIdentityStore::identity_key_ids() const {
  constexpr std::string_view kPrefix = "desktop-";
  std::vector<std::string> out;
  for (auto& id : key_ids_with_prefix(kPrefix)) {
    // `create_or_rotate` accepts host ids that are not UUIDs, but those are not listed:
    // "desktop-lab1" can be stored and loaded, yet does not appear here.
    if (kernel::util::is_canonical_uuid_text(std::string_view(id).substr(kPrefix.size()))) out.push_back(std::move(id));
  }
  return out;
}

std::expected<void, Error> FileCompanionIdentityStore::remove(std::string_view key_id) const {
  auto path = key_file_path(key_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code ec;
  // A file that is already absent sets no error, so removing a key twice succeeds both times.
  std::filesystem::remove(*path, ec);
  if (ec) return fail_with(ErrorCode::Io, "remove " + path->string() + ": " + ec.message());
  return {};
}

}  // namespace mirvak::app::companion::transport
