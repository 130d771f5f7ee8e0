// Pool work waited for when its owner goes.
#include "kernel/async/background_job.hpp"

#include <memory>
#include <utility>

namespace mirvak::kernel::async {

BackgroundJob::BackgroundJob(const BlockingHandle& pool, std::function<void()> work) {
  auto promise = std::make_shared<std::promise<void>>();
  done_ = promise->get_future();
  // A job the pool drops unrun breaks the promise, which ends the wait as well.
  const bool queued = pool.submit([promise, work = std::move(work)] {
    work();
    promise->set_value();
  });
  if (!queued) done_ = {};
}

BackgroundJob::~BackgroundJob() {
  if (done_.valid()) done_.wait();
}

}  // namespace mirvak::kernel::async
