// FsLock: the session lock as a non-waiting advisory lock (flock) on a file.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/detail/posix_file.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "kernel/ports/session_lock.hpp"

namespace mirvak::adapters {

/// Holds the lock while it lives; dropping it closes the file, which releases the lock.
class FsLockGuard final : public kernel::ports::LockGuard {
 public:
  FsLockGuard(detail::Fd file, kernel::async::BlockingHandle pool) : file_(std::move(file)), pool_(std::move(pool)) {}
  /// Unlocks and closes the file on the blocking pool. If that task cannot run, the file is
  /// closed here instead; the lock is given back either way.
  [[nodiscard]] boost::asio::awaitable<void> release() override;

 private:
  detail::Fd file_;
  kernel::async::BlockingHandle pool_;
};

/// Thread safety: immutable; any number of acquisitions may run at once. A second acquisition of
/// the same path, even in the same process, opens its own file and is refused while a guard lives.
class FsLock final : public kernel::ports::SessionLock {
 public:
  /// Keeps the path; no file system access.
  FsLock(std::filesystem::path path, kernel::async::BlockingHandle pool)
      : path_(std::move(path)), pool_(std::move(pool)) {}

  /// Creates the parent folder and the (empty) lock file when absent, then tries the lock without
  /// waiting: "contended" when another holder has it, "io: {}" for any other failure.
  [[nodiscard]] boost::asio::awaitable<
      std::expected<std::unique_ptr<kernel::ports::LockGuard>, kernel::ports::LockError>>
  acquire(kernel::ports::LockMode mode) override;
  [[nodiscard]] std::string path() const override { return path_.string(); }

 private:
  std::filesystem::path path_;
  kernel::async::BlockingHandle pool_;
};

/// The blocking part of `acquire`, on the calling thread.
[[nodiscard]] std::expected<detail::Fd, kernel::ports::LockError> lock_file_now(const std::filesystem::path& path,
                                                                                bool exclusive);

}  // namespace mirvak::adapters
