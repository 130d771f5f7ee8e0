// Content-blob store on POSIX files: O_NOFOLLOW opens, fsync of files and folders, one rename.
#include "adapters/fs_content_blob.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "adapters/detail/posix_file.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using detail::Fd;
using detail::last_os_text;
using kernel::ports::ContentBlobError;
using kernel::ports::ContentBlobRange;
using kernel::ports::ContentBlobRef;

constexpr std::size_t kHashChunk = 65536;
constexpr std::size_t kMetadataBound = 4096;

std::expected<void, ContentBlobError> protect_directory(const fs::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(ContentBlobError::io("protect " + dir.string() + ": " + last_os_text()));
  }
  return {};
}

std::expected<void, ContentBlobError> sync_dir(const fs::path& dir) {
  if (!detail::sync_directory(dir)) {
    return std::unexpected(ContentBlobError::io("sync directory " + dir.string() + ": " + last_os_text()));
  }
  return {};
}

// A look-up refused for the mode of the folder that holds `path` is no missing blob: that folder is named.
ContentBlobError failed_lookup(const fs::path& path) {
  const int err = errno;
  const std::string text = last_os_text();
  if (err == EACCES) return ContentBlobError::io("cannot read " + path.parent_path().string() + ": " + text);
  return ContentBlobError::missing(path.string() + ": " + text, err);
}

// A regular file opened read-only without following a link.
std::expected<Fd, ContentBlobError> open_regular(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(failed_lookup(path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(ContentBlobError::integrity(path.string() + " is not a regular file"));
  }
  auto fd = detail::open_read(path);
  if (!fd) return std::unexpected(ContentBlobError::io("open " + path.string() + ": " + fd.error().text));
  return std::move(*fd);
}

// Reads up to `limit` bytes. False with errno set on failure.
bool read_up_to(int fd, std::string& out, std::size_t limit) {
  out.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

// Creates a new private file, writes the bytes and forces them to disk.
std::expected<void, ContentBlobError> write_new_file(const fs::path& path, std::string_view bytes,
                                                     std::string_view create_what, std::string_view persist_what) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(ContentBlobError::io(std::string(create_what) + " " + path.string() + ": " + last_os_text()));
  }
  if (!detail::write_all(fd.get(), bytes) || !detail::sync_fd(fd.get())) {
    return std::unexpected(
        ContentBlobError::io(std::string(persist_what) + " " + path.string() + ": " + last_os_text()));
  }
  return {};
}

bool is_identity(std::string_view id) { return kernel::util::is_sha256_hex(id); }

constexpr std::string_view kPendingPrefix = ".pending-";

// The root, open for its lock: a put holds it shared while its pending folder exists, and the removal
// of abandoned pending folders takes it exclusively.
std::expected<Fd, ContentBlobError> lock_root(const fs::path& root, int operation) {
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || !detail::flock_retry(fd.get(), operation)) {
    return std::unexpected(ContentBlobError::io("lock blob root " + root.string() + ": " + last_os_text()));
  }
  return fd;
}

std::vector<fs::path> pending_folders(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(kPendingPrefix)) found.push_back(it->path());
  }
  return found;
}

}  // namespace

void FsContentBlobStore::remove_abandoned_pending(const fs::path& root) {
  // Nearly every store has none: it is not locked then.
  if (pending_folders(root).empty()) return;
  // Not waiting: a put running now, in this process or another, leaves them all for a later open.
  auto held = lock_root(root, LOCK_EX | LOCK_NB);
  if (!held) return;
  for (const auto& pending : pending_folders(root)) {
    std::error_code ignored;
    fs::remove_all(pending, ignored);
  }
}

struct FsContentBlobStore::Verified {
  Fd content;
  ContentBlobRef ref;
};

