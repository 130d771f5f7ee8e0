// HPKE (RFC 9180) in base mode for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and ChaCha20-Poly1305.
#pragma once

#include <cstdint>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"

namespace mirvak::mobile_protocol {

inline constexpr std::size_t kX25519KeySize = 32;

struct HpkeKeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

/// A fresh X25519 key pair from libsodium's random source.
[[nodiscard]] HpkeKeyPair hpke_generate_key_pair();
/// DeriveKeyPair(ikm) of the DHKEM: deterministic, as MLS needs for keys from path secrets.
[[nodiscard]] HpkeKeyPair hpke_derive_key_pair(ByteView ikm);
/// The public key of an X25519 private key.
[[nodiscard]] Result<Bytes> hpke_public_key(ByteView private_key);

/// An encryption context of base mode. Each seal or open uses the next sequence number.
class HpkeContext {
 public:
  [[nodiscard]] Result<Bytes> seal(ByteView aad, ByteView plaintext);
  [[nodiscard]] Result<SecretBytes> open(ByteView aad, ByteView ciphertext);

 private:
  friend class HpkeSetup;
  HpkeContext(SecretBytes key, SecretBytes base_nonce) : key_(std::move(key)), base_nonce_(std::move(base_nonce)) {}
  [[nodiscard]] Result<SecretBytes> current_nonce() const;
  void advance();
  SecretBytes key_;
  SecretBytes base_nonce_;
  std::uint64_t seq_ = 0;
  bool exhausted_ = false;
};

struct HpkeSender {
  Bytes enc;  // the KEM output sent to the receiver
  HpkeContext context;
};

class HpkeSetup {
 public:
  /// SetupBaseS with a fresh ephemeral key.
  [[nodiscard]] static Result<HpkeSender> sender(ByteView recipient_public, ByteView info);
  /// SetupBaseS with the given ephemeral private key (deterministic; for known-answer checks).
  [[nodiscard]] static Result<HpkeSender> sender_with_ephemeral(ByteView recipient_public, ByteView info,
                                                                ByteView ephemeral_private);
  /// SetupBaseR.
  [[nodiscard]] static Result<HpkeContext> receiver(ByteView enc, ByteView recipient_private, ByteView info);
};

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};

/// Single-shot SealBase.
[[nodiscard]] Result<HpkeCiphertext> hpke_seal(ByteView recipient_public, ByteView info, ByteView aad,
                                               ByteView plaintext);
/// Single-shot OpenBase.
[[nodiscard]] Result<SecretBytes> hpke_open(ByteView kem_output, ByteView recipient_private, ByteView info,
                                            ByteView aad, ByteView ciphertext);

}  // namespace mirvak::mobile_protocol
