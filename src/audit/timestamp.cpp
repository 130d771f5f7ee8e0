// Envelope time stamps.
#include "audit/timestamp.hpp"

#include <cstdio>

namespace mirvak::audit {

// Formats a time point as RFC 3339 text by splitting it once into whole seconds and a nanosecond
// remainder, then printing the date, the time of day and an optional fraction.
std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(at.time_since_epoch());
  // Rounding down keeps the remainder from going negative before 1970: half a second before the
  // epoch gives second -1 and 500,000,000 ns, printed as 1969-12-31T23:59:59.500+00:00.
  auto secs = floor<seconds>(ns_total);
  auto frac = (ns_total - secs).count();  // 0..999,999,999
  const sys_days day = floor<days>(sys_seconds(secs));
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> tod(secs - day.time_since_epoch());
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    // The coarsest exact unit wins: 120,000,000 ns prints .120, 1,000 ns prints .000001 and 1,500
    // ns prints .000001500.
    if (frac % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac / 1'000'000));
    } else if (frac % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac / 1'000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace mirvak::audit
