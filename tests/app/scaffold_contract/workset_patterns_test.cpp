// Workset pattern coverage, listing order, minimal sets and paths named in a task text.
#include "app/scaffold_contract/workset_patterns.hpp"

#include <gtest/gtest.h>

namespace mirvak::app::scaffold_contract {
namespace {

TEST(WorksetPatterns, Coverage) {
  struct Case {
    const char* pattern;
    const char* path;
    bool covered;
  };
  const Case cases[] = {
      {"src/**", "src", true},
      {"src/**", "src/", true},
      {"src/**", "src/a/b.cpp", true},
      {"src/**", "srcx/a.cpp", false},
      {"src/**", "srcx", false},
      {"src/**", "sr", false},
      {"src/**", "src/*.cpp", true},
      {"src/**", "**/*.cpp", false},
      {"src/**", "*", false},
      {"src/**", "./src/a.cpp", false},
      {"docs/guide.md", "docs/guide.md", true},
      {"docs/guide.md", "docs/guide.md/", true},
      {"docs/guide.md", "docs/guide.md/x", false},
      {"docs/guide.md", "docs", false},
      {"./docs/guide.md", "docs/guide.md", false},
      {"a/b/**", "a/b/c[0].txt", true},
      {"a/b/**", "a/{x}", false},
  };
  for (const auto& c : cases) {
    // The pattern and path are printed on a mismatch, since the table rows carry no names.
    EXPECT_EQ(pattern_covers_path(c.pattern, c.path), c.covered) << c.pattern << " vs " << c.path;
  }
}

TEST(WorksetPatterns, ListingOrderAndMinimalSet) {
  std::vector<std::string> patterns{"b/**", "a/long/**", "z.md", "dir/file.md", "a.md", "c/**/**"};
  sort_patterns_for_listing(patterns);
  EXPECT_EQ(patterns, (std::vector<std::string>{"dir/file.md", "a.md", "z.md", "a/long/**", "b/**", "c/**/**"}));

  // docs/a.md goes although the pattern covering it comes later in the list; the survivors keep
  // their input order.
  EXPECT_EQ(minimal_pattern_set({"src/**", "src/a.cpp", "src/x/**", "src", "srcx/a", "docs/a.md", "docs/**/**"}),
            (std::vector<std::string>{"src/**", "srcx/a", "docs/**/**"}));
}

TEST(WorksetPatterns, Placeholders) {
  // The request id is passed before the workflow id, the reverse of their order in the template,
  // and fills both of its places.
  EXPECT_EQ(replace_placeholders("plans/{workflow_id}-{req_id}/{req_id}.md", "r1", "wf"), "plans/wf-r1/r1.md");
}

TEST(WorksetPatterns, SourceNamedFiles) {
  // Names come back in text order with repeats kept, so src/a.cpp appears twice.
  EXPECT_EQ(source_named_files("Edit `src/a.cpp`, then (src/b/c.hpp). See src/a.cpp; not srcx/d.cpp.", "src/**"),
            (std::vector<std::string>{"src/a.cpp", "src/b/c.hpp", "src/a.cpp"}));
  // A leading slash, an empty segment, . or .. disqualifies a word, which leaves one name from six
  // words.
  EXPECT_EQ(source_named_files("src/ src/./a ../src/a /src/a src/../a src", "src/**"),
            (std::vector<std::string>{"src"}));
  // Four characters of src/ plus 252 make 256, the longest path accepted; one more is dropped.
  EXPECT_EQ(source_named_files("src/" + std::string(252, 'a'), "src/**").size(), 1u);
  EXPECT_TRUE(source_named_files("src/" + std::string(253, 'a'), "src/**").empty());
  EXPECT_EQ(source_named_files("\"src/x.md\"...", "src/**"), (std::vector<std::string>{"src/x.md"}));
}

// Punctuation of every script is stripped at a word's ends; letters and digits of every script stay,
// at the ends and inside.
TEST(WorksetPatterns, SourceNamedFilesAcrossScripts) {
  struct Case {
    std::string text;
    std::vector<std::string> named;
  };
  // Ideographic and no-break spaces separate words too, and malformed UTF-8 bytes at a word's ends
  // are cut off without losing the path.
  const std::vector<Case> cases = {
      {"修正 src/a.ts。", {"src/a.ts"}},
      {"\u201csrc/a.ts\u201d and \u2018src/b.ts\u2019", {"src/a.ts", "src/b.ts"}},
      {"\u300csrc/a.ts\u300d\u3001 src/b.ts\uff01", {"src/a.ts", "src/b.ts"}},
      {"\u00absrc/d\u00e9j\u00e0.md\u00bb", {"src/d\u00e9j\u00e0.md"}},
      {"src/\u8cc7\u6599.md\u3002", {"src/\u8cc7\u6599.md"}},
      {"src/\u0661\u0662", {"src/\u0661\u0662"}},
      {"src/a.ts\u3000src/b.ts\u00a0src/c.ts", {"src/a.ts", "src/b.ts", "src/c.ts"}},
      {"src/a.ts\xff \xe3\x80src/b.ts", {"src/a.ts", "src/b.ts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(source_named_files(c.text, "src/**"), c.named);
  }
}

}  // namespace
}  // namespace mirvak::app::scaffold_contract
