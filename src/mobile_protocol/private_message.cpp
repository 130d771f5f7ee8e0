// Protection and unprotection of PrivateMessage, with reuse guard, padding and deferred ratchet updates.
#include "mobile_protocol/private_message.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "mobile_protocol/tls_codec.hpp"

namespace mirvak::mobile_protocol {
namespace {

// Seals framed content into a PrivateMessage and opens it again. Sending signs the content, pads
// it and encrypts it under the next ratchet key, then encrypts the sender's leaf and generation
// under a key sampled from that ciphertext. Receiving must go the other way round: the sender data
// comes first, because it names the ratchet key for the content, and the signature is checked
// last. Both directions share the helpers for associated data, nonces and field order, so a change
// to one of these affects the two together. The secret tree is the state they share, and receiving
// commits its step there only once the signature holds.
constexpr std::string_view kFramedContentLabel = "FramedContentTBS";

RatchetType ratchet_for(ContentType type) {
  // Proposals and commits share the handshake ratchet, so their generations are counted apart from
  // those of application data.
  return type == ContentType::kApplication ? RatchetType::kApplication : RatchetType::kHandshake;
}

Bytes content_aad(ByteView group_id, std::uint64_t epoch, ContentType type, ByteView authenticated_data) {
  Writer w;
  // These fields travel unencrypted, but the content opens only if the receiver rebuilds them byte
  // for byte, so altering one in transit makes decryption fail.
  w.opaque(group_id).u64(epoch).u8(static_cast<std::uint8_t>(type)).opaque(authenticated_data);
  return w.take();
}

Bytes sender_data_aad(ByteView group_id, std::uint64_t epoch, ContentType type) {
  Writer w;
  // Unlike content_aad, this leaves out authenticated_data.
  w.opaque(group_id).u64(epoch).u8(static_cast<std::uint8_t>(type));
  return w.take();
}

SecretBytes guarded_nonce(ByteView nonce, const std::array<std::uint8_t, 4>& guard) {
  SecretBytes out(nonce);
  // Only the first four bytes change: a nonce byte 5A with guard byte 0F becomes 55. Sender and
  // receiver apply the same step to the same ratchet nonce, which must be at least four bytes
  // long.
  for (std::size_t i = 0; i < guard.size(); ++i) out.data()[i] ^= guard[i];
  return out;
}

}  // namespace

void encode_private_message(Writer& w, const PrivateMessage& m) {
  w.opaque(m.group_id).u64(m.epoch).u8(static_cast<std::uint8_t>(m.content_type)).opaque(m.authenticated_data);
  w.opaque(m.encrypted_sender_data).opaque(m.ciphertext);
}

Result<PrivateMessage> decode_private_message(ByteView bytes) {
  Reader r(bytes);
  PrivateMessage m;
  MLS_TRY(group_id, r.opaque_bytes());
  MLS_TRY(epoch, r.u64());
  MLS_TRY(type_byte, r.u8());
  MLS_TRY(type, decode_content_type(type_byte));
  MLS_TRY(authenticated_data, r.opaque_bytes());
  MLS_TRY(encrypted_sender_data, r.opaque_bytes());
  MLS_TRY(ciphertext, r.opaque_bytes());
  MLS_CHECK(r.finish());
  m.group_id = std::move(group_id);
  m.epoch = epoch;
  m.content_type = type;
  m.authenticated_data = std::move(authenticated_data);
  m.encrypted_sender_data = std::move(encrypted_sender_data);
  m.ciphertext = std::move(ciphertext);
  return m;
}

Result<PrivateMessageContent> decode_private_message_content(ByteView plaintext, ContentType type,
                                                             const BodyLength& body_length) {
  Reader r(plaintext);
  PrivateMessageContent out;
  // The body length is not always written in front of it, so body_length is passed along to find
  // where a proposal or commit ends.
  MLS_TRY(body, decode_content_body(r, type, body_length));
  out.body = std::move(body);
  // From here on a failure drops a copy of the plaintext, so it is wiped first.
  auto refuse = [&out](Error error) -> Result<PrivateMessageContent> {
    wipe(out.body);
    return std::unexpected(std::move(error));
  };
  // Tested by hand so that an error goes through refuse and the body is wiped.
  auto signature = r.opaque_bytes();
  if (!signature) return refuse(std::move(signature.error()));
  out.signature = std::move(*signature);
  if (type == ContentType::kCommit) {
    auto tag = r.opaque_bytes();
    if (!tag) return refuse(std::move(tag.error()));
    out.confirmation_tag = std::move(*tag);
  }
  // Whatever follows the last field is padding. None at all is fine, but a single nonzero byte
  // refuses the message, so stray data cannot hide there.
  ByteView padding = r.rest();
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    return refuse(Error{ErrorCode::kMalformed, "padding is not all zero"});
  }
  return out;
}

