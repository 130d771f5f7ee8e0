// The clock port: wall-clock time, its UTC text and asynchronous sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace mirvak::kernel::ports {

/// Seconds since 1970-01-01T00:00:00Z as "YYYY-MM-DDTHH:MM:SSZ" (the year with at least four
/// digits, so the second after 9999-12-31T23:59:59Z is 10000-01-01T00:00:00Z).
[[nodiscard]] std::string iso_from_epoch_secs(std::uint64_t secs);

/// Whole seconds since the Unix epoch of a wall-clock time; 0 for a time before the epoch.
[[nodiscard]] std::uint64_t epoch_secs(std::chrono::system_clock::time_point t);

/// Wall-clock time for records and asynchronous sleeping for back-off. Implementations are
/// safe to call from any task at the same time.
class Clock {
 public:
  virtual ~Clock() = default;

  /// The current wall-clock time.
  [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
  /// The current time in UTC as text: `iso_from_epoch_secs(epoch_secs(now()))`.
  [[nodiscard]] virtual std::string now_iso() const;
  /// Completes after the duration, on the caller's executor. Cancelling the awaiting operation
  /// (through its cancellation slot) ends the sleep early without an exception.
  [[nodiscard]] virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration);
};

/// The operating system's wall clock; holds nothing.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point now() const override;
};

}  // namespace mirvak::kernel::ports
