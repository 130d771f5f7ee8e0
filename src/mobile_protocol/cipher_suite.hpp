// The operations of MLS cipher suite 3 (MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519)
// that the rest of the protocol is written in: labeled KDF, hashing, signing and encryption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"
#include "mobile_protocol/hpke.hpp"

namespace mirvak::mobile_protocol {

class Reader;
class Writer;

inline constexpr std::uint16_t kProtocolVersion = 1;  // mls10
inline constexpr std::uint16_t kCipherSuite = 3;
inline constexpr std::size_t kHashSize = 32;   // Nh
inline constexpr std::size_t kKeySize = 32;    // Nk
inline constexpr std::size_t kNonceSize = 12;  // Nn
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kSignaturePublicKeySize = 32;

/// ExpandWithLabel: HKDF-Expand with KDFLabel {length, "MLS 1.0 " + label, context}.
[[nodiscard]] Result<SecretBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                                    std::size_t length);
/// DeriveSecret: ExpandWithLabel with an empty context to Nh bytes.
[[nodiscard]] SecretBytes derive_secret(ByteView secret, std::string_view label);
/// DeriveTreeSecret: ExpandWithLabel with the generation as a 32-bit context.
[[nodiscard]] Result<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                                                     std::size_t length);
/// RefHash: SHA-256 of RefHashInput {label<V>, value<V>}; the label is used as given.
[[nodiscard]] Bytes ref_hash(std::string_view label, ByteView value);
/// MAC of the suite (HMAC-SHA-256), e.g. the confirmation and membership tags.
[[nodiscard]] SecretBytes suite_mac(ByteView key, ByteView data);
/// Constant-time check of a MAC.
[[nodiscard]] Result<void> verify_mac(ByteView key, ByteView data, ByteView tag);

/// An Ed25519 signing key: the 32-byte seed is what MLS stores; libsodium's 64-byte form is kept beside it.
struct SignatureKeyPair {
  SecretBytes private_key;  // 64 bytes: seed followed by the public key
  Bytes public_key;         // 32 bytes
  [[nodiscard]] ByteView seed() const { return private_key.view().first(32); }
};
[[nodiscard]] SignatureKeyPair generate_signature_key_pair();
/// From a 32-byte seed or libsodium's 64-byte private key.
[[nodiscard]] Result<SignatureKeyPair> signature_key_pair_from_private(ByteView private_key);

/// SignWithLabel over SignContent {"MLS 1.0 " + label, content}.
[[nodiscard]] Result<Bytes> sign_with_label(const SignatureKeyPair& key, std::string_view label, ByteView content);
/// VerifyWithLabel; kAuthenticationFailed when the signature does not verify.
[[nodiscard]] Result<void> verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                             ByteView signature);

/// EncryptWithLabel: HPKE SealBase with info EncryptContext {"MLS 1.0 " + label, context} and empty aad.
[[nodiscard]] Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                                        ByteView plaintext);
/// DecryptWithLabel: the matching HPKE OpenBase.
[[nodiscard]] Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                                     ByteView kem_output, ByteView ciphertext);

/// HPKECiphertext {kem_output<V>, ciphertext<V>} on the wire.
void encode_hpke_ciphertext(Writer& w, const HpkeCiphertext& value);
[[nodiscard]] Result<HpkeCiphertext> decode_hpke_ciphertext(Reader& r);

}  // namespace mirvak::mobile_protocol
