// Coalescing wake-up notifier.
#include "kernel/async/async_notify.hpp"

#include "kernel/async/detail/wait_list.hpp"

#include <mutex>

namespace mirvak::kernel::async {

// Wake-ups go to a waiting coroutine first and become the single stored permit only when nobody
// waits; one mutex guards both, so neither side misses the other.
struct AsyncNotify::State {
  std::mutex mutex;
  bool permit = false;
  detail::WaitList waiters;
};

AsyncNotify::AsyncNotify() : state_(std::make_shared<State>()) {}

void AsyncNotify::notify() const {
  std::lock_guard lock(state_->mutex);
  // Three calls with no waiter leave one permit, so just one later wait() completes at once.
  if (!state_->waiters.notify_one()) state_->permit = true;
}

void AsyncNotify::notify_waiters() const {
  std::lock_guard lock(state_->mutex);
  state_->waiters.notify_all();
}

boost::asio::awaitable<void> AsyncNotify::wait() const { return wait_on(state_); }

// Taking the state by value keeps it alive in the coroutine frame even if the notifier is
// destroyed meanwhile.
boost::asio::awaitable<void> AsyncNotify::wait_on(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  if (state->permit) {
    state->permit = false;
    co_return;
  }
  // The lock is still held from the permit check, so no notify() can slip in between.
  co_await state->waiters.wait(lock);
}

}  // namespace mirvak::kernel::async
