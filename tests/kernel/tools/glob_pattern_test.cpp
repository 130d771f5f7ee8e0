// The glob matcher, the brace expansions, the walker, the line score and the regex wrapper.
#include "kernel/tools/glob_pattern.hpp"

#include <gtest/gtest.h>

#include "kernel/tools/glob.hpp"
#include "kernel/tools/grep.hpp"
#include "kernel/tools/line_diff.hpp"
#include "kernel/tools/regex.hpp"
#include "kernel/tools/walker.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

namespace fs = std::filesystem;

TEST(GlobPattern, MatchTable) {
  struct Case {
    std::string pattern;
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases{
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", true},  // "*" crosses "/"
      {"*.rs", "main.rsx", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"?", "\xC3\xA9", true},  // one character, two bytes
      {"[abc].md", "b.md", true},
      {"[!abc].md", "b.md", false},
      {"[!abc].md", "d.md", true},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"**/*.toml", "Cargo.toml", true},
      {"**/*.toml", "a/b/Cargo.toml", true},
      {"src/**/*.rs", "src/main.rs", true},
      {"src/**/*.rs", "src/a/b/lib.rs", true},
      {"src/**/*.rs", "lib/a.rs", false},
      {"src/**", "src/a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/xb", false},
      {".env", ".env", true},
      {"*", ".hidden", true},
      {"Main.rs", "main.rs", false},
      {"*a*a*a*a*a*a*a*a*b", std::string(60, 'a'), false},
  };
  for (const auto& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    // The assertion must come before the dereference below, since a pattern that failed to compile
    // leaves no matcher to call.
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.text), c.expected) << c.pattern << " vs " << c.text;
  }
}

// Positions count from zero. In "a***" the third star sits at index 3. For a misplaced "**" the
// position names the neighbour that breaks the component: index 0 for the "a" before it, index 2
// for the "a" after it. An unclosed class reports its opening bracket.
TEST(GlobPattern, SyntaxErrors) {
  EXPECT_EQ(GlobPattern::compile("a***").error(),
            "Pattern syntax error near position 3: wildcards are either regular `*` or recursive `**`");
  EXPECT_EQ(GlobPattern::compile("a**/b").error(),
            "Pattern syntax error near position 0: recursive wildcards must form a single path component");
  EXPECT_EQ(GlobPattern::compile("**a").error(),
            "Pattern syntax error near position 2: recursive wildcards must form a single path component");
  EXPECT_EQ(GlobPattern::compile("[ab").error(), "Pattern syntax error near position 0: invalid range pattern");
}

TEST(BraceExpansion, GlobGroupsInWrittenOrderAndTheirRefusals) {
  EXPECT_EQ(*expand_brace_patterns("src/*.{ts,tsx}"), (std::vector<std::string>{"src/*.ts", "src/*.tsx"}));
  // The leftmost group varies slowest: both endings of "a" come before the first of "b".
  EXPECT_EQ(*expand_brace_patterns("{a,b}-{c,d}"), (std::vector<std::string>{"a-c", "a-d", "b-c", "b-d"}));
  EXPECT_EQ(*expand_brace_patterns("plain"), (std::vector<std::string>{"plain"}));
  struct Case {
    std::string pattern;
    std::string message;
  };
  // Each two-choice group doubles the count, so the six groups in the last row would give 64
  // patterns and are refused, while five give exactly 32.
  const std::vector<Case> refused{
      {"*.{ts}", "brace alternation requires at least two non-empty choices"},
      {"*.{ts,}", "brace alternation requires at least two non-empty choices"},
      {"*.{a,{b,c}}", "nested brace alternation is not supported"},
      {"*.ts}", "unmatched closing brace in glob pattern"},
      {"*.{ts,tsx", "unmatched opening brace in glob pattern"},
      {"{a,b}{c,d}{e,f}{g,h}{i,j}{k,l}", "brace alternation expands beyond 32 patterns"},
  };
  for (const auto& c : refused) {
    auto got = expand_brace_patterns(c.pattern);
    ASSERT_FALSE(got) << c.pattern;
    EXPECT_EQ(got.error().to_string(), "tool " + c.message) << c.pattern;
  }
  // Five groups (32 patterns) are still allowed.
  EXPECT_EQ(expand_brace_patterns("{a,b}{c,d}{e,f}{g,h}{i,j}")->size(), 32u);
}

