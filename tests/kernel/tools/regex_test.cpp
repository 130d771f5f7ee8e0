// Which patterns are plain strings, and the lines of a text a pattern matches, found without testing
// every line, against testing every line.
#include "kernel/tools/regex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/text/lines.hpp"

namespace mirvak::kernel::tools {
namespace {

using Strings = std::vector<std::string>;

/// The numbers (from 0) of the lines the pattern matches, each line tested on its own.
std::vector<std::size_t> each_line(const Regex& regex, std::string_view text) {
  std::vector<std::size_t> out;
  const auto lines = text::split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (regex.search(lines[i])) out.push_back(i);
  }
  return out;
}

/// The same through the scan, which must name only places where lines begin.
std::vector<std::size_t> scanned(const Regex& regex, std::string_view text) {
  std::vector<std::size_t> out;
  const Regex::LineScan scan = regex.lines_in(text);
  for (std::size_t at = scan.next(0); at != std::string_view::npos; at = scan.next(text::line_at(text, at).next)) {
    const bool line_start = at < text.size() && (at == 0 || text[at - 1] == '\n');
    EXPECT_TRUE(line_start) << "not where a line begins: " << at;
    if (!line_start) break;
    out.push_back(static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n')));
  }
  return out;
}

TEST(LiteralAlternatives, OnlyPlainStringsBetweenBars) {
  const struct {
    std::string pattern;
    std::optional<Strings> expected;
  } cases[] = {
      {"foo|bar|baz", Strings{"foo", "bar", "baz"}},
      {"std::vector<int> v = {}", std::nullopt},  // braces may be a repetition
      {"std::vector<int>", Strings{"std::vector<int>"}},
      {"a\\.b|c\\|d|\\(e\\)|f\\\\", Strings{"a.b", "c|d", "(e)", "f\\"}},
      {"caf\xC3\xA9 au lait|#x", Strings{"caf\xC3\xA9 au lait", "#x"}},
      {"a.b", std::nullopt},
      {"fo+|bar", std::nullopt},
      {"a|", std::nullopt},  // an empty choice matches every line
      {"|a", std::nullopt},
      {"a||b", std::nullopt},
      {"\\d|x", std::nullopt},
      {"\\Qa|b\\E", std::nullopt},
      {"\\x41", std::nullopt},
      {"x\\-y", std::nullopt},
      {"(?i)abc", std::nullopt},
      {"^abc|abc$", std::nullopt},
      {"[ab]", std::nullopt},
      {"(ab)", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\rb", std::nullopt},
      {"a\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(literal_alternatives(c.pattern), c.expected) << c.pattern;
}

TEST(RegexLineScan, FindsTheLinesThatMatchOnTheirOwn) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += i % 37 == 5 ? "x = foo(y);\n" : i % 53 == 7 ? "bar\r\n" : "plain line\n";
  // A string every match holds on every line, so that testing each of those gives way to one pass.
  std::string dense_text;
  for (int i = 0; i < 400; ++i) dense_text += "line " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
  // Every pattern against every text: plain strings, patterns searched in the whole text (their
  // match there may span lines, or be one a line alone would not have), and those tested line by line.
  const std::vector<std::string> patterns = {
      "foo|bar",
      "needle",
      "b",
      "^b$",
      "^x",
      "b$",
      "a$",
      "\\Ab",
      "o\\z",
      "(?-m)^b",
      "(?i-m)^B",
      "(?i)FOO",
      "(?s)a.b",
      "\\bfoo\\b",
      "a\\sb",
      "a[^x]b",
      "\\n",
      "^$",
      "$",
      "x*",
      "caf\xC3\xA9",
      "(?U)o+",
      "\\S+$",
      "\\bbar\\B|\\Bar",
      "a.b|c",
      // Patterns whose every match holds one of a few strings, found in any case: RE2 lowers the long s
      // and the Kelvin sign to "s" and "k" too.
      "fo+\\(|ba[rz]",
      "(?i)FOO|bAr\\b",
      "(?i)session|kelvin",
      "\\x{17F}ess|\\x{212A}elv",
      "line \\d+7$",
      // Plain strings past what is searched for as strings: too long, too many.
      std::string(70, 'b'),
      "a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|r",
  };
  const std::vector<std::string> texts = {
      "",
      "\n",
      "a\nb\nc",
      "a\nb\n",
      "a\r\nb\r\n",
      "a\nb",
      "x\nfoo\n",
      "hay\nstack\n",
      "foo\nbar\n",
      "xa\nb",
      "line\r",
      "b\r",
      "\n\nfoo",
      "\r\n\r\n",
      "a b\na\nb\n",
      "caf\xC3\xA9\n\xC3\xA9\n",
      "end\nno newline",
      "bar\nbarbar\nbaz",
      "axb\na.b\nc",
      std::string(71, 'b') + "\n" + std::string(69, 'b'),
      long_text,
      "SESSION\nsession\n\xC5\xBF\x65ssion\n\xE2\x84\xAA\x65lvin\nKELVIN\nFOO\nBaR\nbarn\n",
      dense_text,
  };
  for (const auto& pattern : patterns) {
    auto regex = Regex::compile(pattern);
    ASSERT_TRUE(regex) << pattern;
    for (const auto& text : texts) {
      EXPECT_EQ(scanned(*regex, text), each_line(*regex, text)) << "pattern " << pattern << " text " << text;
    }
  }
}

}  // namespace
}  // namespace mirvak::kernel::tools
