// The program's main scheduler (exactly 4 workers) with its blocking pool, and the single-threaded
// scheduler that a sub-agent run gets on a thread of its own.
#pragma once

#include "kernel/async/block_on.hpp"
#include "kernel/async/blocking_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace mirvak::kernel::async {

/// One io_context run by exactly 4 worker threads (timers and I/O), plus a separate blocking pool.
/// Sessions put their tasks on strands of executor().
///
/// Thread safety: executor() and blocking() may be used from any thread; shutdown() from one, and not from
/// a worker.
class Scheduler {
 public:
  static constexpr std::size_t kWorkerThreads = 4;

  /// Starts the workers. Throws std::system_error when a thread cannot be started.
  explicit Scheduler(std::size_t blocking_threads = BlockingPool::kDefaultMaxThreads);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  [[nodiscard]] boost::asio::any_io_executor executor() const;
  [[nodiscard]] BlockingHandle blocking() const;

  /// Runs the top-level function on the workers; the calling thread blocks until it returns.
  template <class T>
  T block_on(boost::asio::awaitable<T> main_fn) {
    return async::block_on(executor(), std::move(main_fn));
  }

  /// Stops the workers at once, whatever tasks are still pending (a feed that never closes, a task
  /// waiting for input), and joins them; then shuts the blocking pool down with `blocking_grace` (a
  /// thread stuck in a read is left behind, never waited for). Pending tasks are destroyed with the
  /// scheduler. Idempotent.
  void shutdown(std::chrono::milliseconds blocking_grace = std::chrono::milliseconds(0));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A single-threaded scheduler on a thread of its own, for a sub-agent run.
///
/// Thread safety: executor() from any thread; join() and stop() from the owning thread.
class ThreadRuntime {
 public:
  /// Starts the thread. Fails with "sub-agent runtime init: {}".
  [[nodiscard]] static std::expected<std::unique_ptr<ThreadRuntime>, std::string> start();
  ThreadRuntime(const ThreadRuntime&) = delete;
  ThreadRuntime& operator=(const ThreadRuntime&) = delete;
  /// stop(), then joins the thread.
  ~ThreadRuntime();

  [[nodiscard]] boost::asio::any_io_executor executor() const;

  /// Runs `task` on this runtime's thread; the calling thread blocks until it returns.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return async::block_on(executor(), std::move(task));
  }

  /// Waits until every task spawned on the runtime has ended, then joins the thread.
  void join();
  /// Ends the thread's loop at once; tasks still pending are destroyed with the runtime.
  void stop();

 private:
  struct Impl;
  explicit ThreadRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvak::kernel::async
