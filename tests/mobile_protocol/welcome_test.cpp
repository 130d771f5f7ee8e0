// Welcome vectors: HPKE-sealed group secrets, the GroupInfo under the welcome key, its signature and
// confirmation tag, and the joiner's epoch authenticator; plus a Welcome of our own.
#include <gtest/gtest.h>

#include "mobile_protocol/framing.hpp"
#include "mobile_protocol/key_schedule.hpp"
#include "mobile_protocol/tls_codec.hpp"
#include "mobile_protocol/transcript_hash.hpp"
#include "mobile_protocol/welcome.hpp"
#include "vectors.hpp"

namespace mirvak::mobile_protocol {
namespace {

using testing::hex;
using testing::to_hex;

// Returns a value, so it can only use EXPECT checks: GoogleTest's ASSERT macros need a void
// function. An undecodable message yields an empty body for the caller's decoder, while a wrong
// wire format is recorded as a failure and the body is still returned.
Bytes body_of(const nlohmann::json& value, WireFormat expected) {
  auto message = decode_mls_message(hex(value));
  EXPECT_TRUE(message);
  if (!message) return {};
  EXPECT_EQ(message->wire_format, expected);
  return message->body;
}

struct Joined {
  GroupSecrets secrets;
  GroupInfo info;
  EpochSecrets epoch;
};

// Follows the joiner's chain, where each step needs the one before: the init key opens the group
// secrets, their joiner secret gives the welcome secret, that decrypts the GroupInfo, and its
// group context completes the epoch derivation. The zero PSK secret stands in both derivations, so
// this fits only a Welcome that lists no PSKs.
Joined join(const nlohmann::json& c) {
  auto welcome = decode_welcome(body_of(c["welcome"], WireFormat::kWelcome));
  EXPECT_TRUE(welcome);
  // The reference is taken over the bare key package, without the message framing that body_of
  // strips.
  Bytes ref = key_package_ref(body_of(c["key_package"], WireFormat::kKeyPackage));
  auto secrets = open_group_secrets(*welcome, ref, hex(c["init_priv"]));
  EXPECT_TRUE(secrets) << secrets.error().message;
  SecretBytes welcome_secret = derive_welcome_secret(secrets->joiner_secret, zero_psk_secret());
  auto info = decrypt_group_info(*welcome, welcome_secret);
  EXPECT_TRUE(info) << info.error().message;
  auto epoch = derive_epoch_secrets_from_joiner(secrets->joiner_secret, zero_psk_secret(), info->group_context);
  EXPECT_TRUE(epoch);
  return {std::move(*secrets), std::move(*info), std::move(*epoch)};
}

TEST(Welcome, VectorOpensAndVerifies) {
  for (const auto& c : testing::load_vectors("welcome")) {
    Joined j = join(c);
    EXPECT_TRUE(j.secrets.psks.empty());
    EXPECT_TRUE(verify_group_info(j.info, hex(c["signer_pub"])));
    EXPECT_TRUE(verify_confirmation_tag(j.epoch.confirmation_key, j.info.group_context.confirmed_transcript_hash,
                                        j.info.confirmation_tag));
    // The signature covers the group context, so moving the epoch by one must make it fail. The
    // change is made on a copy.
    GroupInfo tampered = j.info;
    tampered.group_context.epoch += 1;
    EXPECT_FALSE(verify_group_info(tampered, hex(c["signer_pub"])));

    // Re-encoding what we decoded gives the bytes back.
    auto welcome = decode_welcome(body_of(c["welcome"], WireFormat::kWelcome));
    ASSERT_TRUE(welcome);
    // The encoder writes the Welcome alone, so the message framing is put back before the
    // comparison with the whole vector.
    Writer w;
    encode_welcome(w, *welcome);
    EXPECT_EQ(encode_mls_message(WireFormat::kWelcome, w.bytes()), hex(c["welcome"]));
  }
}

TEST(Welcome, WrongInitKeyOrKeyPackageIsRefused) {
  // Copies the first case: the loaded array is a temporary, and a reference into it would dangle
  // after this line.
  const auto c = testing::load_vectors("welcome")[0];
  auto welcome = decode_welcome(body_of(c["welcome"], WireFormat::kWelcome));
  ASSERT_TRUE(welcome);
  Bytes ref = key_package_ref(body_of(c["key_package"], WireFormat::kKeyPackage));
  // The reference still matches an entry here, so only the private key is wrong and the failure
  // must be one of authentication.
  HpkeKeyPair other = hpke_generate_key_pair();
  auto wrong_key = open_group_secrets(*welcome, ref, other.private_key);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().code, ErrorCode::kAuthenticationFailed);
  // One flipped bit leaves a reference that names no entry of the Welcome. The right private key
  // goes with it, so the reference alone accounts for the different error code.
  ref[0] ^= 1;
  auto wrong_ref = open_group_secrets(*welcome, ref, hex(c["init_priv"]));
  ASSERT_FALSE(wrong_ref);
  EXPECT_EQ(wrong_ref.error().code, ErrorCode::kWrongGroup);
}

TEST(Welcome, PassiveClientsReachTheEpochAuthenticator) {
  // Counts the cases checked through to the authenticator. The final comparison with 4 keeps the
  // test from passing when cases are skipped or absent.
  int full = 0;
  for (const auto& c : testing::load_vectors("passive-client-welcome")) {
    ASSERT_EQ(c["cipher_suite"], 3);
    auto welcome = decode_welcome(body_of(c["welcome"], WireFormat::kWelcome));
    ASSERT_TRUE(welcome);
    Bytes ref = key_package_ref(body_of(c["key_package"], WireFormat::kKeyPackage));
    // Opened here first to learn the PSK list, whose length is checked even for the cases skipped
    // below; join then opens the secrets again from the start.
    auto secrets = open_group_secrets(*welcome, ref, hex(c["init_priv"]));
    ASSERT_TRUE(secrets) << secrets.error().message;
    EXPECT_EQ(secrets->psks.size(), c["external_psks"].size());
    if (!c["external_psks"].empty()) continue;  // the PSK secret of a non-empty list is not ours to derive
    Joined j = join(c);
    EXPECT_EQ(to_hex(j.epoch.epoch_authenticator), c["initial_epoch_authenticator"].get<std::string>());
    EXPECT_TRUE(verify_confirmation_tag(j.epoch.confirmation_key, j.info.group_context.confirmed_transcript_hash,
                                        j.info.confirmation_tag));
    ++full;
  }
  EXPECT_EQ(full, 4);
}

TEST(Welcome, OwnWelcomeRoundTrips) {
  HpkeKeyPair init = hpke_generate_key_pair();
  SignatureKeyPair signer = generate_signature_key_pair();
  // The input need not be a real key package, because sealing and opening use the same reference.
  Bytes ref = key_package_ref(Bytes{1, 2, 3});
  GroupContext context{kProtocolVersion, kCipherSuite, Bytes(16, 9), 1, Bytes(32, 1), Bytes(32, 2), {}};
  // The path secret is filled in so that the optional field is carried through the round trip; the
  // empty PSK list matches the zero PSK secret used below.
  GroupSecrets secrets{SecretBytes(Bytes(32, 5)), SecretBytes(Bytes(32, 6)), {}};
  auto epoch = derive_epoch_secrets_from_joiner(secrets.joiner_secret, zero_psk_secret(), context);
  ASSERT_TRUE(epoch);

  GroupInfo info{
      context, {{3, Bytes{0}}}, confirmation_tag(epoch->confirmation_key, context.confirmed_transcript_hash), 0, {}};
  // Signing comes after the confirmation tag is in place, since the signature covers it, and
  // before the encoding that carries the signature.
  ASSERT_TRUE(sign_group_info(info, signer));
  auto encrypted_info = encrypt_group_info(epoch->welcome_secret, encode_group_info(info));
  ASSERT_TRUE(encrypted_info);
  // The encrypted GroupInfo has to exist first, because MLS binds the sealed group secrets to it.
  auto sealed = seal_group_secrets(ref, init.public_key, *encrypted_info, secrets);
  ASSERT_TRUE(sealed);
  Welcome welcome{kCipherSuite, {*sealed}, *encrypted_info};
  Writer w;
  encode_welcome(w, welcome);
  Bytes message = encode_mls_message(WireFormat::kWelcome, w.bytes());

  // body_of expects a vector's hex value, so the message is wrapped as a JSON string to take the
  // same path.
  auto decoded = decode_welcome(body_of(nlohmann::json(to_hex(message)), WireFormat::kWelcome));
  ASSERT_TRUE(decoded);
  auto opened = open_group_secrets(*decoded, ref, init.private_key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_hex(opened->joiner_secret), to_hex(secrets.joiner_secret));
  ASSERT_TRUE(opened->path_secret);
  EXPECT_EQ(to_hex(*opened->path_secret), to_hex(*secrets.path_secret));
  // Derives the welcome secret from the opened joiner secret instead of reusing the epoch's, which
  // also checks that the two derivations agree.
  auto got = decrypt_group_info(*decoded, derive_welcome_secret(opened->joiner_secret, zero_psk_secret()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->group_context, context);
  EXPECT_TRUE(verify_group_info(*got, signer.public_key));
}

}  // namespace
}  // namespace mirvak::mobile_protocol
