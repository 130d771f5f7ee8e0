// Wire form, signing and validation of leaf nodes and key packages.
#include "mobile_protocol/key_package.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "mobile_protocol/framing.hpp"
#include "mobile_protocol/tls_codec.hpp"

namespace mirvak::mobile_protocol {
namespace {

// Builds, signs, parses and checks the signed records with which a member offers its keys to a
// group. A key package wraps a leaf node, and each has its own signature, so the leaf is signed
// first and the package around it second. Encoding and signing share the same content writers,
// which keeps the signed bytes and the sent bytes alike. Parsing only restores the fields; callers
// must run the check, validate and verify functions before relying on them.
constexpr std::string_view kLeafNodeLabel = "LeafNodeTBS";
constexpr std::string_view kKeyPackageLabel = "KeyPackageTBS";
// Known only so that such a credential can be parsed; check_leaf_node_contents refuses it
// afterwards.
constexpr std::uint16_t kX509Credential = 2;
// Extension types every member supports without listing them (application_id .. external_senders).
constexpr std::uint16_t kLastDefaultExtension = 5;
// Starting an hour in the past keeps a new package valid for a peer whose clock runs somewhat
// behind.
constexpr std::uint64_t kLifetimeBeforeNow = 60 * 60;
// 90 days, or 7,776,000 seconds; the ull suffix makes the whole product 64-bit.
constexpr std::uint64_t kLifetimeAfterNow = 90ull * 24 * 60 * 60;

void encode_u16_list(Writer& w, const std::vector<std::uint16_t>& values) {
  w.vector([&](Writer& list) {
    for (std::uint16_t v : values) list.u16(v);
  });
}

// Reads until the nested reader is empty, so the number of values follows from the size of the
// list, and an empty list gives an empty vector.
Result<std::vector<std::uint16_t>> decode_u16_list(Reader& r) {
  MLS_TRY(list, r.vector());
  std::vector<std::uint16_t> out;
  while (!list.empty()) {
    MLS_TRY(value, list.u16());
    out.push_back(value);
  }
  return out;
}

// The type decides the layout: basic writes one identity, while any other type is written as a
// certificate list. The branches must match those in decode_credential.
void encode_credential(Writer& w, const Credential& c) {
  w.u16(c.credential_type);
  if (c.credential_type == kBasicCredential) {
    w.opaque(c.identity);
  } else {
    w.vector([&](Writer& list) {
      for (const Bytes& cert : c.certificates) list.opaque(cert);
    });
  }
}

Result<Credential> decode_credential(Reader& r) {
  Credential c;
  MLS_TRY(type, r.u16());
  c.credential_type = type;
  if (type == kBasicCredential) {
    MLS_TRY(identity, r.opaque_bytes());
    c.identity = std::move(identity);
  } else if (type == kX509Credential) {
    MLS_TRY(list, r.vector());
    while (!list.empty()) {
      MLS_TRY(cert, list.opaque_bytes());
      c.certificates.push_back(std::move(cert));
    }
  } else {
    // The layout of an unknown type is unknown too, so the reader could not tell where the next
    // field begins.
    return fail(ErrorCode::kMalformed, "unknown credential type " + std::to_string(type));
  }
  return c;
}

// The five lists carry no tags and are told apart only by position. A change of order here must be
// made in decode_capabilities as well, and it invalidates existing signatures.
void encode_capabilities(Writer& w, const Capabilities& c) {
  encode_u16_list(w, c.versions);
  encode_u16_list(w, c.cipher_suites);
  encode_u16_list(w, c.extensions);
  encode_u16_list(w, c.proposals);
  encode_u16_list(w, c.credentials);
}

Result<Capabilities> decode_capabilities(Reader& r) {
  Capabilities c;
  MLS_TRY(versions, decode_u16_list(r));
  MLS_TRY(suites, decode_u16_list(r));
  MLS_TRY(extensions, decode_u16_list(r));
  MLS_TRY(proposals, decode_u16_list(r));
  MLS_TRY(credentials, decode_u16_list(r));
  c.versions = std::move(versions);
  c.cipher_suites = std::move(suites);
  c.extensions = std::move(extensions);
  c.proposals = std::move(proposals);
  c.credentials = std::move(credentials);
  return c;
}

// Writes everything but the signature. Both the wire form and the signed bytes start from here, so
// a new field added at this point is sent and signed together.
void encode_leaf_node_content(Writer& w, const LeafNode& leaf) {
  w.opaque(leaf.encryption_key).opaque(leaf.signature_key);
  encode_credential(w, leaf.credential);
  encode_capabilities(w, leaf.capabilities);
  // This byte tells the reader which fields follow: a lifetime, nothing, or a parent hash.
  // decode_leaf_node expects 1, 2 and 3 for the three cases.
  w.u8(static_cast<std::uint8_t>(leaf.source));
  switch (leaf.source) {
    case LeafNodeSource::kKeyPackage:
      w.u64(leaf.lifetime.not_before).u64(leaf.lifetime.not_after);
      break;
    case LeafNodeSource::kUpdate:
      break;
    case LeafNodeSource::kCommit:
      w.opaque(leaf.parent_hash);
      break;
  }
  encode_extensions(w, leaf.extensions);
}

// Gives the bytes that a leaf signature covers. A key package leaf is made before its group
// exists, so a binding passed for it is ignored; join can therefore pass one for every leaf. For
// update and commit leaves, the group id and index follow the content, so the signature does not
// hold elsewhere in the tree.
Bytes leaf_node_tbs(const LeafNode& leaf, const std::optional<LeafNodeGroupBinding>& binding) {
  Writer w;
  encode_leaf_node_content(w, leaf);
  if (leaf.source != LeafNodeSource::kKeyPackage && binding) w.opaque(binding->group_id).u32(binding->leaf_index);
  return w.take();
}

// Includes the leaf with its signature, so the outer signature also covers the inner one. Signing,
// verifying and encoding all go through here and must keep doing so.
void encode_key_package_tbs(Writer& w, const KeyPackage& kp) {
  w.u16(kp.version).u16(kp.cipher_suite).opaque(kp.init_key);
  encode_leaf_node(w, kp.leaf_node);
  encode_extensions(w, kp.extensions);
}

bool contains(const std::vector<std::uint16_t>& list, std::uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

void encode_leaf_node(Writer& w, const LeafNode& leaf) {
  encode_leaf_node_content(w, leaf);
  w.opaque(leaf.signature);
}

// Reads the fields in the order encode_leaf_node writes them. It accepts any key sizes and does
// not verify the signature; those checks have their own functions.
Result<LeafNode> decode_leaf_node(Reader& r) {
  LeafNode leaf;
  MLS_TRY(encryption_key, r.opaque_bytes());
  MLS_TRY(signature_key, r.opaque_bytes());
  MLS_TRY(credential, decode_credential(r));
  MLS_TRY(capabilities, decode_capabilities(r));
  MLS_TRY(source, r.u8());
  leaf.encryption_key = std::move(encryption_key);
  leaf.signature_key = std::move(signature_key);
  leaf.credential = std::move(credential);
  leaf.capabilities = std::move(capabilities);
  // The raw byte is compared before an enum value is set, so leaf.source cannot end up with a
  // value that the switch in encode_leaf_node_content does not handle.
  if (source == 1) {
    leaf.source = LeafNodeSource::kKeyPackage;
    MLS_TRY(not_before, r.u64());
    MLS_TRY(not_after, r.u64());
    leaf.lifetime = {not_before, not_after};
  } else if (source == 2) {
    leaf.source = LeafNodeSource::kUpdate;
  } else if (source == 3) {
    leaf.source = LeafNodeSource::kCommit;
    MLS_TRY(parent_hash, r.opaque_bytes());
    leaf.parent_hash = std::move(parent_hash);
  } else {
    return fail(ErrorCode::kMalformed, "unknown leaf node source " + std::to_string(source));
  }
  MLS_TRY(extensions, decode_extensions(r));
  MLS_TRY(signature, r.opaque_bytes());
  leaf.extensions = std::move(extensions);
  leaf.signature = std::move(signature);
  return leaf;
}

// Call this once all other fields are set, since changing any encoded field afterwards makes the
// signature invalid. The binding must equal the one the verifier will use.
Result<void> sign_leaf_node(LeafNode& leaf, const SignatureKeyPair& signer,
                            const std::optional<LeafNodeGroupBinding>& binding) {
  MLS_TRY(signature, sign_with_label(signer, kLeafNodeLabel, leaf_node_tbs(leaf, binding)));
  leaf.signature = std::move(signature);
  return {};
}

Result<void> verify_leaf_node_signature(const LeafNode& leaf, const std::optional<LeafNodeGroupBinding>& binding) {
  // Without the binding, the signed bytes would be incomplete and a good signature would look
  // forged, so the missing argument is reported as the caller's mistake.
  if (leaf.source != LeafNodeSource::kKeyPackage && !binding) {
    return fail(ErrorCode::kInvalidArgument, "leaf node signature needs its group and index");
  }
  // Repeated from check_leaf_node_contents because this function can be called without it, and
  // verification needs a key of exactly this size.
  if (leaf.signature_key.size() != kSignaturePublicKeySize) {
    return fail(ErrorCode::kMalformed, "leaf signature key has the wrong size");
  }
  return verify_with_label(leaf.signature_key, kLeafNodeLabel, leaf_node_tbs(leaf, binding), leaf.signature);
}

// Checks what every leaf must satisfy whatever its source, so it serves both key packages and the
// leaves of a joined tree. Signature and lifetime are not covered here.
Result<void> check_leaf_node_contents(const LeafNode& leaf) {
  if (leaf.credential.credential_type != kBasicCredential) {
    return fail(ErrorCode::kMalformed, "only basic credentials are accepted");
  }
  if (leaf.encryption_key.size() != kX25519KeySize) {
    return fail(ErrorCode::kMalformed, "leaf encryption key has the wrong size");
  }
  if (leaf.signature_key.size() != kSignaturePublicKeySize) {
    return fail(ErrorCode::kMalformed, "leaf signature key has the wrong size");
  }
  const Capabilities& caps = leaf.capabilities;
  if (!contains(caps.versions, kProtocolVersion)) return fail(ErrorCode::kMalformed, "leaf does not support MLS 1.0");
  if (!contains(caps.cipher_suites, kCipherSuite)) {
    return fail(ErrorCode::kMalformed, "leaf does not support cipher suite 3");
  }
  // A leaf has to declare support for the very credential type it uses.
  if (!contains(caps.credentials, leaf.credential.credential_type)) {
    return fail(ErrorCode::kMalformed, "leaf does not list its own credential type");
  }
  for (const Extension& e : leaf.extensions) {
    // Types up to 5 pass without being listed, while type 6 or higher must appear in the leaf's
    // own capabilities.
    if (e.extension_type > kLastDefaultExtension && !contains(caps.extensions, e.extension_type)) {
      return fail(ErrorCode::kMalformed,
                  "leaf carries extension " + std::to_string(e.extension_type) + " it does not list");
    }
  }
  return {};
}

// The signature is written last, after exactly the bytes it covers, so the package must be signed
// before it is encoded.
Bytes encode_key_package(const KeyPackage& kp) {
  Writer w;
  encode_key_package_tbs(w, kp);
  w.opaque(kp.signature);
  return w.take();
}

// The leaf must already carry its signature, because the bytes signed here contain it. Signing the
// leaf again later would break this signature.
Result<void> sign_key_package(KeyPackage& kp, const SignatureKeyPair& signer) {
  Writer tbs;
  encode_key_package_tbs(tbs, kp);
  MLS_TRY(signature, sign_with_label(signer, kKeyPackageLabel, tbs.bytes()));
  kp.signature = std::move(signature);
  return {};
}

// Parses only. Fields go into kp after the whole input has been read, and a caller that needs a
// usable package has to pass it to validate_key_package.
Result<KeyPackage> decode_key_package(ByteView bytes) {
  Reader r(bytes);
  KeyPackage kp;
  MLS_TRY(version, r.u16());
  MLS_TRY(suite, r.u16());
  MLS_TRY(init_key, r.opaque_bytes());
  MLS_TRY(leaf, decode_leaf_node(r));
  MLS_TRY(extensions, decode_extensions(r));
  MLS_TRY(signature, r.opaque_bytes());
  MLS_CHECK(r.finish());
  kp.version = version;
  kp.cipher_suite = suite;
  kp.init_key = std::move(init_key);
  kp.leaf_node = std::move(leaf);
  kp.extensions = std::move(extensions);
  kp.signature = std::move(signature);
  return kp;
}

// Runs the cheap field checks first and the two signature checks last. The time is a parameter, so
// the result depends only on the arguments.
Result<void> validate_key_package(const KeyPackage& kp, std::uint64_t now_seconds) {
  if (kp.version != kProtocolVersion) return fail(ErrorCode::kMalformed, "key package is not for MLS 1.0");
  if (kp.cipher_suite != kCipherSuite) return fail(ErrorCode::kMalformed, "key package is not for cipher suite 3");
  if (kp.init_key.size() != kX25519KeySize) return fail(ErrorCode::kMalformed, "init key has the wrong size");
  // Must precede the leaf signature check below, which passes no group binding and so works only
  // for this source.
  if (kp.leaf_node.source != LeafNodeSource::kKeyPackage) {
    return fail(ErrorCode::kMalformed, "key package leaf is not of source key_package");
  }
  MLS_CHECK(check_leaf_node_contents(kp.leaf_node));
  // The two keys have different uses: the init key opens the Welcome, the encryption key stays
  // with the leaf in the group.
  if (kp.init_key == kp.leaf_node.encryption_key) {
    return fail(ErrorCode::kMalformed, "init key and encryption key are the same");
  }
  const Lifetime& life = kp.leaf_node.lifetime;
  // Both ends of the lifetime are widened by the allowed clock skew. The test not_after <
  // now_seconds guards the unsigned subtraction: with not_after 1000 and now 900, the difference
  // would wrap to a huge number and a valid package would count as expired.
  if (life.not_before > now_seconds + kLifetimeClockSkewSeconds ||
      (life.not_after < now_seconds && now_seconds - life.not_after > kLifetimeClockSkewSeconds)) {
    return fail(ErrorCode::kMalformed, "key package is outside its lifetime");
  }
  MLS_CHECK(verify_leaf_node_signature(kp.leaf_node));
  Writer tbs;
  encode_key_package_tbs(tbs, kp);
  // Uses the signature key of the leaf, so one key must have signed both layers.
  return verify_with_label(kp.leaf_node.signature_key, kKeyPackageLabel, tbs.bytes(), kp.signature);
}

// Accepts both forms and returns the parsed package with its bare encoding, without the envelope.
// It does not validate the package.
Result<ReceivedKeyPackage> read_key_package_message(ByteView bytes) {
  // A bare KeyPackage starts with its version (0x0001) followed by the suite; an MLSMessage starts with
  // the version followed by its wire format (5). Suite 5 is not ours, so the two cannot be confused.
  Bytes bare;
  // The length test comes first so that short input is not indexed out of range. Input starting 00
  // 01 00 05 is unwrapped, while 00 01 00 03 is taken as a bare package for our suite.
  if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 1 && bytes[2] == 0 && bytes[3] == 5) {
    MLS_TRY(message, decode_mls_message(bytes));
    bare = std::move(message.body);
  } else {
    bare = to_bytes(bytes);
  }
  MLS_TRY(kp, decode_key_package(bare));
  // The received bytes are kept instead of being encoded again, so anything hashed over them
  // matches what the sender hashed.
  return ReceivedKeyPackage{std::move(kp), std::move(bare)};
}

// Fills the three lists that check_leaf_node_contents searches. Extensions and proposals stay
// empty, so a leaf with an extension type above 5 needs its type added here.
Capabilities default_capabilities() {
  return Capabilities{{kProtocolVersion}, {kCipherSuite}, {}, {}, {kBasicCredential}};
}

// Uses the wall clock, not a steady one, because lifetimes are compared between devices.
std::uint64_t unix_now_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<LeafNodeWithKey> make_key_package_leaf(const Credential& credential, const SignatureKeyPair& signer) {
  // The leaf holds only the public key; the private key travels beside it in the result and must
  // be kept by the caller.
  LeafNodeWithKey out{LeafNode{}, hpke_generate_key_pair()};
  LeafNode& leaf = out.leaf;
  leaf.encryption_key = out.encryption.public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = credential;
  leaf.capabilities = default_capabilities();
  leaf.source = LeafNodeSource::kKeyPackage;
  std::uint64_t now = unix_now_seconds();
  // With now at 1,000,000 the lifetime runs from 996,400 to 8,776,000.
  leaf.lifetime = {now - kLifetimeBeforeNow, now + kLifetimeAfterNow};
  // Signed last, when every field is in place; no binding is given because this source does not
  // use one.
  MLS_CHECK(sign_leaf_node(leaf, signer));
  return out;
}

Result<KeyPackageBundle> make_key_package(const Credential& credential, const SignatureKeyPair& signer) {
  MLS_TRY(leaf, make_key_package_leaf(credential, signer));
  KeyPackageBundle out;
  // A second, independent key pair, as validate_key_package refuses a package whose init key
  // equals the leaf's encryption key.
  out.init = hpke_generate_key_pair();
  out.encryption = std::move(leaf.encryption);
  out.key_package.init_key = out.init.public_key;
  out.key_package.leaf_node = std::move(leaf.leaf);
  MLS_CHECK(sign_key_package(out.key_package, signer));
  // Encoded after signing, so the stored bytes are complete. MlsJoiner both sends them and uses
  // them to find its entry in the Welcome, so they must not be rebuilt from changed fields.
  out.encoded = encode_key_package(out.key_package);
  return out;
}

}  // namespace mirvak::mobile_protocol
