// Work started on the blocking pool ahead of the caller that needs its result, waited for at scope end.
#pragma once

#include <functional>
#include <future>

#include "kernel/async/blocking_pool.hpp"

namespace mirvak::kernel::async {

/// Runs `work` on the pool at once; whoever needs what it prepares calls the same idempotent function,
/// which finds it done or waits for it. Destroying the job waits for `work` to end, so nothing it
/// touches is torn down under it when the caller leaves early.
///
/// Thread safety: construct and destroy on one thread; `work` runs on a pool thread.
class BackgroundJob {
 public:
  BackgroundJob(const BlockingHandle& pool, std::function<void()> work);
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

 private:
  std::future<void> done_;
};

}  // namespace mirvak::kernel::async