// Unlike the expansion above, this one returns a plain list and has no error path in use here.
// Only the first group is expanded: "{a,b}.{c,d}" keeps "{c,d}" as literal text in both results,
// and an empty choice yields "*." instead of a refusal.
TEST(BraceExpansion, IncludeFilterExpandsOneGroupKeepingEmptyChoices) {
  EXPECT_EQ(expand_include_pattern("*.{ts,tsx}"), (std::vector<std::string>{"*.ts", "*.tsx"}));
  EXPECT_EQ(expand_include_pattern("*.{rs,}"), (std::vector<std::string>{"*.rs", "*."}));
  EXPECT_EQ(expand_include_pattern("{a,b}.{c,d}"), (std::vector<std::string>{"a.{c,d}", "b.{c,d}"}));
  EXPECT_EQ(expand_include_pattern("*.rs"), (std::vector<std::string>{"*.rs"}));
}

TEST(Walker, NeverFollowsLinksAndPrunesOnRequest) {
  testing::Workspace ws;
  ws.write("a/one.txt", "1");
  ws.write("a/skip/two.txt", "2");
  ws.write("b/three.txt", "3");
  // This file lands beside the walked root, and the link made next points at its folder. If the
  // walker went through the link, the file would turn up in the list and break the exact
  // comparison.
  ws.write("../outside/secret.txt", "s");
  fs::create_directory_symlink(ws.base() / "outside", ws.at("link"));

  std::vector<std::string> files;
  std::vector<std::string> links;
  const bool completed = walk_tree(
      ws.root().string(),
      [&](const WalkEntry& e) {
        if (e.kind == EntryKind::symlink) links.emplace_back(e.relative);
        // Prune is returned for the directory's own entry, before its children are visited, which
        // is why "a/skip/two.txt" must be missing from the result.
        if (e.kind == EntryKind::directory && e.name == "skip") return WalkStep::prune;
        if (e.kind == EntryKind::file) files.emplace_back(e.relative);
        return WalkStep::proceed;
      },
      [](const WalkError&) { return WalkStep::proceed; });
  EXPECT_TRUE(completed);
  // Sorting keeps the test independent of the order in which the directories are read.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a/one.txt", "b/three.txt"}));
  EXPECT_EQ(links, (std::vector<std::string>{"link"}));
}

// A root that cannot be opened reaches the error callback exactly once, even though that callback
// asks the walk to proceed.
TEST(Walker, ReportsAnUnreadableRoot) {
  std::vector<std::string> errors;
  walk_tree(
      "/no/such/root", [](const WalkEntry&) { return WalkStep::proceed; },
      [&](const WalkError& e) {
        errors.push_back(e.text());
        return WalkStep::proceed;
      });
  EXPECT_EQ(errors, (std::vector<std::string>{"open folder /no/such/root: No such file or directory"}));
}

TEST(LineSimilarity, CommonLinesOverAllDiffEntries) {
  EXPECT_DOUBLE_EQ(line_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(line_similarity("a\nb\nc", "a\nb\nc"), 1.0);
  // The score divides common lines by all diff entries. Here "a" and "c" are common, "b" is
  // removed and "x" is added, so it is 2 of 4. Two empty texts have no entries and count as equal.
  EXPECT_DOUBLE_EQ(line_similarity("a\nb\nc", "a\nx\nc"), 2.0 / 4.0);
  EXPECT_DOUBLE_EQ(line_similarity("a", "b"), 0.0);
  // Neither the carriage return nor the final newline counts as a difference.
  EXPECT_DOUBLE_EQ(line_similarity("a\r\nb\n", "a\nb"), 1.0);
}

TEST(RegexWrapper, Re2SyntaxUnanchoredAndUnicode) {
  auto re = Regex::compile("fn\\s+\\w+");
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->search("pub fn main() {"));
  EXPECT_FALSE(re->search("fnord"));
  // The dot has to take both bytes of the accented letter as one character, or the end anchor
  // would fail.
  EXPECT_TRUE(Regex::compile("^caf.$")->search("caf\xC3\xA9"));
  EXPECT_TRUE(Regex::compile("(?i)hello")->search("HeLLo"));
  // Back-references and look-ahead are not part of RE2 syntax, so these two fail at compile time,
  // before there is anything to search with.
  EXPECT_FALSE(Regex::compile("(a)\\1"));
  EXPECT_FALSE(Regex::compile("a(?=b)"));
  EXPECT_EQ(Regex::compile("(a").error(), "missing ): (a");
}

}  // namespace
}  // namespace mirvak::kernel::tools
