// Injectable monotonic clock and timer: steady time in production, a hand-driven clock in tests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace mirvak::kernel::async {

using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicDuration = std::chrono::steady_clock::duration;

/// Monotonic time and timers, for time-outs and periodic ticks.
///
/// Thread safety: implementations may be used from any thread.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;

  [[nodiscard]] virtual MonotonicTime now() const = 0;

  /// Completes once now() >= deadline (at once when it already is). Resumes on the caller's executor;
  /// throws system_error(operation_aborted) when cancelled, so it can be raced.
  [[nodiscard]] virtual boost::asio::awaitable<void> wait_until(MonotonicTime deadline) = 0;

  [[nodiscard]] boost::asio::awaitable<void> sleep_for(MonotonicDuration d) { return wait_until(now() + d); }
};

/// std::chrono::steady_clock with Asio steady timers on the awaiting coroutine's executor.
[[nodiscard]] std::shared_ptr<MonotonicClock> make_steady_clock();

/// A clock that only moves when told to. advance() fires the timers it passes at once, earliest deadline
/// first (equal deadlines in the order they were set), by posting each waiter to its executor.
class ManualClock final : public MonotonicClock {
 public:
  explicit ManualClock(MonotonicTime start = MonotonicTime{} + std::chrono::hours(1));
  ~ManualClock() override;

  [[nodiscard]] MonotonicTime now() const override;
  [[nodiscard]] boost::asio::awaitable<void> wait_until(MonotonicTime deadline) override;

  /// Moves time forward by `d` and fires every timer whose deadline is now reached.
  void advance(MonotonicDuration d);
  /// Number of timers still waiting (cancelled ones not counted).
  [[nodiscard]] std::size_t waiting() const;

 private:
  struct State;
  static boost::asio::awaitable<void> wait_on(std::shared_ptr<State> state, MonotonicTime deadline);
  std::shared_ptr<State> state_;
};

}  // namespace mirvak::kernel::async
