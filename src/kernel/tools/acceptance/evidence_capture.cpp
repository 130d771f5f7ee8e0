// Signed execution manifests of bash commands under evidence capture.
#include "kernel/tools/acceptance/evidence_capture.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/utils.h>

#include "kernel/json/writer.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/walker.hpp"
#include "kernel/util/fd.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

using error::Error;

// Written in lower case and without the dot, because is_captured_name lowers a name's extension
// before comparing it; an upper-case entry here would never match.
constexpr std::array<std::string_view, 10> kCapturedExtensions{"cjs", "cts", "js",  "json", "jsx",
                                                               "mjs", "mts", "png", "ts",   "tsx"};

// Length of the decoded key; decode_into therefore expects 64 hexadecimal digits.
constexpr std::size_t kKeyBytes = 32;

/// The one capture key of the process: a page-locked buffer, wiped whenever it is replaced.
struct KeyHolder {
  // Guards the buffer, the state and both flags. Adoption, the state query and signing each take
  // it before touching the holder.
  std::mutex mutex;
  // Holds key bytes only while the state is held and is zeroed otherwise, so the state, not the
  // content, tells whether there is a key.
  alignas(64) unsigned char key[kKeyBytes] = {};
  CaptureKeyState state = CaptureKeyState::absent;
  // While this is false each adoption tries the lock again; once true the buffer is not locked a
  // second time.
  bool locked = false;
  /// Whether this holder made the process non-dumpable (and so may make it dumpable again).
  bool made_undumpable = false;
};

// The static is built on the first call and never moves, which the page lock on its buffer relies
// on.
KeyHolder& key_holder() {
  static KeyHolder holder;
  return holder;
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; 'b' and 'B' both give 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Decodes the hexadecimal text into the holder's buffer without any copy of the text or the bytes.
CaptureKeyState decode_into(std::string_view text, unsigned char (&out)[kKeyBytes]) {
  // Checked before the length, so "abc" is not_hex while "abcd" is wrong_length. An empty text
  // passes both hexadecimal checks and ends as wrong_length.
  if (text.size() % 2 != 0) return CaptureKeyState::not_hex;
  // The whole text is checked before the first byte is written, so a refused text leaves the
  // buffer untouched and hex_digit cannot return -1 in the decoding loop.
  for (const char c : text) {
    if (hex_digit(c) < 0) return CaptureKeyState::not_hex;
  }
  if (text.size() != 2 * kKeyBytes) return CaptureKeyState::wrong_length;
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    // The first digit of each pair is the high half: "a7" becomes 10 * 16 + 7 = 167.
    out[i] = static_cast<unsigned char>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
  }
  return CaptureKeyState::held;
}

std::string os_text(int err) { return ::strerror(err); }

// Changes A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only the part after the last dot counts: "login.spec.TS" is captured as "ts". A name whose only
// dot comes first, such as ".json", has no extension here, and "name." yields an empty one that
// matches nothing.
bool is_captured_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = lower_ascii(name.substr(dot + 1));
  for (const std::string_view candidate : kCapturedExtensions) {
    if (extension == candidate) return true;
  }
  return false;
}

bool is_skipped_capture_name(std::string_view name) {
  return name.starts_with('.') || name == "dist" || name == "node_modules";
}

// Nanoseconds since the epoch, clamped to the unsigned 64-bit range: 2 s and 5 ns give 2000000005,
// and a time before 1970 gives 0.
std::uint64_t mtime_ns_of(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  // Widened to 128 bits before multiplying, since a large seconds value times a billion would wrap
  // in 64 bits before the clamp could see it.
  const auto seconds = static_cast<unsigned __int128>(info.st_mtim.tv_sec);
  const unsigned __int128 total = seconds * 1'000'000'000u + static_cast<unsigned>(info.st_mtim.tv_nsec);
  if (total > UINT64_MAX) return UINT64_MAX;
  return static_cast<std::uint64_t>(total);
}

// Uses the wall clock rather than a steady one, so the value counts from the same epoch as the
// files' modification times.
std::uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The manifest goes in as a JSON string, not as a nested object, so a reader gets back the exact
// text the HMAC covers; writing an object out again could change its bytes.
std::string signed_record_json(std::string_view manifest, std::string_view hmac) {
  json::Writer w;
  w.begin_object();
  w.key("schema_version");
  w.uint(1);
  w.key("manifest_json");
  w.string(manifest);
  w.key("hmac_sha256");
  w.string(hmac);
  w.end_object();
  return w.take();
}

ToolExpected<void> write_new_file(const std::string& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, instead of
  // writing through it.
  kernel::util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  // The descriptor is closed by hand because close can report a write error late; release gives it
  // up first so that it is not closed twice.
  if (!fd.valid() || !kernel::util::write_all(fd.get(), bytes) || ::close(fd.release()) != 0) {
    return std::unexpected(Error::tool("write Playwright capture: " + os_text(errno)));
  }
  return {};
}

