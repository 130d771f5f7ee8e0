// The state of one member in a group at its current epoch: what it needs to seal and open
// application messages, and its wire form for persistence.
#pragma once

#include <cstdint>
#include <optional>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/error.hpp"
#include "mobile_protocol/framing.hpp"
#include "mobile_protocol/group_context.hpp"
#include "mobile_protocol/key_package.hpp"
#include "mobile_protocol/ratchet_tree.hpp"
#include "mobile_protocol/secret_tree.hpp"

namespace mirvak::mobile_protocol {

/// Application messages are padded with zeros to a multiple of this many bytes, so their length
/// gives away less of the command or projection inside.
inline constexpr std::size_t kApplicationPaddingBlock = 32;

/// Late messages are still opened up to this many generations behind the newest one seen; a message
/// may jump at most the forward distance ahead.
[[nodiscard]] RatchetConfig group_ratchet_config();

struct GroupState {
  GroupContext context;
  RatchetTree tree;
  std::uint32_t own_leaf = 0;
  SecretBytes own_encryption_private;  // the HPKE key of this member's leaf
  SecretBytes sender_data_secret;
  SecretTree secret_tree{Bytes(kHashSize), 1};
  Bytes interim_transcript_hash;
  SecretBytes epoch_authenticator;

  /// An application message from this member as an MLSMessage (PrivateMessage).
  [[nodiscard]] Result<Bytes> seal(ByteView plaintext, const SignatureKeyPair& signer);

  /// What a received MLSMessage turned out to be.
  enum class Received { kApplication, kHandshake };
  struct Opened {
    Received kind = Received::kApplication;
    Bytes plaintext;  // application data only
  };
  /// Opens a PrivateMessage of this group and epoch. A proposal or commit is reported as kHandshake
  /// without being decrypted, so it moves no ratchet and changes nothing (this member merges none).
  [[nodiscard]] Result<Opened> open(ByteView message);

  /// The whole state, secret: keep it as such.
  [[nodiscard]] SecretBytes serialize() const;
  [[nodiscard]] static Result<GroupState> deserialize(ByteView bytes);
};

/// Our own group creation: a one-member group of `own_leaf`, then one commit adding the member of
/// `key_package` (by value, without an update path), merged at once.
struct CreatedGroup {
  GroupState state;
  Bytes welcome;  // MLSMessage (Welcome) carrying the ratchet tree in its GroupInfo
};
[[nodiscard]] Result<CreatedGroup> create_two_member_group(const LeafNodeWithKey& own_leaf,
                                                           const SignatureKeyPair& signer,
                                                           const ReceivedKeyPackage& key_package);

}  // namespace mirvak::mobile_protocol
