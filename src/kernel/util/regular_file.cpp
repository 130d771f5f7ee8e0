// Opening stored files without following a link or waiting, and bounded reads of regular files.
#include "kernel/util/regular_file.hpp"

#include "kernel/util/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirvak::kernel::util {

bool FileOpenError::missing() const { return code == ENOENT; }

std::string file_kind_text(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "of an unknown kind";
}

std::string not_regular_text(mode_t mode) {
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  return "not a regular file (" + file_kind_text(mode) + ")";
}

namespace {

FileOpenError system_error(int code) { return {code, std::strerror(code)}; }

// The file at `path` opened with `flags` without waiting, then checked; blocking again once it is known
// to be a regular file (where the flag changes nothing, but a caller's later reads never meet it).
std::expected<Fd, FileOpenError> open_checked(const std::filesystem::path& path, int flags, FinalLink final_link,
                                              mode_t mode = 0) {
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (final_link == FinalLink::refuse ? O_NOFOLLOW : 0),
               mode));
  if (!fd.valid()) {
    const int err = errno;
    // O_NOFOLLOW meets a link as ELOOP; the link itself is what is refused.
    if (err == ELOOP && final_link == FinalLink::refuse) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(FileOpenError{0, not_regular_text(st.st_mode)});
    }
    // A folder opened for writing fails before it can be looked at.
    if (err == EISDIR) return std::unexpected(FileOpenError{0, std::strerror(EISDIR)});
    return std::unexpected(system_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileOpenError{0, not_regular_text(st.st_mode)});
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(system_error(errno));
  return fd;
}

}  // namespace

std::expected<Fd, FileOpenError> open_regular_file(const std::filesystem::path& path, FileAccess access,
                                                   FinalLink final_link, bool* created) {
  if (created != nullptr) *created = false;
  if (access == FileAccess::read) return open_checked(path, O_RDONLY, final_link);
  const int flags = O_RDWR | O_APPEND;
  // Twice at most: a file another opener made between the two tries is opened as theirs.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = open_checked(path, flags, final_link);
    if (opened || !opened.error().missing() || access != FileAccess::append_or_create) return opened;
    auto made = open_checked(path, flags | O_CREAT | O_EXCL, FinalLink::refuse, 0600);
    if (made) {
      if (created != nullptr) *created = true;
      return made;
    }
    if (made.error().code != EEXIST) return made;
  }
  return std::unexpected(system_error(EEXIST));
}

std::expected<FilePrefix, std::string> read_regular_file_prefix(const std::string& path, std::uint64_t max_bytes,
                                                                FinalLink final_link) {
  auto fd = open_regular_file(path, FileAccess::read, final_link);
  if (!fd) return std::unexpected(std::move(fd.error().text));
  return read_regular_fd_prefix(fd->get(), max_bytes);
}

std::expected<FilePrefix, std::string> read_regular_fd_prefix(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_text(st.st_mode));

  FilePrefix out;
  out.bytes.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max_bytes)));
  char buf[64 * 1024];
  // One byte past the limit tells a file that holds more, even one that grew since fstat.
  while (out.bytes.size() <= max_bytes) {
    const std::uint64_t room = max_bytes + 1 - out.bytes.size();
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (out.bytes.size() > max_bytes) {
    out.bytes.resize(static_cast<std::size_t>(max_bytes));
    out.truncated = true;
  }
  return out;
}

std::expected<std::string, std::string> fd_sha256(int fd) {
  Sha256 hasher;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    hasher.update(std::string_view(block, static_cast<std::size_t>(n)));
  }
  return hasher.finish_hex();
}

}  // namespace mirvak::kernel::util
