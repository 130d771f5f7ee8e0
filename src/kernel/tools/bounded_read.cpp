// Reading a whole file with a size limit checked before and while reading.
#include "kernel/tools/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "kernel/util/fd.hpp"

namespace mirvak::kernel::tools {
namespace {

BoundedReadFailure os_failure(int err) { return BoundedReadFailure{false, 0, std::strerror(err)}; }

}  // namespace

std::expected<std::string, BoundedReadFailure> read_fd_bounded(int fd, std::uint64_t max_bytes) {
  std::string out;
  if (auto read = read_fd_bounded_into(fd, max_bytes, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<void, BoundedReadFailure> read_fd_bounded_into(int fd, std::uint64_t max_bytes, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_failure(errno));
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(BoundedReadFailure{true, static_cast<std::uint64_t>(st.st_size), {}});
  }
  // Blocking reads from here on (the open may have asked not to wait); a regular file never waits.
  if (!S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }

  const std::uint64_t expected = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Never room for more than one byte past the limit, which is how a file past it shows.
  const std::uint64_t most = max_bytes < std::numeric_limits<std::size_t>::max() ? max_bytes + 1 : max_bytes;
  // Room for the whole file and the one byte that tells it grew, so a file takes two reads; room that
  // is not written is never filled in first.
  const auto fit = [&out](std::uint64_t size) {
    out.resize_and_overwrite(static_cast<std::size_t>(size), [](char*, std::size_t n) { return n; });
  };
  out.clear();  // nothing of it to keep when the room grows
  fit(std::min<std::uint64_t>(expected > 0 ? expected + 1 : 64 * 1024, most));
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) fit(std::min<std::uint64_t>(std::uint64_t{out.size()} * 2, most));
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > max_bytes)
      return std::unexpected(BoundedReadFailure{true, std::max<std::uint64_t>(expected, filled), {}});
  }
  out.resize(filled);
  return {};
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
