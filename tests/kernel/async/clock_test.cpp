// Manual and steady clocks; a five-second ticker checked in milliseconds.
#include "kernel/async/clock.hpp"

#include "kernel/async/join_handle.hpp"
#include "kernel/async/race.hpp"
#include "support/bounded_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace mirvak::kernel::async {
namespace {

namespace asio = boost::asio;
using test_support::run_bounded;
using test_support::yield_a_few;
using namespace std::chrono_literals;

// Checks timers on a clock that moves only when advance() is called, plus one short real sleep on
// the steady clock. Tasks set timers on a shared ManualClock while the test body or a driver polls
// waiting() until the expected timers are set, advances, and then yields so that woken tasks can
// run before results are read. Advancing too early would let a task set its timer from the later
// time and shift every following step. The log keeps the order in which timers fired, under a
// mutex.
struct FireLog {
  std::mutex mutex;
  std::vector<int> fired;
};

asio::awaitable<void> fire_at(std::shared_ptr<ManualClock> clock, MonotonicTime at, int tag,
                              std::shared_ptr<FireLog> log) {
  auto waiting = clock->wait_until(at);
  co_await std::move(waiting);
  // Taken only after the wait has ended, so the mutex is never held across a suspension.
  std::lock_guard lock(log->mutex);
  log->fired.push_back(tag);
}

TEST(ManualClock, AdvancesFireTimersInDeadlineOrder) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  auto log = std::make_shared<FireLog>();
  run_bounded(ctx, [](std::shared_ptr<ManualClock> clock, std::shared_ptr<FireLog> log) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto t0 = clock->now();
    // Started out of deadline order (3, 1, 2), so a sorted log can only come from the clock. Tag
    // 11 shares the deadline of tag 1 and was set later, so it must follow it.
    asio::co_spawn(ex, fire_at(clock, t0 + 3s, 3, log), asio::detached);
    asio::co_spawn(ex, fire_at(clock, t0 + 1s, 1, log), asio::detached);
    asio::co_spawn(ex, fire_at(clock, t0 + 2s, 2, log), asio::detached);
    asio::co_spawn(ex, fire_at(clock, t0 + 1s, 11, log), asio::detached);
    asio::co_spawn(ex, fire_at(clock, t0 + 9s, 9, log), asio::detached);
    while (clock->waiting() < 5) co_await yield_a_few(1);

    clock->advance(1s);
    co_await yield_a_few();
    EXPECT_EQ(log->fired, (std::vector<int>{1, 11}));
    clock->advance(4s);
    co_await yield_a_few();
    // One jump from 1 s to 5 s passes the deadlines at 2 s and 3 s together, and they still fire
    // in order; the one at 9 s stays waiting.
    EXPECT_EQ(log->fired, (std::vector<int>{1, 11, 2, 3}));
    EXPECT_EQ(clock->waiting(), 1u);
    EXPECT_EQ(clock->now(), t0 + 5s);
    clock->advance(4s);
    co_await yield_a_few();
    EXPECT_EQ(log->fired, (std::vector<int>{1, 11, 2, 3, 9}));
    // A deadline already passed completes at once.
    co_await clock->wait_until(t0);
  }(clock, log));
}

TEST(ManualClock, CancelledTimersAreNotCounted) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  run_bounded(ctx, [](std::shared_ptr<ManualClock> clock) -> asio::awaitable<void> {
    auto lost = co_await race_of(clock->sleep_for(10s), yield_a_few());
    EXPECT_EQ(lost.index, 1u);
    // A cancelled timer left in the count would mislead loops that poll waiting() to decide when
    // to advance, as drive() does.
    EXPECT_EQ(clock->waiting(), 0u);
  }(clock));
}

TEST(SteadyClock, SleepsForRealTime) {
  asio::io_context ctx;
  auto clock = make_steady_clock();
  const auto before = clock->now();
  run_bounded(ctx, clock->sleep_for(10ms));
  // Only a lower bound is checked, since a busy machine can always sleep longer.
  EXPECT_GE(clock->now() - before, 10ms);
}

// A tool-runtime shaped loop: a run observed through its join handle, a 5 s ticker whose immediate first
// tick is consumed and whose missed ticks are skipped. With the manual clock it takes milliseconds.
asio::awaitable<int> count_ticks(std::shared_ptr<ManualClock> clock, JoinHandle<void> run) {
  const auto start = clock->now();
  auto next_tick = start + 5s;
  int ticks = 0;
  for (;;) {
    // Each pass sets a new timer for the same next_tick, so a tick is not pushed back by an
    // earlier wake-up.
    auto racing = race_of(run.finished(), clock->wait_until(next_tick));
    co_await std::move(racing);
    // Checked before the tick, so a run that has ended by the time this loop wakes on a tick adds
    // no further tick.
    if (run.is_finished()) co_return ticks;
    if (clock->now() >= next_tick) {
      // However late the wake-up, it counts once. With a start at 0, waking at 17 s for the 5 s
      // tick adds one tick and moves next_tick past 10 and 15 to 20 s.
      ++ticks;
      while (next_tick <= clock->now()) next_tick += 5s;
    }
  }
}

asio::awaitable<void> sleep_on(std::shared_ptr<ManualClock> clock, MonotonicDuration d) {
  auto sleeping = clock->sleep_for(d);
  co_await std::move(sleeping);
}

// Waits for two timers before each step: the worker's sleep and the ticker's next tick. The number
// of steps must not go beyond the end of the sleep, or the second timer would never come and the
// loop would spin.
asio::awaitable<void> drive(std::shared_ptr<ManualClock> clock, MonotonicDuration step, int steps) {
  for (int i = 0; i < steps; ++i) {
    while (clock->waiting() < 2) co_await yield_a_few(1);
    clock->advance(step);
    co_await yield_a_few();
  }
}

TEST(ManualClock, TwelveSecondsOfWorkGiveTwoFiveSecondTicks) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  auto ticks = run_bounded(ctx, [](std::shared_ptr<ManualClock> clock) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto run = spawn(ex, sleep_on(clock, 12s));
    asio::co_spawn(ex, drive(clock, 1s, 12), asio::detached);
    auto counting = count_ticks(clock, run);
    co_return co_await std::move(counting);
  }(clock));
  // Ticks fall at 5 s and 10 s; the next would be at 15 s, after the run ends at 12 s.
  EXPECT_EQ(ticks, 2);
}

}  // namespace
}  // namespace mirvak::kernel::async
