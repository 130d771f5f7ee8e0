// The chain hash rule.
#include "audit/hash_chain.hpp"

#include <gtest/gtest.h>

#include "audit/canonical_event.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::audit {
namespace {

using kernel::model::CoreEvent;
namespace ev = kernel::model::events;

// Pins the text hashed for one envelope, offset|time stamp|previous hash|event JSON, and then
// takes the hash of that text as the reference for a sealed envelope and for four variants that
// each change one input.
TEST(HashChain, BytesAndHash) {
  const CoreEvent event = ev::TurnStart{7};
  const std::string ts = "2025-03-01T09:15:02.250+00:00";
  const std::string bytes = canonical_bytes(12, ts, event, kGenesisHash);
  EXPECT_EQ(bytes,
            "12|2025-03-01T09:15:02.250+00:00|" + std::string(kGenesisHash) + "|{\"type\":\"turn_start\",\"turn\":7}");
  EXPECT_EQ(envelope_hash(12, ts, event, kGenesisHash), kernel::util::sha256_hex(bytes));

  kernel::model::Envelope sealed = seal(12, ts, event, kGenesisHash);
  EXPECT_EQ(sealed.offset, 12u);
  EXPECT_EQ(sealed.ts, ts);
  EXPECT_EQ(sealed.prev_hash, kGenesisHash);
  EXPECT_EQ(sealed.hash, envelope_hash(12, ts, event, kGenesisHash));
  EXPECT_TRUE(kernel::util::is_sha256_hex(sealed.hash));
  // Every input is covered.
  EXPECT_NE(envelope_hash(13, ts, event, kGenesisHash), sealed.hash);
  // A single added space changes the hash, so the time stamp counts as the exact text given: two
  // spellings of one instant would not hash alike.
  EXPECT_NE(envelope_hash(12, ts + " ", event, kGenesisHash), sealed.hash);
  EXPECT_NE(envelope_hash(12, ts, CoreEvent(ev::TurnStart{8}), kGenesisHash), sealed.hash);
  EXPECT_NE(envelope_hash(12, ts, event, std::string(64, '1')), sealed.hash);
}

}  // namespace
}  // namespace mirvak::audit
