// Welcome messages: group secrets sealed by HPKE to each new member's init key, and the GroupInfo
// sealed under the welcome secret and signed by the member who added them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/error.hpp"
#include "mobile_protocol/group_context.hpp"
#include "mobile_protocol/hpke.hpp"

namespace mirvak::mobile_protocol {

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef of the recipient
  HpkeCiphertext encrypted_group_secrets;
};

struct Welcome {
  std::uint16_t cipher_suite = kCipherSuite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
};

void encode_welcome(Writer& w, const Welcome& welcome);
/// Reads a whole Welcome body (after the MLSMessage header); only cipher suite 3 is accepted.
[[nodiscard]] Result<Welcome> decode_welcome(ByteView bytes);

enum class PskType : std::uint8_t { kExternal = 1, kResumption = 2 };

struct PreSharedKeyId {
  PskType psk_type = PskType::kExternal;
  Bytes psk_id;                 // external
  std::uint8_t usage = 0;       // resumption
  Bytes psk_group_id;           // resumption
  std::uint64_t psk_epoch = 0;  // resumption
  Bytes psk_nonce;
};

struct GroupSecrets {
  SecretBytes joiner_secret;
  std::optional<SecretBytes> path_secret;
  std::vector<PreSharedKeyId> psks;
};

[[nodiscard]] Bytes encode_group_secrets(const GroupSecrets& secrets);
[[nodiscard]] Result<GroupSecrets> decode_group_secrets(ByteView bytes);

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
};

[[nodiscard]] Bytes encode_group_info_tbs(const GroupInfo& info);
[[nodiscard]] Bytes encode_group_info(const GroupInfo& info);
[[nodiscard]] Result<GroupInfo> decode_group_info(ByteView bytes);
/// Signs with the "GroupInfoTBS" label and stores the signature in `info`.
[[nodiscard]] Result<void> sign_group_info(GroupInfo& info, const SignatureKeyPair& signer);
[[nodiscard]] Result<void> verify_group_info(const GroupInfo& info, ByteView signer_public_key);

/// KeyPackageRef: RefHash("MLS 1.0 KeyPackage Reference", the encoded KeyPackage without envelope).
[[nodiscard]] Bytes key_package_ref(ByteView key_package);

/// Seals group secrets to a new member's init key, bound to the encrypted GroupInfo.
[[nodiscard]] Result<EncryptedGroupSecrets> seal_group_secrets(ByteView key_package_ref, ByteView init_public_key,
                                                               ByteView encrypted_group_info,
                                                               const GroupSecrets& secrets);
/// Finds the entry for `key_package_ref` and opens it with the init private key.
[[nodiscard]] Result<GroupSecrets> open_group_secrets(const Welcome& welcome, ByteView key_package_ref,
                                                      ByteView init_private_key);

/// Encrypts an encoded GroupInfo under the key and nonce of the welcome secret.
[[nodiscard]] Result<Bytes> encrypt_group_info(ByteView welcome_secret, ByteView group_info);
/// Decrypts and decodes the GroupInfo of a Welcome (does not verify its signature).
[[nodiscard]] Result<GroupInfo> decrypt_group_info(const Welcome& welcome, ByteView welcome_secret);

}  // namespace mirvak::mobile_protocol
