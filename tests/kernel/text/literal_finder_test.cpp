// Finding the first place where any of a few strings begins, against a plain search for each string.
#include "kernel/text/literal_finder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kernel::text {
namespace {

constexpr std::size_t npos = std::string_view::npos;

/// The earliest place at or after `from` where one of `strings` begins, one plain search each.
std::size_t plain_find(const std::vector<std::string>& strings, std::string_view text, std::size_t from) {
  std::size_t best = npos;
  for (const std::string& s : strings) {
    if (from <= text.size()) best = std::min(best, text.find(s, from));
  }
  return best;
}

TEST(LiteralFinder, FindsTheEarliestStringFromAnyPlace) {
  const std::string blocks = std::string(40, '.') + "foo" + std::string(30, '.') + "bar";
  const struct {
    std::vector<std::string> strings;
    std::string text;
    std::size_t from;
    std::size_t expected;
  } cases[] = {
      {{"foo", "bar"}, "xxbarxxfoo", 0, 2},
      {{"foo", "bar"}, "xxbarxxfoo", 3, 7},
      {{"aab", "ab"}, "aaab", 0, 1},  // overlapping strings: the earlier start wins
      {{"abc"}, "xxab", 0, npos},     // a string cut off by the end
      {{"longer than the text"}, "short", 0, npos},
      {{"z"}, std::string(33, 'y') + "z", 0, 33},  // one byte, past two blocks
      {{"foo", "bar"}, blocks, 0, 40},             // found by a block step
      {{"foo", "bar"}, blocks, 41, 73},            // then in the tail after the last block
      {{"caf\xC3\xA9"}, "cafe caf\xC3\xA9", 0, 5},
      {{std::string("a\0b", 3)}, std::string("xa\0b", 4), 0, 1},
      {{"foo"}, "foo", 3, npos},
      {{"foo"}, "foo", 4, npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LiteralFinder(c.strings).find(c.text, c.from), c.expected) << c.text << " from " << c.from;
  }
}

// Folded, an ASCII letter stands for both its cases; other bytes, non-ASCII letters among them, only for
// themselves.
TEST(LiteralFinder, FoldsTheCaseOfAsciiLettersOnly) {
  const struct {
    std::vector<std::string> strings;
    std::string text;
    std::size_t expected;
  } cases[] = {
      {{"Needle"}, "a NEEDLE", 2},
      {{"needle"}, "a nEeDlE", 2},
      {{"a@b"}, "A`B a@B", 4},  // "@" and "`" differ only in the bit that folds letters
      {{"caf\xC3\xA9"}, "CAF\xC3\x89 Caf\xC3\xA9", 6},
      {{"[x]"}, "{X} [X]", 4},
      {{"zz"}, std::string(40, 'y') + "ZZ", 40},
  };
  for (const auto& c : cases) EXPECT_EQ(LiteralFinder(c.strings, true).find(c.text, 0), c.expected) << c.text;
}

TEST(LiteralFinder, SuitsOnlyAFewShortStrings) {
  const std::string longest(LiteralFinder::kMaxLength, 'x');
  const std::vector<std::string> most(LiteralFinder::kMaxStrings, "x");
  EXPECT_TRUE(LiteralFinder::suits({"a", longest}));
  EXPECT_TRUE(LiteralFinder::suits(most));
  EXPECT_FALSE(LiteralFinder::suits({}));
  EXPECT_FALSE(LiteralFinder::suits({"a", ""}));
  EXPECT_FALSE(LiteralFinder::suits({longest + "x"}));
  auto too_many = most;
  too_many.push_back("y");
  EXPECT_FALSE(LiteralFinder::suits(too_many));
}

TEST(LiteralFinder, AgreesWithAPlainSearchOverGeneratedTexts) {
  // Few letters, so the two-byte leads often sit where no string does and strings often overlap.
  std::uint64_t state = 7;
  const auto next = [&state](std::size_t below) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((state >> 33) % below);
  };
  const auto word = [&next](std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back("abc\n"[next(4)]);
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> strings;
    for (std::size_t n = 1 + next(LiteralFinder::kMaxStrings); strings.size() < n;)
      strings.push_back(word(1 + next(6)));
    const LiteralFinder finder(strings);
    const std::string text = word(next(120));
    for (std::size_t from = 0; from <= text.size() + 1; ++from) {
      ASSERT_EQ(finder.find(text, from), plain_find(strings, text, from))
          << "round " << round << " from " << from << " text " << text;
    }
    // Folded, against the same search in a lowered text: the upper case of half the letters.
    std::string mixed = text;
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    const LiteralFinder folded(strings, true);
    for (std::size_t from = 0; from <= text.size() + 1; ++from) {
      ASSERT_EQ(folded.find(mixed, from), plain_find(strings, text, from))
          << "round " << round << " from " << from << " text " << mixed;
    }
  }
}

}  // namespace
}  // namespace mirvak::kernel::text
