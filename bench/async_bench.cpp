// Throughput of the bounded MPSC queue and the broadcast with 1 and 4 producers (prints figures).
#include "kernel/async/broadcast.hpp"
#include "kernel/async/join_handle.hpp"
#include "kernel/async/mpsc_queue.hpp"
#include "kernel/async/scheduler.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace mirvak::kernel::async;

namespace {

// The total for a whole run, shared out by integer division: 4 producers send 100000 each. A
// producer count that does not divide it would drop the remainder.
constexpr std::uint64_t kItems = 400000;

// The sender is taken by value, so this task holds its own copy until its loop ends, and the queue
// can close only after that.
asio::awaitable<void> produce(QueueSender<std::uint64_t> tx, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto sending = tx.send(i);
    (void)co_await std::move(sending);
  }
}

asio::awaitable<std::uint64_t> consume(QueueReceiver<std::uint64_t> rx) {
  std::uint64_t received = 0;
  for (;;) {
    auto next = co_await rx.recv();
    // An empty result is the only way out of the loop, so the count is final only once every
    // sender is gone.
    if (!next) break;
    ++received;
  }
  co_return received;
}

asio::awaitable<std::uint64_t> queue_run(asio::any_io_executor ex, int producers, std::size_t capacity) {
  auto [tx, rx] = make_queue<std::uint64_t>(capacity);
  // The consumer starts before the producers because a queue of 8 slots can only take 400000 items
  // while something drains it.
  auto consumer = spawn(ex, consume(std::move(rx)));
  for (int p = 0; p < producers; ++p) {
    // The handle goes out of scope on each pass and no producer is waited for by name; the
    // consumer's end stands in for theirs.
    auto detached = spawn(ex, produce(tx, kItems / producers));
  }
  { auto gone = std::move(tx); }
  // The original sender was moved into a block and destroyed just above. Were it still alive here,
  // the queue would stay open after the last producer and this wait would not return.
  auto result = co_await consumer.wait();
  co_return result.value_or(0);
}

void bench_queue(Scheduler& scheduler, int producers, std::size_t capacity) {
  const auto start = std::chrono::steady_clock::now();
  const auto received = scheduler.block_on(queue_run(scheduler.executor(), producers, capacity));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("queue      capacity %4zu  producers %d  items %9llu  %12.0f items/s\n", capacity, producers,
              static_cast<unsigned long long>(received), static_cast<double>(received) / took.count());
}

struct BroadcastCount {
  std::uint64_t items = 0;
  std::uint64_t missed = 0;
};

asio::awaitable<BroadcastCount> follow(BroadcastReceiver<std::uint64_t> rx) {
  BroadcastCount count;
  for (;;) {
    auto next = co_await rx.recv();
    if (next.is_closed()) break;
    // One lagged result can stand for several lost items, so its own figure is added rather than
    // one.
    if (next.is_lagged()) count.missed += next.missed;
    if (next.is_item()) ++count.items;
  }
  co_return count;
}

void bench_broadcast(Scheduler& scheduler, int producers) {
  // The capacity of 64 is also written out in the printed text below, so the two must change
  // together.
  auto [tx, rx] = make_broadcast<std::uint64_t>(64);
  auto receiver = spawn(scheduler.executor(), follow(std::move(rx)));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // Each thread owns a copy of the sender, released when the thread ends; the receiver sees the
    // close only after the last one.
    threads.emplace_back([sender = tx, producers] {
      for (std::uint64_t i = 0; i < kItems / producers; ++i) sender.send(i);
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();
  // Taken after the joins but before waiting for the receiver, so it covers sending alone, while
  // the later figure also includes the receiver catching up.
  const std::chrono::duration<double> sent_in = std::chrono::steady_clock::now() - start;
  auto count = scheduler.block_on(receiver.wait()).value_or(BroadcastCount{});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf(
      "broadcast  capacity   64  producers %d  sent  %9llu  %12.0f items/s sent, received %llu (%12.0f items/s), "
      "missed %llu\n",
      producers, static_cast<unsigned long long>(kItems), static_cast<double>(kItems) / sent_in.count(),
      static_cast<unsigned long long>(count.items), static_cast<double>(count.items) / took.count(),
      static_cast<unsigned long long>(count.missed));
}

}  // namespace

int main() {
  Scheduler scheduler;
  for (int producers : {1, 4}) {
    bench_queue(scheduler, producers, 8);
    bench_queue(scheduler, producers, 1024);
  }
  for (int producers : {1, 4}) bench_broadcast(scheduler, producers);
  scheduler.shutdown();
  return 0;
}
