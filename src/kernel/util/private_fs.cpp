// Private folders and files over POSIX calls, so modes, O_NOFOLLOW and fsync are explicit.
#include "kernel/util/private_fs.hpp"

#include "kernel/util/regular_file.hpp"

#include "kernel/util/fd.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::util {
namespace {

namespace fs = std::filesystem;

// Covers read, write and execute for group and others: 0640 & 077 leaves 040, which is refused,
// while 0600 and 0700 leave 0.
constexpr mode_t kGroupOtherBits = 077;

// Call it straight after the failing system call, since a later close or unlink can overwrite
// errno.
std::error_code last_error() { return {errno, std::system_category()}; }

using util::Fd;
using util::write_all;

// Carries one operation's verb and caller path into each error it builds: `system` for a failed
// call with its error code, `refused` for a broken rule, whose code stays empty.
class Failure {
 public:
  Failure(std::string_view verb, const fs::path& path) : verb_(verb), path_(path) {}

  [[nodiscard]] std::unexpected<PrivateFsError> system(PrivateFsStep step, std::string_view what,
                                                       const fs::path& subject, std::error_code code) const {
    // Syncing /d/.f.tmp might give "sync /d/.f.tmp: Input/output error"; an empty `what` leaves
    // only the system's message, without naming the subject.
    std::string cause(what);
    if (!cause.empty()) cause += " " + subject.string() + ": ";
    cause += code.message();
    return std::unexpected(PrivateFsError{step, verb_, path_, subject, std::move(cause), code});
  }

  [[nodiscard]] std::unexpected<PrivateFsError> refused(PrivateFsStep step, std::string_view cause) const {
    return std::unexpected(PrivateFsError{step, verb_, path_, path_, std::string(cause), {}});
  }

 private:
  std::string verb_;
  fs::path path_;
};

// Checks a file's metadata: a regular file without group or other bits.
std::expected<void, PrivateFsError> check_file_stat(const struct stat& st, const Failure& fail) {
  // With data from lstat, a symbolic link shows its own type and so is refused here, whatever it
  // points to.
  if (!S_ISREG(st.st_mode)) return fail.refused(PrivateFsStep::NotRegularFile, "not a regular file");
  if ((st.st_mode & kGroupOtherBits) != 0) {
    return fail.refused(PrivateFsStep::GroupWorldAccessible, "group/world accessible");
  }
  return {};
}

fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::string PrivateFsError::to_string() const { return verb + " " + path.string() + ": " + cause; }

std::expected<void, PrivateFsError> create_private_dir(const fs::path& path) {
  const Failure fail("create", path);
  struct stat st {};
  // Only a folder this call made gets its mode set; one that was there, or that won the race with
  // mkdir, is just checked.
  bool created = false;
  // lstat sees a dangling link as present, so nothing is created and the no-follow open below
  // refuses it.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail.system(PrivateFsStep::Inspect, "inspect", path, last_error());
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fail.system(PrivateFsStep::Mkdir, "mkdir", parent, ec);
    }
    if (::mkdir(path.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {  // EEXIST: made by someone else meanwhile; checked below
      return fail.system(PrivateFsStep::Mkdir, "mkdir", path, last_error());
    }
  }

  // Check again through a descriptor that cannot have followed a link, so the mode we set and
  // the mode we check belong to the folder itself.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // With these flags a link fails as ELOOP or ENOTDIR depending on the system, and a plain file
    // as ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) {
      return fail.refused(PrivateFsStep::NotDirectory, "not a real directory");
    }
    return fail.system(PrivateFsStep::Inspect, "inspect", path, last_error());
  }
  // The umask filters mkdir's mode: 0200 would leave 0500, which this puts back to 0700.
  if (created && ::fchmod(fd.get(), 0700) != 0) {
    return fail.system(PrivateFsStep::Protect, "protect", path, last_error());
  }
  if (::fstat(fd.get(), &st) != 0) {
    return fail.system(PrivateFsStep::Inspect, "inspect", path, last_error());
  }
  if (!S_ISDIR(st.st_mode)) return fail.refused(PrivateFsStep::NotDirectory, "not a real directory");
  if ((st.st_mode & kGroupOtherBits) != 0) {
    return fail.refused(PrivateFsStep::GroupWorldAccessible, "group/world accessible");
  }
  return {};
}

std::expected<void, PrivateFsError> create_dir_private_if_missing(const fs::path& path) {
  const Failure fail("create", path);
  struct stat st {};
  // Anything at the path counts as present, even a file or a dangling link, and its mode is not
  // looked at.
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail.system(PrivateFsStep::Inspect, "inspect", path, last_error());
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail.system(PrivateFsStep::Mkdir, "mkdir", parent, ec);
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};  // made by someone else meanwhile
    return fail.system(PrivateFsStep::Mkdir, "mkdir", path, last_error());
  }
  // mkdir's mode is masked by the umask, which may take the owner's own bits away.
  if (::chmod(path.c_str(), 0700) != 0) return fail.system(PrivateFsStep::Protect, "protect", path, last_error());
  return {};
}

