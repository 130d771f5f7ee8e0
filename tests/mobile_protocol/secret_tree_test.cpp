// Secret tree keys against the vectors, and the ratchet's window, forward bound and erasure.
#include <gtest/gtest.h>

#include "mobile_protocol/private_message.hpp"
#include "mobile_protocol/secret_tree.hpp"
#include "mobile_protocol/tree_math.hpp"
#include "vectors.hpp"

namespace mirvak::mobile_protocol {
namespace {

using testing::hex;
using testing::to_hex;

// Two trees are built from the same secret. The receiver jumps straight to each listed generation,
// while the sender walks there one key at a time, and both have to arrive at the key in the
// vector.
TEST(SecretTree, KeysAndNoncesMatchVectors) {
  for (const auto& c : testing::load_vectors("secret-tree")) {
    const auto& leaves = c["leaves"];
    const auto n = static_cast<std::uint32_t>(leaves.size());
    SecretTree receiver(hex(c["encryption_secret"]), n);
    SecretTree sender(hex(c["encryption_secret"]), n);
    // Leaves in reverse order, so the derivation does not depend on walking left to right.
    for (std::uint32_t leaf = n; leaf-- > 0;) {
      // The do loop below takes at least one sending key per entry, so the generations listed for
      // a leaf have to rise. A repeated generation would push the sender past it, and the
      // comparison would fail.
      for (const auto& g : leaves[leaf]) {
        const auto generation = g["generation"].get<std::uint32_t>();
        SCOPED_TRACE("leaf " + std::to_string(leaf) + " generation " + std::to_string(generation));
        for (RatchetType type : {RatchetType::kApplication, RatchetType::kHandshake}) {
          const char* key_name = type == RatchetType::kApplication ? "application_key" : "handshake_key";
          const char* nonce_name = type == RatchetType::kApplication ? "application_nonce" : "handshake_nonce";
          auto step = receiver.prepare_receive(leaf, type, generation);
          ASSERT_TRUE(step) << step.error().message;
          EXPECT_EQ(to_hex(step->key.key), g[key_name].get<std::string>());
          EXPECT_EQ(to_hex(step->key.nonce), g[nonce_name].get<std::string>());
          // The key and nonce are compared before this call because the step is moved away here.
          // Committing is what advances the receiver, so the next listed generation is reached
          // from this one.
          receiver.commit_receive(leaf, type, std::move(*step));

          // The sending side reaches the same key by stepping through every generation.
          RatchetKey sent;
          do {
            auto next = sender.next_sending_key(leaf, type);
            ASSERT_TRUE(next);
            sent = std::move(*next);
          } while (sent.generation < generation);
          EXPECT_EQ(to_hex(sent.key), g[key_name].get<std::string>());
        }
      }
    }
    const auto& sd = c["sender_data"];
    // These keys come from no ratchet. They depend on the sender data secret and on the message's
    // ciphertext, which is why both are passed in.
    AeadKeyNonce keys = sender_data_key_nonce(hex(sd["sender_data_secret"]), hex(sd["ciphertext"]));
    EXPECT_EQ(to_hex(keys.key), sd["key"].get<std::string>());
    EXPECT_EQ(to_hex(keys.nonce), sd["nonce"].get<std::string>());
  }
}

TEST(SecretTree, LeafOutsideTreeIsRefused) {
  SecretTree tree(Bytes(32, 7), 4);
  // Four leaves are numbered 0 to 3, so 4 is the first index refused and 3 the last one accepted.
  // Both the receiving and the sending call check this.
  EXPECT_FALSE(tree.prepare_receive(4, RatchetType::kApplication, 0));
  EXPECT_FALSE(tree.next_sending_key(100, RatchetType::kHandshake));
  EXPECT_TRUE(tree.next_sending_key(3, RatchetType::kHandshake));
  // Leaf 0 is inside the count here, yet it gets no key: the leaf count has to be a power of two,
  // and 3 is not.
  SecretTree not_full(Bytes(32, 7), 3);
  EXPECT_FALSE(not_full.next_sending_key(0, RatchetType::kHandshake));
}

// A fixture with limits small enough to reach in a few steps. Googletest builds a new one for each
// test, so each starts with no generation used.
class RatchetWindow : public ::testing::Test {
 protected:
  RatchetConfig config{.out_of_order_window = 4, .max_forward_distance = 10};
  // Members are initialised in the order they are declared, so config has to stay above the tree
  // that is built from it.
  SecretTree tree{Bytes(32, 1), 2, config};