/// The capture folder when capture is configured; both variables read afresh on every call: either
/// alone is a broken configuration.
ToolExpected<std::optional<std::string>> capture_settings() {
  // A variable that is set but empty still counts as present; only a null pointer means unset.
  const char* folder = ::getenv(std::string(kCaptureDirVariable).c_str());
  const CaptureKeyState key = capture_key_state();
  if (folder == nullptr && key == CaptureKeyState::absent) return std::optional<std::string>{};
  // Both being absent has already returned, so this is the case of exactly one. A malformed key
  // counts as present, so without a folder it is reported here and not as invalid.
  if (folder == nullptr || key == CaptureKeyState::absent) {
    return std::unexpected(Error::tool_not_executed("incomplete Playwright evidence capture configuration"));
  }
  if (key == CaptureKeyState::not_hex) {
    return std::unexpected(Error::tool_not_executed("invalid Playwright evidence capture key"));
  }
  if (key == CaptureKeyState::wrong_length) {
    return std::unexpected(Error::tool_not_executed("invalid Playwright evidence capture key length"));
  }
  return std::optional<std::string>{std::string(folder)};
}

}  // namespace

// Moves the key out of the environment into the holder, replacing the former one. Since the
// variable is removed, a second call without setting it again leaves no key. It changes the
// environment, so no other thread may be using that meanwhile.
void adopt_capture_key_from_environment() {
  KeyHolder& holder = key_holder();
  std::lock_guard lock(holder.mutex);
  if (!holder.locked) {
    // Locked in memory and left out of core dumps; a failure only loses those two guarantees.
    holder.locked = ::sodium_mlock(holder.key, sizeof holder.key) == 0;
  }
  ::sodium_memzero(holder.key, sizeof holder.key);
  holder.state = CaptureKeyState::absent;
  const std::string name(kCaptureKeyVariable);
  if (char* value = ::getenv(name.c_str())) {
    holder.state = decode_into(value, holder.key);
    if (holder.state != CaptureKeyState::held) ::sodium_memzero(holder.key, sizeof holder.key);
    // The value may sit in the block the kernel shows in /proc/self/environ: wipe it there too.
    ::sodium_memzero(value, ::strlen(value));
    ::unsetenv(name.c_str());
  }
  // A non-dumpable process leaves no core dump and cannot be attached to by ordinary processes of
  // the same user. The flag is set only when this call made the change, so a process that was
  // already non-dumpable is not made dumpable later.
  if (holder.state == CaptureKeyState::held) {
    if (::prctl(PR_GET_DUMPABLE) != 0 && ::prctl(PR_SET_DUMPABLE, 0) == 0) holder.made_undumpable = true;
  } else if (holder.made_undumpable) {
    (void)::prctl(PR_SET_DUMPABLE, 1);
    holder.made_undumpable = false;
  }
}

// A snapshot: another adoption may change the state once the lock is released, which is why
// signing checks it again.
CaptureKeyState capture_key_state() {
  KeyHolder& holder = key_holder();
  std::lock_guard lock(holder.mutex);
  return holder.state;
}

// Gives no value unless a valid key is held. The lock is kept during the whole computation, so an
// adoption cannot wipe or replace the key halfway.
std::optional<std::string> sign_with_capture_key(std::string_view bytes) {
  KeyHolder& holder = key_holder();
  std::lock_guard lock(holder.mutex);
  if (holder.state != CaptureKeyState::held) return std::nullopt;
  // The size is passed explicitly because the key is raw bytes and may contain zeros.
  return hmac_sha256_hex(std::string_view(reinterpret_cast<const char*>(holder.key), sizeof holder.key), bytes);
}

