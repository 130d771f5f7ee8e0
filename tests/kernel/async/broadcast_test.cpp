// Broadcast: every receiver sees every item, lag is reported and skipped, the end follows the last sender.
#include "kernel/async/broadcast.hpp"

#include "support/bounded_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace mirvak::kernel::async {
namespace {

namespace asio = boost::asio;
using test_support::run_bounded;
using test_support::yield_a_few;

// Checks a broadcast channel in which each receiver keeps its own position in a bounded buffer of
// recent items. The first tests poll with try_recv on one thread and tell apart an item, a lag, an
// empty channel and a closed one. The later ones wait in coroutines on an io_context, first with a
// publisher on the same context, then with producer threads. Receivers see the end only once no
// sender is left, so the tests move a sender into a short scope to drop it.
TEST(Broadcast, ReceiverSeventyBehindMissesSixThenGetsTheOldestHeld) {
  auto [tx, rx] = make_broadcast<int>(64);
  // 70 items into room for 64 push out the oldest six, 0 to 5. The first receive reports that
  // loss, and reading goes on at 6.
  for (int i = 0; i < 70; ++i) tx.send(i);
  auto lag = rx.try_recv();
  ASSERT_TRUE(lag.is_lagged());
  EXPECT_EQ(lag.missed, 6u);
  for (int expected = 6; expected < 70; ++expected) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.is_item()) << expected;
    EXPECT_EQ(*got.item, expected);
  }
  EXPECT_TRUE(rx.try_recv().is_empty());
}

TEST(Broadcast, EveryReceiverGetsEveryItemAndNewSubscribersOnlyNewOnes) {
  auto [tx, first] = make_broadcast<std::shared_ptr<const std::string>>(8);
  tx.send(std::make_shared<const std::string>("a"));
  // Subscribed after "a" was sent, so this receiver starts at "b".
  auto late = tx.subscribe();
  auto copy = first;  // same position as `first`
  tx.send(std::make_shared<const std::string>("b"));
  EXPECT_EQ(tx.receiver_count(), 3u);
  // Reading through one receiver must not move the other, although the copy came from the first.
  for (auto* rx : {&first, &copy}) {
    EXPECT_EQ(*rx->try_recv().item.value(), "a");
    EXPECT_EQ(*rx->try_recv().item.value(), "b");
  }
  EXPECT_EQ(*late.try_recv().item.value(), "b");
  EXPECT_TRUE(late.try_recv().is_empty());
}

TEST(Broadcast, ClosedOnlyAfterTheLastSenderAndTheRemainingItems) {
  auto [tx, rx] = make_broadcast<int>(4);
  auto second = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.try_recv().item, 1);
  // Empty and not closed, because the second sender still lives.
  EXPECT_TRUE(rx.try_recv().is_empty());
  second.send(2);
  { auto gone = std::move(second); }
  // An item sent before the last sender went is still delivered, and only then is the channel
  // reported closed.
  EXPECT_EQ(*rx.try_recv().item, 2);
  EXPECT_TRUE(rx.try_recv().is_closed());
}

// Takes the sender by value, so the channel closes when this coroutine ends. The yield before each
// send lets a receiver start waiting first.
asio::awaitable<void> publish(BroadcastSender<int> tx, int count) {
  for (int i = 0; i < count; ++i) {
    co_await yield_a_few(1);
    tx.send(i);
  }
}

TEST(Broadcast, WaitingReceiversAreWokenAndEndWithClosed) {
  asio::io_context ctx;
  auto [tx, rx] = make_broadcast<int>(64);
  auto other = tx.subscribe();
  auto got = run_bounded(ctx,
                         [](BroadcastSender<int> tx, BroadcastReceiver<int> a,
                            BroadcastReceiver<int> b) -> asio::awaitable<std::vector<int>> {
                           auto ex = co_await asio::this_coro::executor;
                           // Spawned and not awaited, so that publishing and receiving take turns.
                           // This was the only sender, and moving it on lets the loops below end.
                           asio::co_spawn(ex, publish(std::move(tx), 5), asio::detached);
                           std::vector<int> seen;
                           // The second receiver is read only after the first has seen the end.
                           // Its five items wait in the buffer of 64, so it does not lag.
                           for (auto* rx : {&a, &b}) {
                             for (;;) {
                               auto next = co_await rx->recv();
                               if (next.is_closed()) break;
                               EXPECT_TRUE(next.is_item());
                               seen.push_back(*next.item);
                             }
                           }
                           co_return seen;
                         }(std::move(tx), std::move(rx), std::move(other)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4}));
}

TEST(Broadcast, ConcurrentProducersLoseNothingButWhatIsReportedMissed) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  asio::io_context ctx;
  auto [tx, rx] = make_broadcast<int>(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread gets its own copy of the sender, made before the original is dropped, so the
    // channel cannot close while a producer is still sending.
    producers.emplace_back([sender = tx] {
      for (int i = 0; i < kEach; ++i) sender.send(i);
    });
  }
  { auto gone = std::move(tx); }
  auto [items, missed] =
      run_bounded(ctx, [](BroadcastReceiver<int> rx) -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
        std::uint64_t items = 0, missed = 0;
        for (;;) {
          auto next = co_await rx.recv();
          if (next.is_closed()) break;
          // A lag carries a count and no item, so the two sums never count one send twice.
          if (next.is_lagged()) missed += next.missed;
          if (next.is_item()) ++items;
        }
        co_return std::pair{items, missed};
      }(std::move(rx)));
  for (auto& t : producers) t.join();
  // How the 20000 sends split between received and missed depends on timing; their sum does not.
  EXPECT_EQ(items + missed, static_cast<std::uint64_t>(kProducers * kEach));
}

}  // namespace
}  // namespace mirvak::kernel::async
