// Pool work started ahead of its user and waited for when its owner goes.
#include "kernel/async/background_job.hpp"

#include "kernel/async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace mirvak::kernel::async {
namespace {

TEST(BackgroundJob, LeavingTheScopeWaitsForTheWorkAndAJobThePoolRefusesIsNotWaitedFor) {
  BlockingPool pool(2);
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  std::thread releaser;
  {
    const BackgroundJob job(pool.handle(), [&] {
      entered.set_value();
      release.get_future().wait();
      finished.store(true);
    });
    entered.get_future().wait();
    // Released only once the work runs: the scope's end must still wait for it to return.
    releaser = std::thread([&] { release.set_value(); });
  }
  EXPECT_TRUE(finished.load()) << "the job's owner went before its work ended";
  releaser.join();

  pool.shutdown();
  bool ran = false;
  {
    const BackgroundJob refused(pool.handle(), [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mirvak::kernel::async