std::expected<FsContentBlobStore, ContentBlobError> FsContentBlobStore::open(fs::path root,
                                                                             std::uint64_t max_blob_bytes,
                                                                             std::uint64_t max_range_bytes) {
  if (!(max_range_bytes > 0 && max_range_bytes <= max_blob_bytes)) {
    return std::unexpected(ContentBlobError::invalid_range("blob and range bounds must satisfy 0 < range <= blob"));
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(ContentBlobError::io("create blob root " + root.string() + ": " + ec.message()));
  if (auto p = protect_directory(root); !p) return std::unexpected(p.error());
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return std::unexpected(ContentBlobError::io("inspect blob root " + root.string() + ": " + last_os_text()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(ContentBlobError::integrity("blob root must be a real directory: " + root.string()));
  }
  remove_abandoned_pending(root);
  return FsContentBlobStore(std::move(root), max_blob_bytes, max_range_bytes);
}

namespace {

// A blob's metadata read and checked against its name, and its content opened and checked against the
// metadata's length; the content is not read. Each failure names the file after its own words.
std::expected<std::pair<Fd, ContentBlobRef>, ContentBlobError> open_blob(const fs::path& root,
                                                                         std::string_view identity,
                                                                         std::uint64_t max_blob) {
  if (!is_identity(identity)) {
    return std::unexpected(ContentBlobError::invalid_identity(std::string(identity)));
  }
  const fs::path dir = root / std::string(identity);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(failed_lookup(dir));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(ContentBlobError::integrity("blob directory is not a real directory: " + dir.string()));
  }

  const fs::path meta_path = dir / "metadata.json";
  auto meta_fd = open_regular(meta_path);
  if (!meta_fd) return std::unexpected(meta_fd.error());
  std::string meta;
  if (!read_up_to(meta_fd->get(), meta, kMetadataBound + 1)) {
    return std::unexpected(ContentBlobError::io("read blob metadata " + meta_path.string() + ": " + last_os_text()));
  }
  if (meta.size() > kMetadataBound) {
    return std::unexpected(ContentBlobError::integrity("blob metadata exceeds bound: " + meta_path.string()));
  }
  auto ref = kernel::json::from_json<ContentBlobRef>(meta);
  if (!ref) {
    return std::unexpected(
        ContentBlobError::integrity("decode blob metadata " + meta_path.string() + ": " + ref.error().message));
  }
  if (ref->sha256 != identity || ref->bytes > max_blob) {
    return std::unexpected(ContentBlobError::integrity("blob metadata identity mismatch: " + meta_path.string()));
  }

  const fs::path content_path = dir / "content";
  auto content = open_regular(content_path);
  if (!content) return std::unexpected(content.error());
  if (::fstat(content->get(), &st) != 0) {
    return std::unexpected(
        ContentBlobError::io("inspect blob content " + content_path.string() + ": " + last_os_text()));
  }
  if (static_cast<std::uint64_t>(st.st_size) != ref->bytes) {
    return std::unexpected(ContentBlobError::integrity("blob length mismatch: " + content_path.string()));
  }
  return std::pair{std::move(*content), std::move(*ref)};
}

// `name` in the folder `dir`, opened for reading without following a link or waiting (a FIFO there
// must not hold the read up), and without touching its access time where the owner may ask that.
Fd open_in(int dir, const char* name, int kind) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | kind;
  Fd fd(::openat(dir, name, flags | O_NOATIME));
  if (!fd.valid() && errno == EPERM) fd = Fd(::openat(dir, name, flags));
  return fd;
}

// The regular file's length, or nothing for anything else.
std::optional<std::uint64_t> regular_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Blob contents this thread found out of memory as it checked them, and whether the system refuses a
// read that does not wait (some file systems do), which leaves that untold.
thread_local std::uint64_t contents_out_of_memory = 0;
std::atomic<bool> nowait_refused{false};

// A read(2) that first takes what is in memory without waiting for the disk: a content none of whose
// first bytes are there is counted as out of memory, then read as usual.
ssize_t read_first(int fd, char* buffer, std::size_t size) {
  if (!nowait_refused.load(std::memory_order_relaxed)) {
    iovec part{buffer, size};
    const ssize_t n = ::preadv2(fd, &part, 1, -1, RWF_NOWAIT);
    if (n >= 0) return n;
    if (errno == EAGAIN) {
      ++contents_out_of_memory;
    } else if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
      nowait_refused.store(true, std::memory_order_relaxed);
    } else if (errno != EINTR) {
      return n;
    }
  }
  return ::read(fd, buffer, size);
}

