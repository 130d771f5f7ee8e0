// Owning descriptor, full writes and locks.
#include "kernel/util/fd.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace mirvak::kernel::util {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the object empty, so the destructor or a second reset does not close a number since
  // reused.
  fd_ = -1;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero return sets no errno, so EIO is supplied, and retrying could loop forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // After a short write of 4 bytes out of 10, the next round sends the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool flock_retry(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace mirvak::kernel::util
