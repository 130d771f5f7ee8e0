// Session lock over flock(2) with LOCK_NB, on the blocking pool.
#include "adapters/session_lock.hpp"

#include "kernel/util/regular_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

namespace mirvak::adapters {

using kernel::ports::LockError;
using kernel::ports::LockGuard;
using kernel::ports::LockMode;

std::expected<detail::Fd, LockError> lock_file_now(const std::filesystem::path& path, bool exclusive) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(LockError::io("mkdir " + path.parent_path().string() + ": " + ec.message()));
    }
  }
  // Only the owner ever takes these locks; nobody else needs to open the file. A link in its place is
  // never followed (the lock would create a file wherever it points), nor is a FIFO waited on.
  auto opened = kernel::util::open_regular_file(path, kernel::util::FileAccess::append_or_create);
  if (!opened) return std::unexpected(LockError::io("open " + path.string() + ": " + opened.error().text));
  detail::Fd fd = std::move(*opened);
  for (;;) {
    if (::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EEXIST) {
      return std::unexpected(LockError::contended());
    }
    return std::unexpected(LockError::io(detail::last_os_text()));
  }
}

boost::asio::awaitable<std::expected<std::unique_ptr<LockGuard>, LockError>> FsLock::acquire(LockMode mode) {
  const bool exclusive = mode == LockMode::Exclusive;
  // The job and the awaited operation are named locals: temporaries inside a co_await
  // expression are not reliably destroyed once by this compiler.
  auto job = [path = path_, exclusive] { return lock_file_now(path, exclusive); };
  auto op = kernel::async::run_blocking(pool_, std::move(job));
  std::optional<std::expected<detail::Fd, LockError>> locked;
  std::string join_error;
  try {
    locked.emplace(co_await std::move(op));
  } catch (const std::exception& e) {
    join_error = e.what();
  }
  if (!locked) co_return std::unexpected(LockError::io("join: " + join_error));
  if (!*locked) co_return std::unexpected(locked->error());
  co_return std::make_unique<FsLockGuard>(std::move(**locked), pool_);
}

boost::asio::awaitable<void> FsLockGuard::release() {
  auto file = std::make_shared<detail::Fd>(std::move(file_));
  auto job = [file] {
    if (file->valid()) (void)::flock(file->get(), LOCK_UN);
    file->reset();
  };
  auto op = kernel::async::run_blocking(pool_, std::move(job));
  try {
    co_await std::move(op);
  } catch (const std::exception&) {
    file->reset();  // the pool is gone: closing the file still releases the lock
  }
}

}  // namespace mirvak::adapters
