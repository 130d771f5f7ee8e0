// The projection policy, the default projection of a stored blob and long-text projection.
#include "kernel/ports/content_blob.hpp"

#include <map>

#include <gtest/gtest.h>

#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"
#include "support/memory_blob_store.hpp"

namespace mirvak::kernel::ports {
namespace {

using test_support::MemoryBlobStore;

// The three numbers are the inline maximum, the prefix and the suffix. With a maximum of 100, a
// sum of 0 or of 60 + 41 = 101 is refused and 60 + 40 = 100 just passes. The largest value plus 1
// would wrap to 0 in 64 bits, so overflow has its own message instead of being judged by the
// wrapped sum.
TEST(ContentProjectionPolicy, Validation) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    ContentProjectionPolicy policy;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {{100, 0, 0}, "blob range is invalid: projection must satisfy 0 < prefix + suffix <= inline maximum"},
      {{100, 60, 41}, "blob range is invalid: projection must satisfy 0 < prefix + suffix <= inline maximum"},
      {{100, 60, 40}, std::nullopt},
      {{kMax, kMax, 1}, "blob range is invalid: projection byte count overflow"},
  };
  for (const Case& c : cases) {
    auto result = c.policy.validate();
    if (c.refusal) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), *c.refusal);
      EXPECT_EQ(result.error().kind(), ContentBlobError::Kind::InvalidRange);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
  // Pins the session limits, which the next two tests rely on for their sizes of 16384 and 16385
  // bytes.
  EXPECT_EQ(*json::to_json(kSessionProjectionPolicy),
            R"({"inline_max_bytes":16384,"prefix_bytes":4096,"suffix_bytes":4096})");
}

// A text of exactly the maximum is still inline: it comes back unchanged, without a projection,
// and nothing is put in the store.
TEST(ProjectTextContent, InlineUpToTheMaximum) {
  MemoryBlobStore store;
  const std::string text(16384, 'x');
  auto projected = project_text_content(store, text, kProjectedTextMediaType, kSessionProjectionPolicy);
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ(projected->text, text);
  EXPECT_FALSE(projected->projection.has_value());
  EXPECT_EQ(store.puts(), 0);
}

// One byte over the maximum is enough to switch to the stored form. The suffix then starts at
// 16385 - 4096 = 12289, and 16385 - 2 * 4096 = 8193 bytes are left out.
TEST(ProjectTextContent, LongTextIsStoredAndProjected) {
  MemoryBlobStore store;
  // Different letters for the start, middle and end make a range cut at a wrong offset visible in
  // the bytes and in the digests.
  std::string text(16385, 'm');
  std::fill_n(text.begin(), 4096, 'p');
  std::fill_n(text.end() - 4096, 4096, 's');
  auto projected = project_text_content(store, text, kProjectedTextMediaType, kSessionProjectionPolicy);
  ASSERT_TRUE(projected.has_value()) << projected.error().to_string();
  ASSERT_TRUE(projected->projection.has_value());
  const ContentBlobProjection& p = *projected->projection;
  EXPECT_EQ(p.prefix.offset, 0u);
  EXPECT_EQ(p.prefix.bytes.size(), 4096u);
  EXPECT_EQ(p.suffix.offset, 12289u);
  EXPECT_EQ(p.suffix.bytes.size(), 4096u);
  EXPECT_EQ(p.omitted_bytes, 8193u);
  EXPECT_EQ(p.blob.sha256, util::sha256_hex(text));
  const std::string prefix(4096, 'p');
  const std::string suffix(4096, 's');
  // The whole text is compared, so key order counts: the keys are in alphabetical order at each
  // level. The prefix and suffix carry their own digests beside that of the full blob.
  EXPECT_EQ(projected->text, R"({"blob":{"bytes":16385,"media_type":"text/plain; charset=utf-8","sha256":")" +
                                 util::sha256_hex(text) +
                                 R"("},"kind":"content_blob_projection","omitted_bytes":8193,"prefix":{"bytes":4096,)"
                                 R"("offset":0,"sha256":")" +
                                 util::sha256_hex(prefix) + R"(","utf8_lossy":")" + prefix +
                                 R"("},"schema_version":1,"suffix":{"bytes":4096,"offset":12289,"sha256":")" +
                                 util::sha256_hex(suffix) + R"(","utf8_lossy":")" + suffix + R"("}})");

  // Projecting the same text again gives the same output and leaves one blob in the store, as
  // equal content has an equal digest.
  auto again = project_text_content(store, text, kProjectedTextMediaType, kSessionProjectionPolicy);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text, projected->text);
  EXPECT_EQ(store.size(), 1u);
}