std::expected<void, PrivateFsError> write_private_file_atomic(const fs::path& path, std::string_view bytes,
                                                              const PrivateWriteOptions& options) {
  const Failure fail("write", path);
  struct stat st {};
  // A refused target ends the call before any temporary file exists; a missing one is fine, as the
  // rename then creates the name.
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto ok = check_file_stat(st, fail); !ok) return ok;
  } else if (errno != ENOENT) {
    return fail.system(PrivateFsStep::Inspect, "inspect", path, last_error());
  }

  // "d/" has an empty file name and "d/.." has ".."; neither can name a file to replace.
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail.refused(PrivateFsStep::InvalidName, "invalid file name");
  }
  // The temporary file shares the target's folder, because rename cannot cross file systems and
  // one folder flush then covers the change.
  const fs::path parent = parent_or_dot(path);
  const std::string temp_name =
      options.temp_name ? options.temp_name(name.native()) : "." + name.native() + "." + random_uuid_v4() + ".tmp";
  const fs::path temp = parent / temp_name;

  // O_EXCL fails on any existing entry, links included. That entry is not ours, so this failure
  // returns without unlinking it.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return fail.system(PrivateFsStep::CreateTemp, "create temporary file", temp, last_error());
  }
  // From here on the temporary file is ours; any failure before the rename removes it.
  auto abandon = [&](PrivateFsStep step, std::string_view what, const fs::path& subject) {
    // The error is built first, because closing and unlinking may change errno.
    auto err = fail.system(step, what, subject, last_error());
    fd.reset();
    ::unlink(temp.c_str());
    return err;
  };
  // The creation mask may have cleared bits of 0600; the file gets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) {
    return abandon(PrivateFsStep::CreateTemp, "protect temporary file", temp);
  }
  if (!write_all(fd.get(), bytes)) return abandon(PrivateFsStep::Write, "write", temp);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return abandon(PrivateFsStep::Sync, "sync", temp);
  // Written and flushed above, so a failing close has nothing left to report.
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto err = fail.system(PrivateFsStep::Rename, "rename", temp, last_error());
    ::unlink(temp.c_str());
    return err;
  }

  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here on the new content is already in place: a SyncDir error means the rename may not
  // survive a crash, not that the old file remains.
  if (!dir.valid()) return fail.system(PrivateFsStep::SyncDir, "open folder", parent, last_error());
  if (::fsync(dir.get()) != 0) {
    return fail.system(PrivateFsStep::SyncDir, "sync folder", parent, last_error());
  }
  return {};
}

std::expected<void, PrivateFsError> check_private_file(const fs::path& path) {
  const Failure fail("check", path);
  struct stat st {};
  // A missing file is an error here, unlike in `read_private_file`.
  if (::lstat(path.c_str(), &st) != 0) {
    return fail.system(PrivateFsStep::Inspect, "inspect", path, last_error());
  }
  return check_file_stat(st, fail);
}

std::expected<std::optional<std::string>, PrivateFsError> read_private_file(const fs::path& path,
                                                                            std::optional<std::uint64_t> max_bytes) {
  const Failure fail("read", path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail.system(PrivateFsStep::Inspect, "inspect", path, last_error());
  }
  if (auto ok = check_file_stat(st, fail); !ok) return std::unexpected(std::move(ok.error()));

  auto opened = open_regular_file(path, FileAccess::read);
  if (!opened) {
    if (opened.error().missing()) return std::optional<std::string>();  // removed since the check
    // Code 0 marks a refusal by file kind, where there is no system error to report.
    if (opened.error().code == 0) return fail.refused(PrivateFsStep::NotRegularFile, "not a regular file");
    return fail.system(PrivateFsStep::Open, "open", path, {opened.error().code, std::system_category()});
  }
  const Fd fd = std::move(*opened);
  // The path may have been swapped after lstat; the open file is what counts.
  if (::fstat(fd.get(), &st) != 0) {
    return fail.system(PrivateFsStep::Inspect, "inspect", path, last_error());
  }
  if (auto ok = check_file_stat(st, fail); !ok) return std::unexpected(std::move(ok.error()));

  const std::uint64_t limit = max_bytes.value_or(UINT64_MAX);
  // A file of exactly the limit passes. Testing the size first also keeps the reservation below
  // within the limit.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return fail.refused(PrivateFsStep::TooLarge, "larger than " + std::to_string(limit) + " bytes");
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail.system(PrivateFsStep::Read, "", path, last_error());
    }
    // Reading runs to the end of the file, not to st_size, so a size that changed since fstat is
    // handled.
    if (n == 0) break;
    // The file may grow while we read; never hold more than the limit.
    if (out.size() + static_cast<std::uint64_t>(n) > limit) {
      // With a limit of 100000, reads of 65536 and then 40000 would make 105536, so the second is
      // dropped before it is appended.
      return fail.refused(PrivateFsStep::TooLarge, "larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace mirvak::kernel::util
