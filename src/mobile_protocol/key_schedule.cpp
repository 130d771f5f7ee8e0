// Epoch secret derivations of the key schedule.
#include "mobile_protocol/key_schedule.hpp"

#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/hkdf.hpp"
#include "mobile_protocol/hpke.hpp"

namespace mirvak::mobile_protocol {

// Turns the inputs of one epoch into that epoch's secrets through a chain of HKDF extract and
// expand steps. A member advancing the group starts from the previous init secret and the commit
// secret to get the joiner secret, while a joiner is given that secret; from there both take the
// same function. The resulting init secret is the input to the next epoch, which links the epochs
// into a chain.
SecretBytes zero_psk_secret() { return SecretBytes(kHashSize); }

Result<EpochSecrets> derive_epoch_secrets(ByteView previous_init_secret, ByteView commit_secret, ByteView psk_secret,
                                          const GroupContext& context) {
  Bytes ctx = encode_group_context(context);
  SecretBytes prk = hkdf_extract(previous_init_secret, commit_secret);
  // Expanding over the encoded group context makes members with differing contexts end up with
  // different joiner secrets.
  MLS_TRY(joiner, expand_with_label(prk, "joiner", ctx, kHashSize));
  return derive_epoch_secrets_from_joiner(joiner, psk_secret, context);
}

SecretBytes derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  // Same extraction as in derive_epoch_secrets_from_joiner, so both give the same welcome secret
  // for the same inputs.
  SecretBytes member = hkdf_extract(joiner_secret, psk_secret);
  return derive_secret(member, "welcome");
}

Result<EpochSecrets> derive_epoch_secrets_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                                      const GroupContext& context) {
  Bytes ctx = encode_group_context(context);
  SecretBytes member = hkdf_extract(joiner_secret, psk_secret);
  MLS_TRY(epoch_secret, expand_with_label(member, "epoch", ctx, kHashSize));
  EpochSecrets s;
  s.joiner_secret = SecretBytes(joiner_secret);
  s.welcome_secret = derive_secret(member, "welcome");
  s.sender_data_secret = derive_secret(epoch_secret, "sender data");
  s.encryption_secret = derive_secret(epoch_secret, "encryption");
  s.exporter_secret = derive_secret(epoch_secret, "exporter");
  s.external_secret = derive_secret(epoch_secret, "external");
  s.confirmation_key = derive_secret(epoch_secret, "confirm");
  s.membership_key = derive_secret(epoch_secret, "membership");
  s.resumption_psk = derive_secret(epoch_secret, "resumption");
  s.epoch_authenticator = derive_secret(epoch_secret, "authentication");
  s.init_secret = derive_secret(epoch_secret, "init");
  return s;
}

AeadKeyNonce welcome_key_nonce(ByteView welcome_secret) {
  // The two labels keep key and nonce independent although they share one secret.
  return {std::move(*expand_with_label(welcome_secret, "key", {}, kKeySize)),
          std::move(*expand_with_label(welcome_secret, "nonce", {}, kNonceSize))};
}

Result<SecretBytes> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                                 std::size_t length) {
  SecretBytes derived = derive_secret(exporter_secret, label);
  // Hashing the context first lets input of any length enter the expansion as one fixed-size
  // digest.
  return expand_with_label(derived, "exported", sha256(context), length);
}

Bytes external_public_key(ByteView external_secret) { return hpke_derive_key_pair(external_secret).public_key; }

}  // namespace mirvak::mobile_protocol
