// The short duration text.
#include "kernel/util/duration.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::util {
namespace {

using namespace std::chrono_literals;

// The unit is the largest one the value reaches, from seconds down to nanoseconds, and the
// fraction drops its trailing zeros. So 1s + 50ms gives 1.05s, while 999999999ns stays in
// milliseconds instead of rounding up to 1s.
TEST(DurationTextTest, Forms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {30s, "30s"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {1s + 1ns, "1.000000001s"},
      {1s + 50ms, "1.05s"},
      {3600s, "3600s"},
      {250ms, "250ms"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1ms + 1ns, "1.000001ms"},
      {1us, "1\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {999us, "999\u00B5s"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1ns, "1ns"},
      {0ns, "0ns"},
      {-5s, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text) << c.d.count();
}

TEST(DurationTextTest, SecondsAndNanosForm) {
  EXPECT_EQ(duration_text(18446744073709551615ull, 999999999u), "18446744073709551615.999999999s");
  EXPECT_EQ(duration_text(0, 1'500'000'000u), "1.5s");  // over-full nanos carry
  EXPECT_EQ(duration_text(0, 0), "0ns");
  // Carrying 4 seconds into a seconds count already at the 64-bit maximum would overflow, so the
  // expected text stops at the largest value, with 999999999 nanos.
  EXPECT_EQ(duration_text(18446744073709551615ull, 4'000'000'000u), "18446744073709551615.999999999s");
}

}  // namespace
}  // namespace mirvak::kernel::util
