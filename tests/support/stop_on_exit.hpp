// Stops a program a test runs in the background however the test ends, a failed assertion included.
#pragma once

#include <atomic>
#include <future>

namespace mirvak::test_support {

/// Sets `stop` (the program's interrupt condition) and waits for `running` when the scope ends.
template <class Result>
struct StopOnExit {
  std::atomic<bool>& stop;
  std::future<Result>& running;
  ~StopOnExit() {
    stop = true;
    if (running.valid()) running.wait();
  }
};

}  // namespace mirvak::test_support
