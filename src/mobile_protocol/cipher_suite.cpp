// Labeled derivation, signing and encryption of cipher suite 3 on HKDF, Ed25519 and HPKE.
#include "mobile_protocol/cipher_suite.hpp"

#include <sodium.h>

#include <string>

#include "mobile_protocol/hkdf.hpp"
#include "mobile_protocol/tls_codec.hpp"

namespace mirvak::mobile_protocol {
namespace {

// Binds a label to each key derivation, signature and HPKE encryption by encoding it together with
// the inputs, so a value made for one purpose does not fit another. Derivations go through
// expand_with_label, while signing and encryption share label_and_context; both add the prefix,
// which ref_hash does not. The functions keep no state between calls, so both sides must pass the
// same label and context to agree.
constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

Bytes prefixed_label(std::string_view label) {
  std::string text(kLabelPrefix);
  text.append(label);
  return Bytes(text.begin(), text.end());
}

Bytes label_and_context(std::string_view label, ByteView context) {
  Writer w;
  w.opaque(prefixed_label(label)).opaque(context);
  return w.take();
}

}  // namespace

Result<SecretBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  // The length is also encoded as a 16-bit field, where 65536 would be cut to 0.
  if (length > 0xffff) return fail(ErrorCode::kInvalidArgument, "expand length exceeds 16 bits");
  Writer w;
  w.u16(static_cast<std::uint16_t>(length)).opaque(prefixed_label(label)).opaque(context);
  return hkdf_expand(secret, w.bytes(), length);
}

SecretBytes derive_secret(ByteView secret, std::string_view label) {
  // The length is fixed at 32, so the 16-bit limit in expand_with_label cannot be hit here.
  return std::move(*expand_with_label(secret, label, {}, kHashSize));
}

Result<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                                       std::size_t length) {
  Writer w;
  // The generation becomes the context, so each generation under one secret and label expands from
  // different input.
  w.u32(generation);
  return expand_with_label(secret, label, w.bytes(), length);
}

Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w;
  // Both parts carry their own length, so bytes cannot shift between label and value and still
  // give the same hash.
  w.opaque(as_bytes(label)).opaque(value);
  return sha256(w.bytes());
}

SecretBytes suite_mac(ByteView key, ByteView data) { return hmac_sha256(key, data); }

Result<void> verify_mac(ByteView key, ByteView data, ByteView tag) {
  // The MAC is computed afresh and compared. A tag of the wrong length fails in the same way as a
  // wrong tag, since ct_equal refuses unequal sizes.
  if (!ct_equal(suite_mac(key, data), tag)) return fail(ErrorCode::kAuthenticationFailed, "mac does not verify");
  return {};
}

SignatureKeyPair generate_signature_key_pair() {
  // Must run before the key is drawn, because libsodium's random source needs initialising.
  ensure_sodium();
  SignatureKeyPair pair{SecretBytes(crypto_sign_SECRETKEYBYTES), Bytes(crypto_sign_PUBLICKEYBYTES)};
  crypto_sign_keypair(pair.public_key.data(), pair.private_key.data());
  return pair;
}

Result<SignatureKeyPair> signature_key_pair_from_private(ByteView private_key) {
  // Either form starts with the 32-byte seed, and only those bytes are read below.
  if (private_key.size() != crypto_sign_SEEDBYTES && private_key.size() != crypto_sign_SECRETKEYBYTES) {
    return fail(ErrorCode::kInvalidArgument, "ed25519 private key must be 32 or 64 bytes");
  }
  SignatureKeyPair pair{SecretBytes(crypto_sign_SECRETKEYBYTES), Bytes(crypto_sign_PUBLICKEYBYTES)};
  // The public half of a 64-byte key is recomputed from its seed, never trusted.
  crypto_sign_seed_keypair(pair.public_key.data(), pair.private_key.data(), private_key.data());
  return pair;
}

Result<Bytes> sign_with_label(const SignatureKeyPair& key, std::string_view label, ByteView content) {
  // libsodium reads a full 64 bytes through the bare pointer, so a shorter key must be stopped
  // here.
  if (key.private_key.size() != crypto_sign_SECRETKEYBYTES) {
    return fail(ErrorCode::kInvalidArgument, "ed25519 private key must be 64 bytes");
  }
  Bytes message = label_and_context(label, content);
  Bytes signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.private_key.data());
  wipe(message);  // the content may be a plaintext being signed
  return signature;
}

Result<void> verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    return fail(ErrorCode::kInvalidArgument, "ed25519 public key must be 32 bytes");
  }
  // libsodium takes no signature length and reads 64 bytes, so the size is checked first. A wrong
  // size counts as a failed signature, unlike a wrong key size, which is an invalid argument.
  if (signature.size() != crypto_sign_BYTES) {
    return fail(ErrorCode::kAuthenticationFailed, "signature has " + std::to_string(signature.size()) + " bytes");
  }
  Bytes message = label_and_context(label, content);
  // The verdict is kept in a variable so that the message is wiped on both outcomes.
  const bool valid =
      crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
  wipe(message);
  if (!valid) return fail(ErrorCode::kAuthenticationFailed, "signature does not verify");
  return {};
}

Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                          ByteView plaintext) {
  // Label and context travel as the HPKE info and the aad stays empty; decrypt_with_label must
  // build the identical info to open the result.
  return hpke_seal(public_key, label_and_context(label, context), {}, plaintext);
}

Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                       ByteView kem_output, ByteView ciphertext) {
  return hpke_open(kem_output, private_key, label_and_context(label, context), {}, ciphertext);
}

void encode_hpke_ciphertext(Writer& w, const HpkeCiphertext& value) {
  w.opaque(value.kem_output).opaque(value.ciphertext);
}

Result<HpkeCiphertext> decode_hpke_ciphertext(Reader& r) {
  // The fields are read in the order encode_hpke_ciphertext writes them.
  MLS_TRY(kem_output, r.opaque_bytes());
  MLS_TRY(ciphertext, r.opaque_bytes());
  return HpkeCiphertext{std::move(kem_output), std::move(ciphertext)};
}

}  // namespace mirvak::mobile_protocol
