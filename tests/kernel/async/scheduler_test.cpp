// Schedulers: four workers, the blocking pool, run_blocking, the stage thread, shutdown that never hangs.
#include "kernel/async/scheduler.hpp"

#include "kernel/async/broadcast.hpp"
#include "support/bounded_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace mirvak::kernel::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts arrivals; a waiter blocks its thread until `target` threads arrived or `patience` passed.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> threads;

  bool arrive_and_wait(int target, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex);
    ++arrived;
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    return cv.wait_for(lock, patience, [&] { return arrived >= target; });
  }
};

asio::awaitable<bool> hold_worker(std::shared_ptr<Gate> gate, int target, std::chrono::milliseconds patience) {
  co_return gate->arrive_and_wait(target, patience);
}

// Waits, bounded, until `flag` is set; a loaded machine may take long to schedule the thread that sets it.
bool wait_until_set(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::kTestDeadline;
  while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return flag.load();
}

// Waits, bounded, until `shared` has no owner but the caller: an abandoned job that captured it has been
// destroyed, so nothing of the test is touched after it ends.
template <class T>
bool wait_until_sole_owner(const std::shared_ptr<T>& shared) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::kTestDeadline;
  while (shared.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return shared.use_count() == 1;
}

// Holds its worker until the test opens the gate, noting the thread it held.
struct Hold {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::set<std::thread::id> held;

