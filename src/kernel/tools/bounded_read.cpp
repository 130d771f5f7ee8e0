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

/// The size a read should come to (0 when the file system reports none), once the file is known not
/// to be past the limit already; the descriptor reads blocking from here on.
std::expected<std::uint64_t, BoundedReadFailure> start_bounded_read(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_failure(errno));
  if (!S_ISREG(st.st_mode)) {
    // The open may have asked not to wait; a regular file never waits.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return 0;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(BoundedReadFailure{true, size, {}});
  return size;
}

}  // namespace

std::expected<std::string, BoundedReadFailure> read_fd_bounded(int fd, std::uint64_t max_bytes) {
  std::string out;
  if (auto read = read_fd_bounded_into(fd, max_bytes, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<void, BoundedReadFailure> read_fd_bounded_into(int fd, std::uint64_t max_bytes, std::string& out) {
  const auto started = start_bounded_read(fd, max_bytes);
  if (!started) return std::unexpected(started.error());
  const std::uint64_t expected = *started;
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

std::expected<bool, BoundedReadFailure> read_fd_bounded_lines(int fd, std::uint64_t max_bytes, std::string& block,
                                                              const std::function<bool(std::string_view)>& lines) {
  const auto started = start_bounded_read(fd, max_bytes);
  if (!started) return std::unexpected(started.error());
  const std::uint64_t expected = *started;
  if (block.empty()) block.resize(64 * 1024);
  std::size_t carried = 0;  // the start of a line whose end is not read yet
  std::uint64_t total = 0;
  for (;;) {
    if (carried == block.size()) block.resize(block.size() * 2);
    // Never more than one byte past the limit, which is how a file past it shows.
    const std::uint64_t room = std::min<std::uint64_t>(block.size() - carried - 1, max_bytes - total) + 1;
    const ssize_t n = ::read(fd, block.data() + carried, static_cast<std::size_t>(room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(errno));
    }
    if (n == 0) return carried == 0 || lines({block.data(), carried});
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) return std::unexpected(BoundedReadFailure{true, std::max(expected, total), {}});
    const std::size_t filled = carried + static_cast<std::size_t>(n);
    const std::size_t lf = std::string_view(block.data(), filled).rfind('\n');
    if (lf == std::string_view::npos) {
      carried = filled;
      continue;
    }
    if (!lines({block.data(), lf + 1})) return false;
    carried = filled - (lf + 1);
    std::memmove(block.data(), block.data() + lf + 1, carried);
  }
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