AeadKeyNonce sender_data_key_nonce(ByteView sender_data_secret, ByteView ciphertext) {
  // Taking the smaller size keeps a ciphertext shorter than the hash from being read past its end.
  ByteView sample = ciphertext.first(std::min(ciphertext.size(), kHashSize));
  return {std::move(*expand_with_label(sender_data_secret, "key", sample, kKeySize)),
          std::move(*expand_with_label(sender_data_secret, "nonce", sample, kNonceSize))};
}

Result<Bytes> protect_private_message(MessageProtectionContext ctx, const FramedContent& content,
                                      const std::optional<Bytes>& confirmation_tag, const SignatureKeyPair& signer,
                                      ProtectOptions options) {
  if (content.sender.type != SenderType::kMember) {
    return fail(ErrorCode::kInvalidArgument, "only members send private messages");
  }
  if (content.group_id != ctx.group_context.group_id || content.epoch != ctx.group_context.epoch) {
    return fail(ErrorCode::kInvalidArgument, "content is not for the current group and epoch");
  }
  // Both mismatches are caught at once: a commit without a tag, and a tag on anything else.
  if ((content.content_type == ContentType::kCommit) != confirmation_tag.has_value()) {
    return fail(ErrorCode::kInvalidArgument, "a confirmation tag goes with a commit and only with a commit");
  }
  if (content.body.size() > kMaxVarint || content.authenticated_data.size() > kMaxVarint) {
    return fail(ErrorCode::kInvalidArgument, "content too large");
  }
  // The signature covers the wire format and group context as well, so it does not verify for
  // another format or group state.
  Bytes tbs = encode_framed_content_tbs(WireFormat::kPrivateMessage, content, &ctx.group_context);
  auto signed_tbs = sign_with_label(signer, kFramedContentLabel, tbs);
  wipe(tbs);  // it holds the plaintext
  if (!signed_tbs) return std::unexpected(std::move(signed_tbs.error()));
  Bytes signature = std::move(*signed_tbs);

  // The order of body, signature, tag and padding must match decode_private_message_content.
  Writer plain;
  encode_content_body(plain, content.content_type, content.body);
  plain.opaque(signature);
  if (confirmation_tag) plain.opaque(*confirmation_tag);
  // With a block of 32, 100 bytes leave a remainder of 4 and get 28 zeros, making 128; 128 bytes
  // get none. Sizes 0 and 1 skip this, which also avoids dividing by zero.
  if (options.padding_block > 1) {
    std::size_t rem = plain.bytes().size() % options.padding_block;
    if (rem != 0) plain.raw(Bytes(options.padding_block - rem, 0));
  }

  // The key is drawn after the checks and the signing, so a failure there does not use up a
  // generation.
  MLS_TRY(key, ctx.secret_tree.next_sending_key(content.sender.index, ratchet_for(content.content_type)));
  SenderData sender_data{content.sender.index, key.generation, {}};
  ensure_sodium();
  // A fresh random guard makes the nonces differ, except by rare chance, even if a key and
  // generation were ever used twice, for instance after restoring old state.
  randombytes_buf(sender_data.reuse_guard.data(), sender_data.reuse_guard.size());
  SecretBytes nonce = guarded_nonce(key.nonce, sender_data.reuse_guard);
  auto ciphertext = aead_seal(
      key.key, nonce, content_aad(content.group_id, content.epoch, content.content_type, content.authenticated_data),
      plain.bytes());
  // Wiped before the result is looked at, so the plaintext is cleared on failure too.
  plain.wipe_buffer();
  if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));

  Writer sd;
  // Twelve bytes: two four-byte integers and the guard, in the order the receiver reads them.
  sd.u32(sender_data.leaf_index).u32(sender_data.generation).raw(sender_data.reuse_guard);
  // Needs the finished ciphertext, since the key is derived from a sample of it.
  AeadKeyNonce sd_keys = sender_data_key_nonce(ctx.sender_data_secret, *ciphertext);
  MLS_TRY(encrypted_sender_data,
          aead_seal(sd_keys.key, sd_keys.nonce, sender_data_aad(content.group_id, content.epoch, content.content_type),
                    sd.bytes()));
  PrivateMessage message{content.group_id,
                         content.epoch,
                         content.content_type,
                         content.authenticated_data,
                         std::move(encrypted_sender_data),
                         std::move(*ciphertext)};
  Writer body;
  encode_private_message(body, message);
  return encode_mls_message(WireFormat::kPrivateMessage, body.bytes());
}

