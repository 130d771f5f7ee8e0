// Digests of canonical JSON taken through the thread's kept buffer equal hashing `to_json` text.
#include "kernel/json/canonical_digest.hpp"

#include "kernel/model/journal_entry.hpp"
#include "kernel/util/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace mirvak::kernel::json {
namespace {

// The id is fixed and the optional field empty, so entries differ only in their content.
model::JournalEntryFull digest_entry(std::string content) {
  return {"0b6f1c2e-8d3a-4f5b-9c7d-1e2f3a4b5c6d", std::nullopt, model::Message::user(std::move(content))};
}

TEST(CanonicalDigest, EqualsTheDigestOfTheWrittenText) {
  // Small, escaped, larger than the kept buffer, then small again: nothing of an earlier value leaks.
  const std::vector<std::string> contents = {"hi", "tab\\t \"q\" \\u00e9 \xF0\x9F\x98\x80 \x01",
                                             std::string(3 << 20, 'x'), "", "after"};
  // All contents run on one thread in this order, so each digest reuses the buffer the previous
  // one left; 3 << 20 is 3,145,728 bytes.
  for (const auto& content : contents) {
    const auto entry = digest_entry(content);
    auto digest = canonical_sha256_hex(entry);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, util::sha256_hex(*to_json(entry))) << content.substr(0, 40);
  }
}

TEST(CanonicalDigest, FailsAsWritingFailsAndRecovers) {
  // The byte 0xFF never occurs in valid UTF-8, so writing the entry fails.
  const auto bad = digest_entry("bad \xFF byte");
  auto digest = canonical_sha256_hex(bad);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message, to_json(bad).error().message);
  const auto good = digest_entry("good");
  // A failed digest falls back to an empty string, which cannot equal a hex digest, so the check
  // fails cleanly.
  EXPECT_EQ(canonical_sha256_hex(good).value_or(""), util::sha256_hex(*to_json(good)));
}

TEST(CanonicalDigest, EachThreadKeepsItsOwnBuffer) {
  std::vector<std::thread> threads;
  // Each thread increments only its own element and the vector is not resized meanwhile, so no
  // lock is needed.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 200; ++i) {
        // Letters and lengths differ by thread: thread 0 writes 50 to 249 times 'a', thread 3
        // writes 200 to 399 times 'd'. Text mixed between threads would change the digest.
        const auto entry =
            digest_entry(std::string(static_cast<std::size_t>(50 * (t + 1) + i), static_cast<char>('a' + t)));
        if (canonical_sha256_hex(entry).value_or("") != util::sha256_hex(*to_json(entry))) ++mismatches[t];
      }
    });
  }
  // Joining must come before the counts are read, and before the thread objects are destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace mirvak::kernel::json
