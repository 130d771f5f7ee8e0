// Joining a group from a Welcome, and the joined member's messages.
#include "mobile_protocol/joiner.hpp"

#include <set>

#include "mobile_protocol/framing.hpp"
#include "mobile_protocol/ratchet_tree.hpp"
#include "mobile_protocol/transcript_hash.hpp"

namespace mirvak::mobile_protocol {

// Turns a Welcome into a working group membership. The layers open in sequence: the init key
// yields the group secrets, these yield the key for the GroupInfo, and the context inside it
// completes the epoch secrets. MlsJoiner::join then checks tree, leaves, signature and
// confirmation tag before it builds a GroupState, and only that state lets the member seal and
// open messages. Until a join succeeds, both calls are refused.
Result<WelcomeContents> read_welcome(ByteView welcome_message, ByteView key_package, ByteView init_private_key) {
  MLS_TRY(envelope, decode_mls_message(welcome_message));
  if (envelope.wire_format != WireFormat::kWelcome) return fail(ErrorCode::kMalformed, "not a Welcome message");
  MLS_TRY(welcome, decode_welcome(envelope.body));
  MLS_TRY(secrets, open_group_secrets(welcome, key_package_ref(key_package), init_private_key));
  // Both derivations below use the all-zero PSK secret, which would give wrong keys for a group
  // that does use pre-shared keys.
  if (!secrets.psks.empty()) return fail(ErrorCode::kMalformed, "welcome asks for pre-shared keys");
  SecretBytes welcome_secret = derive_welcome_secret(secrets.joiner_secret, zero_psk_secret());
  MLS_TRY(info, decrypt_group_info(welcome, welcome_secret));
  // Has to follow the decryption, as the epoch secrets depend on the group context carried in the
  // GroupInfo.
  MLS_TRY(epoch, derive_epoch_secrets_from_joiner(secrets.joiner_secret, zero_psk_secret(), info.group_context));
  return WelcomeContents{std::move(info), std::move(epoch), std::move(secrets.path_secret)};
}

Result<MlsJoiner> MlsJoiner::create(std::string_view identity) {
  if (identity.empty()) return fail(ErrorCode::kInvalidArgument, "identity is empty");
  SignatureKeyPair signer = generate_signature_key_pair();
  Credential credential{kBasicCredential, to_bytes(as_bytes(identity)), {}};
  MLS_TRY(bundle, make_key_package(credential, signer));
  return MlsJoiner(std::move(signer), std::move(bundle));
}

Bytes MlsJoiner::key_package_message() const {
  return encode_mls_message(WireFormat::kKeyPackage, key_package_.encoded);
}

// Works on local values and assigns group_ only as the last step, so a failed check leaves an
// earlier group in place.
Result<void> MlsJoiner::join(ByteView welcome_message) {
  MLS_TRY(contents, read_welcome(welcome_message, key_package_.encoded, key_package_.init.private_key));
  const GroupInfo& info = contents.group_info;
  const GroupContext& context = info.group_context;

  const Extension* tree_extension = nullptr;
  for (const Extension& e : info.extensions) {
    if (e.extension_type == kRatchetTreeExtension) tree_extension = &e;
  }
  if (tree_extension == nullptr) return fail(ErrorCode::kMalformed, "GroupInfo carries no ratchet tree");
  MLS_TRY(tree, RatchetTree::decode(tree_extension->extension_data));
  // Two-member groups made by an Add-only commit have no parent nodes, so no parent hash to check
  // and no path secret to use; anything else is a group this member does not know how to hold.
  if (tree.has_parent_nodes() || contents.path_secret) {
    return fail(ErrorCode::kMalformed, "group has parent nodes; only Add-only groups are supported");
  }
  // Ties the tree from the extension to the group context, which the signature and confirmation
  // tag checks below rely on.
  if (tree.tree_hash() != context.tree_hash) return fail(ErrorCode::kAuthenticationFailed, "tree hash mismatch");

  std::set<Bytes> signature_keys;
  std::set<Bytes> encryption_keys;
  std::optional<std::uint32_t> own_leaf;
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    // A blank leaf is an empty slot, not an error, but its index still counts.
    if (leaf == nullptr) continue;
    MLS_CHECK(check_leaf_node_contents(*leaf));
    // The index goes into the binding, so a leaf signed for another group or position fails,
    // unless it comes from a key package, whose signature covers neither.
    MLS_CHECK(verify_leaf_node_signature(*leaf, LeafNodeGroupBinding{context.group_id, i}));
    // insert reports false for a value already present, so the second leaf with the same key ends
    // the join.
    if (!signature_keys.insert(leaf->signature_key).second || !encryption_keys.insert(leaf->encryption_key).second) {
      return fail(ErrorCode::kMalformed, "two leaves share a key");
    }
    if (*leaf == key_package_.key_package.leaf_node) own_leaf = i;
  }
  if (!own_leaf) return fail(ErrorCode::kMalformed, "own leaf is not in the tree");

  const LeafNode* signer_leaf = tree.leaf(info.signer);
  // The signer index comes from the message. It must name an occupied leaf, and not our own, since
  // a new member cannot have added itself.
  if (signer_leaf == nullptr || info.signer == *own_leaf) {
    return fail(ErrorCode::kMalformed, "GroupInfo signer is not another member");
  }
  // Comes after the leaf loop because the key it verifies with is taken from a leaf that has
  // passed those checks.
  MLS_CHECK(verify_group_info(info, signer_leaf->signature_key));
  // Shows that the epoch secrets derived here match those of the member who made the commit.
  MLS_CHECK(verify_confirmation_tag(contents.epoch.confirmation_key, context.confirmed_transcript_hash,
                                    info.confirmation_tag));

  GroupState state;
  state.context = context;
  state.own_leaf = *own_leaf;
  // Copied, not moved, so the key package bundle stays complete after the join.
  state.own_encryption_private = key_package_.encryption.private_key;
  state.sender_data_secret = std::move(contents.epoch.sender_data_secret);
  // Must run before the tree is moved on the next line, because it still reads the leaf count.
  state.secret_tree = SecretTree(contents.epoch.encryption_secret, tree.leaf_count(), group_ratchet_config());
  state.tree = std::move(tree);
  state.interim_transcript_hash = interim_transcript_hash(context.confirmed_transcript_hash, info.confirmation_tag);
  state.epoch_authenticator = std::move(contents.epoch.epoch_authenticator);
  group_ = std::move(state);
  return {};
}

Result<Bytes> MlsJoiner::seal(ByteView plaintext) {
  if (!group_) return fail(ErrorCode::kInvalidArgument, "not in a group");
  return group_->seal(plaintext, signer_);
}

Result<Bytes> MlsJoiner::open(ByteView message) {
  if (!group_) return fail(ErrorCode::kInvalidArgument, "not in a group");
  MLS_TRY(opened, group_->open(message));
  // A handshake message carries no plaintext, so it is turned into an error instead of an empty
  // result.
  if (opened.kind != GroupState::Received::kApplication) {
    return fail(ErrorCode::kInvalidArgument, "only application messages are accepted");
  }
  return std::move(opened.plaintext);
}

}  // namespace mirvak::mobile_protocol
