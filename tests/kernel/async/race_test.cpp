// Races: cancellation polled first, failures end the race, time-outs on an injected clock, and races
// whose caller is aborted or resumed while they end or launch.
#include "kernel/async/race.hpp"

#include "kernel/async/async_notify.hpp"
#include "kernel/async/join_handle.hpp"
#include "kernel/async/scheduler.hpp"
#include "support/bounded_run.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace mirvak::kernel::async {
namespace {

namespace asio = boost::asio;
using async::CancellationToken;
using test_support::run_bounded;
using test_support::yield_a_few;
using namespace std::chrono_literals;

// An operation that never ends by itself and records whether it was cancelled.
asio::awaitable<int> wait_forever(AsyncNotify never, std::shared_ptr<std::atomic<bool>> aborted) {
  try {
    co_await never.wait();
  } catch (const boost::system::system_error&) {
    aborted->store(true);
    throw;
  }
  co_return 0;
}

asio::awaitable<int> value_after_yield(int v) {
  co_await yield_a_few(2);
  co_return v;
}

TEST(RaceCancel, GivesTheValueWhenNotCancelled) {
  asio::io_context ctx;
  auto out = run_bounded(ctx, race_cancel(CancellationToken{}, value_after_yield(7)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 7);
}

asio::awaitable<int> record_start(std::shared_ptr<std::atomic<bool>> started) {
  started->store(true);
  co_return 1;
}

TEST(RaceCancel, AnAlreadyCancelledTokenWinsWithoutStartingTheOperation) {
  asio::io_context ctx;
  CancellationToken token;
  token.cancel();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto out = run_bounded(ctx, race_cancel(token, record_start(started)));
  EXPECT_EQ(out.error(), Interrupted::cancelled);
  EXPECT_FALSE(started->load());
}

asio::awaitable<void> cancel_soon(CancellationToken token) {
  co_await yield_a_few(3);
  token.cancel();
}

TEST(RaceCancel, CancelDuringTheOperationCancelsAndAwaitsIt) {
  asio::io_context ctx;
  CancellationToken token;
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto out =
      run_bounded(ctx,
                  [](CancellationToken token,
                     std::shared_ptr<std::atomic<bool>> aborted) -> asio::awaitable<std::expected<int, Interrupted>> {
                    auto ex = co_await asio::this_coro::executor;
                    asio::co_spawn(ex, cancel_soon(token), asio::detached);
                    auto racing = race_cancel(token, wait_forever(AsyncNotify{}, aborted));
                    co_return co_await std::move(racing);
                  }(token, aborted));
  EXPECT_EQ(out.error(), Interrupted::cancelled);
  EXPECT_TRUE(aborted->load());
}

// The caller's own cancellation (its task aborted) is not the token's: the race ends with the wait's
// operation_aborted, never with `cancelled`, whichever observer ends first.
TEST(RaceCancel, CancellingTheCallerEndsTheRaceAsAbortedNotCancelled) {
  asio::io_context ctx;
  for (int round = 0; round < 20; ++round) {
    CancellationToken token;
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::optional<std::exception_ptr>>();
    auto value = std::make_shared<std::optional<std::expected<int, Interrupted>>>();
    asio::cancellation_signal signal;
    asio::co_spawn(ctx, race_cancel(token, wait_forever(AsyncNotify{}, aborted)),
                   asio::bind_cancellation_slot(signal.slot(), [ended, value](std::exception_ptr e, auto result) {
                     *ended = e;
                     if (!e) *value = std::move(result);
                   }));
    for (int i = 0; i < 1 + round % 5; ++i) ctx.poll_one();  // never blocks once all are waiting
    signal.emit(asio::cancellation_type::terminal);
    ctx.run();
    ctx.restart();
    ASSERT_TRUE(ended->has_value());
    ASSERT_TRUE(**ended) << "ended with a value instead of an exception";
    try {
      std::rethrow_exception(**ended);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (...) {
      ADD_FAILURE() << "not a system_error";
    }
    EXPECT_TRUE(aborted->load());
    EXPECT_FALSE(token.is_cancelled());
  }
}

asio::awaitable<int> complete_while_cancelling(CancellationToken token) {
  co_await yield_a_few(1);
  token.cancel();
  co_return 99;
}

TEST(RaceCancel, WorkCompletingAtTheInstantOfCancellationReportsCancellation) {
  asio::io_context ctx;
  CancellationToken token;
  auto out = run_bounded(ctx, race_cancel(token, complete_while_cancelling(token)));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), Interrupted::cancelled);
}

asio::awaitable<int> fail_soon() {
  co_await yield_a_few(1);
  throw std::runtime_error("stream broke");
}

TEST(RaceCancel, AFailingOperandEndsTheRaceWithItsError) {
  asio::io_context ctx;
  // The token never fires: a race waiting for one success would hang here.
  EXPECT_THROW(run_bounded(ctx, race_cancel(CancellationToken{}, fail_soon())), std::runtime_error);
}

TEST(Race, ReportsTheFirstObserverAndItsError) {
  asio::io_context ctx;
  auto winner = run_bounded(ctx, [](AsyncNotify never) -> asio::awaitable<RaceWinner> {
    auto failing = []() -> asio::awaitable<void> {
      co_await yield_a_few(1);
      throw std::logic_error("observer failed");
    };
    auto racing = race_of(never.wait(), failing());
    co_return co_await std::move(racing);
  }(AsyncNotify{}));
  EXPECT_EQ(winner.index, 1u);
  EXPECT_TRUE(winner.error);
  auto none = run_bounded(ctx, race({}));
  EXPECT_EQ(none.index, RaceWinner::kNone);
}

// Observers that finish at once, on a context run by several threads: their completions run on other
// workers while the race is still launching them, and the race must not end (and free what it launched
// from) before the launch has returned. Found by the address sanitizer before races ran on a strand.
TEST(Race, ObserversFinishingAtOnceOnSeveralThreads) {
  asio::io_context ctx{4};
  auto wins = run_bounded(
      ctx,
      []() -> asio::awaitable<int> {
        auto done_now = []() -> asio::awaitable<void> { co_return; };
        int first = 0;
        for (int round = 0; round < 3000; ++round) {
          std::vector<asio::awaitable<void>> observers;
          for (int i = 0; i < 6; ++i) observers.push_back(done_now());
          auto racing = race(std::move(observers));
          auto winner = co_await std::move(racing);
          if (winner.index < 6 && !winner.error) ++first;
        }
        co_return first;
      }(),
      4);
  EXPECT_EQ(wins, 3000);
}

asio::awaitable<void> advance_later(std::shared_ptr<ManualClock> clock, MonotonicDuration by) {
  // Wait until the race has set its timer, then move time.
  while (clock->waiting() == 0) co_await yield_a_few(1);
  clock->advance(by);
}

TEST(WithTimeout, TimesOutOnTheInjectedClockWithoutRealWaiting) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto started = std::chrono::steady_clock::now();
  auto out =
      run_bounded(ctx,
                  [](std::shared_ptr<ManualClock> clock,
                     std::shared_ptr<std::atomic<bool>> aborted) -> asio::awaitable<std::expected<int, Interrupted>> {
                    auto ex = co_await asio::this_coro::executor;
                    asio::co_spawn(ex, advance_later(clock, 600s), asio::detached);
                    auto racing = with_timeout<int>(clock, 600s, wait_forever(AsyncNotify{}, aborted));
                    co_return co_await std::move(racing);
                  }(clock, aborted));
  EXPECT_EQ(out.error(), Interrupted::timed_out);
  EXPECT_TRUE(aborted->load());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // far below the 600 s a real wait takes
  // The operation finishing in time gives its value.
  auto in_time = run_bounded(ctx, with_timeout<int>(clock, 1s, value_after_yield(3)));
  EXPECT_EQ(in_time.value(), 3);
}

