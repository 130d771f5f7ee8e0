// Steady and manual monotonic clocks.
#include "kernel/async/clock.hpp"

#include "kernel/async/detail/wait_list.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

namespace mirvak::kernel::async {

namespace asio = boost::asio;

namespace {

// Implements a clock backed by real time and one moved by hand. The first arms an Asio timer
// inside each waiting coroutine and shares no state between waits. The second keeps its time and a
// sorted map of wait lists under one mutex: a wait adds an entry, and advancing the time wakes and
// erases the entries it reaches.
class SteadyClock final : public MonotonicClock {
 public:
  MonotonicTime now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> wait_until(MonotonicTime deadline) override { return wait(deadline); }

 private:
  static asio::awaitable<void> wait(MonotonicTime deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<MonotonicClock> make_steady_clock() { return std::make_shared<SteadyClock>(); }

struct ManualClock::State {
  mutable std::mutex mutex;
  MonotonicTime now;
  std::uint64_t next_seq = 0;
  // One list per timer, ordered by deadline then by the order they were set.
  std::map<std::pair<MonotonicTime, std::uint64_t>, detail::WaitList> timers;

  // Needs `mutex` held. A cancelled waiter leaves its map entry behind, so entries without a live
  // waiter are swept here.
  void prune() {
    for (auto it = timers.begin(); it != timers.end();) {
      it = it->second.empty() ? timers.erase(it) : std::next(it);
    }
  }
};

ManualClock::ManualClock(MonotonicTime start) : state_(std::make_shared<State>()) { state_->now = start; }

ManualClock::~ManualClock() = default;

MonotonicTime ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

asio::awaitable<void> ManualClock::wait_until(MonotonicTime deadline) { return wait_on(state_, deadline); }

asio::awaitable<void> ManualClock::wait_on(std::shared_ptr<State> state, MonotonicTime deadline) {
  std::unique_lock lock(state->mutex);
  if (deadline <= state->now) co_return;
  // Must precede the insertion: the new list is still empty and would be swept too.
  state->prune();
  auto& list = state->timers.try_emplace({deadline, state->next_seq++}).first->second;
  // advance() may erase this list before the coroutine resumes; wait() then touches only the
  // mutex, which `state` keeps alive.
  co_await list.wait(lock);
}

void ManualClock::advance(MonotonicDuration d) {
  std::lock_guard lock(state_->mutex);
  state_->now += d;
  auto& timers = state_->timers;
  while (!timers.empty() && timers.begin()->first.first <= state_->now) {
    // Notify before erasing, since destroying a list completes its remaining waiters with
    // operation_aborted.
    timers.begin()->second.notify_all();
    timers.erase(timers.begin());
  }
}

std::size_t ManualClock::waiting() const {
  std::lock_guard lock(state_->mutex);
  state_->prune();
  return state_->timers.size();
}

}  // namespace mirvak::kernel::async
