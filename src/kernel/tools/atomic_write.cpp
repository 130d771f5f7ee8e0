// Atomic replacement of a workspace file: stage the bytes unnamed, link them to a fresh name, rename,
// each step relative to the target's folder.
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

/// A temporary name in the folder and how messages show it.
struct TempName {
  std::string name;
  std::string shown;
};

TempName fresh_temp_name(const std::string& name, const std::string& shown) {
  std::array<std::uint8_t, 8> noise{};
  util::random_bytes(noise);
  const std::string suffix = "." + util::to_hex(noise) + ".mirvak-tmp";
  return {name + suffix, shown + suffix};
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
  for (int attempt = 0; attempt < kNameAttempts && !fd.valid(); ++attempt) {
    tmp = fresh_temp_name(target.name, target.shown);
    fd = util::Fd(::openat(target.folder, tmp.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) break;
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

ToolExpected<void> atomic_write(const std::string& path, std::string_view bytes, TempForm form) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  util::Fd folder(::open(folder_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(write_tmp_error(fresh_temp_name(name, path), errno));
  return atomic_write_at(folder.get(), name, path, bytes, form);
}

}  // namespace mirvak::kernel::tools
