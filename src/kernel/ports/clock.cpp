// System clock, UTC time stamps and the timer-based sleep.
#include "kernel/ports/clock.hpp"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirvak::kernel::ports {

// Turns wall-clock time into UTC text and suspends coroutines on a timer. now_iso chains now(),
// epoch_secs and iso_from_epoch_secs, so a clock that overrides only now() gets matching text.
std::string iso_from_epoch_secs(std::uint64_t secs) {
  // Civil-from-days over unsigned integers, with days counted from 0000-03-01.
  const std::uint64_t sod = secs % 86400;
  const std::uint64_t hour = sod / 3600;
  const std::uint64_t minute = (sod % 3600) / 60;
  const std::uint64_t second = sod % 60;
  // Years start in March here, which puts the leap day last. For secs 0, z is 719468, era 4, doe
  // 135080, yoe 369, doy 306 and mp 10, giving 1970-01-01.
  const std::uint64_t z = secs / 86400 + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z % 146097;
  const std::uint64_t yoe = (doe + doe / 36524 - doe / 1460 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they need the extra 1.
  const std::uint64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02uZ", static_cast<std::int32_t>(year),
                static_cast<unsigned>(month), static_cast<unsigned>(day), static_cast<unsigned>(hour),
                static_cast<unsigned>(minute), static_cast<unsigned>(second));
  return buf;
}

std::uint64_t epoch_secs(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // A negative count would wrap to a huge value in the cast.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string Clock::now_iso() const { return iso_from_epoch_secs(epoch_secs(now())); }

boost::asio::awaitable<void> Clock::sleep(std::chrono::nanoseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(duration);
  // as_tuple returns the error code as a value; it is dropped, so callers cannot tell a cancelled
  // sleep from a full one.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

std::chrono::system_clock::time_point SystemClock::now() const { return std::chrono::system_clock::now(); }

}  // namespace mirvak::kernel::ports
