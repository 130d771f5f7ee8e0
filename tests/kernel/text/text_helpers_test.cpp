// Unicode trimming, line splitting and one-decimal formatting.
#include "kernel/text/lines.hpp"
#include "kernel/text/number_format.hpp"
#include "kernel/text/whitespace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirvak::kernel::text {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\xC2\x85\xC2\xA0 x y\xE3\x80\x80\t\n"), "x y");  // U+0085, U+00A0, U+3000
  EXPECT_EQ(trim("\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F"
                 "a"),
            "a");
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "a"),
            "\xE2\x80\x8B"
            "a");                     // U+200B has no White_Space property
  EXPECT_EQ(trim(" \xFF "), "\xFF");  // ill-formed bytes are kept
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim("\xC2\xA0\xC2\xA0"), "");
  EXPECT_TRUE(is_blank("\xE3\x80\x80 \r"));
  EXPECT_FALSE(is_blank("\xC3\xA9"));
  int count = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) count += is_unicode_whitespace(cp) ? 1 : 0;
  EXPECT_EQ(count, 25);
}

TEST(SplitLines, SplitsAtLineFeedAndDropsOneCarriageReturn) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a"), V{"a"});
  EXPECT_EQ(split_lines("a\n"), V{"a"});
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\r\nb"), (V{"a\r", "b"}));
  EXPECT_EQ(split_lines("a\rb\r"), V{"a\rb\r"});  // a lone CR is not a line end
  EXPECT_EQ(split_lines("\n"), V{""});
}

// Every length around the sixteen-byte steps and the 255 steps a lane's count holds, line ends at each
// place, against counting byte by byte.
TEST(CountLineEnds, AgreesWithCountingEachByte) {
  for (const std::size_t length : {0, 1, 15, 16, 17, 31, 4079, 4080, 4081, 9000}) {
    for (const std::size_t every : {1, 2, 7, 16, 300}) {
      std::string text(length, 'x');
      for (std::size_t i = every - 1; i < length; i += every) text[i] = '\n';
      EXPECT_EQ(count_line_ends(text), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')))
          << length << " every " << every;
    }
  }
}

TEST(FormatOneDecimal, RoundsTheBinaryValueHalfToEven) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.049, "1.0"},
      {1.05, "1.1"},  // 1.05 is slightly above 1.05 in binary
      {1.051, "1.1"},
      {65.536, "65.5"},
      {0.25, "0.2"},
      {0.75, "0.8"},
      {2.25, "2.2"},
      {0.35, "0.3"},  // 0.34999999999999997...
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.25, "-1.2"},
      {1e20, "100000000000000000000.0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_one_decimal(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace mirvak::kernel::text
