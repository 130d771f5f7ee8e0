// Output compression: the cap, the elision notice, character boundaries and the final line.
#include "kernel/engine/context/compressor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::kernel::engine {
namespace {

TEST(FixedCapCompressor, KeepsOutputUpToTheCapWhole) {
  const FixedCapCompressor compressor;
  const std::string text(16384, 'a');
  const auto out = compressor.compress(text, {"bash", 0});
  EXPECT_EQ(out.text, text);
  EXPECT_FALSE(out.compressed);
  EXPECT_EQ(out.kept_bytes, 16384u);
  EXPECT_EQ(out.original_bytes, 16384u);
}

TEST(FixedCapCompressor, CutsOneByteOverTheCapWithTheNotice) {
  const FixedCapCompressor compressor;
  const std::string text(16385, 'a');
  const auto out = compressor.compress(text, {"bash", 0});
  EXPECT_TRUE(out.compressed);
  EXPECT_EQ(out.kept_bytes, 16384u);
  EXPECT_EQ(out.original_bytes, 16385u);
  // The last line is a run of "a" the head already shows: no final-line repeat.
  EXPECT_EQ(out.text, std::string(16384, 'a') + "\n[truncated: 1 bytes elided]");
}

TEST(FixedCapCompressor, NeverSplitsACharacterStraddlingTheCap) {
  // "é" (two bytes) occupies bytes 9 and 10; the cap of 10 falls inside it.
  const std::string text = std::string(9, 'x') + "\xC3\xA9" + "yyyy";
  const FixedCapCompressor compressor(10);
  const auto out = compressor.compress(text, {"read_file", 0});
  EXPECT_EQ(out.kept_bytes, 9u);
  EXPECT_EQ(out.text.substr(0, 10), std::string(9, 'x') + "\n");
  EXPECT_NE(out.text.find("[truncated: 6 bytes elided]"), std::string::npos);
  // A four-byte character across the cap is dropped entirely as well.
  const std::string emoji = std::string(8, 'x') + "\xF0\x9F\x98\x80" + "z";
  const auto cut = FixedCapCompressor(10).compress(emoji, {"t", 0});
  EXPECT_EQ(cut.kept_bytes, 8u);
}

TEST(FixedCapCompressor, RequestCapOverridesTheCompressorsOwn) {
  const FixedCapCompressor compressor(4);
  EXPECT_FALSE(compressor.compress("abcdef", {"t", 100}).compressed);
  EXPECT_TRUE(compressor.compress("abcdef", {"t", 0}).compressed);
}

// A failed command must not read as a success once its output is cut: the exit line stays.
TEST(FixedCapCompressor, KeepsTheFinalStatusLineTheCutWouldHide) {
  std::string output(20000, 'o');
  output += "\n\n[stderr]\nerror: build failed\n\n[exit 2]\n";
  const auto out = FixedCapCompressor().compress(output, {"bash", 0});
  EXPECT_EQ(out.kept_bytes, 16384u);
  const std::string notice = "\n[truncated: " + std::to_string(output.size() - 16384) + " bytes elided]";
  EXPECT_EQ(out.text, std::string(16384, 'o') + notice + "\n[exit 2]");
}

TEST(FinalStatusLine, Cases) {
  struct Case {
    std::string output;
    std::size_t cut;
    std::string expected;
  };
  const Case cases[] = {
      {"head\nmore\nFAILED 3 tests\n", 4, "FAILED 3 tests"},
      {"head\nmore\r\n[exit 1]\r\n\n  \n", 4, "[exit 1]"},
      {"all kept\n", 20, ""},                                       // the head already shows it
      {std::string(5, 'a') + "\n" + std::string(600, 'b'), 3, ""},  // too long to repeat
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(final_status_line(c.output, c.cut), c.expected) << c.output.substr(0, 40);
}

}  // namespace
}  // namespace mirvak::kernel::engine
