// PrivateMessage protection: content signed, padded and sealed under a secret-tree key; the sender's
// leaf and generation sealed under a key taken from a sample of the ciphertext.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "mobile_protocol/aead.hpp"
#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/error.hpp"
#include "mobile_protocol/framing.hpp"
#include "mobile_protocol/group_context.hpp"
#include "mobile_protocol/secret_tree.hpp"

namespace mirvak::mobile_protocol {

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::kApplication;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
};

void encode_private_message(Writer& w, const PrivateMessage& message);
/// Reads a whole PrivateMessage body (after the MLSMessage header); trailing bytes are refused.
[[nodiscard]] Result<PrivateMessage> decode_private_message(ByteView bytes);

struct SenderData {
  std::uint32_t leaf_index = 0;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 4> reuse_guard{};
};

/// The decrypted PrivateMessageContent: body, signature, the confirmation tag of a commit, zero padding.
struct PrivateMessageContent {
  Bytes body;
  Bytes signature;
  std::optional<Bytes> confirmation_tag;
};
[[nodiscard]] Result<PrivateMessageContent> decode_private_message_content(ByteView plaintext, ContentType type,
                                                                           const BodyLength& body_length);

/// Sender-data key and nonce from the first Nh bytes of the content ciphertext (all of it if shorter).
[[nodiscard]] AeadKeyNonce sender_data_key_nonce(ByteView sender_data_secret, ByteView ciphertext);

/// What one epoch needs to protect and unprotect its messages.
struct MessageProtectionContext {
  const GroupContext& group_context;
  ByteView sender_data_secret;
  SecretTree& secret_tree;
};

struct ProtectOptions {
  /// The content plaintext is padded with zeros to a multiple of this many bytes (0: no padding).
  std::size_t padding_block = 0;
};

/// Signs `content` (a member sender), pads and encrypts it; returns the whole MLSMessage.
/// A commit carries its confirmation tag. The key used is erased from the sender's ratchet.
[[nodiscard]] Result<Bytes> protect_private_message(MessageProtectionContext ctx, const FramedContent& content,
                                                    const std::optional<Bytes>& confirmation_tag,
                                                    const SignatureKeyPair& signer, ProtectOptions options = {});

/// The signature public key of a member leaf, or an error when there is no such member.
using LeafSignatureKey = std::function<Result<Bytes>(std::uint32_t leaf_index)>;

struct UnprotectOptions {
  /// This member's own leaf: its own messages are refused (their keys were used when sending).
  std::optional<std::uint32_t> own_leaf;
  /// Locates the end of proposal and commit bodies; application data needs none.
  BodyLength body_length;
};

struct UnprotectedMessage {
  FramedContent content;
  Bytes signature;
  std::optional<Bytes> confirmation_tag;
  std::uint32_t generation = 0;
};

/// Decrypts and authenticates an MLSMessage holding a PrivateMessage of this group and epoch.
/// The ratchet moves (and the key is erased) only after the content decrypted and its signature verified.
[[nodiscard]] Result<UnprotectedMessage> unprotect_private_message(MessageProtectionContext ctx, ByteView message,
                                                                   const LeafSignatureKey& signature_key,
                                                                   const UnprotectOptions& options = {});

}  // namespace mirvak::mobile_protocol
