// Record digests reuse one buffer per thread: each must still be the digest of the record's own
// canonical JSON, whatever was digested before it on that thread.
#include "kernel/engine/record_digest.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/model/journal_entry.hpp"

namespace mirvak::kernel::engine {
namespace {

model::JournalEntryFull digest_sample_entry(std::string content) {
  return {"6f1c2a44-1b7e-4d6a-9c3e-2f4b5a6d7e8f", std::nullopt, model::Message::user(std::move(content))};
}

TEST(RecordDigest, IsTheDigestOfTheCanonicalTextWhateverCameBefore) {
  const std::vector<std::string> contents = {std::string(3 << 20, 'l'), "short", "", std::string(700, 'm'),
                                             "tab\tquote\" caf\xC3\xA9"};
  const auto check_all = [&] {
    for (const auto& content : contents) {
      const auto entry = digest_sample_entry(content);
      auto digest = record_digest(entry);
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, util::sha256_hex(*json::to_json(entry))) << content.size();
    }
  };
  check_all();
  std::thread other(check_all);  // another thread has a buffer of its own
  check_all();
  other.join();

  auto bad = record_digest(digest_sample_entry("bad \xFF byte"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, json::to_json(digest_sample_entry("bad \xFF byte")).error().message);
  // A failed digest leaves nothing behind for the next one.
  auto after = record_digest(digest_sample_entry("short"));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, util::sha256_hex(*json::to_json(digest_sample_entry("short"))));
}

}  // namespace
}  // namespace mirvak::kernel::engine