// Reads `length` bytes from where `fd` stands, each part handed to `take`; false on an error or an end
// before them. `first_in_memory`: the first part is read by `read_first`.
template <typename Take>
bool read_length(int fd, std::uint64_t length, char* buffer, std::size_t size, Take&& take,
                 bool first_in_memory = false) {
  for (bool first = first_in_memory; length > 0; first = false) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, length));
    const ssize_t n = first ? read_first(fd, buffer, want) : ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    take(std::string_view(buffer, static_cast<std::size_t>(n)));
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// A blob checked as `open_blob` and `verify` check it, with as few calls to the system as can be: the
// read-back before a resumed session's first request checks every blob it names. Its folder is looked up
// once and its files opened in it, and each file is read by its length. Nothing on any doubt: the
// caller then takes the careful way, which names what is wrong.
std::optional<ContentBlobRef> quick_verify(const fs::path& root, std::string_view identity, std::uint64_t max_blob) {
  if (!is_identity(identity)) return std::nullopt;
  const fs::path dir_path = root / std::string(identity);
  const Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;

  char buffer[kHashChunk];
  std::optional<ContentBlobRef> ref;
  {
    const Fd meta_fd = open_in(dir.get(), "metadata.json", 0);
    if (!meta_fd.valid()) return std::nullopt;
    const auto length = regular_length(meta_fd.get());
    if (!length || *length > kMetadataBound) return std::nullopt;
    std::string meta;
    if (!read_length(meta_fd.get(), *length, buffer, sizeof buffer, [&](std::string_view part) { meta += part; })) {
      return std::nullopt;
    }
    auto decoded = kernel::json::from_json<ContentBlobRef>(meta);
    if (!decoded || decoded->sha256 != identity || decoded->bytes > max_blob) return std::nullopt;
    ref = std::move(*decoded);
  }
  const Fd content = open_in(dir.get(), "content", 0);
  if (!content.valid()) return std::nullopt;
  if (regular_length(content.get()) != ref->bytes) return std::nullopt;
  kernel::util::Sha256 hasher;
  const auto hash = [&](std::string_view part) { hasher.update(part); };
  if (!read_length(content.get(), ref->bytes, buffer, sizeof buffer, hash, /*first_in_memory=*/true)) {
    return std::nullopt;
  }
  if (hasher.finish_hex() != identity) return std::nullopt;
  return ref;
}

}  // namespace

std::expected<ContentBlobRef, ContentBlobError> FsContentBlobStore::inspect(const fs::path& root,
                                                                            std::string_view identity,
                                                                            std::uint64_t max_blob_bytes) {
  auto opened = open_blob(root, identity, max_blob_bytes);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->second);
}

