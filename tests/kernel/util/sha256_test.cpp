// SHA-256 hex, the tagged digest and the digest shape checks.
#include "kernel/util/sha256.hpp"

#include <string>

#include <gtest/gtest.h>

namespace mirvak::kernel::util {
namespace {

using namespace std::string_literals;

TEST(Sha256Test, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, IncrementalMatchesOneShotAndRestarts) {
  Sha256 h;
  h.update("a").update("b").update("c");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  // After finishing, the hasher starts over empty.
  EXPECT_EQ(h.finish_hex(), sha256_hex(""));
}

// The hasher (which may use the processor's SHA instructions) against libsodium's own one-shot
// hash, over every length around the block and padding edges and fed in uneven pieces.
TEST(Sha256Test, AgreesWithLibsodiumAcrossLengthsAndPieces) {
  std::string bytes;
  for (int i = 0; i < 1100; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  auto reference = [](std::string_view b) {
    Sha256Digest d{};
    crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(b.data()), b.size());
    return d;
  };
  for (std::size_t len = 0; len <= bytes.size(); len += (len < 300 ? 1 : 37)) {
    const std::string_view whole(bytes.data(), len);
    ASSERT_EQ(sha256(whole), reference(whole)) << "length " << len;
    for (std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 200u}) {
      Sha256 h;
      for (std::size_t at = 0; at < len; at += piece) h.update(whole.substr(at, piece));
      ASSERT_EQ(h.finish(), reference(whole)) << "length " << len << " in pieces of " << piece;
    }
  }
}

TEST(Sha256Test, TaggedDigestHashesTagZeroBytePayload) {
  // python3: sha256(b'mirvak/tool-definition-set/v1\x00' + b'{"a":1}')
  EXPECT_EQ(tagged_digest("mirvak/tool-definition-set/v1", R"({"a":1})"),
            "ca19795b75e631ee4e2fd9d103c8029e99f67d6e9b853137c0262e949056e885");
  // The semantic-memory tag is 31 bytes; the zero byte follows them directly.
  EXPECT_EQ(tagged_digest("mirvak/semantic-memory-event/v1", ""),
            "44f21e473022b7e7d1043228715686ec3abf6051a786e5d6d51a438e3b0a2efe");
  EXPECT_EQ(tagged_digest("tag", "payload"), sha256_hex("tag\0payload"s));
  EXPECT_NE(tagged_digest("ta", "gpayload"), tagged_digest("tag", "payload"));
}

TEST(Sha256Test, ShapeChecks) {
  const std::string lower = sha256_hex("x");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool lower_only;
    bool any_case;
  };
  const Case cases[] = {
      {lower, true, true},
      {upper, false, true},
      {lower.substr(0, 63), false, false},
      {lower + "0", false, false},
      {std::string(64, 'g'), false, false},
      {std::string(63, '0') + " ", false, false},
      {std::string(64, '0'), true, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sha256_hex(c.text), c.lower_only) << c.text;
    EXPECT_EQ(is_sha256_hex_any_case(c.text), c.any_case) << c.text;
  }
}

}  // namespace
}  // namespace mirvak::kernel::util
