// The pool for blocking work (file walks, transfers, waits with no async form) and run_blocking.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace mirvak::kernel::async {

namespace detail {
struct BlockingState;
}

/// A cheap, copyable reference to a blocking pool, for run_blocking. Submitting through it after the pool
/// shut down fails.
class BlockingHandle {
 public:
  /// Queues `job` for a pool thread. False once the pool shut down. `then`, when given, runs on the same
  /// thread after the job has been destroyed and the thread counts as free again: a shutdown that it
  /// leads to (a caller it resumes) joins the thread instead of leaving it to end on its own.
  bool submit(std::function<void()> job, std::function<void()> then = {}) const;

 private:
  friend class BlockingPool;
  explicit BlockingHandle(std::shared_ptr<detail::BlockingState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::BlockingState> state_;
};

/// Threads started on demand, up to a maximum, that run blocking jobs in submission order.
///
/// Thread safety: submit may be called from any thread; shutdown from one.
class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 64;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  /// shutdown() with no grace.
  ~BlockingPool();

  [[nodiscard]] BlockingHandle handle() const { return BlockingHandle(state_); }
  bool submit(std::function<void()> job) const { return handle().submit(std::move(job)); }

  /// Stops taking jobs and drops the queued ones, then joins the threads that become free within `grace`.
  /// Threads still inside a job (a read that never returns) are left to finish on their own: shutdown
  /// never hangs on them.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  /// Threads started so far and not yet ended.
  [[nodiscard]] std::size_t thread_count() const;

 private:
  std::shared_ptr<detail::BlockingState> state_;
};

namespace detail {

/// Runs `job` on the pool; the caller resumes on its own executor when the job has returned. Cancelling
/// the caller abandons the job (it still runs to its end). Throws operation_aborted when the pool shut
/// down before running it.
boost::asio::awaitable<void> run_on_pool(BlockingHandle pool, std::function<void()> job);

template <class R>
struct BlockingResult {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingResult<void> {
  std::exception_ptr error;
};

template <class R, class F>
boost::asio::awaitable<R> run_blocking_impl(BlockingHandle pool, F f) {
  auto out = std::make_shared<BlockingResult<R>>();
  // Named before the co_await (CONTRIBUTING.md).
  std::function<void()> job = [out, fn = std::make_shared<F>(std::move(f))]() {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
      } else {
        out->value.emplace((*fn)());
      }
    } catch (...) {
      out->error = std::current_exception();
    }
  };
  auto running = run_on_pool(std::move(pool), std::move(job));
  co_await std::move(running);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

}  // namespace detail

/// Runs `f` on a thread of the blocking pool and resumes the caller on its own executor with the result
/// (an exception from `f` is rethrown in the caller).
///
/// Build `f` in a local first and await a local (CONTRIBUTING.md: temporaries in a co_await expression).
template <class F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingHandle pool, F f) {
  return detail::run_blocking_impl<std::invoke_result_t<F&>, F>(std::move(pool), std::move(f));
}

}  // namespace mirvak::kernel::async
