// Opening the vault, its key, and sealing and reading the frames of each session file.
#include "adapters/vault/model_exchange_vault.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "adapters/detail/posix_file.hpp"
#include "adapters/vault/private_files.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/random.hpp"
#include "kernel/util/regular_file.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::adapters::vault {

namespace fs = std::filesystem;
namespace json = kernel::json;
namespace model = kernel::model;

namespace {

// Seals the frames of model exchanges under one key and keeps them as lines of a file per session.
// Opening prepares the private folders, takes the vault's lock, settles which key applies and
// prunes before the object is handed out. A request frame then opens an exchange, chunk frames
// follow, and a completed or failed frame closes it; `open_exchanges_`, guarded by
// `exchange_mutex_`, maps each open exchange to its session. Reading reverses the sealing and then
// checks the order of the frames. The constant below is authenticated with every frame: with
// another value, lines already written no longer open.
constexpr std::string_view kAssociatedData = "jrbhoc-sbecp-bygrjezx-b4";
// 24 bytes for this cipher; written as 48 hex digits in each envelope.
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// Counted in Unicode scalars, not bytes, when `fail` shortens its failure class.
constexpr std::size_t kFailureClassChars = 120;
// Bounds on what is read back: a key file, a whole session file, one inflated frame.
constexpr std::size_t kMaxKeyFileBytes = 4096;
// 4 GiB. The operand is a `size_t` before the shift because 4 << 30 does not fit a 32-bit int.
constexpr std::size_t kMaxSessionFileBytes = std::size_t{4} << 30;
// Limits what one small sealed line may inflate to; `inflate_all` gives up beyond it.
constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 30;

// One line of a session file. Version 2 means the sealed bytes are a zlib stream, version 1 that
// they are the frame's JSON itself; `append_frame` writes 2 and the readers accept both.
struct EncryptedEnvelope {
  std::uint8_t schema_version = 0;
  std::string nonce_hex;
  std::string ciphertext_hex;
};

// The field names given here are the ones on disk, so renaming one makes existing session files
// unreadable.
MIRVAK_JSON_DECLARE(EncryptedEnvelope) {
  using T = EncryptedEnvelope;
  static const auto s = json::record<T>(
      "EncryptedEnvelope", {json::field<&T::schema_version>("schema_version"), json::field<&T::nonce_hex>("nonce_hex"),
                            json::field<&T::ciphertext_hex>("ciphertext_hex")});
  return s;
}

// Turns pairs of digits of either case into bytes: "4a" gives 4 * 16 + 10 = 74. Empty text gives
// an empty string, so callers check the length they need themselves.
std::expected<std::string, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd number of digits"));
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad digit of the pair, counted from 0: in "0g" the high digit is good and
      // the low one is not, so the position is 2 * 0 + 1 = 1.
      return std::unexpected("invalid character at position " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    }
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Level 1 favours speed over size, as this runs for each frame appended.
std::expected<std::string, std::string> deflate_level1(std::string_view input) {
  // `compressBound` gives the worst-case size, so `compress2` has room even for input that does
  // not shrink; `size` goes in as the capacity and comes back as the length used.
  uLongf size = compressBound(static_cast<uLong>(input.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(input.data()),
                           static_cast<uLong>(input.size()), 1);
  if (rc != Z_OK) return std::unexpected("compress model exchange frame: " + std::string(zError(rc)));
  out.resize(size);
  return out;
}

// Inflates one zlib stream through a fixed buffer, since the envelope does not record the original
// size. Every exit after `inflateInit` succeeds must pass through `inflateEnd`, or the decoder's
// memory leaks.
std::expected<std::string, std::string> inflate_all(std::string_view input) {
  // Zeroed on purpose: null allocator fields make zlib use its default allocators.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(std::string("cannot start the decoder"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  std::string out;
  char buffer[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // `Z_BUF_ERROR` here means that inflate can make no progress although the output buffer was
      // just emptied: the input ended before the stream did. The text is copied before
      // `inflateEnd` tears down the state.
      std::string message = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of stream" : zError(rc));
      inflateEnd(&zs);
      return std::unexpected(message);
    }
    // `avail_out` is the room left over: with 60000 of 65536 bytes still free, 5536 bytes are
    // appended.
    out.append(buffer, sizeof buffer - zs.avail_out);
    // Checked after each block, so `out` passes the limit by at most one buffer before the frame
    // is refused.
    if (out.size() > kMaxFrameBytes) {
      inflateEnd(&zs);
      return std::unexpected("frame exceeds " + std::to_string(kMaxFrameBytes) + " bytes");
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string session_digest(std::string_view session_id) { return kernel::util::sha256_hex(session_id); }

// The sealed bytes opened under `key`; none when the key or the bytes are not the ones sealed together.
std::optional<std::string> open_sealed(const std::array<std::uint8_t, 32>& key, std::string_view nonce,
                                       std::string_view sealed) {
  // The length test also protects the subtraction below: 15 sealed bytes less the 16-byte tag
  // would wrap around to a huge size.
  if (nonce.size() != kNonceBytes || sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
  std::string opened(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long opened_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(opened.data()), &opened_size, nullptr,
          reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
          reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(),
          reinterpret_cast<const unsigned char*>(nonce.data()), key.data()) != 0) {
    // A wrong key, changed bytes, another nonce and other associated data all end here alike; the
    // cipher does not tell them apart, so neither can the callers' messages.
    return std::nullopt;
  }
  opened.resize(opened_size);
  return opened;
}

// The session files the vault's folder holds that retention keeps: what its key sealed and may still be
// read. Those older than `retention` go at this open whatever the key.
std::vector<fs::path> sealed_files(const fs::path& directory, std::chrono::nanoseconds retention) {
  const auto now = std::chrono::system_clock::now();
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // `lstat` looks at the entry itself, so a symbolic link named like a session file is left out,
    // as are folders and files that cannot be examined.
    if (it->path().extension() != ".vault" || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    const std::chrono::system_clock::time_point modified(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    // The age must be strictly below `retention`: with 7 days, a file changed exactly 7 days ago
    // is left out. A file dated in the future counts as kept.
    if (modified > now || now - modified < retention) out.push_back(it->path());
  }
  return out;
}

// A first line longer than this is not read to tell the key by.
constexpr std::size_t kKeyProbeLineBytes = std::size_t{64} << 20;

// The first line of `file`, or none when it cannot be read or has no end within the bound.
std::optional<std::string> first_line_of(const fs::path& file) {
  // Reads in 64 KiB steps and stops at the first line end, so telling the key by a large session
  // file does not load all of it.
  auto opened = kernel::util::open_regular_file(file, kernel::util::FileAccess::read);
  if (!opened) return std::nullopt;
  std::string text;
  for (;;) {
    const ssize_t n = detail::read_appending(opened->get(), text, 1 << 16);
    if (n < 0 && errno == EINTR) continue;
    // End of file before a line feed also gives none: an unfinished line cannot tell anything
    // about the key.
    if (n <= 0) return std::nullopt;
    // Searches only the bytes just added; earlier blocks are known to hold no line feed, so a long
    // line is not scanned again on every read.
    const auto lf = text.find('\n', text.size() - static_cast<std::size_t>(n));
    if (lf != std::string::npos) {
      text.resize(lf);
      return text;
    }
    if (text.size() > kKeyProbeLineBytes) return std::nullopt;
  }
}

// Whether `key` opens what the vault sealed: true when it opens the first line of one of `files`, false
// when some first line reads as a sealed line and it opens none, none when no first line tells.
std::optional<bool> key_opens_sealed(const std::array<std::uint8_t, 32>& key, const std::vector<fs::path>& files) {
  // Becomes true once a well-formed envelope has failed to open. Without it, files that are merely
  // unreadable or malformed would be taken as proof of a wrong key.
  bool told = false;
  for (const auto& file : files) {
    const auto line = first_line_of(file);
    if (!line) continue;
    auto envelope = json::from_json<EncryptedEnvelope>(*line);
    // Lines that are not envelopes of a known version are passed over and leave the answer
    // undecided; `read_session` is the one that reports them as errors.
    if (!envelope || (envelope->schema_version != 1 && envelope->schema_version != 2)) continue;
    auto nonce = decode_hex(envelope->nonce_hex);
    auto sealed = decode_hex(envelope->ciphertext_hex);
    if (!nonce || !sealed || nonce->size() != kNonceBytes) continue;
    // One opened line is enough, even when earlier files failed: a damaged file among good ones
    // must not condemn the key.
    if (open_sealed(key, *nonce, *sealed)) return true;
    told = true;
  }
  if (told) return false;
  return std::nullopt;
}

// Shared by `open_with_retention` and `check_openable`, so the check reports the same words the
// real open would.
std::string missing_key_text(const fs::path& key_path, const fs::path& directory) {
  return "model exchange key " + key_path.string() + " is missing, and " + directory.string() +
         " holds session files sealed with it";
}

std::string changed_key_text(const fs::path& key_path, const fs::path& directory) {
  return "model exchange key " + key_path.string() + " opens none of the session files in " + directory.string() +
         ": it is not the key they were sealed with";
}

// What the receipt log holds: nothing at its path, nothing but white space, or more.
enum class LogState { missing, empty, holds };

// Used to decide which notice an open prints. Whatever cannot be examined counts as `holds`, so
// that a log is called missing or empty only when that was seen.
LogState log_state(const fs::path& log) {
  struct stat st {};
  // Only `ENOENT` proves absence; a permission error, for instance, does not.
  if (::lstat(log.c_str(), &st) != 0) return errno == ENOENT ? LogState::missing : LogState::holds;
  // More than 64 bytes is taken as content without reading; up to 64 are read, to tell white space
  // from a record.
  if (!S_ISREG(st.st_mode) || st.st_size > 64) return LogState::holds;
  auto text = kernel::util::read_regular_file_prefix(log.string(), 64, kernel::util::FinalLink::refuse);
  return text && kernel::text::is_blank(text->bytes) ? LogState::empty : LogState::holds;
}

// Creates the key file once: the digits go to a private temporary sibling that is then linked to
// the key's name, so the key never exists half-written and an existing key is never replaced.
std::expected<void, std::string> create_key_once(const fs::path& key_path) {
  // 32 random bytes become 64 hex digits on disk, the form `load_key` decodes.
  std::array<std::uint8_t, 32> raw{};
  kernel::util::random_bytes(raw);
  std::string digits = kernel::util::to_hex(std::span<const std::uint8_t>(raw));
  sodium_memzero(raw.data(), raw.size());
  const fs::path temp =
      key_path.parent_path() / ("." + key_path.filename().string() + "." + kernel::util::random_uuid_v4() + ".tmp");
  // Takes the error number as an argument because `unlink` may overwrite `errno` before the
  // message is built.
  auto fail_write = [&](int error) {
    ::unlink(temp.c_str());
    sodium_memzero(digits.data(), digits.size());
    return std::unexpected("write model exchange key " + key_path.string() + ": " + system_error_text(error));
  };
  // `O_EXCL` and `O_NOFOLLOW` ensure that a new file is made rather than an existing one or a
  // link's target written to, and mode 0600 keeps it private from the moment it exists.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected("create model exchange key " + key_path.string() + ": " + system_error_text(errno));
  std::string_view rest = digits;
  // A write may take only part: if 40 of the 64 digits go out, the next round writes the remaining
  // 24.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before `close`, which may set `errno` itself.
      const int error = errno;
      ::close(fd);
      return fail_write(error);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The digits must be on disk before the key's name points at them; otherwise a power loss could
  // leave the name on an empty file while frames were already sealed.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail_write(error);
  }
  if (::close(fd) != 0) return fail_write(errno);
  sodium_memzero(digits.data(), digits.size());
  // `link` fails when the name exists, where `rename` would replace the old key and make every
  // file sealed with it unreadable.
  const int linked = ::link(temp.c_str(), key_path.c_str());
  const int link_error = errno;
  ::unlink(temp.c_str());
  // `EEXIST` counts as success: a key is in place, and the `load_key` that follows uses that one
  // instead of the digits made here.
  if (linked != 0 && link_error != EEXIST) {
    return std::unexpected("create model exchange key " + key_path.string() + ": " + system_error_text(link_error));
  }
  (void)sync_directory(key_path.parent_path());
  return {};
}

// Checks the file before reading it, then decodes it, wiping the text and the decoded bytes once
// they are no longer needed. The caller has to wipe the returned array.
std::expected<std::array<std::uint8_t, 32>, std::string> load_key(const fs::path& key_path) {
  if (auto checked = check_private_file(key_path); !checked) return std::unexpected(checked.error());
  auto text = read_private_file(key_path, kMaxKeyFileBytes);
  if (!text) return std::unexpected(text.error());
  // The outer result carries read errors; an empty inner value means that no file was there,
  // although the check above had just passed.
  if (!*text) return std::unexpected("model exchange key " + key_path.string() + " disappeared");
  // Trimming lets a key file that ends in a line break still decode.
  auto bytes = decode_hex(kernel::text::trim(**text));
  sodium_memzero((*text)->data(), (*text)->size());
  if (!bytes) return std::unexpected("decode model exchange key: " + bytes.error() + ": " + key_path.string());
  // Exactly 64 digits are required; a shorter or longer key is refused rather than padded or cut.
  if (bytes->size() != 32) {
    sodium_memzero(bytes->data(), bytes->size());
    return std::unexpected("model exchange key must contain exactly 32 bytes: " + key_path.string());
  }
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), bytes->data(), 32);
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// A kill between creating a replacement's temporary and renaming it leaves it behind: a copy of the
// key's digits, or of the receipt log a set-aside rewrote. Called under the vault's lock, which every
// creation of the key and every rewrite of the log holds: whatever its age, such a temporary is
// nobody's work in progress.
void remove_temporaries_of(const fs::path& file) {
  // Must match the names `create_key_once` builds: a dot, the file's name, a dot, a UUID, ".tmp".
  const std::string prefix = "." + file.filename().string() + ".";
  std::error_code ec;
  fs::directory_iterator it(file.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // Drops the prefix and the 4 characters of ".tmp". For a file named "k" the prefix is ".k.",
    // and a 43-character name leaves 43 - 3 - 4 = 36, the length of a UUID. In ".k.tmp" the two
    // overlap and the count wraps, but `substr` stops at the end and the UUID test rejects "tmp".
    const std::string_view id = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    if (!kernel::util::is_canonical_uuid_text(id)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(it->path().c_str());
  }
}

// The vault's lock: an exclusive advisory lock on its folder, held while an open creates the key,
// clears the key's temporaries and extends the receipt chain, so two processes opening the vault at
// once neither remove each other's temporary nor chain two receipts to the same predecessor.
std::expected<detail::Fd, std::string> lock_vault(const fs::path& directory) {
  detail::Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected("lock model exchange vault " + directory.string() + ": " + system_error_text(errno));
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return std::unexpected("lock model exchange vault " + directory.string() + ": " + system_error_text(errno));
    }
  }
  return fd;
}

fs::path key_path_of(const fs::path& root) { return root / "secrets" / "model-exchange-v1.key"; }

// Works for all four kinds of frame. The reference points into `frame`, which must outlive its
// use.
const std::string& exchange_id_of(const model::ModelExchangeFrame& frame) {
  return std::visit([](const auto& f) -> const std::string& { return f.exchange_id; },
                    static_cast<const std::variant<model::RequestFrame, model::ResponseChunkFrame,
                                                   model::CompletedFrame, model::FailedFrame>&>(frame));
}

}  // namespace

std::expected<std::shared_ptr<EncryptedModelExchangeVault>, std::string> EncryptedModelExchangeVault::open(
    const fs::path& root) {
  return open_with_retention(root, kDefaultRetention);
}

std::expected<std::shared_ptr<EncryptedModelExchangeVault>, std::string>
EncryptedModelExchangeVault::open_with_retention(const fs::path& root, std::chrono::nanoseconds retention) {
  // With a zero or negative limit, `sealed_files` would keep no file dated in the past, and the
  // key checks below would have nothing to judge by.
  if (retention <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(std::string("model exchange retention TTL must be positive"));
  }
  // Must precede any other libsodium call. It returns 1 when already initialised, so only a
  // negative value is a failure.
  if (sodium_init() < 0) return std::unexpected(std::string("initialise libsodium"));
  const fs::path secrets = root / "secrets";
  const fs::path directory = retention_log_path(root).parent_path();
  // The folders come before the lock, because `lock_vault` opens the vault's folder and does not
  // create it.
  for (const fs::path& folder : {secrets, root / "private", directory}) {
    if (auto made = ensure_private_directory(folder); !made) return std::unexpected(made.error());
  }
  const fs::path key_path = key_path_of(root);
  // Held to the end of this function, so the key checks, the creation of a key and the prune all
  // happen under it.
  auto locked = lock_vault(directory);
  if (!locked) return std::unexpected(locked.error());
  remove_temporaries_of(key_path);
  remove_temporaries_of(retention_log_path(root));
  // A key or a receipt log made anew in place of one that was there would leave what the vault held
  // unreadable, or its chain cut, with nothing to say so: where the home shows they were, it is told.
  const auto sealed = sealed_files(directory, retention);
  const fs::path log = retention_log_path(root);
  const LogState log_was = log_state(log);
  struct stat st {};
  // `lstat` makes a dangling link count as present: it goes on to `load_key` and no key is created
  // in its place. The `errno` test below relies on no other call coming in between.
  const bool key_was_there = ::lstat(key_path.c_str(), &st) == 0;
  if (!key_was_there) {
    if (errno != ENOENT) {
      return std::unexpected("create model exchange key " + key_path.string() + ": " + system_error_text(errno));
    }
    // A new key could not open these files, so the open fails and leaves the old key's place free
    // for it to be restored.
    if (!sealed.empty()) return std::unexpected(missing_key_text(key_path, directory));
    // No retained file depends on the lost key here, so a notice is enough and the open goes on.
    if (log_was == LogState::holds) {
      kernel::ports::write_stderr_notice("[mirvak] model exchange key " + key_path.string() + " was missing, though " +
                                         log.string() + " records earlier opens of the vault: a new key is made\n");
    }
    if (auto created = create_key_once(key_path); !created) return std::unexpected(created.error());
  }
  // Read back from disk even when just created, so the key in use is the one the next open will
  // find.
  auto key = load_key(key_path);
  if (!key) return std::unexpected(key.error());
  // Only a definite false refuses the key. An empty optional does not equal false, so files whose
  // first lines tell nothing do not block the open.
  if (!sealed.empty() && key_opens_sealed(*key, sealed) == false) {
    sodium_memzero(key->data(), key->size());
    return std::unexpected(changed_key_text(key_path, directory));
  }
  // A vault opened for the first time has no key yet and so prints nothing here.
  if (key_was_there && log_was != LogState::holds) {
    kernel::ports::write_stderr_notice(
        "[mirvak] " + log.string() + " is " + (log_was == LogState::missing ? "missing" : "empty") +
        ", though the vault's key " + key_path.string() +
        " was made before it: the receipts kept there are gone, and a new chain begins\n");
  }
  std::shared_ptr<EncryptedModelExchangeVault> vault(new EncryptedModelExchangeVault(directory, retention, *key));
  // The constructor has copied the key, so this wipe leaves the vault's own copy, which the
  // destructor clears.
  sodium_memzero(key->data(), key->size());
  // A failed prune fails the whole open; the vault is then destroyed and its key wiped with it.
  if (auto pruned = vault->prune_expired_at(std::chrono::system_clock::now()); !pruned) {
    return std::unexpected(pruned.error());
  }
  return vault;
}

// Goes through the conditions of `open` without creating folders or a key, pruning or taking the
// lock, and pairs the first failure with the path it concerns. It judges files by the default
// retention, so a caller of `open_with_retention` with another limit may see a different answer.
std::expected<void, VaultCheckFailure> EncryptedModelExchangeVault::check_openable(const fs::path& root) {
  const fs::path directory = retention_log_path(root).parent_path();
  for (const fs::path& folder : {root / "secrets", root / "private", directory}) {
    if (auto checked = check_private_directory(folder); !checked) {
      return std::unexpected(VaultCheckFailure{folder, std::move(checked.error())});
    }
  }
  const fs::path key_path = key_path_of(root);
  const auto sealed = sealed_files(directory, kDefaultRetention);
  struct stat st {};
  // An `lstat` failure other than `ENOENT` also goes to `load_key`, which then supplies the
  // reason. A missing key is a fault only when sealed files exist, since `open` would otherwise
  // make one.
  if (::lstat(key_path.c_str(), &st) == 0 || errno != ENOENT) {
    auto key = load_key(key_path);
    if (!key) return std::unexpected(VaultCheckFailure{key_path, std::move(key.error())});
    const bool opens = sealed.empty() || key_opens_sealed(*key, sealed) != false;
    sodium_memzero(key->data(), key->size());
    if (!opens) return std::unexpected(VaultCheckFailure{directory, changed_key_text(key_path, directory)});
  } else if (!sealed.empty()) {
    return std::unexpected(VaultCheckFailure{directory, missing_key_text(key_path, directory)});
  }
  if (auto log = check_retention_log(root); !log) {
    return std::unexpected(VaultCheckFailure{retention_log_path(root), std::move(log.error())});
  }
  return {};
}

EncryptedModelExchangeVault::EncryptedModelExchangeVault(fs::path directory, std::chrono::nanoseconds retention,
                                                         const std::array<std::uint8_t, 32>& key)
    : directory_(std::move(directory)), retention_(retention), key_(key) {}

EncryptedModelExchangeVault::~EncryptedModelExchangeVault() { sodium_memzero(key_.data(), key_.size()); }

// The name is built from a digest, so an id holding "/" or ".." cannot lead out of the folder. The
// extension is the one `sealed_files` looks for.
fs::path EncryptedModelExchangeVault::session_vault_path(std::string_view session_id) const {
  return directory_ / (session_digest(session_id) + ".vault");
}

// Serialises, compresses, seals, writes as hex and appends one line. The callers hold
// `exchange_mutex_`, which keeps the lines of an exchange in the order they were recorded.
// Compression comes before sealing because sealed bytes look random and would not shrink.
std::expected<void, std::string> EncryptedModelExchangeVault::append_frame(std::string_view session_id,
                                                                           const model::ModelExchangeFrame& frame) {
  auto text = json::to_json(frame);
  if (!text) return std::unexpected("serialize model exchange frame: " + text.error().message);
  auto compressed = deflate_level1(*text);
  if (!compressed) return std::unexpected(compressed.error());
  // Fresh for each frame: using a nonce twice under one key would break the cipher's protection.
  // At 24 bytes it is long enough to be drawn at random without a counter.
  std::array<std::uint8_t, kNonceBytes> nonce{};
  kernel::util::random_bytes(nonce);
  // The tag adds 16 bytes and hex doubles the size: 1000 compressed bytes become 1016 sealed and
  // 2032 digits.
  std::string sealed(compressed->size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long sealed_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &sealed_size,
                                                 reinterpret_cast<const unsigned char*>(compressed->data()),
                                                 compressed->size(),
                                                 reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                                                 kAssociatedData.size(), nullptr, nonce.data(), key_.data()) != 0) {
    return std::unexpected(std::string("encrypt model exchange frame"));
  }
  sealed.resize(sealed_size);
  EncryptedEnvelope envelope{2, kernel::util::to_hex(std::span<const std::uint8_t>(nonce)),
                             kernel::util::to_hex(sealed)};
  auto line = json::to_json(envelope);
  if (!line) return std::unexpected("serialize model exchange envelope: " + line.error().message);
  // The line feed ends the record: `read_session` splits on it, and `first_line_of` ignores a line
  // without it.
  line->push_back('\n');
  const fs::path path = session_vault_path(session_id);
  return append_private_file(path, *line, "open model exchange vault " + path.string(),
                             "append model exchange vault " + path.string());
}