// Fields are written in a fixed order and files in the order of their map, so equal manifests give
// equal text. Changing either changes the signed bytes.
std::string manifest_json(const PlaywrightExecutionManifest& manifest) {
  json::Writer w;
  w.begin_object();
  w.key("schema_version");
  w.uint(1);
  w.key("capture_id");
  w.string(manifest.capture_id);
  w.key("session_id");
  w.string(manifest.session_id);
  w.key("argv");
  w.begin_array();
  for (const std::string& arg : manifest.argv) w.string(arg);
  w.end_array();
  w.key("cwd");
  w.string(manifest.cwd);
  w.key("started_ns");
  w.uint(manifest.started_ns);
  w.key("files");
  w.begin_object();
  for (const auto& [path, file] : manifest.files) {
    w.key(path);
    w.begin_object();
    w.key("sha256");
    w.string(file.sha256);
    w.key("size");
    w.uint(file.size);
    w.key("mtime_ns");
    w.uint(file.mtime_ns);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

// Accepts a key of any length and returns the 32-byte code as 64 hexadecimal digits. The hash
// state is wiped because it is derived from the key.
std::string hmac_sha256_hex(std::string_view key, std::string_view bytes) {
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state state;
  ::crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  ::crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  ::crypto_auth_hmacsha256_final(&state, mac.data());
  ::sodium_memzero(&state, sizeof state);
  return util::to_hex(std::span<const std::uint8_t>(mac.data(), mac.size()));
}

// Maps workspace-relative paths to digests. Files that are too large, unreadable or not regular
// are left out without an error, so a missing entry does not prove that the file was missing.
std::map<std::string, CapturedFile> capture_workspace_files(const std::string& canonical_workspace) {
  std::map<std::string, CapturedFile> files;
  walk_tree(
      canonical_workspace,
      [&](const WalkEntry& entry) {
        // Tested before the kind of entry, so hidden files are left out as well as hidden folders.
        if (is_skipped_capture_name(entry.name)) return WalkStep::prune;
        if (entry.kind != EntryKind::file || !is_captured_name(entry.name)) return WalkStep::proceed;
        const std::string path(entry.path);
        struct stat info {};
        // lstat looks at the entry itself, so a symbolic link is left out rather than followed.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return WalkStep::proceed;
        // Spares reading a file that is too large; one of exactly the cap is kept. The read below
        // is bounded again because the file may grow in between.
        if (static_cast<std::uint64_t>(info.st_size) > kCapturedFileCap) return WalkStep::proceed;
        auto bytes = read_file_bounded(path, kCapturedFileCap);
        if (!bytes) return WalkStep::proceed;
        // The size is the count of bytes hashed, not the one lstat gave, so digest and size
        // describe the same content.
        files[text::utf8_lossy(entry.relative)] =
            CapturedFile{util::sha256_hex(*bytes), bytes->size(), mtime_ns_of(info)};
        return WalkStep::proceed;
      },
      [](const WalkError&) { return WalkStep::proceed; });
  return files;
}

// Snapshots the workspace, signs the manifest and stores it in the capture folder, which it
// returns; with capture not configured it returns no value and writes nothing. Failures up to the
// signature are reported as not executed, later ones as plain tool errors.
ToolExpected<std::optional<std::string>> record_execution_manifest(std::string_view workspace,
                                                                   std::string_view session_id,
                                                                   const CommandLine& line) {
  auto settings = capture_settings();
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return std::optional<std::string>{};
  const std::string& folder = **settings;
  // With a null buffer realpath allocates the result, so it is copied and then freed.
  char* resolved = ::realpath(std::string(workspace).c_str(), nullptr);
  if (resolved == nullptr) {
    return std::unexpected(Error::tool_not_executed("resolve Playwright capture workspace: " + os_text(errno)));
  }
  const std::string canonical_workspace(resolved);
  ::free(resolved);

  PlaywrightExecutionManifest manifest;
  manifest.files = capture_workspace_files(canonical_workspace);
  // Taken after the snapshot, so the time spent hashing files does not count as the command's.
  manifest.started_ns = now_ns();
  manifest.capture_id = util::random_uuid_v4();
  manifest.session_id = std::string(session_id);
  // The program comes first and its arguments follow, as in argv. All are made valid UTF-8 because
  // they go into JSON strings.
  manifest.argv.push_back(text::utf8_lossy(line.program));
  for (const std::string& arg : line.args) manifest.argv.push_back(text::utf8_lossy(arg));
  manifest.cwd = text::utf8_lossy(canonical_workspace);
  // Rendered once: the same text is signed and embedded in the record.
  const std::string manifest_text = manifest_json(manifest);
  // The key may have been replaced since capture_settings looked. Signing before the folder is
  // created means that a lost key leaves nothing on disk.
  auto signature = sign_with_capture_key(manifest_text);
  if (!signature) {
    return std::unexpected(Error::tool_not_executed("incomplete Playwright evidence capture configuration"));
  }
  const std::string record = signed_record_json(manifest_text, *signature);

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::tool("create Playwright capture directory: " + ec.message()));
  // The random part keeps two commands started in the same nanosecond apart. A start of 1700 gives
  // "1700-<uuid>.json", written first as ".1700-<uuid>.tmp".
  const std::string stem = std::to_string(manifest.started_ns) + "-" + util::random_uuid_v4();
  const std::string temporary = (std::filesystem::path(folder) / ("." + stem + ".tmp")).string();
  const std::string final_path = (std::filesystem::path(folder) / (stem + ".json")).string();
  if (auto written = write_new_file(temporary, record); !written) return std::unexpected(written.error());
  // Both names lie in one folder, so the rename is atomic and a reader of the ".json" files never
  // meets a half-written record.
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(Error::tool("seal Playwright capture: " + os_text(errno)));
  }
  return std::optional<std::string>{folder};
}

// A broken configuration is an error here, not false; false means that neither variable is set.
ToolExpected<bool> capture_configured() {
  auto settings = capture_settings();
  if (!settings) return std::unexpected(settings.error());
  return settings->has_value();
}

// The folder must already exist, since realpath fails otherwise; record_execution_manifest creates
// it.
ToolExpected<std::string> canonical_capture_folder(const std::string& folder) {
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) {
    return std::unexpected(Error::tool("resolve Playwright capture directory: " + os_text(errno)));
  }
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace mirvak::kernel::tools::acceptance
