// Text written to a stream handed on line by line.
#include "frontends/repl/line_stream.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mirvak::frontends::repl {
namespace {

// Feeds a LineStream in pieces and records what its callback gets: each line as soon as its
// newline arrives, without the newline, and an unfinished line at a flush.
TEST(LineStream, CompleteLinesAtOnceAndTheRestAtAFlush) {
  std::vector<std::string> lines;
  LineStream stream([&](std::string_view line) { lines.emplace_back(line); });
  stream << "first\nsec";
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
  stream << "ond\n\nthird" << 'x';
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", ""}));
  stream << std::flush;
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "thirdx"}));
  // Nothing is pending now, so a second flush must not hand on an empty line.
  stream << std::flush;
  EXPECT_EQ(lines.size(), 4u);
}

}  // namespace
}  // namespace mirvak::frontends::repl