std::expected<FsContentBlobStore::Verified, ContentBlobError> FsContentBlobStore::verify(
    std::string_view identity) const {
  auto opened = open_blob(root_, identity, max_blob_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& [content, ref] = *opened;
  const auto content_path = [&] { return (root_ / std::string(identity) / "content").string(); };
  kernel::util::Sha256 hasher;
  char chunk[kHashChunk];
  for (;;) {
    ssize_t n = ::read(content.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ContentBlobError::io("hash blob content " + content_path() + ": " + last_os_text()));
    }
    if (n == 0) break;
    hasher.update(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  if (hasher.finish_hex() != identity) {
    return std::unexpected(ContentBlobError::integrity("blob digest mismatch: " + content_path()));
  }
  if (::lseek(content.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(ContentBlobError::io("rewind blob content " + content_path() + ": " + last_os_text()));
  }
  return Verified{std::move(content), std::move(ref)};
}

std::expected<ContentBlobRef, ContentBlobError> FsContentBlobStore::stat(std::string_view identity) {
  if (auto quick = quick_verify(root_, identity, max_blob_)) return std::move(*quick);
  auto verified = verify(identity);
  if (!verified) return std::unexpected(verified.error());
  return std::move(verified->ref);
}

kernel::util::ThreadDiskReads FsContentBlobStore::thread_disk_reads() const {
  if (nowait_refused.load(std::memory_order_relaxed)) return ContentBlobStore::thread_disk_reads();
  return {contents_out_of_memory, 0};
}

void FsContentBlobStore::prefetch(std::string_view identity) {
  if (!is_identity(identity)) return;
  const fs::path dir_path = root_ / std::string(identity);
  const Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return;
  // The opens wait for the folder and the files' records; the content is read in the background.
  for (const char* name : {"metadata.json", "content"}) {
    const Fd fd = open_in(dir.get(), name, 0);
    if (fd.valid()) (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_WILLNEED);
  }
}

std::expected<ContentBlobRange, ContentBlobError> FsContentBlobStore::read_range(std::string_view identity,
                                                                                 std::uint64_t offset,
                                                                                 std::uint64_t length) {
  if (length > max_range_) {
    return std::unexpected(ContentBlobError::exceeds_bound("range " + std::to_string(length) + " > " +
                                                           std::to_string(max_range_) + " bytes"));
  }
  auto verified = verify(identity);
  if (!verified) return std::unexpected(verified.error());
  const auto content_path = [&] { return (root_ / std::string(identity) / "content").string(); };
  if (offset > std::numeric_limits<std::uint64_t>::max() - length) {
    return std::unexpected(ContentBlobError::invalid_range("range overflow"));
  }
  if (offset + length > verified->ref.bytes) {
    return std::unexpected(ContentBlobError::invalid_range("range exceeds blob length"));
  }
  if (::lseek(verified->content.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(ContentBlobError::io("seek blob range " + content_path() + ": " + last_os_text()));
  }
  std::string bytes;
  if (!read_up_to(verified->content.get(), bytes, static_cast<std::size_t>(length))) {
    return std::unexpected(ContentBlobError::io("read blob range " + content_path() + ": " + last_os_text()));
  }
  if (bytes.size() != length) {
    return std::unexpected(ContentBlobError::io("read blob range " + content_path() + ": failed to fill whole buffer"));
  }
  ContentBlobRange range;
  range.offset = offset;
  range.sha256 = kernel::util::sha256_hex(bytes);
  range.bytes = std::move(bytes);
  return range;
}

std::expected<ContentBlobRef, ContentBlobError> FsContentBlobStore::put(std::string_view bytes,
                                                                        std::string_view media_type) {
  if (bytes.size() > max_blob_) {
    return std::unexpected(
        ContentBlobError::exceeds_bound(std::to_string(bytes.size()) + " > " + std::to_string(max_blob_) + " bytes"));
  }
  if (media_type.empty() || media_type.size() > 255) {
    return std::unexpected(ContentBlobError::invalid_identity("media type must contain 1..=255 bytes"));
  }
  ContentBlobRef candidate{kernel::util::sha256_hex(bytes), bytes.size(), std::string(media_type)};
  const fs::path target = root_ / candidate.sha256;

  auto existing = [&](std::string_view conflict) -> std::expected<ContentBlobRef, ContentBlobError> {
    auto verified = verify(candidate.sha256);
    if (!verified) return std::unexpected(verified.error());
    if (verified->ref != candidate) {
      return std::unexpected(ContentBlobError::integrity(std::string(conflict) + ": " + (target / "metadata.json").string()));
    }
    return std::move(verified->ref);
  };

  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return existing("blob metadata conflict");

  // Held until the pending folder is renamed or removed: it tells this put's folder from a dead one's.
  auto root_lock = lock_root(root_, LOCK_SH);
  if (!root_lock) return std::unexpected(root_lock.error());
  const fs::path pending = root_ / (std::string(kPendingPrefix) + kernel::util::random_uuid_v4());
  if (::mkdir(pending.c_str(), 0700) != 0) {
    return std::unexpected(ContentBlobError::io("create pending blob " + pending.string() + ": " + last_os_text()));
  }
  auto drop_pending = [&] {
    std::error_code ignored;
    fs::remove_all(pending, ignored);
  };
  auto build = [&]() -> std::expected<void, ContentBlobError> {
    if (auto p = protect_directory(pending); !p) return p;
    if (auto w = write_new_file(pending / "content", bytes, "create blob content", "persist blob content"); !w) {
      return w;
    }
    auto meta = kernel::json::to_json(candidate);
    if (!meta) {
      return std::unexpected(ContentBlobError::integrity("encode blob metadata: " + meta.error().message));
    }
    if (auto w = write_new_file(pending / "metadata.json", *meta, "create blob metadata", "persist blob metadata");
        !w) {
      return w;
    }
    return sync_dir(pending);
  };
  if (auto built = build(); !built) {
    drop_pending();
    return std::unexpected(built.error());
  }

  // rename(2) refuses to replace a non-empty folder, so the first writer of a blob wins.
  if (::rename(pending.c_str(), target.c_str()) == 0) {
    if (auto s = sync_dir(root_); !s) return std::unexpected(s.error());
    return candidate;
  }
  const std::string rename_error = last_os_text();
  if (::lstat(target.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(pending, ec);
    if (ec) {
      return std::unexpected(ContentBlobError::io("remove losing pending blob " + pending.string() + ": " + ec.message()));
    }
    return existing("concurrent blob conflict");
  }
  drop_pending();
  return std::unexpected(ContentBlobError::io("commit blob " + target.string() + ": " + rename_error));
}

}  // namespace mirvak::adapters