// Returns the new id that the later calls must pass. The frame is built before the mutex is taken,
// which keeps the locked part to sealing and writing.
std::expected<std::string, std::string> EncryptedModelExchangeVault::begin_request(model::ExchangeContext context,
                                                                                   model::ExchangeRequest request) {
  std::string id = kernel::util::random_uuid_v4();
  // Copied first, because the next statement moves `context` away.
  std::string session_id = context.session_id;
  const model::ModelExchangeFrame frame{kernel::ports::request_frame(id, std::move(context), std::move(request))};
  std::lock_guard lock(exchange_mutex_);
  if (auto appended = append_frame(session_id, frame); !appended) return std::unexpected(appended.error());
  // Registered only after the request is written, so a failed append leaves no exchange whose
  // chunks would lack a request on disk.
  open_exchanges_.emplace(id, std::move(session_id));
  return id;
}

// `sequence` is stored as given and not checked here, but `read_session` rejects the session
// unless the chunks of an exchange count 0, 1, 2 and so on. The caller must number them that way
// and record them in that order.
std::expected<void, std::string> EncryptedModelExchangeVault::record_response_chunk(std::string_view exchange_id,
                                                                                    std::uint64_t sequence,
                                                                                    std::string_view bytes) {
  model::ResponseChunkFrame chunk;
  chunk.exchange_id = std::string(exchange_id);
  chunk.sequence = sequence;
  chunk.bytes_sha256 = kernel::util::sha256_hex(bytes);
  chunk.bytes_hex = kernel::util::to_hex(bytes);
  const model::ModelExchangeFrame frame{std::move(chunk)};
  std::lock_guard lock(exchange_mutex_);
  auto it = open_exchanges_.find(exchange_id);
  if (it == open_exchanges_.end()) return std::unexpected(std::string(kernel::ports::kUnknownExchange));
  return append_frame(it->second, frame);
}