  // Runs prepare and commit as one step. When prepare fails, MLS_TRY returns its error at once and
  // nothing is committed. The generation is copied out first because the commit takes the step by
  // move.
  Result<std::uint32_t> receive(std::uint32_t generation) {
    MLS_TRY(step, tree.prepare_receive(1, RatchetType::kApplication, generation));
    std::uint32_t g = step.key.generation;
    tree.commit_receive(1, RatchetType::kApplication, std::move(step));
    return g;
  }
};

TEST_F(RatchetWindow, OutOfOrderWithinWindowThenReplayRefused) {
  ASSERT_TRUE(receive(5));
  // Skipped generations 1..4 are kept (window 4); 0 fell out of it.
  for (std::uint32_t g : {3u, 1u, 4u, 2u}) EXPECT_TRUE(receive(g)) << g;
  // A generation that fell out of the window gives the same error as one already used, since
  // neither key exists any longer.
  auto too_old = receive(0);
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error().code, ErrorCode::kReplay);
  // Generation 5 was taken directly and 3 came from the kept keys, so the loop checks that a key
  // is gone after use on either path.
  for (std::uint32_t g : {5u, 3u}) {
    auto replay = receive(g);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().code, ErrorCode::kReplay);
  }
}

// At the start generation 0 is expected, so 11 is one step beyond the bound of 10 and 10 is just
// inside it. The refused attempt must leave the ratchet as it was, or the later calls would count
// from the wrong place.
TEST_F(RatchetWindow, ForwardBound) {
  auto far = receive(11);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().code, ErrorCode::kTooFarAhead);
  EXPECT_TRUE(receive(10));
  EXPECT_TRUE(receive(20));  // the bound counts from the next expected generation
  // After 20 the next expected generation is 21. That puts 32 eleven steps ahead, which is
  // refused, and 31 exactly ten ahead, which passes.
  EXPECT_FALSE(receive(32));
  EXPECT_TRUE(receive(31));
}

