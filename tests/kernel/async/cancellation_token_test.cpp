// Cancellation token: the check-register-check wait and waking every waiter.
#include "kernel/async/cancellation_token.hpp"

#include "kernel/async/race.hpp"
#include "kernel/async/scheduler.hpp"
#include "support/bounded_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace mirvak::kernel::async {
namespace {

namespace asio = boost::asio;
using test_support::run_bounded;
using test_support::yield_a_few;

TEST(CancellationToken, StartsUncancelledAndClonesShareTheFlag) {
  CancellationToken token;
  CancellationToken clone = token;
  EXPECT_FALSE(token.is_cancelled());
  clone.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(token.same_as(clone));
  EXPECT_FALSE(token.same_as(CancellationToken{}));
}

TEST(CancellationToken, AlreadyCancelledCompletesOnFirstPoll) {
  // One thread runs handlers in order: the waiter is started before the observer, so it is past its
  // wait when the observer runs only if the wait completed without suspending.
  asio::io_context ctx;
  CancellationToken token;
  token.cancel();
  auto passed = std::make_shared<bool>(false);
  auto seen_by_observer = std::make_shared<std::optional<bool>>();
  run_bounded(
      ctx,
      [](CancellationToken t, std::shared_ptr<bool> passed,
         std::shared_ptr<std::optional<bool>> seen) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [](CancellationToken t, std::shared_ptr<bool> passed) -> asio::awaitable<void> {
              co_await t.cancelled();
              *passed = true;
            }(t, passed),
            asio::detached);
        asio::co_spawn(
            ex,
            [](std::shared_ptr<bool> passed, std::shared_ptr<std::optional<bool>> seen) -> asio::awaitable<void> {
              *seen = *passed;
              co_return;
            }(passed, seen),
            asio::detached);
        while (!seen->has_value()) {
          auto yielding = yield_a_few(1);
          co_await std::move(yielding);
        }
      }(token, passed, seen_by_observer));
  EXPECT_TRUE(*passed);
  ASSERT_TRUE(seen_by_observer->has_value());
  EXPECT_TRUE(**seen_by_observer) << "the wait suspended although the token was already cancelled";
}

TEST(CancellationToken, CancelBetweenCreationAndFirstPollIsSeen) {
  asio::io_context ctx;
  CancellationToken token;
  run_bounded(ctx, [](CancellationToken t) -> asio::awaitable<void> {
    auto wait = t.cancelled();
    t.cancel();
    co_await std::move(wait);
  }(token));
}