// Writes the closing frame for `complete` and `fail`. Afterwards the id is unknown, so a further
// chunk or a second ending is refused.
std::expected<void, std::string> EncryptedModelExchangeVault::finish(std::string_view exchange_id,
                                                                     const model::ModelExchangeFrame& frame) {
  std::lock_guard lock(exchange_mutex_);
  auto it = open_exchanges_.find(exchange_id);
  if (it == open_exchanges_.end()) return std::unexpected(std::string(kernel::ports::kUnknownExchange));
  if (auto appended = append_frame(it->second, frame); !appended) return appended;
  // Erased only after the append succeeded; after a failure the exchange stays open and can be
  // ended again.
  open_exchanges_.erase(it);
  return {};
}

std::expected<void, std::string> EncryptedModelExchangeVault::complete(std::string_view exchange_id,
                                                                       std::optional<std::uint16_t> status,
                                                                       model::ExchangeOutcome outcome) {
  model::CompletedFrame done;
  done.exchange_id = std::string(exchange_id);
  done.status = status;
  done.outcome = outcome;
  return finish(exchange_id, model::ModelExchangeFrame{std::move(done)});
}

std::expected<void, std::string> EncryptedModelExchangeVault::fail(std::string_view exchange_id,
                                                                   std::string_view failure_class,
                                                                   model::ExchangeOutcome outcome) {
  model::FailedFrame failed;
  failed.exchange_id = std::string(exchange_id);
  // Made valid UTF-8 before the cut, so that the limit counts whole characters and the text can go
  // into JSON.
  const std::string lossy = kernel::text::utf8_lossy(failure_class);
  failed.failure_class = std::string(kernel::text::truncate_scalars(lossy, kFailureClassChars));
  failed.outcome = outcome;
  return finish(exchange_id, model::ModelExchangeFrame{std::move(failed)});
}

