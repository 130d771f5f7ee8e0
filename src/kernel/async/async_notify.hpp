// A coalescing wake-up notifier for coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace mirvak::kernel::async {

/// Wakes a waiting coroutine. notify() with nobody waiting stores one permit that the next wait()
/// consumes at once; further notify() calls before that coalesce into the same permit.
///
/// A wait that completes but whose result is then discarded (a losing observer in a race) consumes the
/// wake-up: loops that race wait() re-check their sources after every race.
///
/// Thread safety: all members may be called from any thread. Copies share one notifier.
class AsyncNotify {
 public:
  AsyncNotify();

  /// Wakes the oldest waiter, or stores a permit when none is waiting.
  void notify() const;
  /// Wakes every current waiter; stores no permit.
  void notify_waiters() const;
  /// Completes on a notification (or a stored permit). Resumes on the caller's executor; cancellable.
  [[nodiscard]] boost::asio::awaitable<void> wait() const;

 private:
  struct State;
  static boost::asio::awaitable<void> wait_on(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace mirvak::kernel::async
