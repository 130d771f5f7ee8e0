// Atomic replacement of a workspace file: stage the bytes unnamed, link them to a fresh name, rename,
// each step relative to the target's folder.
#include "kernel/tools/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "kernel/tools/quoted_path.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/random.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

constexpr int kNameAttempts = 8;
constexpr std::string_view kTempSuffix = ".mirvak-tmp";
constexpr std::size_t kNoiseDigits = 16;

std::string errno_text(int err) { return std::strerror(err); }

/// A temporary name in the folder and how messages show it.
struct TempName {
  std::string name;
  std::string shown;
};

TempName fresh_temp_name(const std::string& name, const std::string& shown) {
  std::array<std::uint8_t, kNoiseDigits / 2> noise{};
  util::random_bytes(noise);
  const std::string suffix = "." + util::to_hex(noise) + std::string(kTempSuffix);
  return {name + suffix, shown + suffix};
}

// Whether `entry` is a name `fresh_temp_name` gives for `name`.
bool is_temp_name_of(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + 1 + kNoiseDigits + kTempSuffix.size() || !entry.starts_with(name) ||
      !entry.ends_with(kTempSuffix) || entry[name.size()] != '.') {
    return false;
  }
  const std::string_view noise = entry.substr(name.size() + 1, kNoiseDigits);
  return std::all_of(noise.begin(), noise.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The writer's exclusive lock on its temporary, from creation until the rename is done. It is kept on a
// duplicate of the descriptor, since closing the file (which may be what reports a failed write) must
// not end it, and it is released on the way out, as the file may go on open as the target. A file
// system without flock(2) writes unlocked: a cleaner cannot lock there either, so it removes nothing.
class TempLock {
 public:
  explicit TempLock(int fd) : held_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    if (held_.valid()) (void)util::flock_retry(held_.get(), LOCK_EX);
  }
  ~TempLock() {
    if (held_.valid()) (void)::flock(held_.get(), LOCK_UN);
  }
  TempLock(const TempLock&) = delete;
  TempLock& operator=(const TempLock&) = delete;

 private:
  util::Fd held_;
};

// Whether `name` in `folder` is still the file open as `fd`.
bool still_named(int folder, const std::string& name, int fd) {
  struct stat named {}, held {};
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

Error write_tmp_error(const TempName& tmp, int err) {
  return Error::tool("write tmp " + quote_path(tmp.shown) + ": " + errno_text(err));
}

// Writes every byte; the errno of the first failure, or 0.
int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Keep the rwx bits of a file being replaced; never carry set-id bits onto new content.
struct KeptMode {
  bool keep = false;
  mode_t mode = 0;
};

KeptMode mode_to_keep(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    return {true, st.st_mode & 0777};
  }
  return {};
}

/// The target of one replacement.
struct Target {
  int folder;
  const std::string& name;
  const std::string& shown;
};

