// HPKE base mode: DHKEM over X25519 with labeled HKDF, the key schedule and sequence-numbered nonces.
#include "mobile_protocol/hpke.hpp"

#include <sodium.h>

#include <array>

#include "mobile_protocol/aead.hpp"
#include "mobile_protocol/hkdf.hpp"

namespace mirvak::mobile_protocol {
namespace {

// Encrypts to an X25519 public key: a Diffie-Hellman result becomes a shared secret, the key
// schedule turns that into an AEAD key and a base nonce, and HpkeContext uses them for a run of
// messages. Sender and receiver reach the same keys because both hash the same KEM output and
// recipient public key, in the same order. Each side counts its own messages, so they must be
// opened in the order they were sealed. The single-shot functions set up a context, use it for one
// message and drop it.
constexpr std::array<std::uint8_t, 5> kKemSuiteId = {'K', 'E', 'M', 0x00, 0x20};
// Labels the key schedule, while kKemSuiteId labels the KEM steps, so outputs of the two stages
// stay independent even under equal labels.
constexpr std::array<std::uint8_t, 10> kHpkeSuiteId = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::uint8_t kModeBase = 0x00;

// Joins version, suite id, label and tail in that fixed order. Both peers must build identical
// bytes, so a change to any part gives different keys and failed opens.
Bytes labeled_input(ByteView suite_id, std::string_view label, ByteView tail) {
  Bytes input;
  auto version = as_bytes("HPKE-v1");
  auto label_bytes = as_bytes(label);
  // The full size is reserved before anything is copied, so the buffer does not move while it
  // grows. Otherwise a freed block could keep a piece of the secret that the wipe in
  // labeled_extract would not reach.
  input.reserve(version.size() + suite_id.size() + label_bytes.size() + tail.size());
  input.insert(input.end(), version.begin(), version.end());
  input.insert(input.end(), suite_id.begin(), suite_id.end());
  input.insert(input.end(), label_bytes.begin(), label_bytes.end());
  input.insert(input.end(), tail.begin(), tail.end());
  return input;
}

SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes input = labeled_input(suite_id, label, ikm);
  SecretBytes prk = hkdf_extract(salt, input);
  wipe(input);  // the ikm may be a shared secret
  return prk;
}

SecretBytes labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info, std::size_t length) {
  Bytes labeled = labeled_input(suite_id, label, info);
  // The output length goes first as two big-endian bytes, so 32 is written as 00 20. Asking for
  // another length therefore changes the whole output, not just where it is cut.
  Bytes full = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  full.insert(full.end(), labeled.begin(), labeled.end());
  // Lengths here are fixed and small, so expansion cannot fail.
  return std::move(*hkdf_expand(prk, full, length));
}

Result<SecretBytes> dh(ByteView private_key, ByteView public_key) {
  // crypto_scalarmult takes bare pointers and reads 32 bytes from each, so a shorter key has to be
  // stopped here.
  if (private_key.size() != kX25519KeySize || public_key.size() != kX25519KeySize) {
    return fail(ErrorCode::kInvalidArgument, "x25519 keys must be 32 bytes");
  }
  SecretBytes shared(crypto_scalarmult_BYTES);
  // libsodium refuses a result of all zeros, which a low-order public key produces.
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) {
    return fail(ErrorCode::kCryptoFailure, "x25519 with a low-order public key");
  }
  return shared;
}

// The KEM context holds both public keys, which ties the shared secret to this exchange and not
// just to the raw Diffie-Hellman value.
SecretBytes extract_and_expand(ByteView dh_secret, ByteView kem_context) {
  SecretBytes eae_prk = labeled_extract(kKemSuiteId, {}, "eae_prk", dh_secret);
  return labeled_expand(kKemSuiteId, eae_prk, "shared_secret", kem_context, 32);
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct ScheduleKeys {
  SecretBytes key;
  SecretBytes base_nonce;
};

// Base mode has no pre-shared key, so its id and the input of the "secret" step are empty and the
// shared secret enters as the salt. The context is 1 mode byte plus two 32-byte hashes, 65 bytes
// in all; a different info on either side gives different keys.
ScheduleKeys key_schedule(ByteView shared_secret, ByteView info) {
  SecretBytes psk_id_hash = labeled_extract(kHpkeSuiteId, {}, "psk_id_hash", {});
  SecretBytes info_hash = labeled_extract(kHpkeSuiteId, {}, "info_hash", info);
  Bytes context = {kModeBase};
  context.insert(context.end(), psk_id_hash.data(), psk_id_hash.data() + psk_id_hash.size());
  context.insert(context.end(), info_hash.data(), info_hash.data() + info_hash.size());
  SecretBytes secret = labeled_extract(kHpkeSuiteId, shared_secret, "secret", {});
  return {labeled_expand(kHpkeSuiteId, secret, "key", context, kAeadKeySize),
          labeled_expand(kHpkeSuiteId, secret, "base_nonce", context, kAeadNonceSize)};
}

}  // namespace

HpkeKeyPair hpke_generate_key_pair() {
  // libsodium has to be initialised before its random source is used.
  ensure_sodium();
  SecretBytes seed(32);
  randombytes_buf(seed.data(), seed.size());
  return hpke_derive_key_pair(seed);
}