TEST(RaceCancelUntil, CancellationIsCheckedBeforeThePassedDeadline) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  CancellationToken token;
  token.cancel();
  auto out = run_bounded(ctx, race_cancel_until<int>(token, clock, clock->now() - 1s, value_after_yield(1)));
  EXPECT_EQ(out.error(), Interrupted::cancelled);
  token.reset();
  auto late = run_bounded(ctx, race_cancel_until<int>(token, clock, clock->now(), value_after_yield(1)));
  EXPECT_EQ(late.error(), Interrupted::timed_out);
}

TEST(RaceCancel, VoidOperations) {
  asio::io_context ctx;
  auto out = run_bounded(ctx, race_cancel(CancellationToken{}, yield_a_few(2)));
  EXPECT_TRUE(out.has_value());
}

// Races a wake-up against a wait that never ends, as a loop waiting for one of its sources does.
asio::awaitable<void> race_go_or_never(AsyncNotify go) {
  AsyncNotify never;
  auto racing = race_of(go.wait(), never.wait());
  co_await std::move(racing);
}

// The race's winner is already queued when the task running it is aborted: the abort's cancellation
// reaches the race as it completes. Found on one thread when a hosted session was dropped mid-turn.
TEST(RaceTeardown, AbortArrivingAsTheRaceEndsOnOneThread) {
  asio::io_context ctx;
  auto outcome = run_bounded(ctx, []() -> asio::awaitable<std::pair<int, int>> {
    auto ex = co_await asio::this_coro::executor;
    int ended = 0;
    int wrong = 0;
    for (int round = 0; round < 400; ++round) {
      AsyncNotify go;
      auto task = spawn(ex, race_go_or_never(go));
      co_await yield_a_few(1 + round % 4);  // the race is launched and both observers wait
      go.notify();
      co_await yield_a_few(round % 5);  // the abort lands at each step of the race's ending
      task.abort();
      auto ending = task.wait();
      auto result = co_await std::move(ending);
      // The race ends either way; the task returns, or ends as aborted when the abort came first.
      if (!result && result.error().kind != JoinError::Kind::aborted) ++wrong;
      ++ended;
    }
    co_return std::pair{ended, wrong};
  }());
  EXPECT_EQ(outcome.first, 400);
  EXPECT_EQ(outcome.second, 0);
}

