// Breaking transcript lines into rows at word boundaries.
#include "frontends/repl/terminal/word_wrap.hpp"

#include <gtest/gtest.h>

namespace mirvak::frontends::repl {
namespace {

using Rows = std::vector<std::string>;

// Checks how a line is split into rows for a width counted in terminal columns, not bytes. A table
// pairs lines and widths with the rows expected from wrap_line, and the other tests cover tab
// expansion and the byte ranges that wrap_rows returns.
TEST(WordWrap, BreaksAtTheLastBlankThatFits) {
  struct Case {
    const char* what;
    std::string line;
    std::size_t width;
    Rows rows;
  };
  // In "one   two" at width 4 the break swallows all three blanks. Four wide characters at width 5
  // give two rows of two, since a third would need column 6.
  const std::vector<Case> cases = {
      {"a line that fits stays whole", "short line", 20, {"short line"}},
      {"breaks before the word that would cross the edge", "the quick brown fox", 10, {"the quick", "brown fox"}},
      {"a row full up to a blank breaks there", "abcde fgh", 5, {"abcde", "fgh"}},
      {"several blanks at a break belong to no row", "one   two", 4, {"one", "two"}},
      {"a word longer than the row is cut at the width", "abcdefghij kl", 4, {"abcd", "efgh", "ij", "kl"}},
      {"an indentation is kept and is no place to break", "    indented words", 12, {"    indented", "words"}},
      {"an empty line is one empty row", "", 10, {""}},
      {"a width of 0 leaves the line whole", "no width known", 0, {"no width known"}},
      {"wide characters take two columns",
       "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c",
       5,
       {"\xe4\xbd\xa0\xe5\xa5\xbd", "\xe4\xb8\x96\xe7\x95\x8c"}},
      {"a combining mark takes no column",
       "e\xcc\x81"
       "e\xcc\x81"
       "e\xcc\x81 x",
       3,
       {"e\xcc\x81"
        "e\xcc\x81"
        "e\xcc\x81",
        "x"}},
      {"a wide character in a one-column row still gets a row", "\xe4\xbd\xa0", 1, {"\xe4\xbd\xa0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_line(c.line, c.width), c.rows) << c.what;
}

TEST(WordWrap, TabsBecomeTheBlanksToTheNextStop) {
  // Stops are 8 columns apart, so the tab after "a" becomes 7 blanks. In the next line the wide
  // character fills two columns after the first stop, which leaves 6.
  EXPECT_EQ(expand_tabs("a\tb"), "a       b");
  EXPECT_EQ(expand_tabs("\t\xe4\xbd\xa0\tx"), "        \xe4\xbd\xa0      x");
  EXPECT_EQ(expand_tabs("no tabs"), "no tabs");
}

TEST(WordWrap, RowsAreByteRangesOfTheLine) {
  const std::string line = "alpha beta gamma";
  const auto rows = wrap_rows(line, 11);
  ASSERT_EQ(rows.size(), 2u);
  // Ranges are half-open: "alpha beta" is bytes 0 to 10, the blank at byte 10 belongs to no row,
  // and "gamma" starts at 11.
  EXPECT_EQ(rows[0], (WrappedRow{0, 10}));
  EXPECT_EQ(rows[1], (WrappedRow{11, 16}));
}

}  // namespace
}  // namespace mirvak::frontends::repl
