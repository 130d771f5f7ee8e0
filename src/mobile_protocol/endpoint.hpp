// MlsEndpoint: this side of the two-member MLS group that protects companion traffic. It creates
// the group from the peer's key package, seals and opens application messages, and exports its whole
// state as one snapshot that restore reads back.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/group_state.hpp"
#include "mobile_protocol/key_package.hpp"

namespace mirvak::mobile_protocol {

/// The endpoint's error kinds, in this order (their numbers cross the C-callable interface).
enum class MlsEndpointError {
  InvalidInput,   // bad argument, unusable message, snapshot out of bounds
  UnusableState,  // a poisoned lock or storage, or no group
  CryptoFailure,  // a group operation failed, or writing the snapshot failed
};

template <class T>
using EndpointResult = std::expected<T, MlsEndpointError>;

inline constexpr std::size_t kMaxIdentityBytes = 256;
inline constexpr std::size_t kMaxMessageBytes = 256u << 10;

/// Byte keys to byte values: every secret of the member and its group. Enumerated in key order for
/// the snapshot and refilled from it. Thread safety: a reader-writer lock guards the map; an exception
/// escaping while the write lock is held poisons it.
class KeyValueStorage {
 public:
  using Entries = std::map<Bytes, Bytes>;
  [[nodiscard]] EndpointResult<std::optional<Bytes>> read(const Bytes& key) const;
  [[nodiscard]] EndpointResult<void> write(Bytes key, Bytes value);
  [[nodiscard]] EndpointResult<void> erase(const Bytes& key);
  /// Every entry in key order.
  [[nodiscard]] EndpointResult<Entries> entries() const;
  [[nodiscard]] EndpointResult<void> refill(Entries entries);

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  Entries entries_;
};

class MlsEndpoint {
 public:
  /// `new`: identity of 1 to 256 bytes, not blank; a fresh Ed25519 signer and a key package for the
  /// basic credential of the identity. The key package is never sent.
  [[nodiscard]] static EndpointResult<std::unique_ptr<MlsEndpoint>> create(std::string_view identity);
  /// Reads a snapshot of `export_state` back; the endpoint carries no key package.
  [[nodiscard]] static EndpointResult<std::unique_ptr<MlsEndpoint>> restore(ByteView snapshot);

  MlsEndpoint(const MlsEndpoint&) = delete;
  MlsEndpoint& operator=(const MlsEndpoint&) = delete;
  ~MlsEndpoint();

  struct CreatedGroup {
    Bytes welcome;             // MLSMessage (Welcome) for the peer
    Bytes peer_signature_key;  // the peer's Ed25519 key, for the caller to pin
  };
  /// Validates the peer's key package (bare or in an MLSMessage), creates a new group with the ratchet
  /// tree in its GroupInfo, adds the peer in one commit and merges it at once. The commit is not
  /// returned; the new group replaces any earlier one.
  [[nodiscard]] EndpointResult<CreatedGroup> create_group_with_peer(ByteView member_key_package);
  [[nodiscard]] EndpointResult<Bytes> create_group(ByteView member_key_package);
  /// An application message (1 to 262144 bytes of plaintext) as an MLSMessage.
  [[nodiscard]] EndpointResult<Bytes> seal(ByteView plaintext);
  /// The plaintext of an application message; a proposal, commit or any other content is InvalidInput
  /// and changes nothing.
  [[nodiscard]] EndpointResult<Bytes> open(ByteView ciphertext);
  /// The snapshot JSON; call after every create_group, seal and open, whose changes it holds.
  [[nodiscard]] EndpointResult<Bytes> export_state();

  [[nodiscard]] bool has_group();
  [[nodiscard]] const Bytes& signature_public_key() const { return signer_.public_key; }
  /// The epoch authenticator of the current group (both members derive the same value).
  [[nodiscard]] EndpointResult<Bytes> epoch_authenticator();

 private:
  MlsEndpoint(Bytes identity, SignatureKeyPair signer);
  class Locked;
  [[nodiscard]] EndpointResult<void> store_group();

  Bytes identity_;
  SignatureKeyPair signer_;
  Credential credential_;
  std::optional<KeyPackageBundle> key_package_;
  KeyValueStorage storage_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::optional<GroupState> group_;
};

}  // namespace mirvak::mobile_protocol