// A short body run as its own task.
asio::awaitable<int> short_tool(int steps) {
  co_await yield_a_few(steps);
  co_return steps;
}

// Observes a task until it ends, one race at a time, and aborts it when dropped early.
asio::awaitable<int> observe_tool(int steps) {
  auto ex = co_await asio::this_coro::executor;
  auto run = spawn(ex, short_tool(steps));
  struct AbortOnExit {
    JoinHandle<int>& handle;
    ~AbortOnExit() {
      if (!handle.is_finished()) handle.abort();
    }
  } abort_on_exit{run};
  AsyncNotify ticks;
  while (!run.is_finished()) {
    auto racing = race_of(run.finished(), ticks.wait());
    co_await std::move(racing);
  }
  auto taken = run.try_take();
  co_return taken && taken->has_value() ? **taken : -1;
}

// Tasks observing shorter tasks on four workers, aborted at every moment of their races: the observed
// task ends while its observer's race is launching, and aborts reach races that end on another worker.
TEST(RaceTeardown, ObservedTasksEndingAndAbortedOnFourWorkers) {
  asio::io_context ctx{4};
  auto outcome = run_bounded(
      ctx,
      []() -> asio::awaitable<std::pair<int, int>> {
        auto ex = co_await asio::this_coro::executor;
        int ended = 0;
        int wrong = 0;
        for (int round = 0; round < 1500; ++round) {
          auto observer = spawn(ex, observe_tool(round % 3));
          co_await yield_a_few(round % 7);
          if (round % 2 == 0) observer.abort();
          auto waiting = observer.wait();
          auto result = co_await std::move(waiting);
          if (result && *result != round % 3) ++wrong;
          if (!result && result.error().kind != JoinError::Kind::aborted) ++wrong;
          ++ended;
        }
        co_return std::pair{ended, wrong};
      }(),
      4);
  EXPECT_EQ(outcome.first, 1500);
  EXPECT_EQ(outcome.second, 0);
}

// Marks that it is about to race, then waits in the race for good.
asio::awaitable<void> race_for_good(std::shared_ptr<std::atomic<bool>> racing) {
  AsyncNotify never;
  AsyncNotify neither;
  racing->store(true);
  auto waiting = race_of(never.wait(), neither.wait());
  co_await std::move(waiting);
}

// Tasks still racing when their scheduler goes, their handles kept beyond it: what the races and tasks
// hold (strands among it) is freed with the scheduler, and nothing is left behind.
TEST(RaceTeardown, PendingRacesDroppedWithTheSchedulerBeforeTheirHandles) {
  auto racing = std::make_shared<std::atomic<bool>>(false);
  std::optional<JoinHandle<void>> pending;
  std::optional<JoinHandle<int>> observing;
  {
    Scheduler scheduler;
    pending.emplace(spawn(scheduler.executor(), race_for_good(racing)));
    observing.emplace(spawn(scheduler.executor(), observe_tool(1 << 30)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!racing->load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(racing->load());
    scheduler.shutdown();
  }
  EXPECT_FALSE(pending->is_finished());
  EXPECT_FALSE(observing->is_finished());
}

}  // namespace
}  // namespace mirvak::kernel::async
