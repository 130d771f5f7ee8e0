// ChaCha20-Poly1305 (IETF, 96-bit nonce): the AEAD of both HPKE and MLS cipher suite 3.
#pragma once

#include <cstddef>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"

namespace mirvak::mobile_protocol {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

struct AeadKeyNonce {
  SecretBytes key;
  SecretBytes nonce;
};

/// Ciphertext followed by the 16-byte tag.
[[nodiscard]] Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);

/// Checks the tag (in constant time, inside libsodium) before releasing any plaintext.
[[nodiscard]] Result<SecretBytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

}  // namespace mirvak::mobile_protocol
