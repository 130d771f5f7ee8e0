// Key packages and ratchet trees from the interoperability vectors, GREASE and unknown extensions,
// and the joiner's reading of the suite-3 Welcome vector.
#include "mobile_protocol/key_package.hpp"

#include <gtest/gtest.h>

#include "mobile_protocol/endpoint.hpp"
#include "mobile_protocol/framing.hpp"
#include "mobile_protocol/joiner.hpp"
#include "mobile_protocol/ratchet_tree.hpp"
#include "mobile_protocol/tls_codec.hpp"
#include "mobile_protocol/transcript_hash.hpp"
#include "vectors.hpp"

namespace mirvak::mobile_protocol {
namespace {

using testing::hex;

// Gathers the wrapped key package messages, with those of the welcome file first. The refusal test
// below takes front(), so the order of the files decides which package it alters.
std::vector<Bytes> vector_key_packages() {
  std::vector<Bytes> out;
  for (const char* file : {"welcome", "passive-client-welcome"}) {
    for (const auto& c : testing::load_vectors(file)) out.push_back(hex(c["key_package"]));
  }
  return out;
}

// The vectors' key packages were made long ago; their lifetimes are checked at their own midpoint.
std::uint64_t inside_lifetime(const KeyPackage& kp) {
  const Lifetime& life = kp.leaf_node.lifetime;
  // Each bound is halved before the sum because adding first could overflow 64 bits. For 0 and
  // 2^64-1 the result is 2^63-1. Two odd bounds lose one second to rounding: 3 and 5 give 1 + 2 =
  // 3.
  return life.not_before / 2 + life.not_after / 2;
}

TEST(KeyPackage, VectorKeyPackagesDecodeValidateAndReencode) {
  auto packages = vector_key_packages();
  // Without a minimum count, vector files that load as empty would let the loop below pass with
  // nothing checked.
  ASSERT_GE(packages.size(), 9u);
  for (const Bytes& message : packages) {
    auto received = read_key_package_message(message);
    ASSERT_TRUE(received) << received.error().message;
    // Encoding must give back the exact bytes received. Signatures and the key package reference
    // are computed over the encoding, so a decoder that dropped or reordered a field would break
    // both.
    EXPECT_EQ(encode_key_package(received->key_package), received->encoded);
    auto valid = validate_key_package(received->key_package, inside_lifetime(received->key_package));
    EXPECT_TRUE(valid) << valid.error().message;
    // Bare and wrapped forms read the same.
    auto bare = read_key_package_message(received->encoded);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->encoded, received->encoded);
  }
}

TEST(KeyPackage, BadSignaturesLifetimeAndShapeAreRefused) {
  auto received = read_key_package_message(vector_key_packages().front());
  ASSERT_TRUE(received);
  const KeyPackage& good = received->key_package;
  // The time lies inside the good package's lifetime, so none of the altered copies below is
  // refused for being expired.
  std::uint64_t now = inside_lifetime(good);

  KeyPackage bad_package_signature = good;
  bad_package_signature.signature[3] ^= 1;
  KeyPackage bad_leaf_signature = good;
  bad_leaf_signature.leaf_node.signature[3] ^= 1;
  KeyPackage other_suite = good;
  other_suite.cipher_suite = 1;
  // The init key and the leaf's encryption key must differ. This copy makes them equal to show
  // that the validator compares them.
  KeyPackage same_keys = good;
  same_keys.init_key = good.leaf_node.encryption_key;
  for (const KeyPackage* kp : {&bad_package_signature, &bad_leaf_signature, &other_suite, &same_keys}) {
    EXPECT_FALSE(validate_key_package(*kp, now));
  }

  // Lifetime, on a package of our own (the vectors' run from 0 to the end of time).
  SignatureKeyPair signer = generate_signature_key_pair();
  auto own = make_key_package(Credential{kBasicCredential, {'x'}, {}}, signer);
  ASSERT_TRUE(own);
  const Lifetime life = own->key_package.leaf_node.lifetime;
  // The skew allowance is inclusive at both ends. With a not_after of 1000 and a skew of 10, time
  // 1010 would still pass and 1011 would be refused; not_before mirrors this on the early side.
  EXPECT_FALSE(validate_key_package(own->key_package, life.not_after + kLifetimeClockSkewSeconds + 1));
  EXPECT_FALSE(validate_key_package(own->key_package, life.not_before - kLifetimeClockSkewSeconds - 1));
  EXPECT_TRUE(validate_key_package(own->key_package, life.not_after + kLifetimeClockSkewSeconds));
  EXPECT_TRUE(validate_key_package(own->key_package, life.not_before - kLifetimeClockSkewSeconds));

  // The reader has to consume its whole input. Bytes left after a complete key package are an
  // error and are not ignored.
  Bytes trailing = received->encoded;
  trailing.push_back(0);
  EXPECT_FALSE(read_key_package_message(trailing));
}

TEST(KeyPackage, GreaseAndUnknownExtensionsAreTolerated) {
  SignatureKeyPair signer = generate_signature_key_pair();
  Credential credential{kBasicCredential, {'p', 'h', 'o', 'n', 'e'}, {}};
  auto bundle = make_key_package(credential, signer);
  ASSERT_TRUE(bundle);
  KeyPackage kp = bundle->key_package;
  Capabilities& caps = kp.leaf_node.capabilities;
  caps.versions.push_back(0x0A0A);
  // The unknown suite goes in front of the real one, so a check that looked at the first entry
  // alone, or stopped at a value it does not know, would fail here.
  caps.cipher_suites.insert(caps.cipher_suites.begin(), 0x1A1A);
  caps.extensions = {0x2A2A, 0xF001};
  caps.proposals = {0x3A3A};
  caps.credentials.push_back(0x4A4A);
  // Both leaf extension types are listed in caps.extensions above, in a different order. The
  // package-level types on the next line are not listed there and must still pass, so the listing
  // rule is tested on leaf extensions.
  kp.leaf_node.extensions = {Extension{0xF001, {1, 2, 3}}, Extension{0x2A2A, {}}};
  kp.extensions = {Extension{0x5A5A, {}}, Extension{0xBEEF, {9}}};
  // The leaf is signed first because the key package signature covers the whole leaf node,
  // including the leaf's own signature. In the other order the package signature would be stale.
  ASSERT_TRUE(sign_leaf_node(kp.leaf_node, signer));
  ASSERT_TRUE(sign_key_package(kp, signer));
  EXPECT_TRUE(validate_key_package(kp, unix_now_seconds()));

  // A leaf extension its capabilities do not list is refused.
  KeyPackage unlisted = kp;
  unlisted.leaf_node.extensions.push_back(Extension{0xF002, {}});
  // Both signatures are renewed after the change, which leaves the unlisted extension as the
  // reason for refusal.
  ASSERT_TRUE(sign_leaf_node(unlisted.leaf_node, signer));
  ASSERT_TRUE(sign_key_package(unlisted, signer));
  EXPECT_FALSE(validate_key_package(unlisted, unix_now_seconds()));

  // The endpoint builds a group for it and the Welcome's tree carries the leaf as sent.
  auto endpoint = MlsEndpoint::create("desktop:h:e");
  ASSERT_TRUE(endpoint);
  // The endpoint gets the wrapped form, while read_welcome below gets the bare encoding, since the
  // Welcome addresses its recipient by a hash of those bare bytes.
  auto welcome = (*endpoint)->create_group(encode_mls_message(WireFormat::kKeyPackage, encode_key_package(kp)));
  ASSERT_TRUE(welcome);
  auto contents = read_welcome(*welcome, encode_key_package(kp), bundle->init.private_key);
  ASSERT_TRUE(contents) << contents.error().message;
  // Relies on the endpoint placing the ratchet tree as the first GroupInfo extension; at(0) throws
  // if there is none. The new member is expected at leaf 1.
  auto tree = RatchetTree::decode(contents->group_info.extensions.at(0).extension_data);
  ASSERT_TRUE(tree);
  ASSERT_NE(tree->leaf(1), nullptr);
  // Comparing the whole leaf shows that unknown capabilities and extensions survive the trip.
  // Dropping them would also invalidate the leaf's signature.
  EXPECT_EQ(*tree->leaf(1), kp.leaf_node);
}

TEST(KeyPackage, SuiteThreeWelcomeVectorIsReadByTheJoiner) {
  for (const auto& c : testing::load_vectors("welcome")) {
    ASSERT_EQ(c["cipher_suite"], 3);
    auto kp = read_key_package_message(hex(c["key_package"]));
    ASSERT_TRUE(kp);
    auto contents = read_welcome(hex(c["welcome"]), kp->encoded, hex(c["init_priv"]));
    ASSERT_TRUE(contents) << contents.error().message;
    // The signer's key comes from the vector here, not from a ratchet tree, so this checks the
    // GroupInfo signature on its own.
    EXPECT_TRUE(verify_group_info(contents->group_info, hex(c["signer_pub"])));
    // The tag is a MAC over the confirmed transcript hash under a key from the derived epoch. A
    // match therefore also shows that the joiner's key schedule reached the right secrets.
    EXPECT_TRUE(verify_confirmation_tag(contents->epoch.confirmation_key,
                                        contents->group_info.group_context.confirmed_transcript_hash,
                                        contents->group_info.confirmation_tag));
    // The wrong init key opens nothing.
    EXPECT_FALSE(read_welcome(hex(c["welcome"]), kp->encoded, hpke_generate_key_pair().private_key));
  }
}

TEST(RatchetTree, VectorTreesHashToTheGroupContextAndReencode) {
  int checked = 0;
  for (const auto& c : testing::load_vectors("passive-client-welcome")) {
    // An external PSK would feed into the key schedule, and read_welcome is given none here, so
    // those cases cannot be opened by this test.
    if (!c["external_psks"].empty()) continue;
    auto kp = read_key_package_message(hex(c["key_package"]));
    ASSERT_TRUE(kp);
    auto contents = read_welcome(hex(c["welcome"]), kp->encoded, hex(c["init_priv"]));
    ASSERT_TRUE(contents) << contents.error().message;
    Bytes tree_bytes;
    // A vector may supply the tree beside the Welcome or inside the GroupInfo as an extension. The
    // separate copy is used when it is present.
    if (!c["ratchet_tree"].is_null()) {
      tree_bytes = hex(c["ratchet_tree"]);
    } else {
      for (const Extension& e : contents->group_info.extensions) {
        if (e.extension_type == kRatchetTreeExtension) tree_bytes = e.extension_data;
      }
    }
    ASSERT_FALSE(tree_bytes.empty());
    auto tree = RatchetTree::decode(tree_bytes);
    ASSERT_TRUE(tree) << tree.error().message;
    // The group context is what members agree on, so matching its tree hash ties this particular
    // tree, blanks included, to the group.
    EXPECT_EQ(tree->tree_hash(), contents->group_info.group_context.tree_hash);
    EXPECT_EQ(tree->encode(), tree_bytes);
    const Bytes& group_id = contents->group_info.group_context.group_id;
    for (std::uint32_t i = 0; i < tree->leaf_count(); ++i) {
      // A blank leaf comes back as null and has no signature to check, so it is skipped while the
      // index i still counts it.
      if (const LeafNode* leaf = tree->leaf(i)) {
        // Leaves written by an update or a commit sign over the group id and their leaf index too,
        // so the position must be the true one. Leaves that came from a key package do not cover
        // these.
        EXPECT_TRUE(verify_leaf_node_signature(*leaf, LeafNodeGroupBinding{group_id, i})) << i;
      }
    }
    ++checked;
  }
  // An exact count keeps the PSK skip above from hiding cases: if more of them were skipped, the
  // test would fail instead of passing on fewer trees.
  EXPECT_EQ(checked, 4);
}

TEST(RatchetTree, MalformedTreesAreRefused) {
  // Wraps the given bytes in a length prefix, as the tree's node vector is encoded. The cases can
  // then spell out the nodes: 0 is an absent node, and 1 is a present one followed by its node
  // type.
  auto encode_nodes = [](Bytes nodes) {
    Writer w;
    w.opaque(nodes);
    return w.take();
  };
  EXPECT_FALSE(RatchetTree::decode(encode_nodes({})));
  EXPECT_FALSE(RatchetTree::decode(encode_nodes({0})));     // one blank node
  EXPECT_FALSE(RatchetTree::decode(encode_nodes({1, 2})));  // a parent node at a leaf position
  EXPECT_FALSE(RatchetTree::decode(encode_nodes({1, 9})));  // unknown node type
}

}  // namespace
}  // namespace mirvak::mobile_protocol
