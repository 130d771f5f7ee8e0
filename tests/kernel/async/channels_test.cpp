// One-shot, watch, the coalescing notifier and the semaphore.
#include "kernel/async/async_notify.hpp"
#include "kernel/async/oneshot.hpp"
#include "kernel/async/semaphore.hpp"
#include "kernel/async/watch.hpp"

#include "kernel/async/join_handle.hpp"
#include "kernel/async/race.hpp"
#include "kernel/async/signals.hpp"
#include "support/bounded_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

namespace mirvak::kernel::async {
namespace {

namespace asio = boost::asio;
using test_support::run_bounded;
using test_support::yield_a_few;

// Checks the one-shot and watch channels, the coalescing notifier, the semaphore and the signal
// listener, each test on its own io_context driven through run_bounded. To prove that a cancelled
// wait takes nothing, a test races it against yield_a_few(), expects index 1, then uses the same
// object again. Coroutine lambdas capture nothing and get their state as parameters, because
// parameters live in the coroutine frame while captures die with the temporary lambda. Helpers
// spawned detached on the same executor take turns with the test body through yields.
TEST(OneShot, DeliversOneValueOrTellsTheSenderWentAway) {
  asio::io_context ctx;
  {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("answer"));
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(run_bounded(ctx, rx.recv()), "answer");
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    // Moving the sender into a scoped local destroys it at the brace, so the receive ends empty
    // instead of waiting for a value that can no longer come.
    EXPECT_EQ(run_bounded(ctx, rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

// The yields give the caller turns to reach its recv() before the value is sent. The shared_ptr
// keeps the sender alive until then; a sender destroyed earlier would end that receive with
// nullopt.
asio::awaitable<void> send_later(std::shared_ptr<OneShotSender<int>> tx) {
  co_await yield_a_few(3);
  tx->send(5);
}

TEST(OneShot, ACancelledReceiveKeepsTheValueForTheNext) {
  asio::io_context ctx;
  auto [tx, rx] = make_oneshot<int>();
  auto got =
      run_bounded(ctx, [](OneShotSender<int> tx, OneShotReceiver<int> rx) -> asio::awaitable<std::optional<int>> {
        // Named before the co_await (CONTRIBUTING.md).
        auto receive = [](OneShotReceiver<int>* r) -> asio::awaitable<void> { (void)co_await r->recv(); };
        // Nothing has been sent yet, so the yields win and the receive is cancelled. It gets the
        // receiver by pointer, which leaves rx usable for the second receive.
        auto racing = race_of(receive(&rx), yield_a_few());
        auto lost = co_await std::move(racing);
        EXPECT_EQ(lost.index, 1u);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, send_later(std::make_shared<OneShotSender<int>>(std::move(tx))), asio::detached);
        co_return co_await rx.recv();
      }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, 5);
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheEnd) {
  asio::io_context ctx;
  auto [tx, rx] = make_watch<int>(0);
  // Subscribed before both sends, so they count as unseen changes for this receiver too.
  auto late = tx.subscribe();
  tx.send(1);
  tx.send(2);  // coalesces with 1: a waiter sees only the latest
  // Reading current() does not mark the value as seen: changed() on the next line still reports 2.
  EXPECT_EQ(rx.current(), 2);
  EXPECT_EQ(run_bounded(ctx, rx.changed()), 2);
  // Each receiver keeps its own place, so rx having taken 2 does not use it up for this one.
  EXPECT_EQ(run_bounded(ctx, late.changed()), 2);
  { auto gone = std::move(tx); }
  // 2 was already seen and the sender is gone, so no change is pending and none can follow.
  EXPECT_EQ(run_bounded(ctx, rx.changed()), std::nullopt);
}

TEST(AsyncNotify, NotifyWithoutWaiterStoresOneCoalescedPermit) {
  asio::io_context ctx;
  AsyncNotify notify;
  notify.notify();
  notify.notify();
  // The coroutine gets a copy and still finds the permit stored through the original: copies share
  // one state.
  run_bounded(ctx, [](AsyncNotify n) -> asio::awaitable<void> {
    auto first = co_await race_of(n.wait(), yield_a_few());
    EXPECT_EQ(first.index, 0u);  // the stored permit
    auto second = co_await race_of(n.wait(), yield_a_few());
    EXPECT_EQ(second.index, 1u);  // the two notifies made only one permit
  }(notify));
}

asio::awaitable<void> wait_and_count(AsyncNotify n, std::shared_ptr<std::atomic<int>> woken) {
  co_await n.wait();
  ++*woken;
}

TEST(AsyncNotify, NotifyWakesOneWaiterAndNotifyWaitersWakesAll) {
  asio::io_context ctx;
  AsyncNotify notify;
  auto woken = std::make_shared<std::atomic<int>>(0);
  run_bounded(ctx, [](AsyncNotify n, std::shared_ptr<std::atomic<int>> woken) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) asio::co_spawn(ex, wait_and_count(n, woken), asio::detached);
    // Lets all three tasks suspend in wait() first. A notify with no waiter would be stored as a
    // permit instead of waking one.
    co_await yield_a_few();
    n.notify();
    co_await yield_a_few();
    EXPECT_EQ(woken->load(), 1);
    // One waiter left at the notify above, so this has two to wake and the count goes from 1 to 3.
    n.notify_waiters();
    co_await yield_a_few();
    EXPECT_EQ(woken->load(), 3);
  }(notify, woken));
}

struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
};

asio::awaitable<void> occupy(Semaphore sem, std::shared_ptr<Occupancy> occ) {
  // The permit is a local, so it is given back when the coroutine ends, also when it ends by an
  // exception.
  auto permit = co_await sem.acquire();
  int inside = ++occ->now;
  int peak = occ->peak.load();
  // A failed exchange reloads peak with the stored value, so the loop stops once another task has
  // recorded as much. With inside 2 and peak 1 it stores 2; with inside 1 and peak 2 it writes
  // nothing.
  while (inside > peak && !occ->peak.compare_exchange_weak(peak, inside)) {
  }
  // Holding the permit across yields makes the tasks overlap; without it they could run one after
  // another and the peak could stay at 1.
  co_await yield_a_few(3);
  // Lowered while the permit is still held. The other way round, the next holder could count
  // itself in first and show a peak of 3 for two permits.
  --occ->now;
}

TEST(Semaphore, BoundsConcurrencyAndACancelledAcquireHoldsNothing) {
  asio::io_context ctx;
  Semaphore sem(2);
  auto occ = std::make_shared<Occupancy>();
  run_bounded(ctx, [](Semaphore sem, std::shared_ptr<Occupancy> occ) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 10; ++i) tasks.push_back(spawn(ex, occupy(sem, occ)));
    // Once all ten tasks have ended their permits are back, which the two try_acquire calls below
    // rely on.
    for (auto& t : tasks) (void)co_await t.wait();
    EXPECT_EQ(occ->peak.load(), 2);
    // Take both permits; a raced acquire then loses and leaves the count untouched.
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    EXPECT_FALSE(sem.try_acquire().has_value());
    auto acquire = [](Semaphore s) -> asio::awaitable<void> { (void)co_await s.acquire(); };
    auto racing = race_of(acquire(sem), yield_a_few());
    auto lost = co_await std::move(racing);
    EXPECT_EQ(lost.index, 1u);
    a.reset();
    // b still holds one of the two permits. Had the lost acquire kept a claim, this would be 0.
    EXPECT_EQ(sem.available(), 1u);
  }(sem, occ));
  // b went with the coroutine frame, so both permits are back, seen here through the original of
  // the copied semaphore.
  EXPECT_EQ(sem.available(), 2u);
}

TEST(SignalListener, DeliversSignalsAndStaysInstalledAfterACancelledWait) {
  asio::io_context ctx;
  auto listener = SignalListener::create(ctx.get_executor(), {SIGUSR1});
  ASSERT_TRUE(listener.has_value()) << listener.error();
  auto* l = listener->get();
  auto got = run_bounded(ctx, [](SignalListener* l) -> asio::awaitable<int> {
    // safe because the listener outlives this run
    auto next = [](SignalListener* s) -> asio::awaitable<void> { (void)co_await s->next(); };
    auto racing = race_of(next(l), yield_a_few());
    auto lost = co_await std::move(racing);
    EXPECT_EQ(lost.index, 1u);
    // raise() returns only after the handler has run, so the signal arrives before next() is
    // called and has to be kept for it. If the lost race had removed the handler, the default
    // action of SIGUSR1 would end the process.
    std::raise(SIGUSR1);
    co_return co_await l->next();
  }(l));
  EXPECT_EQ(got, SIGUSR1);
}

}  // namespace
}  // namespace mirvak::kernel::async
