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
    EXPECT_EQ(pattern_covers_path(c.pattern, c.path), c.covered) << c.pattern << " vs " << c.path;
  }
}

TEST(WorksetPatterns, ListingOrderAndMinimalSet) {
  std::vector<std::string> patterns{"b/**", "a/long/**", "z.md", "dir/file.md", "a.md", "c/**/**"};
  sort_patterns_for_listing(patterns);
  EXPECT_EQ(patterns, (std::vector<std::string>{"dir/file.md", "a.md", "z.md", "a/long/**", "b/**", "c/**/**"}));

  EXPECT_EQ(minimal_pattern_set({"src/**", "src/a.cpp", "src/x/**", "src", "srcx/a", "docs/a.md", "docs/**/**"}),
            (std::vector<std::string>{"src/**", "srcx/a", "docs/**/**"}));
}

TEST(WorksetPatterns, Placeholders) {
  EXPECT_EQ(replace_placeholders("plans/{workflow_id}-{req_id}/{req_id}.md", "r1", "wf"), "plans/wf-r1/r1.md");
}

TEST(WorksetPatterns, SourceNamedFiles) {
  EXPECT_EQ(source_named_files("Edit `src/a.cpp`, then (src/b/c.hpp). See src/a.cpp; not srcx/d.cpp.", "src/**"),
            (std::vector<std::string>{"src/a.cpp", "src/b/c.hpp", "src/a.cpp"}));
  EXPECT_EQ(source_named_files("src/ src/./a ../src/a /src/a src/../a src", "src/**"),
            (std::vector<std::string>{"src"}));
  EXPECT_EQ(source_named_files("src/" + std::string(252, 'a'), "src/**").size(), 1u);
  EXPECT_TRUE(source_named_files("src/" + std::string(253, 'a'), "src/**").empty());
  EXPECT_EQ(source_named_files("\"src/x.md\"...", "src/**"), (std::vector<std::string>{"src/x.md"}));
}

}  // namespace
}  // namespace mirvak::app::scaffold_contract