// The same ikm gives the same pair. The expanded bytes serve directly as the private key, because
// X25519 clamps the scalar itself during multiplication.
HpkeKeyPair hpke_derive_key_pair(ByteView ikm) {
  SecretBytes dkp_prk = labeled_extract(kKemSuiteId, {}, "dkp_prk", ikm);
  SecretBytes sk = labeled_expand(kKemSuiteId, dkp_prk, "sk", {}, kX25519KeySize);
  Bytes pk(kX25519KeySize);
  crypto_scalarmult_base(pk.data(), sk.data());
  return {std::move(sk), std::move(pk)};
}

Result<Bytes> hpke_public_key(ByteView private_key) {
  if (private_key.size() != kX25519KeySize) return fail(ErrorCode::kInvalidArgument, "x25519 keys must be 32 bytes");
  Bytes pk(kX25519KeySize);
  crypto_scalarmult_base(pk.data(), private_key.data());
  return pk;
}

Result<SecretBytes> HpkeContext::current_nonce() const {
  if (exhausted_) return fail(ErrorCode::kCryptoFailure, "hpke sequence number exhausted");
  // Works on a copy, since base_nonce_ must stay unchanged for the messages that follow.
  SecretBytes nonce(base_nonce_.view());
  for (std::size_t i = 0; i < 8; ++i) {
    // XORs the sequence number, big-endian, into the last eight bytes. For seq_ 258 (0x0102) the
    // last byte is XORed with 02 and the one before it with 01.
    nonce.data()[kAeadNonceSize - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  }
  return nonce;
}

void HpkeContext::advance() {
  // The highest 64-bit number is still used once; the wrap to zero then blocks the context for
  // good, as going on would repeat nonces under the same key.
  if (++seq_ == 0) exhausted_ = true;
}

Result<Bytes> HpkeContext::seal(ByteView aad, ByteView plaintext) {
  MLS_TRY(nonce, current_nonce());
  MLS_TRY(ciphertext, aead_seal(key_, nonce, aad, plaintext));
  // Reached only after a successful seal, so an error uses up no number and the peer's count stays
  // in step.
  advance();
  return ciphertext;
}

Result<SecretBytes> HpkeContext::open(ByteView aad, ByteView ciphertext) {
  // A failed open leaves the sequence number where it was.
  MLS_TRY(nonce, current_nonce());
  MLS_TRY(plaintext, aead_open(key_, nonce, aad, ciphertext));
  advance();
  return plaintext;
}

Result<HpkeSender> HpkeSetup::sender(ByteView recipient_public, ByteView info) {
  HpkeKeyPair ephemeral = hpke_generate_key_pair();
  return sender_with_ephemeral(recipient_public, info, ephemeral.private_key);
}

Result<HpkeSender> HpkeSetup::sender_with_ephemeral(ByteView recipient_public, ByteView info,
                                                    ByteView ephemeral_private) {
  // The KEM output is simply the ephemeral public key, from which the receiver repeats the
  // exchange with its own private key.
  MLS_TRY(enc, hpke_public_key(ephemeral_private));
  MLS_TRY(dh_secret, dh(ephemeral_private, recipient_public));
  SecretBytes shared = extract_and_expand(dh_secret, concat(enc, recipient_public));
  ScheduleKeys keys = key_schedule(shared, info);
  return HpkeSender{std::move(enc), HpkeContext(std::move(keys.key), std::move(keys.base_nonce))};
}

Result<HpkeContext> HpkeSetup::receiver(ByteView enc, ByteView recipient_private, ByteView info) {
  // A wrong size here is the peer's malformed input, so it is reported as such before dh would
  // call it an invalid argument.
  if (enc.size() != kX25519KeySize) return fail(ErrorCode::kMalformed, "hpke kem output must be 32 bytes");
  MLS_TRY(dh_secret, dh(recipient_private, enc));
  // Recomputed from the private key, so the caller cannot pass a public key that does not belong
  // to it.
  MLS_TRY(recipient_public, hpke_public_key(recipient_private));
  SecretBytes shared = extract_and_expand(dh_secret, concat(enc, recipient_public));
  ScheduleKeys keys = key_schedule(shared, info);
  return HpkeContext(std::move(keys.key), std::move(keys.base_nonce));
}

Result<HpkeCiphertext> hpke_seal(ByteView recipient_public, ByteView info, ByteView aad, ByteView plaintext) {
  // Each call has a fresh ephemeral key and so a fresh context, which is why every message can
  // start at sequence number 0.
  MLS_TRY(setup, HpkeSetup::sender(recipient_public, info));
  MLS_TRY(ciphertext, setup.context.seal(aad, plaintext));
  return HpkeCiphertext{std::move(setup.enc), std::move(ciphertext)};
}

Result<SecretBytes> hpke_open(ByteView kem_output, ByteView recipient_private, ByteView info, ByteView aad,
                              ByteView ciphertext) {
  MLS_TRY(context, HpkeSetup::receiver(kem_output, recipient_private, info));
  return context.open(aad, ciphertext);
}

}  // namespace mirvak::mobile_protocol
