// Group creation by adding one member, and the member's seal and open at the current epoch.
#include "mobile_protocol/group_state.hpp"

#include "mobile_protocol/key_schedule.hpp"
#include "mobile_protocol/private_message.hpp"
#include "mobile_protocol/tls_codec.hpp"
#include "mobile_protocol/transcript_hash.hpp"
#include "mobile_protocol/welcome.hpp"

#include <sodium.h>

namespace mirvak::mobile_protocol {
namespace {

constexpr std::uint8_t kStateVersion = 1;
constexpr std::size_t kGroupIdSize = 16;
constexpr std::uint8_t kProposalByValue = 1;
constexpr std::uint16_t kAddProposal = 1;
constexpr std::string_view kContentSignLabel = "FramedContentTBS";

// The adding commit is never sent: the peer joins from the Welcome and takes the confirmed
// transcript hash from the GroupInfo. The hash still has to name a wire format; it is the one the
// commit would have travelled in as a handshake message visible to the delivery service.
constexpr WireFormat kCommitWireFormat = WireFormat::kPublicMessage;

Bytes add_commit_body(ByteView key_package) {
  Writer w;
  w.vector([&](Writer& proposals) { proposals.u8(kProposalByValue).u16(kAddProposal).raw(key_package); });
  w.u8(0);  // no UpdatePath: an Add-only commit may leave it out, the commit secret is then zero
  return w.take();
}

}  // namespace

RatchetConfig group_ratchet_config() {
  return RatchetConfig{/*out_of_order_window=*/32, /*max_forward_distance=*/1000};
}

Result<Bytes> GroupState::seal(ByteView plaintext, const SignatureKeyPair& signer) {
  FramedContent content{context.group_id,          context.epoch,      Sender{SenderType::kMember, own_leaf}, {},
                        ContentType::kApplication, to_bytes(plaintext)};
  auto sealed = protect_private_message({context, sender_data_secret, secret_tree}, content, std::nullopt, signer,
                                        ProtectOptions{kApplicationPaddingBlock});
  wipe(content.body);
  return sealed;
}

Result<GroupState::Opened> GroupState::open(ByteView message) {
  MLS_TRY(envelope, decode_mls_message(message));
  if (envelope.wire_format != WireFormat::kPrivateMessage) {
    return Opened{Received::kHandshake, {}};  // a PublicMessage only ever carries proposals and commits
  }
  MLS_TRY(header, decode_private_message(envelope.body));
  if (header.content_type != ContentType::kApplication) return Opened{Received::kHandshake, {}};
  auto signature_key = [this](std::uint32_t leaf) -> Result<Bytes> {
    const LeafNode* node = tree.leaf(leaf);
    if (node == nullptr) return fail(ErrorCode::kWrongGroup, "sender is not a member");
    return node->signature_key;
  };
  UnprotectOptions options;
  options.own_leaf = own_leaf;
  MLS_TRY(opened,
          unprotect_private_message({context, sender_data_secret, secret_tree}, message, signature_key, options));
  return Opened{Received::kApplication, std::move(opened.content.body)};
}

SecretBytes GroupState::serialize() const {
  Writer w;
  w.u8(kStateVersion);
  encode_group_context(w, context);
  w.opaque(tree.encode()).u32(own_leaf).opaque(own_encryption_private).opaque(sender_data_secret);
  SecretBytes ratchets = secret_tree.serialize();
  w.opaque(ratchets).opaque(interim_transcript_hash).opaque(epoch_authenticator);
  Bytes out = w.take();
  return SecretBytes::take(out);
}

Result<GroupState> GroupState::deserialize(ByteView bytes) {
  Reader r(bytes, CodecLimits{1u << 20, 16});
  MLS_TRY(version, r.u8());
  if (version != kStateVersion) return fail(ErrorCode::kMalformed, "unknown group state version");
  GroupState s;
  MLS_TRY(context, decode_group_context(r));
  MLS_TRY(tree_bytes, r.opaque());
  MLS_TRY(tree, RatchetTree::decode(tree_bytes));
  MLS_TRY(own_leaf, r.u32());
  MLS_TRY(encryption_private, r.opaque());
  MLS_TRY(sender_data, r.opaque());
  MLS_TRY(ratchets, r.opaque());
  MLS_TRY(secret_tree, SecretTree::deserialize(ratchets));
  MLS_TRY(interim, r.opaque_bytes());
  MLS_TRY(authenticator, r.opaque());
  MLS_CHECK(r.finish());
  if (tree.leaf(own_leaf) == nullptr || secret_tree.leaf_count() != tree.leaf_count()) {
    return fail(ErrorCode::kMalformed, "group state does not fit its tree");
  }
  s.context = std::move(context);
  s.tree = std::move(tree);
  s.own_leaf = own_leaf;
  s.own_encryption_private = SecretBytes(encryption_private);
  s.sender_data_secret = SecretBytes(sender_data);
  s.secret_tree = std::move(secret_tree);
  s.interim_transcript_hash = std::move(interim);
  s.epoch_authenticator = SecretBytes(authenticator);
  return s;
}

Result<CreatedGroup> create_two_member_group(const LeafNodeWithKey& own_leaf, const SignatureKeyPair& signer,
                                             const ReceivedKeyPackage& key_package) {
  ensure_sodium();
  // Epoch 0: this member alone. Its epoch secret is random; a random "previous init secret" through
  // the usual derivation gives exactly that.
  GroupContext context0;
  context0.group_id.resize(kGroupIdSize);
  randombytes_buf(context0.group_id.data(), context0.group_id.size());
  RatchetTree tree(1);
  tree.set_leaf(0, own_leaf.leaf);
  context0.tree_hash = tree.tree_hash();
  SecretBytes random_init(kHashSize);
  randombytes_buf(random_init.data(), random_init.size());
  MLS_TRY(epoch0, derive_epoch_secrets(random_init, Bytes(kHashSize, 0), zero_psk_secret(), context0));
  Bytes interim0 =
      interim_transcript_hash({}, confirmation_tag(epoch0.confirmation_key, context0.confirmed_transcript_hash));

  // The commit adding the new member.
  FramedContent commit{context0.group_id,
                       0,
                       Sender{SenderType::kMember, 0},
                       {},
                       ContentType::kCommit,
                       add_commit_body(key_package.encoded)};
  MLS_TRY(signature,
          sign_with_label(signer, kContentSignLabel, encode_framed_content_tbs(kCommitWireFormat, commit, &context0)));
  (void)tree.add_leaf(key_package.key_package.leaf_node);

  GroupContext context1 = context0;
  context1.epoch = 1;
  context1.tree_hash = tree.tree_hash();
  context1.confirmed_transcript_hash = confirmed_transcript_hash(
      interim0, static_cast<std::uint16_t>(kCommitWireFormat), encode_framed_content(commit), signature);
  MLS_TRY(epoch1, derive_epoch_secrets(epoch0.init_secret, Bytes(kHashSize, 0), zero_psk_secret(), context1));
  Bytes tag = confirmation_tag(epoch1.confirmation_key, context1.confirmed_transcript_hash);

  // The GroupInfo carries the ratchet tree and nothing else: no external_pub, as nobody joins these
  // groups by external commit.
  GroupInfo info{context1, {Extension{kRatchetTreeExtension, tree.encode()}}, tag, 0, {}};
  MLS_CHECK(sign_group_info(info, signer));
  MLS_TRY(encrypted_info, encrypt_group_info(epoch1.welcome_secret, encode_group_info(info)));
  GroupSecrets secrets{SecretBytes(epoch1.joiner_secret), std::nullopt, {}};
  MLS_TRY(sealed, seal_group_secrets(key_package_ref(key_package.encoded), key_package.key_package.init_key,
                                     encrypted_info, secrets));
  Welcome welcome{kCipherSuite, {std::move(sealed)}, std::move(encrypted_info)};
  Writer w;
  encode_welcome(w, welcome);

  CreatedGroup out;
  out.state.context = std::move(context1);
  out.state.own_leaf = 0;
  out.state.own_encryption_private = own_leaf.encryption.private_key;
  out.state.sender_data_secret = std::move(epoch1.sender_data_secret);
  out.state.secret_tree = SecretTree(epoch1.encryption_secret, tree.leaf_count(), group_ratchet_config());
  out.state.tree = std::move(tree);
  out.state.interim_transcript_hash = interim_transcript_hash(out.state.context.confirmed_transcript_hash, tag);
  out.state.epoch_authenticator = std::move(epoch1.epoch_authenticator);
  out.welcome = encode_mls_message(WireFormat::kWelcome, w.bytes());
  return out;
}

}  // namespace mirvak::mobile_protocol