Result<UnprotectedMessage> unprotect_private_message(MessageProtectionContext ctx, ByteView bytes,
                                                     const LeafSignatureKey& signature_key,
                                                     const UnprotectOptions& options) {
  MLS_TRY(envelope, decode_mls_message(bytes));
  if (envelope.wire_format != WireFormat::kPrivateMessage) {
    return fail(ErrorCode::kMalformed, "not a private message");
  }
  MLS_TRY(message, decode_private_message(envelope.body));
  if (message.group_id != ctx.group_context.group_id) {
    return fail(ErrorCode::kWrongGroup, "message for another group");
  }
  // Only the current epoch is accepted; earlier and later ones are both refused before any
  // decryption.
  if (message.epoch != ctx.group_context.epoch) {
    return fail(ErrorCode::kWrongGroup, "message for epoch " + std::to_string(message.epoch) + ", group is at " +
                                            std::to_string(ctx.group_context.epoch));
  }

  AeadKeyNonce sd_keys = sender_data_key_nonce(ctx.sender_data_secret, message.ciphertext);
  MLS_TRY(sender_plain,
          aead_open(sd_keys.key, sd_keys.nonce, sender_data_aad(message.group_id, message.epoch, message.content_type),
                    message.encrypted_sender_data));
  Reader sd(sender_plain);
  SenderData sender_data;
  MLS_TRY(leaf, sd.u32());
  MLS_TRY(generation, sd.u32());
  MLS_TRY(guard, sd.raw(4));
  // Anything beyond the twelve expected bytes is refused.
  MLS_CHECK(sd.finish());
  sender_data.leaf_index = leaf;
  sender_data.generation = generation;
  std::copy(guard.begin(), guard.end(), sender_data.reuse_guard.begin());
  // Refused before the ratchet is consulted. Without own_leaf set, the check is skipped.
  if (options.own_leaf && *options.own_leaf == leaf) {
    return fail(ErrorCode::kReplay, "message from this member's own leaf");
  }

  RatchetType ratchet = ratchet_for(message.content_type);
  // The step is only held here. A forged message naming a high generation therefore fails below
  // without moving the ratchet.
  MLS_TRY(step, ctx.secret_tree.prepare_receive(leaf, ratchet, generation));
  SecretBytes nonce = guarded_nonce(step.key.nonce, sender_data.reuse_guard);
  MLS_TRY(plain,
          aead_open(step.key.key, nonce,
                    content_aad(message.group_id, message.epoch, message.content_type, message.authenticated_data),
                    message.ciphertext));

  MLS_TRY(inner, decode_private_message_content(plain, message.content_type, options.body_length));

  UnprotectedMessage out;
  // The content is rebuilt with the sender leaf taken from the decrypted sender data, so that the
  // bytes to verify equal those the sender signed.
  out.content =
      FramedContent{std::move(message.group_id),           message.epoch,        Sender{SenderType::kMember, leaf},
                    std::move(message.authenticated_data), message.content_type, std::move(inner.body)};
  out.signature = std::move(inner.signature);
  out.confirmation_tag = std::move(inner.confirmation_tag);
  out.generation = generation;

  // The leaf number is only a claim until the signature verifies with the key found for it. An
  // unknown leaf ends here, with the body wiped.
  auto public_key = signature_key(leaf);
  if (!public_key) {
    wipe(out.content.body);
    return std::unexpected(std::move(public_key.error()));
  }
  Bytes tbs = encode_framed_content_tbs(WireFormat::kPrivateMessage, out.content, &ctx.group_context);
  auto verified = verify_with_label(*public_key, kFramedContentLabel, tbs, out.signature);
  wipe(tbs);  // it holds the plaintext
  if (!verified) {
    wipe(out.content.body);
    return std::unexpected(std::move(verified.error()));
  }

  // Must stay last: an earlier commit would let a message with a bad signature use up the key of
  // the genuine one.
  ctx.secret_tree.commit_receive(leaf, ratchet, std::move(step));
  return out;
}

}  // namespace mirvak::mobile_protocol
