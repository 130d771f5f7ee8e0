// HPKE base mode beyond the vectors: context sequence numbers, deterministic setup, bad keys.
#include <gtest/gtest.h>

#include "mobile_protocol/hpke.hpp"
#include "vectors.hpp"

namespace mirvak::mobile_protocol {
namespace {

using testing::to_hex;

// Both setups get the same recipient, info and ephemeral private key, so contexts a and b start
// out equal. What follows depends on each context keeping its own sequence number.
TEST(Hpke, SenderWithEphemeralIsDeterministicAndReceiverOpensInOrder) {
  HpkeKeyPair recipient = hpke_generate_key_pair();
  HpkeKeyPair ephemeral = hpke_derive_key_pair(Bytes(32, 4));
  Bytes info{'i', 'n', 'f', 'o'};
  auto a = HpkeSetup::sender_with_ephemeral(recipient.public_key, info, ephemeral.private_key);
  auto b = HpkeSetup::sender_with_ephemeral(recipient.public_key, info, ephemeral.private_key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->enc, ephemeral.public_key);
  auto first = a->context.seal(Bytes{1}, Bytes{'x'});
  auto second = a->context.seal(Bytes{1}, Bytes{'x'});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // each seal takes the next nonce
  // a has already sealed twice, but b is still at its first sequence number, so its first seal
  // must equal a's first ciphertext. A counter shared between contexts would break this.
  EXPECT_EQ(*b->context.seal(Bytes{1}, Bytes{'x'}), *first);

  auto receiver = HpkeSetup::receiver(a->enc, recipient.private_key, info);
  ASSERT_TRUE(receiver);
  EXPECT_FALSE(receiver->open(Bytes{1}, *second));  // out of order
  EXPECT_FALSE(receiver->open(Bytes{2}, *first));   // wrong aad, sequence number unchanged
  // This succeeds only if the two refusals above left the receiver at its starting number. If a
  // failed open advanced it, first could no longer be read.
  auto opened = receiver->open(Bytes{1}, *first);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_bytes(*opened), Bytes{'x'});
  EXPECT_TRUE(receiver->open(Bytes{1}, *second));
}

TEST(Hpke, DeriveKeyPairIsStableAndMatchesPublicKey) {
  HpkeKeyPair a = hpke_derive_key_pair(Bytes(32, 9));
  HpkeKeyPair b = hpke_derive_key_pair(Bytes(32, 9));
  EXPECT_EQ(to_hex(a.private_key), to_hex(b.private_key));
  EXPECT_EQ(*hpke_public_key(a.private_key), a.public_key);
  EXPECT_NE(hpke_derive_key_pair(Bytes(32, 8)).public_key, a.public_key);
}

TEST(Hpke, RefusesLowOrderAndMisSizedKeys) {
  HpkeKeyPair recipient = hpke_generate_key_pair();
  Bytes zero_point(32, 0);
  auto low_order = hpke_seal(zero_point, {}, {}, Bytes{1});
  ASSERT_FALSE(low_order);
  EXPECT_EQ(low_order.error().code, ErrorCode::kCryptoFailure);
  // Twenty bytes are enough to hold a 16-byte AEAD tag, so the ciphertext is not refused for being
  // too short.
  EXPECT_FALSE(hpke_open(zero_point, recipient.private_key, {}, {}, Bytes(20, 0)));
  EXPECT_FALSE(hpke_seal(Bytes(31, 1), {}, {}, Bytes{1}));
  EXPECT_FALSE(hpke_open(Bytes(33, 1), recipient.private_key, {}, {}, Bytes(20, 0)));
  auto sealed = hpke_seal(recipient.public_key, {}, {}, Bytes{1});
  ASSERT_TRUE(sealed);
  // One plaintext byte seals to 17 bytes, the byte and its 16-byte tag. Cut to 15, the input
  // cannot even hold a tag and must be refused before the tag is split off.
  EXPECT_FALSE(hpke_open(sealed->kem_output, recipient.private_key, {}, {}, ByteView(sealed->ciphertext).first(15)));
}

}  // namespace
}  // namespace mirvak::mobile_protocol
