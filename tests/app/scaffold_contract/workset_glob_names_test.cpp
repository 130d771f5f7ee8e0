// A glob character in a file's name is a character: such a name at the root is not below a folder
// whose name it begins with. A glob's target is covered only where everything it can match lies.
#include "app/scaffold_contract/workset_patterns.hpp"

#include <gtest/gtest.h>

namespace mirvak::app::scaffold_contract {
namespace {

TEST(WorksetGlobNames, NamesAndGlobsAreCoveredByWhatTheyReach) {
  struct Case {
    const char* pattern;
    const char* text;
    bool as_name;
    bool as_glob;
  };
  const Case cases[] = {
      {"src/**", "src*.sh", false, false},
      {"src/**", "src[1].sh", false, false},
      {"src/**", "src{a}.sh", false, false},
      {"src/**", "src?", false, false},
      {"src/**", "src/*.sh", true, true},
      {"src/**", "src/a[1].sh", true, true},
      {"src/**", "src/**/*.c", true, true},
      {"src/**", "src/lib*/x.c", true, true},
      {"src/**", "*.c", false, false},
      {"src/**", "src", true, true},
      {"src/main.c", "src/main.c", true, true},
      {"src/main.c", "src/main.[c]", false, false},
      {"src/main[1].c", "src/main[1].c", true, false},
      {"docs", "docs/*.md", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pattern_covers_path(c.pattern, c.text), c.as_name) << c.pattern << " vs the name " << c.text;
    EXPECT_EQ(pattern_covers_glob(c.pattern, c.text), c.as_glob) << c.pattern << " vs the glob " << c.text;
  }
}

}  // namespace
}  // namespace mirvak::app::scaffold_contract
