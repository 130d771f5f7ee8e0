// The epoch chain of the key-schedule vectors and the transcript-hash vector.
#include <gtest/gtest.h>

#include "mobile_protocol/group_context.hpp"
#include "mobile_protocol/key_schedule.hpp"
#include "mobile_protocol/tls_codec.hpp"
#include "mobile_protocol/transcript_hash.hpp"
#include "vectors.hpp"

namespace mirvak::mobile_protocol {
namespace {

using testing::hex;
using testing::to_hex;

// Each epoch starts from the init secret derived in the one before, so a wrong derivation shows up
// in its own epoch and in the later ones. Epoch numbers restart at 0 for each vector case.
TEST(KeySchedule, EpochChainMatchesVectors) {
  for (const auto& c : testing::load_vectors("key-schedule")) {
    ASSERT_EQ(c["cipher_suite"], 3);
    Bytes group_id = hex(c["group_id"]);
    SecretBytes init_secret(hex(c["initial_init_secret"]));
    std::uint64_t epoch = 0;
    for (const auto& e : c["epochs"]) {
      SCOPED_TRACE("epoch " + std::to_string(epoch));
      GroupContext context{kProtocolVersion,
                           kCipherSuite,
                           group_id,
                           epoch,
                           hex(e["tree_hash"]),
                           hex(e["confirmed_transcript_hash"]),
                           {}};
      Bytes encoded = encode_group_context(context);
      // The encoded context is an input to the epoch derivation below. Checking it first separates
      // an encoding error from an error in the key schedule.
      EXPECT_EQ(to_hex(encoded), e["group_context"].get<std::string>());
      Reader r(encoded);
      auto decoded = decode_group_context(r);
      ASSERT_TRUE(decoded);
      // finish() confirms that decoding used up all the bytes; a field left unread would otherwise
      // go unnoticed.
      EXPECT_TRUE(r.finish());
      EXPECT_EQ(*decoded, context);

      auto s = derive_epoch_secrets(init_secret, hex(e["commit_secret"]), hex(e["psk_secret"]), context);
      ASSERT_TRUE(s);
      EXPECT_EQ(to_hex(s->joiner_secret), e["joiner_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->welcome_secret), e["welcome_secret"].get<std::string>());
      // The welcome secret is also derived by itself, from the joiner and PSK secrets alone. A
      // joiner needs it to decrypt the GroupInfo before it has any group context.
      EXPECT_EQ(to_hex(derive_welcome_secret(s->joiner_secret, hex(e["psk_secret"]))),
                e["welcome_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->sender_data_secret), e["sender_data_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->encryption_secret), e["encryption_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->exporter_secret), e["exporter_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->epoch_authenticator), e["epoch_authenticator"].get<std::string>());
      EXPECT_EQ(to_hex(s->external_secret), e["external_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->confirmation_key), e["confirmation_key"].get<std::string>());
      EXPECT_EQ(to_hex(s->membership_key), e["membership_key"].get<std::string>());
      EXPECT_EQ(to_hex(s->resumption_psk), e["resumption_psk"].get<std::string>());
      EXPECT_EQ(to_hex(s->init_secret), e["init_secret"].get<std::string>());
      // The external secret is the seed of an HPKE key pair, and the vector lists the public half.
      EXPECT_EQ(to_hex(external_public_key(s->external_secret)), e["external_pub"].get<std::string>());

      const auto& x = e["exporter"];
      // The vectors' exporter label is used as the text of its hex form, not as the bytes it spells.
      auto exported = mls_exporter(s->exporter_secret, x["label"].get<std::string>(), hex(x["context"]), x["length"]);
      ASSERT_TRUE(exported);
      EXPECT_EQ(to_hex(*exported), x["secret"].get<std::string>());

      // A joiner reaching the same epoch from the joiner secret derives the same secrets.
      auto joined = derive_epoch_secrets_from_joiner(s->joiner_secret, hex(e["psk_secret"]), context);
      ASSERT_TRUE(joined);
      EXPECT_EQ(to_hex(joined->epoch_authenticator), e["epoch_authenticator"].get<std::string>());
      // Equal init secrets mean that a member who came in through a Welcome can follow the group
      // into the next epoch like those who were there before.
      EXPECT_EQ(to_hex(joined->init_secret), e["init_secret"].get<std::string>());

      // Moves the chain on. This has to come after the checks of the current epoch, and both the
      // secret and the epoch number must advance together, as the next context carries the number.
      init_secret = s->init_secret;
      ++epoch;
    }
  }
}

TEST(KeySchedule, ZeroPskSecretIsHashLengthZeros) {
  SecretBytes zero = zero_psk_secret();
  // Thirty-two zero bytes, the SHA-256 output length, print as 64 hex digits.
  EXPECT_EQ(to_hex(zero), std::string(64, '0'));
  EXPECT_EQ(to_hex(zero), testing::load_vectors("psk_secret")[0]["psk_secret"].get<std::string>());
}

// The commit's AuthenticatedContent is wire_format || FramedContent || signature<V> || confirmation_tag<V>;
// with suite 3 the signature and tag have fixed sizes, so the parts can be cut from the end.
TEST(TranscriptHash, MatchesVectors) {
  for (const auto& c : testing::load_vectors("transcript-hashes")) {
    Bytes authenticated = hex(c["authenticated_content"]);
    // The sum is the two-byte wire format, 66 bytes of signature with its prefix and 33 bytes of
    // tag with its prefix. The check also keeps the unsigned subtractions below from wrapping.
    ASSERT_GT(authenticated.size(), 2u + 66 + 33);
    const std::size_t tag_at = authenticated.size() - 33;
    // For an input of 300 bytes the tag field starts at 267 and the signature field at 201, which
    // leaves bytes 2 to 200 as the framed content.
    const std::size_t signature_at = tag_at - 66;
    ASSERT_EQ(authenticated[tag_at], 0x20);
    // A length of 64 does not fit the one-byte prefix, which ends at 63. The two-byte form sets
    // the top bits to 01, giving 0x40 0x40, while the 32-byte tag needs just 0x20.
    ASSERT_EQ(authenticated[signature_at], 0x40);
    ASSERT_EQ(authenticated[signature_at + 1], 0x40);
    std::uint16_t wire_format = static_cast<std::uint16_t>(authenticated[0] << 8 | authenticated[1]);
    ByteView all(authenticated);
    ByteView framed = all.subspan(2, signature_at - 2);
    ByteView signature = all.subspan(signature_at + 2, 64);
    ByteView tag = all.subspan(tag_at + 1, 32);

    Bytes confirmed =
        confirmed_transcript_hash(hex(c["interim_transcript_hash_before"]), wire_format, framed, signature);
    // The confirmed hash covers the content and signature but not the tag, because the tag is
    // itself computed from this hash. The interim hash then adds the tag and feeds the next
    // commit.
    EXPECT_EQ(to_hex(confirmed), c["confirmed_transcript_hash_after"].get<std::string>());
    EXPECT_EQ(to_hex(interim_transcript_hash(confirmed, tag)), c["interim_transcript_hash_after"].get<std::string>());

    Bytes key = hex(c["confirmation_key"]);
    EXPECT_EQ(confirmation_tag(key, confirmed), to_bytes(tag));
    EXPECT_TRUE(verify_confirmation_tag(key, confirmed, tag));
    Bytes flipped = to_bytes(tag);
    // One bit in the last byte is changed, so a comparison that stopped early would accept it.
    flipped[31] ^= 0x80;
    auto bad = verify_confirmation_tag(key, confirmed, flipped);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ErrorCode::kAuthenticationFailed);
    // The 31 bytes given are all correct, yet a shortened tag must not pass as a matching prefix.
    EXPECT_FALSE(verify_confirmation_tag(key, confirmed, ByteView(tag).first(31)));
  }
}

}  // namespace
}  // namespace mirvak::mobile_protocol