// Moves the named temporary over the target; the temporary is removed when that fails.
ToolExpected<void> rename_over(const Target& target, const TempName& tmp) {
  if (::renameat(target.folder, tmp.name.c_str(), target.folder, target.name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(target.folder, tmp.name.c_str(), 0);
    return std::unexpected(
        Error::tool("rename " + quote_path(tmp.shown) + " -> " + quote_path(target.shown) + ": " + errno_text(err)));
  }
  return {};
}

ToolExpected<void> write_named(const Target& target, std::string_view bytes, KeptMode kept, util::Fd* written) {
  TempName tmp;
  util::Fd fd;
  std::optional<TempLock> lock;
  for (int attempt = 0; attempt < kNameAttempts && !fd.valid(); ++attempt) {
    tmp = fresh_temp_name(target.name, target.shown);
    fd = util::Fd(::openat(target.folder, tmp.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      if (errno != EEXIST) break;
      continue;
    }
    lock.emplace(fd.get());
    // Named before it was locked: a cleaner may have taken it for a dead writer's meanwhile.
    if (!still_named(target.folder, tmp.name, fd.get())) {
      lock.reset();
      fd = util::Fd();
      errno = EEXIST;
    }
  }
  if (!fd.valid()) return std::unexpected(write_tmp_error(tmp, errno));

  int err = kept.keep && ::fchmod(fd.get(), kept.mode) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd.get(), bytes);
  // A file system may report a failed write only when the file is closed.
  if (written == nullptr && ::close(fd.release()) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlinkat(target.folder, tmp.name.c_str(), 0);
    return std::unexpected(write_tmp_error(tmp, err));
  }
  if (auto renamed = rename_over(target, tmp); !renamed) return std::unexpected(renamed.error());
  if (written != nullptr) *written = std::move(fd);
  return {};
}

#ifdef O_TMPFILE

// The file system or the kernel has no unnamed files: the named form is used instead.
bool unnamed_refused(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Gives the unnamed file `fd` the name `tmp` in the folder. Through /proc, which needs no
// privilege; else by the descriptor itself, which needs CAP_DAC_READ_SEARCH. 0, or the errno of
// the last try.
int link_unnamed(int fd, int folder, const std::string& tmp) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), folder, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  if (::linkat(fd, "", folder, tmp.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

enum class Staged { done, refused };

// The unnamed form. `refused` when unnamed files cannot be made or named here: nothing was left
// behind and the caller falls back to the named form.
ToolExpected<Staged> write_unnamed(const Target& target, std::string_view bytes, KeptMode kept, util::Fd* written) {
  TempName tmp = fresh_temp_name(target.name, target.shown);
  util::Fd fd(::openat(target.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    if (unnamed_refused(errno)) return Staged::refused;
    return std::unexpected(write_tmp_error(tmp, errno));
  }
  // Locked before it has a name: no cleaner ever finds it unheld while this writer lives.
  const TempLock lock(fd.get());
  int err = kept.keep && ::fchmod(fd.get(), kept.mode) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd.get(), bytes);
  // linkat never replaces, nor follows, whatever already has the name.
  for (int attempt = 0; err == 0 && attempt < kNameAttempts; ++attempt) {
    if (attempt > 0) tmp = fresh_temp_name(target.name, target.shown);
    err = link_unnamed(fd.get(), target.folder, tmp.name);
    if (err != EEXIST) break;
  }
  if (err == ENOENT || err == EPERM) {
    // Neither /proc nor the privilege to link by descriptor: the unnamed file goes with the descriptor.
    return Staged::refused;
  }
  if (err != 0) return std::unexpected(write_tmp_error(tmp, err));
  if (written == nullptr && ::close(fd.release()) != 0) {
    err = errno;
    ::unlinkat(target.folder, tmp.name.c_str(), 0);
    return std::unexpected(write_tmp_error(tmp, err));
  }
  if (auto renamed = rename_over(target, tmp); !renamed) return std::unexpected(renamed.error());
  if (written != nullptr) *written = std::move(fd);
  return Staged::done;
}

#endif

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

ToolExpected<void> atomic_write_at(int folder, const std::string& name, const std::string& shown,
                                   std::string_view bytes, TempForm form, util::Fd* written) {
  const Target target{folder, name, shown};
  const KeptMode kept = mode_to_keep(folder, name);
#ifdef O_TMPFILE
  if (form == TempForm::unnamed_when_possible) {
    auto staged = write_unnamed(target, bytes, kept, written);
    if (!staged) return std::unexpected(staged.error());
    if (*staged == Staged::done) return {};
  }
#else
  (void)form;
#endif
  return write_named(target, bytes, kept, written);
}

void remove_abandoned_temporaries(int folder, std::string_view name) {
  util::Fd listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.valid()) return;
  DIR* dir = ::fdopendir(listed.get());
  if (dir == nullptr) return;
  listed.release();
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temp_name_of(entry->d_name, name)) found.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& entry : found) {
    util::Fd fd(::openat(folder, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer holds its temporary until its rename is done; one nobody holds is a dead writer's.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (still_named(folder, entry, fd.get())) ::unlinkat(folder, entry.c_str(), 0);
  }
}

ToolExpected<void> atomic_write(const std::string& path, std::string_view bytes, TempForm form) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  util::Fd folder(::open(folder_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(write_tmp_error(fresh_temp_name(name, path), errno));
  return atomic_write_at(folder.get(), name, path, bytes, form);
}

}  // namespace mirvak::kernel::tools
