// Wall clocks for tests: fixed, recording every sleep, or sleeping until the test lets it go.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/async/async_notify.hpp"
#include "kernel/ports/clock.hpp"

namespace mirvak::test_support {

/// 2023-11-14T22:13:20Z, the second most fixtures use.
inline constexpr std::chrono::seconds kFixedEpoch{1'700'000'000};

/// Always reads the same time point.
class FixedClock final : public kernel::ports::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t = std::chrono::system_clock::time_point(kFixedEpoch))
      : t_(t) {}
  std::chrono::system_clock::time_point now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

/// Reads the fixed second; each sleep records its duration and returns at once.
///
/// Thread safety: `sleep` and `slept` may be called from any thread.
class RecordingClock : public kernel::ports::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(kFixedEpoch);
  }
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    record(d);
    co_return;
  }
  [[nodiscard]] std::vector<std::chrono::milliseconds> slept() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 protected:
  void record(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

/// A recording clock whose sleep then waits until `release` is called, however long it asked for.
/// Being cancellable, it ends early only when its waiter is cancelled.
///
/// Thread safety: every member may be called from any thread.
class GatedClock final : public RecordingClock {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    record(d);
    auto gate = gate_;
    auto waiting = gate.wait();
    co_await std::move(waiting);
  }
  /// Lets one sleeper go (or the next one, when none sleeps yet).
  void release() const { gate_.notify(); }

 private:
  kernel::async::AsyncNotify gate_;
};

}  // namespace mirvak::test_support
