// Leaf nodes and key packages: a member's credential, keys and capabilities, signed by the member.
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

class Reader;
class Writer;

inline constexpr std::uint16_t kBasicCredential = 1;
inline constexpr std::uint16_t kRatchetTreeExtension = 2;

/// Credential of any type; only basic credentials (an identity) are accepted into a group.
struct Credential {
  std::uint16_t credential_type = kBasicCredential;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509, kept to decode and re-encode exactly
  friend bool operator==(const Credential&, const Credential&) = default;
};

struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

enum class LeafNodeSource : std::uint8_t { kKeyPackage = 1, kUpdate = 2, kCommit = 3 };

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::kKeyPackage;
  Lifetime lifetime;  // key_package source
  Bytes parent_hash;  // commit source
  std::vector<Extension> extensions;
  Bytes signature;
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};

void encode_leaf_node(Writer& w, const LeafNode& leaf);
[[nodiscard]] Result<LeafNode> decode_leaf_node(Reader& r);

/// Where a leaf sits, for leaves not signed in a key package (their signature binds the group).
struct LeafNodeGroupBinding {
  Bytes group_id;
  std::uint32_t leaf_index = 0;
};

[[nodiscard]] Result<void> sign_leaf_node(LeafNode& leaf, const SignatureKeyPair& signer,
                                          const std::optional<LeafNodeGroupBinding>& binding = std::nullopt);
[[nodiscard]] Result<void> verify_leaf_node_signature(
    const LeafNode& leaf, const std::optional<LeafNodeGroupBinding>& binding = std::nullopt);

/// The checks every leaf of our groups passes, wherever it comes from: basic credential, suite 3 and
/// version 1.0 among its capabilities, its own credential type listed, and every non-default extension
/// it carries listed. Unknown and GREASE values in the lists are tolerated.
[[nodiscard]] Result<void> check_leaf_node_contents(const LeafNode& leaf);

struct KeyPackage {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
};

[[nodiscard]] Bytes encode_key_package(const KeyPackage& key_package);
/// Signs the package (KeyPackageTBS) with the key of its leaf; the leaf must be signed already.
[[nodiscard]] Result<void> sign_key_package(KeyPackage& key_package, const SignatureKeyPair& signer);
/// Decodes the bare structure; trailing bytes are refused.
[[nodiscard]] Result<KeyPackage> decode_key_package(ByteView bytes);

/// How far a peer's clock may be from ours when a key package's lifetime is checked.
inline constexpr std::uint64_t kLifetimeClockSkewSeconds = 5 * 60;

/// Validation of a key package received for protocol 1.0 and suite 3: both signatures, the leaf's
/// contents, a key_package leaf source, a lifetime holding `now_seconds` (with the skew above), and
/// an init key that differs from the leaf's encryption key.
[[nodiscard]] Result<void> validate_key_package(const KeyPackage& key_package, std::uint64_t now_seconds);

/// A key package message as a peer may send it: the bare KeyPackage or one wrapped in an MLSMessage
/// of wire format key_package. Returns the package and its bare encoding (what its reference hashes).
struct ReceivedKeyPackage {
  KeyPackage key_package;
  Bytes encoded;
};
[[nodiscard]] Result<ReceivedKeyPackage> read_key_package_message(ByteView bytes);

/// The capabilities our members advertise: version 1.0, suite 3, basic credentials.
[[nodiscard]] Capabilities default_capabilities();

/// Seconds since the Unix epoch from the system clock.
[[nodiscard]] std::uint64_t unix_now_seconds();

/// A fresh leaf node for `credential`, with a new encryption key pair; its lifetime runs from an hour
/// before now to 90 days after, as our key packages do.
struct LeafNodeWithKey {
  LeafNode leaf;
  HpkeKeyPair encryption;
};
[[nodiscard]] Result<LeafNodeWithKey> make_key_package_leaf(const Credential& credential,
                                                            const SignatureKeyPair& signer);

/// A complete signed key package with its private keys.
struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes encoded;  // bare encoding
  HpkeKeyPair init;
  HpkeKeyPair encryption;
};
[[nodiscard]] Result<KeyPackageBundle> make_key_package(const Credential& credential, const SignatureKeyPair& signer);

}  // namespace mirvak::mobile_protocol
