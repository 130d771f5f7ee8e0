// Bounded MPSC queue: full versus closed, counted senders, drain before the end.
#include "kernel/async/mpsc_queue.hpp"

#include "kernel/async/race.hpp"
#include "support/bounded_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace mirvak::kernel::async {
namespace {

namespace asio = boost::asio;
using test_support::run_bounded;
using test_support::yield_a_few;

// Checks a bounded queue with many counted senders and one receiver, first step by step and then
// under load from threads and coroutines. A test makes an end leave by moving it into a scoped
// local that dies at the brace. Two orders of precedence matter: closed is reported ahead of full,
// and queued items come out ahead of the news that the senders are gone. Consumers loop on recv()
// until it gives nothing, so every sender copy, the test's own included, must be gone or the loop
// waits forever.
TEST(MpscQueue, NinthTrySendOnCapacityEightIsFullAndRoomComesBack) {
  auto [tx, rx] = make_queue<int>(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.try_send(i).has_value()) << i;
  auto ninth = tx.try_send(8);
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error(), SendError::full);
  // Takes the oldest item and frees one place, so the retry succeeds and the queue holds 1 to 8.
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_TRUE(tx.try_send(8).has_value());
  EXPECT_EQ(rx.size(), 8u);
}

TEST(MpscQueue, EverySendIsClosedOnceTheReceiverIsGone) {
  asio::io_context ctx;
  auto [tx, rx] = make_queue<std::string>(8);
  ASSERT_TRUE(tx.try_send("queued").has_value());
  { auto gone = std::move(rx); }
  // Only one of eight places is taken, so the errors below come from the missing receiver and not
  // from lack of room. The blocking and the awaited send must return as well, not wait.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send("a").error(), SendError::closed);
  EXPECT_EQ(tx.blocking_send("b").error(), SendError::closed);
  auto sent = run_bounded(ctx, tx.send("c"));
  EXPECT_EQ(sent.error(), SendError::closed);
}

TEST(MpscQueue, FullQueueWhoseReceiverIsGoneReportsClosed) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(tx.try_send(2).error(), SendError::full);
  { auto gone = std::move(rx); }
  // The queue is still full, but full invites a retry, and no retry could succeed without a
  // receiver.
  EXPECT_EQ(tx.try_send(2).error(), SendError::closed);
}

asio::awaitable<std::vector<int>> drain(QueueReceiver<int> rx) {
  std::vector<int> got;
  while (auto item = co_await rx.recv()) got.push_back(*item);
  // Still the end on a further receive.
  EXPECT_EQ(rx.try_recv().error(), RecvEnd::senders_gone);
  co_return got;
}

TEST(MpscQueue, EveryQueuedItemIsReceivedBeforeTheLastSenderIsReportedGone) {
  asio::io_context ctx;
  auto [tx, rx] = make_queue<int>(8);
  // A copy counts as a sender of its own, so the queue stays open when tx goes.
  auto copy = tx;
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(copy.try_send(2).has_value());
  ASSERT_TRUE(tx.try_send(3).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  // One sender handle is left: an empty queue is merely empty.
  { auto gone = std::move(copy); }
  // Items 2 and 3 came through different handles, and both handles are gone before the drain
  // starts. They still arrive, in the order they were sent, before the end is reported.
  EXPECT_EQ(run_bounded(ctx, drain(std::move(rx))), (std::vector<int>{2, 3}));
}

TEST(MpscQueue, TryRecvTellsEmptyFromSendersGone) {
  auto [tx, rx] = make_queue<int>(2);
  EXPECT_EQ(rx.try_recv().error(), RecvEnd::empty);
  ASSERT_TRUE(tx.try_send(7).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), RecvEnd::senders_gone);
}

// Owns its sender, so the end of this coroutine is also a sender leaving; with the last sender,
// the receiver wakes twice, once for the item and once for the end.
asio::awaitable<void> send_after_yield(QueueSender<int> tx, int value) {
  co_await yield_a_few(3);
  (void)tx.try_send(value);
}