// Decodes every line first, then checks the frames' order in a second pass. The first fault fails
// the whole read, so a caller gets the complete session or an error, not a part of it.
std::expected<std::vector<model::ModelExchangeFrame>, std::string> EncryptedModelExchangeVault::read_session(
    std::string_view session_id) const {
  auto text = read_private_file(session_vault_path(session_id), kMaxSessionFileBytes);
  if (!text) return std::unexpected(text.error());
  std::vector<model::ModelExchangeFrame> frames;
  // No file means that nothing was recorded for this session, which is an empty result and not an
  // error.
  if (!*text) return frames;
  std::string_view rest = **text;
  std::size_t number = 0;
  while (!rest.empty()) {
    ++number;
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // Without a final line feed the last piece is still handled as a line; a blank line is not
    // skipped but goes to the parser.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string n = std::to_string(number);

    auto envelope = json::from_json<EncryptedEnvelope>(line);
    if (!envelope) return std::unexpected("parse model exchange vault line " + n + ": " + envelope.error().message);
    if (envelope->schema_version != 1 && envelope->schema_version != 2) {
      return std::unexpected("unsupported model exchange envelope version " + std::to_string(envelope->schema_version));
    }
    auto nonce = decode_hex(envelope->nonce_hex);
    if (!nonce) return std::unexpected("decode model exchange nonce: " + nonce.error());
    auto sealed = decode_hex(envelope->ciphertext_hex);
    if (!sealed) return std::unexpected("decode model exchange ciphertext: " + sealed.error());
    if (nonce->size() != kNonceBytes) return std::unexpected(std::string("model exchange nonce must be 24 bytes"));
    auto unsealed = open_sealed(key_, *nonce, *sealed);
    if (!unsealed) return std::unexpected("model exchange vault authentication failed at line " + n);
    std::string opened = std::move(*unsealed);
    // Version 1 lines hold the JSON directly; inflating them would fail.
    if (envelope->schema_version == 2) {
      auto inflated = inflate_all(opened);
      if (!inflated) return std::unexpected("decompress model exchange vault line " + n + ": " + inflated.error());
      opened = std::move(*inflated);
    }
    auto frame = json::from_json<model::ModelExchangeFrame>(opened);
    if (!frame) return std::unexpected("parse decrypted model exchange frame: " + frame.error().message);
    // The request frame carries the session's id, so a file put under another session's name is
    // refused although the same key opens it.
    if (const auto* request = std::get_if<model::RequestFrame>(&*frame);
        request && request->context.session_id != session_id) {
      return std::unexpected(std::string("model exchange vault session identity mismatch"));
    }
    frames.push_back(std::move(*frame));
  }

  // Tracks the exchanges open at this point of the file. A request enters 0, chunk 0 raises it to
  // 1, chunk 1 to 2, and the closing frame removes the entry. Entries left at the end are
  // accepted: their exchanges had not finished.
  std::map<std::string, std::uint64_t, std::less<>> expected;  // open exchange -> next sequence
  for (const auto& frame : frames) {
    const std::string& id = exchange_id_of(frame);
    if (std::holds_alternative<model::RequestFrame>(frame)) {
      if (!expected.emplace(id, 0).second) return std::unexpected(std::string("duplicate model exchange request ID"));
    } else if (const auto* chunk = std::get_if<model::ResponseChunkFrame>(&frame)) {
      auto it = expected.find(id);
      if (it == expected.end()) return std::unexpected(std::string("model exchange response precedes request"));
      if (chunk->sequence != it->second) return std::unexpected(std::string("model exchange response sequence drift"));
      // Stays at the maximum instead of wrapping to 0, which would let the numbering start over.
      it->second = chunk->sequence == std::numeric_limits<std::uint64_t>::max() ? chunk->sequence : chunk->sequence + 1;
    } else {
      // Removing the entry means that a second closing frame, or a chunk after the first, finds no
      // open request and fails.
      if (expected.erase(id) == 0) return std::unexpected(std::string("model exchange terminal frame has no request"));
    }
  }
  return frames;
}

}  // namespace mirvak::adapters::vault