TEST(ProjectTextContent, SplitCharacterShowsReplacementButDigestIsExact) {
  MemoryBlobStore store;
  // "é" (C3 A9) straddles the prefix edge at byte 4.
  const std::string text = "abc\xC3\xA9" + std::string(20, 'z');
  // The text has 3 + 2 + 20 = 25 bytes, over the inline maximum of 10, and the 4-byte prefix ends
  // after C3, the first half of the character.
  auto projected = project_text_content(store, text, "text/plain", {10, 4, 4});
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ(projected->projection->prefix.bytes, "abc\xC3");
  EXPECT_EQ(projected->projection->prefix.sha256, util::sha256_hex("abc\xC3"));
  // Only the readable copy gets U+FFFD for the broken half. The range's bytes and digest keep the
  // raw C3, so they can still be checked against the blob.
  EXPECT_NE(projected->text.find("\"utf8_lossy\":\"abc\xEF\xBF\xBD\""), std::string::npos) << projected->text;
}

// 8 + 8 = 16 exceeds the maximum of 10. The text of 50 bytes would have to be stored, so a put
// count of 0 shows that the policy is checked first.
TEST(ProjectTextContent, RefusesInvalidPolicyBeforeTouchingTheStore) {
  MemoryBlobStore store;
  auto projected = project_text_content(store, std::string(50, 'x'), "text/plain", {10, 8, 8});
  ASSERT_FALSE(projected.has_value());
  EXPECT_EQ(projected.error().to_string(),
            "blob range is invalid: projection must satisfy 0 < prefix + suffix <= inline maximum");
  EXPECT_EQ(store.puts(), 0);
}

TEST(ContentBlobStore, DefaultProjectErrors) {
  MemoryBlobStore store;
  auto ref = store.put("short", "text/plain");
  ASSERT_TRUE(ref.has_value());
  // The blob has 5 bytes and the two ranges ask for 6; they may meet but not overlap.
  auto too_long = store.project(ref->sha256, 3, 3);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().to_string(), "blob range is invalid: projection exceeds blob length");
  // A well-formed digest that was not put in the store gives the kind `Missing`, not a range
  // error.
  auto missing = store.project(std::string(64, '0'), 1, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ContentBlobError::Kind::Missing);
  // One range may be empty. It still carries the digest of zero bytes, and with the suffix
  // covering all 5 bytes nothing is omitted.
  auto empty_ranges = store.project(ref->sha256, 0, 5);
  ASSERT_TRUE(empty_ranges.has_value());
  EXPECT_EQ(empty_ranges->prefix.bytes, "");
  EXPECT_EQ(empty_ranges->prefix.sha256, util::sha256_hex(""));
  EXPECT_EQ(empty_ranges->suffix.bytes, "short");
  EXPECT_EQ(empty_ranges->omitted_bytes, 0u);
}

// Here the keys are in the order sha256, bytes, media_type, unlike the sorted keys of the
// projected text. Reading also accepts an array whose elements stand in that same order.
TEST(ContentBlobRef, JsonForm) {
  ContentBlobRef ref{std::string(64, 'a'), 3, "text/plain"};
  EXPECT_EQ(*json::to_json(ref), R"({"sha256":")" + std::string(64, 'a') + R"(","bytes":3,"media_type":"text/plain"})");
  auto positional = json::from_json<ContentBlobRef>(R"(["x",1,"m"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->media_type, "m");
  auto missing = json::from_json<ContentBlobRef>(R"({"bytes":1,"media_type":"m","extra":0})");
  ASSERT_FALSE(missing.has_value());
  // `rfind` with position 0 tests for a prefix, so the message may go on after the field name. The
  // unknown key `extra` is not what gets reported.
  EXPECT_EQ(missing.error().message.rfind("missing field `sha256`", 0), 0u);
}

}  // namespace
}  // namespace mirvak::kernel::ports
