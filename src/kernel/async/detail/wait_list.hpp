// A condition-variable style list of suspended coroutines, guarded by its owner's mutex.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace mirvak::kernel::async::detail {

class PendingOp;

/// Suspended coroutines waiting for a change of their owner's state.
///
/// Thread safety: every member is called with the owner's mutex held. A waiter is registered before that
/// mutex is released, so a notify issued after the caller saw the old state cannot be lost. Waiters resume
/// on their own executor; a cancelled waiter (through its cancellation slot) resumes with
/// operation_aborted and is skipped by later notifications.
class WaitList {
 public:
  WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  /// Waiters still registered resume with operation_aborted.
  ~WaitList();

  /// Registers the caller, releases `lock` and suspends until notified, then re-acquires `lock` (like a
  /// condition variable; re-check the state). `lock` must own the owner's mutex on entry. Throws
  /// system_error(operation_aborted) on cancellation, with `lock` then released.
  boost::asio::awaitable<void> wait(std::unique_lock<std::mutex>& lock);
  /// `wait` that reports cancellation instead of throwing: false, with `lock` released. For waits
  /// that lose races all the time, where an exception each time costs more than the rest of the wait.
  boost::asio::awaitable<bool> wait_or_cancelled(std::unique_lock<std::mutex>& lock);

  /// Wakes the oldest live waiter. Returns false when there was none.
  bool notify_one();
  /// Wakes every live waiter; returns how many.
  std::size_t notify_all();
  /// True when no live waiter is registered.
  [[nodiscard]] bool empty();

 private:
  auto initiation(std::unique_lock<std::mutex>& lock);
  void prune();
  std::deque<std::shared_ptr<PendingOp>> waiters_;
};

}  // namespace mirvak::kernel::async::detail
