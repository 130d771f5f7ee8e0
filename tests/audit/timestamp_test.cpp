// Envelope time stamps.
#include "audit/timestamp.hpp"

#include <gtest/gtest.h>

namespace mirvak::audit {
namespace {

using namespace std::chrono;

// Checks that a fraction is written in groups of three digits, and with no more groups than the
// value needs.
TEST(Rfc3339Utc, FractionOnlyAsLongAsNeeded) {
  const sys_seconds base = sys_days(year(2025) / 3 / 1) + hours(9) + minutes(15) + seconds(2);
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2025-03-01T09:15:02+00:00"},
      {milliseconds(250), "2025-03-01T09:15:02.250+00:00"},
      {microseconds(123456), "2025-03-01T09:15:02.123456+00:00"},
      {nanoseconds(1), "2025-03-01T09:15:02.000000001+00:00"},
      {microseconds(1000), "2025-03-01T09:15:02.001+00:00"},
  };
  // The length follows the value, not the unit it came in: 1000 microseconds equal 1 millisecond,
  // so the text ends in .001 and not in .001000.
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(base) + duration_cast<system_clock::duration>(c.extra)), c.text);
  }
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(sys_days(year(1970) / 1 / 1))), "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace mirvak::audit