  void hold() {
    std::unique_lock lock(mutex);
    held.insert(std::this_thread::get_id());
    cv.notify_all();
    cv.wait_for(lock, test_support::kTestDeadline, [&] { return open; });
  }
  std::size_t holding() {
    std::lock_guard lock(mutex);
    return held.size();
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(Scheduler, RunsExactlyFourWorkers) {
  Scheduler scheduler;
  auto gate = std::make_shared<Gate>();
  // Four tasks that each hold their thread until all four run at once: possible only with four workers.
  std::vector<std::future<bool>> held;
  for (int i = 0; i < 4; ++i) {
    // Patient: all four must meet however slowly a loaded machine schedules the workers.
    held.push_back(
        asio::co_spawn(scheduler.executor(), hold_worker(gate, 4, test_support::kTestDeadline), asio::use_future));
  }
  for (auto& h : held) EXPECT_TRUE(h.get());
  EXPECT_EQ(gate->threads.size(), 4u);

  // With all four workers held, a fifth task can only run on a fifth thread. Give it a while to show
  // up there, then let the holders go: it must then run on one of the four held threads.
  auto hold = std::make_shared<Hold>();
  for (int i = 0; i < 4; ++i) asio::post(scheduler.executor(), [hold] { hold->hold(); });
  const auto deadline = std::chrono::steady_clock::now() + test_support::kTestDeadline;
  while (hold->holding() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(hold->holding(), 4u);
  auto fifth = std::make_shared<std::promise<std::thread::id>>();
  auto fifth_ran = fifth->get_future();
  asio::post(scheduler.executor(), [fifth] { fifth->set_value(std::this_thread::get_id()); });
  const bool ran_while_held = fifth_ran.wait_for(100ms) == std::future_status::ready;
  hold->release();
  EXPECT_FALSE(ran_while_held) << "a fifth task ran while four workers were held";
  ASSERT_EQ(fifth_ran.wait_for(test_support::kTestDeadline), std::future_status::ready);
  const std::thread::id fifth_thread = fifth_ran.get();
  std::lock_guard lock(hold->mutex);
  EXPECT_EQ(hold->held.count(fifth_thread), 1u) << "the fifth task ran on a thread of its own";
}

asio::awaitable<std::pair<std::thread::id, std::thread::id>> blocking_round_trip(BlockingHandle pool) {
  // Named before the co_await (CONTRIBUTING.md).
  auto job = [] { return std::this_thread::get_id(); };
  auto running = run_blocking(pool, job);
  auto worker = co_await std::move(running);
  co_return std::pair{worker, std::this_thread::get_id()};
}

TEST(Scheduler, RunBlockingRunsOnThePoolAndResumesOnTheCallersExecutor) {
  Scheduler scheduler;
  // The caller is a single-threaded context of the test: after the blocking job it must be back there.
  asio::io_context ctx;
  std::thread::id ctx_thread;
  auto [pool_thread, resumed_on] = test_support::run_bounded(
      ctx,
      [](BlockingHandle pool, std::thread::id* self) -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        *self = std::this_thread::get_id();
        co_return co_await blocking_round_trip(pool);
      }(scheduler.blocking(), &ctx_thread));
  EXPECT_NE(pool_thread, ctx_thread);
  EXPECT_EQ(resumed_on, ctx_thread);

  // On the main pool, through a strand: resumed inside the same strand.
  using Strand = asio::strand<asio::any_io_executor>;
  Strand strand = asio::make_strand(scheduler.executor());
  bool in_strand = block_on(strand, [](BlockingHandle pool, Strand s) -> asio::awaitable<bool> {
    auto job = [] { return 1; };
    auto running = run_blocking(pool, job);
    (void)co_await std::move(running);
    co_return s.running_in_this_thread();
  }(scheduler.blocking(), strand));
  EXPECT_TRUE(in_strand);
}

TEST(Scheduler, RunBlockingRethrowsTheJobsException) {
  Scheduler scheduler;
  EXPECT_THROW(scheduler.block_on([](BlockingHandle pool) -> asio::awaitable<int> {
    auto job = []() -> int { throw std::runtime_error("disk gone"); };
    auto running = run_blocking(pool, job);
    co_return co_await std::move(running);
  }(scheduler.blocking())),
               std::runtime_error);
}

asio::awaitable<void> read_forever(BlockingHandle pool, int fd, std::shared_ptr<std::atomic<bool>> entered,
                                   std::shared_ptr<std::atomic<bool>> returned) {
  auto job = [fd, entered, returned] {
    entered->store(true);
    char c;
    (void)::read(fd, &c, 1);
    returned->store(true);
  };
  auto running = run_blocking(pool, std::move(job));
  co_await std::move(running);
}

asio::awaitable<void> follow_feed(BroadcastReceiver<int> rx) {
  for (;;) {
    auto got = co_await rx.recv();
    if (got.is_closed()) break;
  }
}

TEST(Scheduler, ShutdownDoesNotWaitForABlockedReaderOrAnEndlessFeed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto [feed_tx, feed_rx] = make_broadcast<int>(4);
  std::chrono::steady_clock::duration shutdown_took{};
  {
    Scheduler scheduler;
    asio::co_spawn(scheduler.executor(), read_forever(scheduler.blocking(), fds[0], entered, returned), asio::detached);
    asio::co_spawn(scheduler.executor(), follow_feed(std::move(feed_rx)), asio::detached);
    // The reader must be inside its job, not merely queued (a queued job is dropped, not left behind).
    ASSERT_TRUE(wait_until_set(*entered));
    const auto started = std::chrono::steady_clock::now();
    scheduler.shutdown();
    shutdown_took = std::chrono::steady_clock::now() - started;
  }
  // Only the write below releases the reader, so a shutdown that waited for it would never return; the
  // bound is there to report that instead of hanging, and is generous for a loaded machine.
  EXPECT_LT(shutdown_took, 60s);
  EXPECT_FALSE(returned->load());
  // Release the abandoned reader so the process ends clean.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(wait_until_set(*returned));
  EXPECT_TRUE(wait_until_sole_owner(returned));
  ::close(fds[0]);
  ::close(fds[1]);
}

// What the job holds is released slowly: a caller resumed before that would shut the pool down while the
// thread still counts as busy, and the thread would be left to end on its own (at process exit, after the
// libraries' own clean-up).
struct SlowRelease {
  ~SlowRelease() { std::this_thread::sleep_for(30ms); }
};

asio::awaitable<void> run_slowly_released_job(BlockingHandle pool) {
  auto job = [held = std::make_shared<SlowRelease>()] { return 1; };
  auto running = run_blocking(pool, std::move(job));
  (void)co_await std::move(running);
}

TEST(BlockingPool, ACallerResumesOnlyOnceItsJobIsGoneSoAShutdownRightAfterJoinsTheThread) {
  for (int round = 0; round < 3; ++round) {
    BlockingPool pool(2);
    asio::io_context ctx;
    test_support::run_bounded(ctx, run_slowly_released_job(pool.handle()));
    pool.shutdown();
    EXPECT_EQ(pool.thread_count(), 0u) << "round " << round;
  }
}

TEST(BlockingPool, StartsThreadsOnDemandAndShutdownLeavesOnlyTheStuckOnes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto done = std::make_shared<std::atomic<int>>(0);
  auto stuck_entered = std::make_shared<std::atomic<bool>>(false);
  auto stuck_returned = std::make_shared<std::atomic<bool>>(false);
  {
    BlockingPool pool(8);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([done] { ++*done; }));
    ASSERT_TRUE(pool.submit([fd = fds[0], stuck_entered, stuck_returned] {
      stuck_entered->store(true);
      char c;
      (void)::read(fd, &c, 1);
      stuck_returned->store(true);
    }));
    auto deadline = std::chrono::steady_clock::now() + test_support::kTestDeadline;
    while (done->load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Shut down only once the reader is inside its job: a job still queued is dropped instead.
    ASSERT_TRUE(wait_until_set(*stuck_entered));
    // The quick jobs (the only other owners of `done`) are destroyed, so their threads are about to leave
    // them; the grace covers the last step even on a loaded machine (the reader makes shutdown use all of it).
    ASSERT_TRUE(wait_until_sole_owner(done));
    EXPECT_GE(pool.thread_count(), 1u);
    EXPECT_LE(pool.thread_count(), 4u);
    pool.shutdown(2s);
    // The idle threads were joined; the reader is still inside its job.
    EXPECT_EQ(pool.thread_count(), 1u);
    EXPECT_FALSE(pool.submit([] {}));
  }
  EXPECT_EQ(done->load(), 3);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(wait_until_set(*stuck_returned));
  EXPECT_TRUE(wait_until_sole_owner(stuck_returned));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ThreadRuntime, RunsTasksOnItsOwnThreadAndJoinWaitsForThem) {
  auto rt = ThreadRuntime::start();
  ASSERT_TRUE(rt.has_value()) << rt.error();
  auto id = (*rt)->block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_NE(id, std::this_thread::get_id());
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn((*rt)->executor(),
                   [](std::shared_ptr<std::atomic<int>> d) -> asio::awaitable<void> {
                     co_await test_support::yield_a_few(5);
                     ++*d;
                   }(done),
                   asio::detached);
  }
  (*rt)->join();
  EXPECT_EQ(done->load(), 3);
}

TEST(ThreadRuntime, BlockOnRethrows) {
  auto rt = ThreadRuntime::start();
  ASSERT_TRUE(rt.has_value());
  EXPECT_THROW((*rt)->block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("stage failed");
    co_return;
  }()),
               std::runtime_error);
}

}  // namespace
}  // namespace mirvak::kernel::async
