// ChaCha20-Poly1305 through libsodium with size checks on keys and nonces.
#include "mobile_protocol/aead.hpp"

#include <sodium.h>

namespace mirvak::mobile_protocol {
namespace {

// Encrypts and decrypts with an authentication tag stored behind the ciphertext. Both directions
// check the key and nonce lengths first, because libsodium takes bare pointers and reads fixed
// sizes from them. The caller supplies the nonce and must not use one twice with the same key.
Result<void> check_sizes(ByteView key, ByteView nonce) {
  if (key.size() != kAeadKeySize) return fail(ErrorCode::kInvalidArgument, "aead key must be 32 bytes");
  if (nonce.size() != kAeadNonceSize) return fail(ErrorCode::kInvalidArgument, "aead nonce must be 12 bytes");
  return {};
}

}  // namespace

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  MLS_CHECK(check_sizes(key, nonce));
  // Room for the text and its tag: 10 bytes of plaintext give 26.
  Bytes out(plaintext.size() + kAeadTagSize);
  unsigned long long out_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(), aad.data(),
                                            aad.size(), nullptr, nonce.data(), key.data());
  out.resize(out_len);
  return out;
}

Result<SecretBytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  MLS_CHECK(check_sizes(key, nonce));
  // Guards the unsigned subtraction below, which would wrap to a huge size. A ciphertext of
  // exactly the tag's length passes and opens to empty plaintext.
  if (ciphertext.size() < kAeadTagSize) return fail(ErrorCode::kMalformed, "ciphertext shorter than its tag");
  SecretBytes out(ciphertext.size() - kAeadTagSize);
  unsigned long long out_len = 0;
  // Fails alike for a changed ciphertext, tag or `aad` and for a wrong key or nonce, so the error
  // cannot say which.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(), ciphertext.size(),
                                                aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return fail(ErrorCode::kAuthenticationFailed, "aead tag does not verify");
  }
  return out;
}

}  // namespace mirvak::mobile_protocol
