// A receipts file whose last line, without its line end, is junk no receipt's write begins like: that is
// a damaged line, named by its number, never a write a crash cut short.
#include "app/companion/session/receipt_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace mirvak::app::companion::session {
namespace {

TEST(ReceiptStoreJunkTail, AJunkLastLineIsADamagedLineNotATornWrite) {
  const std::string good = "{\"kind\":\"failed\",\"command_id\":\"c\",\"error\":\"e\"}\n";
  struct Case {
    const char* name;
    std::string content;
    std::string line;  // the line named
  };
  const std::vector<Case> cases = {
      {"a one-line file of junk", "not a receipt", "line 1: "},
      {"junk after a receipt", good + "garbage", "line 2: "},
      {"a closed value that is no receipt", good + "\n{\"kind\":\"other\"}", "line 3: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto path = dir.write("companion-receipts.jsonl", c.content, 0600);
    auto loaded = FileCompanionReceiptStore(dir.path()).load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message().starts_with("parse " + path.string() + " " + c.line))
        << loaded.error().message();
  }
  // The zeros a lost write leaves, like the start of a receipt cut short, are still a torn write.
  for (const std::string& tail : {std::string(12, '\0'), std::string("{\"kind\":\"fail")}) {
    test_support::TempDir dir;
    dir.write("companion-receipts.jsonl", good + tail, 0600);
    auto loaded = FileCompanionReceiptStore(dir.path()).load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->size(), 1u);
  }
}

}  // namespace
}  // namespace mirvak::app::companion::session