struct WakeLog {
  std::atomic<int> registered{0};
  std::atomic<int> woken{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
};

asio::awaitable<void> wait_and_log(CancellationToken token, std::shared_ptr<WakeLog> log) {
  // Each waiter runs alone on its thread: the posted count can only run once this coroutine has
  // suspended inside the wait, so `registered` counts waiters that are really waiting.
  auto ex = co_await asio::this_coro::executor;
  asio::post(ex, [log] { ++log->registered; });
  co_await token.cancelled();
  {
    std::lock_guard lock(log->mutex);
    log->threads.insert(std::this_thread::get_id());
  }
  ++log->woken;
}

TEST(CancellationToken, FiveWaitersOnFiveThreadsWokenByOneCancel) {
  CancellationToken token;
  auto log = std::make_shared<WakeLog>();
  auto& registered = log->registered;
  auto& woken = log->woken;
  auto& threads = log->threads;
  std::vector<std::unique_ptr<async::ThreadRuntime>> runtimes;
  for (int i = 0; i < 5; ++i) {
    auto rt = async::ThreadRuntime::start();
    ASSERT_TRUE(rt.has_value()) << rt.error();
    asio::co_spawn((*rt)->executor(), wait_and_log(token, log), asio::detached);
    runtimes.push_back(std::move(*rt));
  }
  const auto registering = std::chrono::steady_clock::now() + test_support::kTestDeadline;
  while (registered.load() < 5 && std::chrono::steady_clock::now() < registering) std::this_thread::yield();
  EXPECT_EQ(registered.load(), 5);
  EXPECT_EQ(woken.load(), 0);
  token.cancel();
  const auto deadline = std::chrono::steady_clock::now() + test_support::kTestDeadline;
  while (woken.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  for (auto& rt : runtimes) rt->join();
  EXPECT_EQ(woken.load(), 5);
  EXPECT_EQ(threads.size(), 5u);
}

TEST(CancellationToken, CancelRacingTheRegistrationIsNeverLost) {
  // The window between the first check and the registration: cancel from another thread at every
  // possible moment, many times over.
  asio::io_context ctx;
  for (int round = 0; round < 300; ++round) {
    CancellationToken token;
    std::thread canceller([token] { token.cancel(); });
    run_bounded(
        ctx, [](CancellationToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(token), 2);
    canceller.join();
  }
}

asio::awaitable<void> cancel_later(CancellationToken token) {
  co_await yield_a_few(2);
  token.cancel();
}

TEST(CancellationToken, ResetClearsTheFlagAndLaterWaitersWaitForTheNextCancel) {
  asio::io_context ctx;
  CancellationToken token;
  token.cancel();
  token.reset();
  EXPECT_FALSE(token.is_cancelled());
  run_bounded(ctx, [](CancellationToken t) -> asio::awaitable<void> {
    // Not cancelled now: the race is won by the other branch.
    auto first = co_await async::race_of(t.cancelled(), yield_a_few());
    EXPECT_EQ(first.index, 1u);
    // A waiter that lost a race is gone; the next cancel still wakes a new one.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, cancel_later(t), asio::detached);
    co_await t.cancelled();
    EXPECT_TRUE(t.is_cancelled());
  }(token));
}

// The wait that races lose all the time: true when the token fires, false (not an exception) when
// the wait loses a race, after which the token still wakes the next waiter.
TEST(CancellationToken, QuietWaitTellsFiredFromAbandoned) {
  asio::io_context ctx;
  CancellationToken token;
  run_bounded(ctx, [](CancellationToken t) -> asio::awaitable<void> {
    auto lost = std::make_shared<std::optional<bool>>();
    auto observe = [](CancellationToken t, std::shared_ptr<std::optional<bool>> out) -> asio::awaitable<void> {
      auto waiting = t.cancelled_or_abandoned();
      *out = co_await std::move(waiting);
    };
    auto racing = async::race_of(observe(t, lost), yield_a_few());
    auto first = co_await std::move(racing);
    EXPECT_EQ(first.index, 1u);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(*lost, std::optional<bool>(false));

    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, cancel_later(t), asio::detached);
    auto fired = t.cancelled_or_abandoned();
    EXPECT_TRUE(co_await std::move(fired));
    auto again = t.cancelled_or_abandoned();
    EXPECT_TRUE(co_await std::move(again));  // already cancelled: at once
  }(token));
}

// A cancel callback runs on every cancel while registered, at once when registered on a cancelled
// token, never after its registration is gone, and a cancel racing the registration is never lost.
TEST(CancellationToken, CallbackRunsOnEachCancelWhileRegisteredAndNeverAfter) {
  CancellationToken token;
  std::atomic<int> calls{0};
  {
    auto registration = token.on_cancel([&calls] { ++calls; });
    EXPECT_EQ(calls, 0);
    token.cancel();
    EXPECT_EQ(calls, 1);
    token.reset();
    token.cancel();
    EXPECT_EQ(calls, 2);
    auto moved = std::move(registration);
    token.cancel();
    EXPECT_EQ(calls, 3);
  }
  token.cancel();
  EXPECT_EQ(calls, 3) << "called after its registration was gone";

  auto late = token.on_cancel([&calls] { ++calls; });
  EXPECT_EQ(calls, 4) << "not called at once on a cancelled token";

  for (int round = 0; round < 200; ++round) {
    CancellationToken racing;
    std::atomic<int> seen{0};
    std::thread canceller([racing] { racing.cancel(); });
    auto registration = racing.on_cancel([&seen] { ++seen; });
    canceller.join();
    EXPECT_EQ(seen, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace mirvak::kernel::async
