// Wire forms and sealing of Welcome, GroupSecrets and GroupInfo.
#include "mobile_protocol/welcome.hpp"

#include <string>

#include "mobile_protocol/aead.hpp"
#include "mobile_protocol/framing.hpp"
#include "mobile_protocol/key_schedule.hpp"
#include "mobile_protocol/tls_codec.hpp"

namespace mirvak::mobile_protocol {
namespace {

// Builds and opens the messages that bring new members into a group. The sender signs the
// GroupInfo, encodes it and encrypts it under the welcome secret before sealing any group secrets,
// because that ciphertext is the context each member's secrets are sealed with. The receiver
// decodes the Welcome, opens the entry carrying its own key package reference, and decrypts the
// GroupInfo with a welcome secret the caller supplies. Decoders read fields in the order the
// encoders write them and refuse leftover bytes.
constexpr std::string_view kWelcomeLabel = "Welcome";
constexpr std::string_view kGroupInfoSignLabel = "GroupInfoTBS";

// The type byte alone tells the reader which fields follow, so both branches must stay in step
// with decode_psk_id. An external id of 3 bytes with a 32-byte nonce takes 1 + 4 + 33 = 38 bytes.
void encode_psk_id(Writer& w, const PreSharedKeyId& psk) {
  w.u8(static_cast<std::uint8_t>(psk.psk_type));
  if (psk.psk_type == PskType::kExternal) {
    w.opaque(psk.psk_id);
  } else {
    w.u8(psk.usage).opaque(psk.psk_group_id).u64(psk.psk_epoch);
  }
  w.opaque(psk.psk_nonce);
}

Result<PreSharedKeyId> decode_psk_id(Reader& r) {
  PreSharedKeyId psk;
  MLS_TRY(type, r.u8());
  if (type == 1) {
    psk.psk_type = PskType::kExternal;
    MLS_TRY(id, r.opaque_bytes());
    psk.psk_id = std::move(id);
  } else if (type == 2) {
    psk.psk_type = PskType::kResumption;
    MLS_TRY(usage, r.u8());
    // The struct's default usage of 0 is refused here, so a resumption id must have its usage set
    // before it is encoded.
    if (usage < 1 || usage > 3) return fail(ErrorCode::kMalformed, "unknown resumption psk usage");
    MLS_TRY(group_id, r.opaque_bytes());
    MLS_TRY(epoch, r.u64());
    psk.usage = usage;
    psk.psk_group_id = std::move(group_id);
    psk.psk_epoch = epoch;
  } else {
    return fail(ErrorCode::kMalformed, "unknown psk type " + std::to_string(type));
  }
  MLS_TRY(nonce, r.opaque_bytes());
  psk.psk_nonce = std::move(nonce);
  return psk;
}

// Shared by the signed form and the full form, so the bytes under the signature are exactly the
// ones that precede it on the wire.
void encode_group_info_unsigned(Writer& w, const GroupInfo& info) {
  encode_group_context(w, info.group_context);
  encode_extensions(w, info.extensions);
  w.opaque(info.confirmation_tag).u32(info.signer);
}

}  // namespace

void encode_welcome(Writer& w, const Welcome& welcome) {
  w.u16(welcome.cipher_suite);
  w.vector([&](Writer& list) {
    for (const EncryptedGroupSecrets& s : welcome.secrets) {
      list.opaque(s.new_member);
      encode_hpke_ciphertext(list, s.encrypted_group_secrets);
    }
  });
  w.opaque(welcome.encrypted_group_info);
}

Result<Welcome> decode_welcome(ByteView bytes) {
  Reader r(bytes);
  Welcome welcome;
  MLS_TRY(suite, r.u16());
  if (suite != kCipherSuite) return fail(ErrorCode::kMalformed, "unsupported cipher suite " + std::to_string(suite));
  MLS_TRY(list, r.vector());
  // The nested reader ends where the vector's body ends, so an entry cut short fails its read
  // instead of running on into the encrypted GroupInfo. An empty list is accepted.
  while (!list.empty()) {
    MLS_TRY(new_member, list.opaque_bytes());
    MLS_TRY(ciphertext, decode_hpke_ciphertext(list));
    welcome.secrets.push_back({std::move(new_member), std::move(ciphertext)});
  }
  MLS_TRY(info, r.opaque_bytes());
  MLS_CHECK(r.finish());
  welcome.encrypted_group_info = std::move(info);
  return welcome;
}

Bytes encode_group_secrets(const GroupSecrets& secrets) {
  Writer w;
  w.opaque(secrets.joiner_secret);
  w.optional(secrets.path_secret, [](Writer& out, const SecretBytes& path) { out.opaque(path); });
  w.vector([&](Writer& list) {
    for (const PreSharedKeyId& psk : secrets.psks) encode_psk_id(list, psk);
  });
  // Taking the buffer moves it out of the writer's reach, so its destructor no longer wipes these
  // secrets; the caller has to, as seal_group_secrets does.
  return w.take();
}

Result<GroupSecrets> decode_group_secrets(ByteView bytes) {
  Reader r(bytes);
  GroupSecrets secrets;
  // Reads a view rather than opaque_bytes(), which would leave an extra copy of the secret in an
  // ordinary buffer.
  MLS_TRY(joiner, r.opaque());
  secrets.joiner_secret = SecretBytes(joiner);
  MLS_TRY(has_path, r.presence());
  if (has_path) {
    MLS_TRY(path, r.opaque());
    secrets.path_secret = SecretBytes(path);
  }
  MLS_TRY(list, r.vector());
  while (!list.empty()) {
    MLS_TRY(psk, decode_psk_id(list));
    secrets.psks.push_back(std::move(psk));
  }
  MLS_CHECK(r.finish());
  return secrets;
}

Bytes encode_group_info_tbs(const GroupInfo& info) {
  Writer w;
  encode_group_info_unsigned(w, info);
  return w.take();
}

Bytes encode_group_info(const GroupInfo& info) {
  Writer w;
  encode_group_info_unsigned(w, info);
  w.opaque(info.signature);
  return w.take();
}

Result<GroupInfo> decode_group_info(ByteView bytes) {
  Reader r(bytes);
  GroupInfo info;
  MLS_TRY(context, decode_group_context(r));
  MLS_TRY(extensions, decode_extensions(r));
  MLS_TRY(tag, r.opaque_bytes());
  MLS_TRY(signer, r.u32());
  MLS_TRY(signature, r.opaque_bytes());
  MLS_CHECK(r.finish());
  info.group_context = std::move(context);
  info.extensions = std::move(extensions);
  info.confirmation_tag = std::move(tag);
  info.signer = signer;
  info.signature = std::move(signature);
  return info;
}

// Call this once every other field is final and before encode_group_info: a later change to the
// context, extensions, tag or signer index leaves a signature that no longer matches.
Result<void> sign_group_info(GroupInfo& info, const SignatureKeyPair& signer) {
  MLS_TRY(signature, sign_with_label(signer, kGroupInfoSignLabel, encode_group_info_tbs(info)));
  info.signature = std::move(signature);
  return {};
}

Result<void> verify_group_info(const GroupInfo& info, ByteView signer_public_key) {
  return verify_with_label(signer_public_key, kGroupInfoSignLabel, encode_group_info_tbs(info), info.signature);
}

Bytes key_package_ref(ByteView key_package) { return ref_hash("MLS 1.0 KeyPackage Reference", key_package); }

Result<EncryptedGroupSecrets> seal_group_secrets(ByteView key_package_ref, ByteView init_public_key,
                                                 ByteView encrypted_group_info, const GroupSecrets& secrets) {
  Bytes plain = encode_group_secrets(secrets);
  auto sealed = encrypt_with_label(init_public_key, kWelcomeLabel, encrypted_group_info, plain);
  // Wiped before the result is examined, so the plaintext secrets are cleared whether or not
  // sealing succeeded.
  wipe(plain);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return EncryptedGroupSecrets{to_bytes(key_package_ref), std::move(*sealed)};
}

Result<GroupSecrets> open_group_secrets(const Welcome& welcome, ByteView key_package_ref, ByteView init_private_key) {
  for (const EncryptedGroupSecrets& entry : welcome.secrets) {
    // Passing both end iterators makes differing lengths unequal, so a reference that is merely a
    // prefix of another does not match. The first match decides: if it fails to open, later
    // entries are not tried.
    if (!std::equal(entry.new_member.begin(), entry.new_member.end(), key_package_ref.begin(), key_package_ref.end())) {
      continue;
    }
    MLS_TRY(plain,
            decrypt_with_label(init_private_key, kWelcomeLabel, welcome.encrypted_group_info,
                               entry.encrypted_group_secrets.kem_output, entry.encrypted_group_secrets.ciphertext));
    return decode_group_secrets(plain);
  }
  return fail(ErrorCode::kWrongGroup, "welcome holds no secrets for this key package");
}

Result<Bytes> encrypt_group_info(ByteView welcome_secret, ByteView group_info) {
  // Key and nonce both come from the welcome secret alone, so one welcome secret must encrypt only
  // one GroupInfo; a second, different one would reuse the nonce.
  AeadKeyNonce keys = welcome_key_nonce(welcome_secret);
  return aead_seal(keys.key, keys.nonce, {}, group_info);
}

Result<GroupInfo> decrypt_group_info(const Welcome& welcome, ByteView welcome_secret) {
  AeadKeyNonce keys = welcome_key_nonce(welcome_secret);
  MLS_TRY(plain, aead_open(keys.key, keys.nonce, {}, welcome.encrypted_group_info));
  return decode_group_info(plain);
}

}  // namespace mirvak::mobile_protocol
