// The strict reader of "mobile-session.json".
#include "app/companion/supervisor/session_metadata.hpp"

#include <gtest/gtest.h>

#include "kernel/json/json.hpp"

namespace mirvak::app::companion::session {
namespace {

// Feeds the reader one valid document whose keys are out of declaration order, then four that each
// break one rule: an extra key, a missing key, a repeated key and a negative version. The valid
// one must also serialise in struct order, so input order is free while output order is fixed.
TEST(SessionMetadataReader, ReadsTheFourKeysAndRefusesAnyOther) {
  auto read =
      read_session_metadata(R"({"title":"Fix CI","workspace":"repo","schemaVersion":1,"sessionId":"mobile-1"})");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, (SessionMetadata{1, "mobile-1", "Fix CI", "repo"}));
  // Written back compactly in declaration order.
  EXPECT_EQ(kernel::json::to_json(*read).value(),
            R"({"schemaVersion":1,"sessionId":"mobile-1","title":"Fix CI","workspace":"repo"})");

  struct MetadataRefusal {
    const char* text;
    const char* error_prefix;
  };
  for (const auto& c : {
           MetadataRefusal{R"({"schemaVersion":1,"sessionId":"s","title":"t","workspace":"w","extra":0})",
                           "unknown field `extra`, expected one of `schemaVersion`, `sessionId`, `title`, `workspace`"},
           MetadataRefusal{R"({"schemaVersion":1,"sessionId":"s","workspace":"w"})", "missing field `title`"},
           MetadataRefusal{R"({"schemaVersion":1,"sessionId":"s","sessionId":"s","title":"t","workspace":"w"})",
                           "duplicate field `sessionId`"},
           MetadataRefusal{R"({"schemaVersion":-1,"sessionId":"s","title":"t","workspace":"w"})", "invalid"},
       }) {
    auto refused = read_session_metadata(c.text);
    ASSERT_FALSE(refused.has_value()) << c.text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Text after the prefix may vary, which is why the negative version row pins no more than
    // `invalid`.
    EXPECT_EQ(refused.error().message().rfind(c.error_prefix, 0), 0u) << refused.error().message();
  }
}

}  // namespace
}  // namespace mirvak::app::companion::session