TEST_F(RatchetWindow, PreparedStepChangesNothingUntilCommitted) {
  auto step = tree.prepare_receive(1, RatchetType::kApplication, 3);
  ASSERT_TRUE(step);
  // Had the first call spent generation 3, this one would fail as a replay. A caller can therefore
  // drop a prepared step, for example when decryption fails, and still ask for the same key later.
  auto again = tree.prepare_receive(1, RatchetType::kApplication, 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(to_hex(step->key.key), to_hex(again->key.key));
  EXPECT_TRUE(receive(0));  // generation 0 still open: nothing was consumed
}

TEST(SecretTree, SerializedStateContinuesWhereItStopped) {
  SecretTree a(Bytes(32, 3), 4, {.out_of_order_window = 8, .max_forward_distance = 100});
  auto receive = [](SecretTree& t, std::uint32_t g) -> Result<std::string> {
    MLS_TRY(step, t.prepare_receive(1, RatchetType::kApplication, g));
    std::string key = to_hex(step.key.key);
    t.commit_receive(1, RatchetType::kApplication, std::move(step));
    return key;
  };
  // Builds a mixed state to save. On leaf 1, generations 5 and 2 are spent, 0, 1, 3 and 4 are kept
  // and 6 comes next; leaf 0 has given out one handshake key, and leaf 3 has not been used.
  ASSERT_TRUE(receive(a, 5));
  ASSERT_TRUE(receive(a, 2));
  ASSERT_TRUE(a.next_sending_key(0, RatchetType::kHandshake));

  SecretBytes saved = a.serialize();
  auto b = SecretTree::deserialize(saved);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(to_hex(b->serialize()), to_hex(saved));

  EXPECT_EQ(*receive(*b, 3), *receive(a, 3));  // a late key kept in the window
  EXPECT_EQ(*receive(*b, 6), *receive(a, 6));
  for (std::uint32_t used : {2u, 5u}) {
    auto replay = receive(*b, used);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().code, ErrorCode::kReplay);
  }
  // The restored tree has to go on with the second handshake key. Giving out the first again would
  // encrypt two messages under one key.
  EXPECT_EQ(to_hex(b->next_sending_key(0, RatchetType::kHandshake)->key),
            to_hex(a.next_sending_key(0, RatchetType::kHandshake)->key));
  EXPECT_EQ(*receive(*b, 0), *receive(a, 0));  // skipped, still inside the window
  // Leaf 3 was untouched when the state was saved, so the saved bytes must also carry what is
  // needed to derive ratchets not yet started.
  EXPECT_EQ(to_hex(b->next_sending_key(3, RatchetType::kApplication)->key),
            to_hex(a.next_sending_key(3, RatchetType::kApplication)->key));

  // Every strict prefix is tried, the empty one included, so state that was cut short cannot load
  // as a smaller tree.
  for (std::size_t n = 0; n < saved.size(); ++n) {
    EXPECT_FALSE(SecretTree::deserialize(saved.view().first(n))) << n;
  }
  Bytes longer = to_bytes(saved);
  longer.push_back(0);
  EXPECT_FALSE(SecretTree::deserialize(longer));
  Bytes three_leaves = to_bytes(saved);
  // Changes the leaf count at the front of the state from 4 to 3, the same count that yields no
  // keys when passed to the constructor.
  three_leaves[3] = 3;
  EXPECT_FALSE(SecretTree::deserialize(three_leaves));
}

TEST(TreeMath, MatchesVectors) {
  for (const auto& c : testing::load_vectors("tree-math")) {
    const auto n = c["n_leaves"].get<std::uint32_t>();
    EXPECT_EQ(tree_math::node_width(n), c["n_nodes"].get<std::uint32_t>());
    EXPECT_EQ(tree_math::root(n), c["root"].get<std::uint32_t>());
    const std::uint32_t root = tree_math::root(n);
    // Nodes are numbered from left to right with leaves at the even indices. With 4 leaves there
    // are 7 nodes and the root is 3, whose children are 1 and 5; node 0 has parent 1 and sibling
    // 2.
    for (std::uint32_t x = 0; x < tree_math::node_width(n); ++x) {
      SCOPED_TRACE("n " + std::to_string(n) + " node " + std::to_string(x));
      // Leaves are at level 0 and have no children, so the vectors hold null there and left and
      // right are not called.
      if (tree_math::level(x) > 0) {
        EXPECT_EQ(tree_math::left(x), c["left"][x].get<std::uint32_t>());
        EXPECT_EQ(tree_math::right(x), c["right"][x].get<std::uint32_t>());
      } else {
        EXPECT_TRUE(c["left"][x].is_null());
      }
      // The root has neither parent nor sibling. The functions take only the node index and cannot
      // tell where the tree ends, so the caller has to leave the root out.
      if (x != root) {
        EXPECT_EQ(tree_math::parent(x), c["parent"][x].get<std::uint32_t>());
        EXPECT_EQ(tree_math::sibling(x), c["sibling"][x].get<std::uint32_t>());
      } else {
        EXPECT_TRUE(c["parent"][x].is_null());
      }
    }
  }
}

}  // namespace
}  // namespace mirvak::mobile_protocol
