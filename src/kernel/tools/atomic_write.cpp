// Atomic replacement of a workspace file: stage the bytes unnamed, link them to a fresh name, rename.
#include "kernel/tools/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kernel/tools/quoted_path.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/random.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

constexpr int kNameAttempts = 8;

std::string errno_text(int err) { return std::strerror(err); }

std::string fresh_temp_name(const std::string& path) {
  std::array<std::uint8_t, 8> noise{};
  util::random_bytes(noise);
  return path + "." + util::to_hex(noise) + ".mirvak-tmp";
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error write_tmp_error(const std::string& tmp, int err) {
  return Error::tool("write tmp " + quote_path(tmp) + ": " + errno_text(err));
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

KeptMode mode_to_keep(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {true, st.st_mode & 0777};
  return {};
}

// Moves the named temporary over the target; the temporary is removed when that fails.
ToolExpected<void> rename_over(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(
        Error::tool("rename " + quote_path(tmp) + " -> " + quote_path(path) + ": " + errno_text(err)));
  }
  return {};
}

ToolExpected<void> write_named(const std::string& path, std::string_view bytes, KeptMode kept) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    tmp = fresh_temp_name(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(write_tmp_error(tmp, errno));

  int err = kept.keep && ::fchmod(fd, kept.mode) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd, bytes);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(write_tmp_error(tmp, err));
  }
  return rename_over(tmp, path);
}

#ifdef O_TMPFILE

// The file system or the kernel has no unnamed files: the named form is used instead.
bool unnamed_refused(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Gives the unnamed file `fd` the name `tmp`. Through /proc, which needs no privilege; else by the
// descriptor itself, which needs CAP_DAC_READ_SEARCH. 0, or the errno of the last try.
int link_unnamed(int fd, const std::string& tmp) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  if (::linkat(fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

enum class Staged { done, refused };

// The unnamed form. `refused` when unnamed files cannot be made or named here: nothing was left
// behind and the caller falls back to the named form.
ToolExpected<Staged> write_unnamed(const std::string& path, std::string_view bytes, KeptMode kept) {
  std::string tmp = fresh_temp_name(path);
  const int fd = ::open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (unnamed_refused(errno)) return Staged::refused;
    return std::unexpected(write_tmp_error(tmp, errno));
  }
  int err = kept.keep && ::fchmod(fd, kept.mode) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd, bytes);
  // linkat never replaces, nor follows, whatever already has the name.
  for (int attempt = 0; err == 0 && attempt < kNameAttempts; ++attempt) {
    if (attempt > 0) tmp = fresh_temp_name(path);
    err = link_unnamed(fd, tmp);
    if (err != EEXIST) break;
  }
  if (err == ENOENT || err == EPERM) {
    // Neither /proc nor the privilege to link by descriptor: the unnamed file goes with the descriptor.
    ::close(fd);
    return Staged::refused;
  }
  if (::close(fd) != 0 && err == 0) {
    err = errno;
    ::unlink(tmp.c_str());
  }
  if (err != 0) return std::unexpected(write_tmp_error(tmp, err));
  if (auto renamed = rename_over(tmp, path); !renamed) return std::unexpected(renamed.error());
  return Staged::done;
}

#endif

}  // namespace

ToolExpected<void> atomic_write(const std::string& path, std::string_view bytes, TempForm form) {
  const KeptMode kept = mode_to_keep(path);
#ifdef O_TMPFILE
  if (form == TempForm::unnamed_when_possible) {
    auto staged = write_unnamed(path, bytes, kept);
    if (!staged) return std::unexpected(staged.error());
    if (*staged == Staged::done) return {};
  }
#else
  (void)form;
#endif
  return write_named(path, bytes, kept);
}

}  // namespace mirvak::kernel::tools
