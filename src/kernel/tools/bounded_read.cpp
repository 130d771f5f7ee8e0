// Reading a whole file with a size limit checked before and while reading.
#include "kernel/tools/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel/util/fd.hpp"

namespace mirvak::kernel::tools {
namespace {

BoundedReadFailure os_failure(int err) { return BoundedReadFailure{false, 0, std::strerror(err)}; }

}  // namespace

std::expected<std::string, BoundedReadFailure> read_fd_bounded(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_failure(errno));
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(BoundedReadFailure{true, static_cast<std::uint64_t>(st.st_size), {}});
  }
  // Blocking reads from here on (the open may have asked not to wait).
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string out;
  const std::uint64_t expected = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, max_bytes)));
  char buf[64 * 1024];
  for (;;) {
    const std::uint64_t room = max_bytes + 1 - out.size();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {
      const std::uint64_t size = std::max<std::uint64_t>(expected, out.size());
      return std::unexpected(BoundedReadFailure{true, size, {}});
    }
  }
  return out;
}

std::expected<std::string, BoundedReadFailure> read_file_bounded(const std::string& path, std::uint64_t max_bytes) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_failure(errno));
  return read_fd_bounded(fd.get(), max_bytes);
}

std::expected<std::string, BoundedReadFailure> read_file_bounded_at(int folder, const std::string& name,
                                                                    std::uint64_t max_bytes) {
  util::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_failure(errno));
  return read_fd_bounded(fd.get(), max_bytes);
}

}  // namespace mirvak::kernel::tools