TEST(MpscQueue, WaitingReceiverIsWokenBySendAndByTheLastSenderLeaving) {
  asio::io_context ctx;
  auto [tx, rx] = make_queue<int>(4);
  auto got = run_bounded(ctx, [](QueueSender<int> tx, QueueReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    auto ex = co_await asio::this_coro::executor;
    // Moved and not copied: a sender kept in this frame would leave the loop below waiting after
    // 42.
    asio::co_spawn(ex, send_after_yield(std::move(tx), 42), asio::detached);
    while (auto item = co_await rx.recv()) out.push_back(*item);
    co_return out;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, std::vector<int>{42});
}

TEST(MpscQueue, ReadyIsAnObserverThatConsumesNothingWhenItLoses) {
  asio::io_context ctx;
  auto [tx, rx] = make_queue<int>(4);
  run_bounded(ctx, [](QueueSender<int> tx, QueueReceiver<int> rx) -> asio::awaitable<void> {
    auto lost = co_await race_of(rx.ready(), yield_a_few());
    EXPECT_EQ(lost.index, 1u);
    (void)tx.try_send(5);
    auto won = co_await race_of(rx.ready(), yield_a_few());
    EXPECT_EQ(won.index, 0u);
    // The item is still there after ready() won: it only reports, and taking the item is a
    // separate step.
    EXPECT_EQ(rx.try_recv().value(), 5);
  }(std::move(tx), std::move(rx)));
}

TEST(MpscQueue, AsyncSendWaitsForRoomAndIsClosedWhenTheReceiverLeaves) {
  asio::io_context ctx;
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto outcome = run_bounded(ctx, [](QueueSender<int> tx, QueueReceiver<int> rx) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // Shared with both helper tasks so that the receiver outlives take_one; if it went with that
    // task, the queue would close before the second part.
    auto queue_rx = std::make_shared<QueueReceiver<int>>(std::move(rx));
    // A send that waits for room gets it once an item is taken.
    auto take_one = [](std::shared_ptr<QueueReceiver<int>> r) -> asio::awaitable<void> {
      co_await yield_a_few(3);
      (void)r->try_recv();
    };
    asio::co_spawn(ex, take_one(queue_rx), asio::detached);
    // The only place is taken by item 1, so this waits until take_one removes it.
    auto first = co_await tx.send(2);
    EXPECT_TRUE(first.has_value());
    // A send blocked on a full queue whose receiver then goes away ends with closed.
    auto drop = [](std::shared_ptr<QueueReceiver<int>> r) -> asio::awaitable<void> {
      co_await yield_a_few(3);
      // The queue is full again with item 2 when this runs. Moving the receiver into a local
      // destroys it here, although queue_rx still keeps the emptied object alive.
      QueueReceiver<int> gone = std::move(*r);
    };
    asio::co_spawn(ex, drop(queue_rx), asio::detached);
    auto second = co_await tx.send(3);
    co_return second.has_value() ? 0 : static_cast<int>(second.error());
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(outcome, static_cast<int>(SendError::closed));
}

TEST(MpscQueue, FourBlockingProducersDeliverEverythingInPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  asio::io_context ctx;
  auto [tx, rx] = make_queue<std::pair<int, int>>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a copy of the sender, so the queue closes when the last producer is done
    // and the test's own tx has been dropped.
    producers.emplace_back([p, sender = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.blocking_send({p, i}).has_value());
    });
  }
  { auto gone = std::move(tx); }
  auto counts = run_bounded(ctx, [](QueueReceiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx.recv()) {
      // Order is promised per producer only: {0,0}, {1,0}, {0,1} is fine, while {0,1} before {0,0}
      // is not.
      EXPECT_EQ(item->second, next[item->first]);
      // Set from the item received and not just incremented, so one lost item gives one failure
      // and not one for every item after it. At the end it equals the producer's count: last value
      // 1999, result 2000.
      next[item->first] = item->second + 1;
    }
    co_return next;
  }(std::move(rx)));
  // Joined only after the queue is drained; joining first would hang, as producers block once
  // eight items are waiting.
  for (auto& t : producers) t.join();
  EXPECT_EQ(counts, std::vector<int>(kProducers, kEach));
}

// Awaits each send before starting the next, which is what keeps one producer's items in order.
asio::awaitable<void> produce_async(QueueSender<std::pair<int, int>> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    auto sending = tx.send({producer, i});
    auto sent = co_await std::move(sending);
    EXPECT_TRUE(sent.has_value());
  }
}

// The producer number in each item indexes the vector, so it must be below producers.
asio::awaitable<std::vector<int>> consume_in_order(QueueReceiver<std::pair<int, int>> rx, int producers) {
  std::vector<int> next(producers, 0);
  while (auto item = co_await rx.recv()) {
    EXPECT_EQ(item->second, next[item->first]);
    next[item->first] = item->second + 1;
  }
  co_return next;
}

TEST(MpscQueue, AsyncProducersAndConsumerOnFourThreadsLoseNothing) {
  // Senders and the receiver suspend and resume on different threads all the time here.
  constexpr int kProducers = 4;
  // 20000 items pass through eight places, so senders often find the queue full and have to wait.
  constexpr int kEach = 5000;
  asio::io_context ctx;
  auto [tx, rx] = make_queue<std::pair<int, int>>(8);
  auto counts = run_bounded(
      ctx,
      [](QueueSender<std::pair<int, int>> tx,
         QueueReceiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        for (int p = 0; p < kProducers; ++p) asio::co_spawn(ex, produce_async(tx, p, kEach), asio::detached);
        { auto gone = std::move(tx); }
        // The local tx is already gone here, so only the producer tasks keep the queue open and
        // the consumer ends after the last of them.
        auto consuming = consume_in_order(std::move(rx), kProducers);
        co_return co_await std::move(consuming);
      }(std::move(tx), std::move(rx)),
      4);
  EXPECT_EQ(counts, std::vector<int>(kProducers, kEach));
}

}  // namespace
}  // namespace mirvak::kernel::async
