// Bounded, non-blocking reads of regular files.
#include "kernel/util/regular_file.hpp"

#include "kernel/util/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirvak::kernel::util {

std::expected<FilePrefix, std::string> read_regular_file_prefix(const std::string& path, std::uint64_t max_bytes,
                                                                FinalLink final_link) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (final_link == FinalLink::refuse) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    if (errno == ELOOP && final_link == FinalLink::refuse) return std::unexpected(std::string("not a regular file"));
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return read_regular_fd_prefix(fd.get(), max_bytes);
}

std::expected<FilePrefix, std::string> read_regular_fd_prefix(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));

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

}  // namespace mirvak::kernel::util
