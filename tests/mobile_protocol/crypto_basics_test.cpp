// Labeled derivations, signatures and HPKE against the crypto-basics vectors.
#include <gtest/gtest.h>

#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/hkdf.hpp"
#include "vectors.hpp"

namespace mirvak::mobile_protocol {
namespace {

using testing::hex;
using testing::to_hex;

std::string label_of(const nlohmann::json& j) { return j["label"].get<std::string>(); }

TEST(CryptoBasics, DerivationsMatchVectors) {
  for (const auto& c : testing::load_vectors("crypto-basics")) {
    // The functions under test take no cipher suite argument, so vectors for another suite could
    // not be compared with their results.
    ASSERT_EQ(c["cipher_suite"], 3);
    const auto& ref = c["ref_hash"];
    EXPECT_EQ(to_hex(ref_hash(label_of(ref), hex(ref["value"]))), ref["out"].get<std::string>());

    const auto& ewl = c["expand_with_label"];
    // The output length comes from the vector and may be refused, so the result has to be checked.
    // derive_secret takes no length and returns its secret directly.
    auto expanded = expand_with_label(hex(ewl["secret"]), label_of(ewl), hex(ewl["context"]), ewl["length"]);
    ASSERT_TRUE(expanded);
    EXPECT_EQ(to_hex(*expanded), ewl["out"].get<std::string>());

    const auto& ds = c["derive_secret"];
    EXPECT_EQ(to_hex(derive_secret(hex(ds["secret"]), label_of(ds))), ds["out"].get<std::string>());

    const auto& dts = c["derive_tree_secret"];
    auto tree =
        derive_tree_secret(hex(dts["secret"]), label_of(dts), dts["generation"].get<std::uint32_t>(), dts["length"]);
    ASSERT_TRUE(tree);
    EXPECT_EQ(to_hex(*tree), dts["out"].get<std::string>());
  }
}

TEST(CryptoBasics, SignWithLabelMatchesAndVerifies) {
  for (const auto& c : testing::load_vectors("crypto-basics")) {
    const auto& s = c["sign_with_label"];
    auto key = signature_key_pair_from_private(hex(s["priv"]));
    ASSERT_TRUE(key);
    // The public key is derived from the private one and checked first, so that a bad key isn't
    // mistaken for a signing error.
    EXPECT_EQ(to_hex(key->public_key), s["pub"].get<std::string>());
    Bytes content = hex(s["content"]);
    auto signature = sign_with_label(*key, label_of(s), content);
    ASSERT_TRUE(signature);
    // Ed25519 is deterministic, so our signature is theirs.
    EXPECT_EQ(to_hex(*signature), s["signature"].get<std::string>());
    EXPECT_TRUE(verify_with_label(hex(s["pub"]), label_of(s), content, hex(s["signature"])));

    Bytes flipped = hex(s["signature"]);
    // One changed bit must be reported as an authentication failure, not as some other kind of
    // error.
    flipped[10] ^= 1;
    auto bad = verify_with_label(hex(s["pub"]), label_of(s), content, flipped);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ErrorCode::kAuthenticationFailed);
    // The label is part of what is signed, so a genuine signature does not verify under another
    // label.
    EXPECT_FALSE(verify_with_label(hex(s["pub"]), "OtherLabel", content, hex(s["signature"])));
  }
}

TEST(CryptoBasics, EncryptWithLabelOpensVectorAndRoundTrips) {
  for (const auto& c : testing::load_vectors("crypto-basics")) {
    const auto& e = c["encrypt_with_label"];
    Bytes priv = hex(e["priv"]), pub = hex(e["pub"]), context = hex(e["context"]);
    auto public_from_private = hpke_public_key(priv);
    ASSERT_TRUE(public_from_private);
    EXPECT_EQ(*public_from_private, pub);

    // Opening the vector's ciphertext checks compatibility with a fixed answer. Encryption has no
    // fixed answer to compare with, so it is checked by a round trip below.
    auto opened = decrypt_with_label(priv, label_of(e), context, hex(e["kem_output"]), hex(e["ciphertext"]));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(to_hex(*opened), e["plaintext"].get<std::string>());

    Bytes plaintext = hex(e["plaintext"]);
    auto sealed = encrypt_with_label(pub, label_of(e), context, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_NE(to_hex(sealed->kem_output), e["kem_output"].get<std::string>());  // a fresh ephemeral key each time
    auto again = decrypt_with_label(priv, label_of(e), context, sealed->kem_output, sealed->ciphertext);
    ASSERT_TRUE(again);
    EXPECT_EQ(to_bytes(*again), plaintext);

    // Another label or context is another HPKE info: the open fails.
    EXPECT_FALSE(decrypt_with_label(priv, "Other", context, sealed->kem_output, sealed->ciphertext));
    Bytes other_context = context;
    // Changing the first byte requires a vector context that is not empty.
    other_context[0] ^= 1;
    EXPECT_FALSE(decrypt_with_label(priv, label_of(e), other_context, sealed->kem_output, sealed->ciphertext));
  }
}

// RFC 5869 test case 1 and a long output that spans several HMAC blocks (test case 2).
TEST(Hkdf, MatchesRfc5869) {
  Bytes ikm(22, 0x0b);
  // The salt is the first argument and the input key material the second; swapping them gives
  // another key.
  SecretBytes prk = hkdf_extract(testing::from_hex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(to_hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes take two 32-byte HMAC outputs, the second cut to 10 bytes.
  auto okm = hkdf_expand(prk, testing::from_hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  Bytes ikm2, salt2, info2;
  // Fills three 80-byte inputs with the byte runs 0x00 to 0x4f, 0x60 to 0xaf and 0xb0 to 0xff, the
  // last of which just fits in a byte.
  for (int i = 0; i < 80; ++i) {
    ikm2.push_back(static_cast<std::uint8_t>(i));
    salt2.push_back(static_cast<std::uint8_t>(0x60 + i));
    info2.push_back(static_cast<std::uint8_t>(0xb0 + i));
  }
  // 82 bytes take three HMAC outputs: 32, 32 and 18 bytes. The 80-byte salt is also longer than
  // SHA-256's 64-byte block, so HMAC hashes it before using it as a key.
  auto okm2 = hkdf_expand(hkdf_extract(salt2, ikm2), info2, 82);
  ASSERT_TRUE(okm2);
  EXPECT_EQ(
      to_hex(*okm2),
      "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
      "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");

  // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks of 32 bytes, or 8160
  // bytes, is the limit. One byte more must be refused, while the exact limit works.
  EXPECT_FALSE(hkdf_expand(prk, {}, 255 * 32 + 1));
  EXPECT_TRUE(hkdf_expand(prk, {}, 255 * 32));
}

}  // namespace
}  // namespace mirvak::mobile_protocol
