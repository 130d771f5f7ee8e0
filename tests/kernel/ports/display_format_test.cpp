// Formatters of transcript rows.
#include "kernel/ports/display_format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "kernel/ports/terminal_text.hpp"

namespace mirvak::kernel::ports {
namespace {

// Clock times are shown in the local zone, so tests with fixed expectations run under UTC and the
// former setting is put back afterwards.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // The value is copied before `setenv`, which may invalidate the pointer that `getenv`
    // returned.
    if (old != nullptr) saved_ = old;
    // Kept apart from the string because an unset TZ and an empty one are different settings, and
    // `TearDown` has to restore the right one.
    had_ = old != nullptr;
    setenv("TZ", "UTC", 1);
    // The C library keeps zone data of its own; without `tzset` a changed variable may not take
    // effect.
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

// Counts below 100 are plain; from 100 on they are thousands rounded to one decimal. An exact
// multiple drops the decimal, so 1000 gives "1k" while 999 rounds up to "1.0k".
TEST(FormatTokenCount, Table) {
  const std::pair<std::uint32_t, const char*> cases[] = {{0, "0"},
                                                         {7, "7"},
                                                         {99, "99"},
                                                         {100, "0.1k"},
                                                         {999, "1.0k"},
                                                         {1000, "1k"},
                                                         {1049, "1.0k"},
                                                         {1051, "1.1k"},
                                                         {1234, "1.2k"},
                                                         {2000, "2k"},
                                                         {4000, "4k"},
                                                         {65536, "65.5k"},
                                                         {4294967295u, "4294967.3k"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(format_token_count(n), want) << n;
}

// The flag keeps the decimal on whole seconds: 2000 ms is "2.0s" with it and "2s" without. A
// fraction such as 1500 ms is shown either way.
TEST(FormatSeconds, DecimalAndWholeForms) {
  EXPECT_EQ(format_seconds(0, false), "0s");
  EXPECT_EQ(format_seconds(0, true), "0.0s");
  EXPECT_EQ(format_seconds(90000, true), "90.0s");
  EXPECT_EQ(format_seconds(90000, false), "90s");
  EXPECT_EQ(format_seconds(2000, true), "2.0s");
  EXPECT_EQ(format_seconds(2000, false), "2s");
  EXPECT_EQ(format_seconds(1500, false), "1.5s");
  EXPECT_EQ(format_seconds(1500, true), "1.5s");
}

// One token stands for four units, rounded up, so 5 gives 2. At the top of the range the rounding
// saturates instead of wrapping to a tiny value: 4294967295 / 4 gives 1073741823, one below the
// exact ceiling.
TEST(EstimatedOutputTokens, RoundsUpAndSaturates) {
  EXPECT_EQ(estimated_output_tokens(0), 0u);
  EXPECT_EQ(estimated_output_tokens(1), 1u);
  EXPECT_EQ(estimated_output_tokens(4), 1u);
  EXPECT_EQ(estimated_output_tokens(5), 2u);
  EXPECT_EQ(estimated_output_tokens(4294967295u), 1073741823u);
}

// The three dots count towards the width, so 141 characters cut to 140 keep 137. Widths up to 3
// have no room for text and dots and get a plain cut.
TEST(TruncateDisplay, CountsScalarsNotBytes) {
  const std::string line140(140, 'a');
  EXPECT_EQ(truncate_display(line140, 140), line140);
  const std::string line141(141, 'b');
  EXPECT_EQ(truncate_display(line141, 140), std::string(137, 'b') + "...");
  EXPECT_EQ(truncate_display("abcdef", 0), "");
  EXPECT_EQ(truncate_display("abcdef", 1), "a");
  EXPECT_EQ(truncate_display("abcdef", 3), "abc");
  EXPECT_EQ(truncate_display("abcdef", 4), "a...");
  // Four two-byte characters fit width 4; five do not.
  EXPECT_EQ(truncate_display("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(truncate_display("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9...");
  EXPECT_EQ(truncate_display("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2), "\xE2\x82\xAC\xE2\x82\xAC");
}

// Blank input becomes "unknown", but text that is not a valid time is returned as it came,
// including 30 February and a time without an offset. Offsets are converted: 18:30:05 at -01:30 is
// 20:00:05 in UTC.
TEST_F(UtcZone, DisplayClockTime) {
  EXPECT_EQ(display_clock_time("unknown"), "unknown");
  EXPECT_EQ(display_clock_time(""), "unknown");
  EXPECT_EQ(display_clock_time("   "), "unknown");
  EXPECT_EQ(display_clock_time("yesterday noon"), "yesterday noon");
  EXPECT_EQ(display_clock_time("2026-12-12T18:30:05Z"), "18:30:05");
  EXPECT_EQ(display_clock_time("2026-12-12T18:30:05.123456+02:00"), "16:30:05");
  EXPECT_EQ(display_clock_time("2026-12-12t18:30:05-01:30"), "20:00:05");
  EXPECT_EQ(display_clock_time("2026-02-30T18:30:05Z"), "2026-02-30T18:30:05Z");
  EXPECT_EQ(display_clock_time("2026-12-12T18:30:05"), "2026-12-12T18:30:05");
}

TEST(DisplayClockTime, FollowsTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // The zone is 5:30 ahead of UTC, so 18:30:05 passes midnight and becomes 00:00:05.
  EXPECT_EQ(display_clock_time("2026-12-12T18:30:05Z"), "00:00:05");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(UtcZone, EndClockTime) {
  // The fraction of the start counts: 59.5 s + 0.6 s passes midnight, while a start cut to 59 s
  // would end at 23:59:59.
  EXPECT_EQ(display_end_clock_time("2026-12-12T23:59:59.500Z", 600), "00:00:00");
  EXPECT_EQ(display_end_clock_time("2026-12-12T10:00:00Z", 3723000), "11:02:03");
  EXPECT_EQ(display_end_clock_time("not a time", 1), std::nullopt);
  EXPECT_EQ(display_end_clock_time("2026-12-12T10:00:00Z", UINT64_MAX), std::nullopt);
  // This duration fits a signed 64-bit number, unlike the one above, but adding the start time to
  // it would overflow.
  EXPECT_EQ(display_end_clock_time("2026-12-12T10:00:00Z", 9223372036854775807ull), std::nullopt);
}

// The flag decides whether a line feed stays. A carriage return is escaped either way, since it
// could overwrite the row, and a tab passes.
TEST(SanitizeTerminalText, EscapesControlSequences) {
  EXPECT_EQ(sanitize_terminal_text("plain text\tok", false), "plain text\tok");
  EXPECT_EQ(sanitize_terminal_text("\x1b[2J\x1b]0;title\x07", false), "\\u{1b}[2J\\u{1b}]0;title\\u{7}");
  EXPECT_EQ(sanitize_terminal_text("a\rb\nc", false), "a\\u{d}b\\u{a}c");
  EXPECT_EQ(sanitize_terminal_text("a\rb\nc", true), "a\\u{d}b\nc");
  // C1 CSI as a UTF-8 character, DEL, and a lone 0x9b byte.
  EXPECT_EQ(sanitize_terminal_text("x\xC2\x9B"
                                   "31m\x7F",
                                   false),
            "x\\u{9b}31m\\u{7f}");
  // The literal is split because a hex escape takes in all hex digits that follow, and "31" would
  // become part of it. A lone 9B is not valid UTF-8 and becomes U+FFFD.
  EXPECT_EQ(sanitize_terminal_text("x\x9B"
                                   "31m",
                                   false),
            "x\xEF\xBF\xBD"
            "31m");
  EXPECT_EQ(sanitize_terminal_text("caf\xC3\xA9 \xE2\x82\xAC", false), "caf\xC3\xA9 \xE2\x82\xAC");
}

// Notices quote peers, processes and file names: what reaches standard error cannot drive the terminal,
// and stays one notice per line.
TEST(SanitizeTerminalText, NoticesReachStandardErrorEscaped) {
  testing::internal::CaptureStderr();
  // The closing line feed stays real to end the notice, while the carriage return inside it is
  // escaped.
  write_stderr_notice("[mirvak] companion bridge loop failed: \x1b]0;owned\x07\x1b[2J\rgone\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[mirvak] companion bridge loop failed: \\u{1b}]0;owned\\u{7}\\u{1b}[2J\\u{d}gone\n");
}

}  // namespace
}  // namespace mirvak::kernel::ports
