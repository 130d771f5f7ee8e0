// The joining member of a two-member group (the phone's part): makes a key package, joins from the
// creator's Welcome with every check RFC 9420 asks of a new member, then seals and opens application
// messages. The tests and the fake phone use it to talk to the endpoint.
#pragma once

#include <optional>
#include <string_view>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"
#include "mobile_protocol/group_state.hpp"
#include "mobile_protocol/key_package.hpp"
#include "mobile_protocol/key_schedule.hpp"
#include "mobile_protocol/welcome.hpp"

namespace mirvak::mobile_protocol {

/// The opened layers of a Welcome: group secrets, the GroupInfo (signature not yet checked) and the
/// epoch's secrets. Pre-shared keys are refused: our groups use none.
struct WelcomeContents {
  GroupInfo group_info;
  EpochSecrets epoch;
  std::optional<SecretBytes> path_secret;
};
[[nodiscard]] Result<WelcomeContents> read_welcome(ByteView welcome_message, ByteView key_package,
                                                   ByteView init_private_key);

class MlsJoiner {
 public:
  /// A member with a fresh Ed25519 signer and a key package for `identity` (basic credential).
  [[nodiscard]] static Result<MlsJoiner> create(std::string_view identity);
  /// A member whose signer and key package were made elsewhere (e.g. kept across runs).
  [[nodiscard]] static MlsJoiner from_key_package(SignatureKeyPair signer, KeyPackageBundle key_package) {
    return MlsJoiner(std::move(signer), std::move(key_package));
  }

  /// The key package as an MLSMessage, the form sent to the group's creator.
  [[nodiscard]] Bytes key_package_message() const;
  [[nodiscard]] const Bytes& key_package() const { return key_package_.encoded; }
  [[nodiscard]] const Bytes& signature_public_key() const { return signer_.public_key; }

  /// Joins from a Welcome MLSMessage: opens it with the init key, reads the ratchet tree from the
  /// GroupInfo, checks every leaf, the tree hash, the GroupInfo signature by the adding member's leaf
  /// and the confirmation tag, and finds its own leaf. On failure nothing changes.
  [[nodiscard]] Result<void> join(ByteView welcome_message);

  [[nodiscard]] Result<Bytes> seal(ByteView plaintext);
  /// Application data of a received message; proposals and commits are refused (kInvalidArgument).
  [[nodiscard]] Result<Bytes> open(ByteView message);

  [[nodiscard]] const GroupState* group() const { return group_ ? &*group_ : nullptr; }

 private:
  MlsJoiner(SignatureKeyPair signer, KeyPackageBundle key_package)
      : signer_(std::move(signer)), key_package_(std::move(key_package)) {}
  SignatureKeyPair signer_;
  KeyPackageBundle key_package_;
  std::optional<GroupState> group_;
};

}  // namespace mirvak::mobile_protocol
