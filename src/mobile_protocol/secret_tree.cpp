// Lazy secret tree derivation and hash ratchets with a bounded out-of-order window.
#include "mobile_protocol/secret_tree.hpp"

#include <limits>
#include <string>

#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/tls_codec.hpp"

namespace mirvak::mobile_protocol {
namespace {

// The message key of one generation together with the chain secret that the following generation
// starts from.
struct Derived {
  RatchetKey key;
  SecretBytes next_chain;
};

// Expands one chain secret under three labels. The input is only read, so the ratchet moves on
// only when the caller replaces its chain secret with next_chain.
Derived derive_generation(ByteView chain_secret, std::uint32_t generation) {
  // Sizes are fixed, so these expansions cannot fail.
  return {RatchetKey{generation, std::move(*derive_tree_secret(chain_secret, "key", generation, kKeySize)),
                     std::move(*derive_tree_secret(chain_secret, "nonce", generation, kNonceSize))},
          std::move(*derive_tree_secret(chain_secret, "secret", generation, kHashSize))};
}

SecretBytes expand_fixed(ByteView secret, std::string_view label, std::string_view context) {
  return std::move(*expand_with_label(secret, label, as_bytes(context), kHashSize));
}

}  // namespace

// The chain is replaced before the key is returned, so a generation is spent even if the caller
// never uses its key.
Result<RatchetKey> HashRatchet::next_for_sending() {
  if (exhausted_) return fail(ErrorCode::kCryptoFailure, "ratchet generations exhausted");
  Derived d = derive_generation(chain_secret_, next_generation_);
  chain_secret_ = std::move(d.next_chain);
  // Incrementing here would wrap to 0 and reuse generation numbers. The key of generation
  // 4294967295 is still handed out, and the next call fails.
  if (next_generation_ == std::numeric_limits<std::uint32_t>::max()) {
    exhausted_ = true;
    chain_secret_.clear();
  } else {
    ++next_generation_;
  }
  return std::move(d.key);
}

// Works on copies and leaves the ratchet untouched; the caller passes the result to commit once
// the message is authenticated. Generations already passed are looked up in retained_, later ones
// are derived by walking a copy of the chain forward.
Result<RatchetStep> HashRatchet::prepare(std::uint32_t generation, const RatchetConfig& config) const {
  // After exhaustion next_generation_ stays at the maximum, so the flag is needed to keep that
  // last generation from being derived again out of an empty chain.
  if (generation < next_generation_ || exhausted_) {
    auto it = retained_.find(generation);
    if (it == retained_.end()) {
      return fail(ErrorCode::kReplay,
                  "generation " + std::to_string(generation) + " was already used or is outside the window");
    }
    RatchetStep step;
    // The key is copied, not moved, because the retained entry must survive if the message turns
    // out to be forged.
    step.key = RatchetKey{generation, it->second.key, it->second.nonce};
    step.next_generation = next_generation_;
    step.from_window = true;
    return step;
  }
  // The subtraction cannot wrap, since generation is at least next_generation_ here. The bound
  // also caps the derivation loop below: with the default 1000 and 5 expected next, 1005 is
  // accepted and 1006 refused.
  if (generation - next_generation_ > config.max_forward_distance) {
    return fail(ErrorCode::kTooFarAhead, "generation " + std::to_string(generation) + " is more than " +
                                             std::to_string(config.max_forward_distance) + " ahead of " +
                                             std::to_string(next_generation_));
  }
  RatchetStep step;
  SecretBytes chain = chain_secret_;
  // The loop needs no end condition: it starts at or below the wanted generation and breaks on
  // reaching it, before g could wrap.
  for (std::uint32_t g = next_generation_;; ++g) {
    Derived d = derive_generation(chain, g);
    chain = std::move(d.next_chain);
    if (g == generation) {
      step.key = std::move(d.key);
      break;
    }
    // Keys too old for the window are derived only to move the chain, then dropped. Jumping from 0
    // to 100 with a window of 32 keeps generations 68 to 99.
    if (generation - g <= config.out_of_order_window) step.skipped.push_back(std::move(d.key));
  }
  // There is no generation after the maximum, so the empty chain secret tells commit that the
  // ratchet is exhausted.
  if (generation == std::numeric_limits<std::uint32_t>::max()) {
    step.next_generation = generation;
    chain.clear();
  } else {
    step.next_generation = generation + 1;
  }
  step.next_chain_secret = std::move(chain);
  return step;
}

// The step must come from prepare on this same ratchet with no other change in between, because a
// forward step overwrites the chain secret and the counter outright.
void HashRatchet::commit(RatchetStep step, const RatchetConfig& config) {
  if (step.from_window) {
    // A late message leaves the chain alone. With its entry gone, preparing the same generation
    // again gives kReplay.
    retained_.erase(step.key.generation);
    return;
  }
  for (RatchetKey& key : step.skipped) {
    std::uint32_t g = key.generation;
    retained_.insert_or_assign(g, std::move(key));
  }
  // Must be tested before the secret is moved out on the next line.
  if (step.next_chain_secret.empty()) exhausted_ = true;
  chain_secret_ = std::move(step.next_chain_secret);
  next_generation_ = step.next_generation;
  // Late keys older than the window behind the newest generation are dropped (and wiped).
  std::uint32_t newest = step.key.generation;
  // The map is ordered, so its first entry is the oldest, and each entry lies below newest, so the
  // difference cannot wrap. With newest 40 and a window of 32, generation 7 goes and 8 stays.
  while (!retained_.empty() && newest - retained_.begin()->first > config.out_of_order_window) {
    retained_.erase(retained_.begin());
  }
}

SecretTree::SecretTree(ByteView encryption_secret, std::uint32_t leaf_count, RatchetConfig config)
    : leaf_count_(leaf_count), config_(config) {
  // A tree without leaves has no root to store; leaf_ratchets then refuses every index.
  if (leaf_count_ > 0) nodes_.emplace(tree_math::root(leaf_count_), SecretBytes(encryption_secret));
}

// Returns the leaf's ratchets, deriving them on first use. The pointer refers into leaves_, a
// std::map, so adding other leaves does not invalidate it.
Result<SecretTree::LeafRatchets*> SecretTree::leaf_ratchets(tree_math::LeafIndex leaf) {
  // A power of two has a single set bit: 8 & 7 is 0, while 6 & 5 is 4 and is refused.
  if ((leaf_count_ & (leaf_count_ - 1)) != 0) {
    return fail(ErrorCode::kInvalidArgument, "secret tree leaf count must be a power of two");
  }
  if (leaf >= leaf_count_) {
    return fail(ErrorCode::kMalformed,
                "leaf " + std::to_string(leaf) + " outside a tree of " + std::to_string(leaf_count_) + " leaves");
  }
  if (auto it = leaves_.find(leaf); it != leaves_.end()) return &it->second;
  const tree_math::NodeIndex target = tree_math::leaf_to_node(leaf);
  // Walk down from the root to the one stored ancestor of the leaf.
  tree_math::NodeIndex node = tree_math::root(leaf_count_);
  // In array form a left subtree has indices below its parent and a right subtree above, so
  // comparing with target picks the side. Reaching target without finding a secret means that
  // nothing is left to derive this leaf from.
  while (!nodes_.contains(node)) {
    if (node == target) return fail(ErrorCode::kCryptoFailure, "secret tree node already consumed");
    node = target < node ? tree_math::left(node) : tree_math::right(node);
  }
  // Each split replaces a node secret with those of its two children. For leaf 2 of 4 (node 4),
  // root 3 becomes 1 and 5, then 5 becomes 4 and 6; nodes 1 and 6 remain for the other leaves.
  while (node != target) {
    SecretBytes secret = std::move(nodes_[node]);
    nodes_.erase(node);
    tree_math::NodeIndex l = tree_math::left(node), r = tree_math::right(node);
    nodes_.insert_or_assign(l, expand_fixed(secret, "tree", "left"));
    nodes_.insert_or_assign(r, expand_fixed(secret, "tree", "right"));
    node = target < node ? l : r;
  }
  // Both ratchets are made at once, because the leaf secret is erased here and could not supply
  // the second one later.
  SecretBytes leaf_secret = std::move(nodes_[target]);
  nodes_.erase(target);
  LeafRatchets ratchets{HashRatchet(expand_fixed(leaf_secret, "handshake", "")),
                        HashRatchet(expand_fixed(leaf_secret, "application", ""))};
  return &leaves_.emplace(leaf, std::move(ratchets)).first->second;
}

Result<RatchetKey> SecretTree::next_sending_key(tree_math::LeafIndex leaf, RatchetType type) {
  MLS_TRY(ratchets, leaf_ratchets(leaf));
  return (type == RatchetType::kHandshake ? ratchets->handshake : ratchets->application).next_for_sending();
}

// Not const, although the chosen ratchet does not move: the first call for a leaf consumes node
// secrets and stores its ratchets.
Result<RatchetStep> SecretTree::prepare_receive(tree_math::LeafIndex leaf, RatchetType type, std::uint32_t generation) {
  MLS_TRY(ratchets, leaf_ratchets(leaf));
  return (type == RatchetType::kHandshake ? ratchets->handshake : ratchets->application).prepare(generation, config_);
}

void SecretTree::commit_receive(tree_math::LeafIndex leaf, RatchetType type, RatchetStep step) {
  auto it = leaves_.find(leaf);
  // prepare_receive has already created the ratchets for any leaf it gave a step for, so a leaf
  // not found here has nothing to apply.
  if (it == leaves_.end()) return;
  (type == RatchetType::kHandshake ? it->second.handshake : it->second.application).commit(std::move(step), config_);
}

// The map writes retained keys in ascending generation, an order decode insists on.
void HashRatchet::encode(Writer& w) const {
  w.u32(next_generation_).u8(exhausted_ ? 1 : 0).opaque(chain_secret_);
  w.vector([&](Writer& list) {
    for (const auto& [generation, key] : retained_) list.u32(generation).opaque(key.key).opaque(key.nonce);
  });
}

Result<HashRatchet> HashRatchet::decode(Reader& r, const RatchetConfig& config) {
  HashRatchet ratchet;
  MLS_TRY(next, r.u32());
  MLS_TRY(exhausted, r.presence());
  MLS_TRY(chain, r.opaque());
  // An exhausted ratchet has no chain secret, and a live one has exactly kHashSize bytes.
  if (chain.size() != (exhausted ? 0 : kHashSize)) return fail(ErrorCode::kMalformed, "ratchet secret size");
  ratchet.next_generation_ = next;
  ratchet.exhausted_ = exhausted;
  ratchet.chain_secret_ = SecretBytes(chain);
  MLS_TRY(list, r.vector());
  while (!list.empty()) {
    MLS_TRY(generation, list.u32());
    MLS_TRY(key, list.opaque());
    MLS_TRY(nonce, list.opaque());
    if (key.size() != kKeySize || nonce.size() != kNonceSize) {
      return fail(ErrorCode::kMalformed, "retained key size");
    }
    // Retained generations must lie below the next one, rise strictly and number no more than the
    // window, as commit leaves them. With next 10, the list 3, 7 passes, while 7, 7 or a 10 is
    // refused.
    if (generation >= next || (!ratchet.retained_.empty() && generation <= ratchet.retained_.rbegin()->first) ||
        ratchet.retained_.size() >= config.out_of_order_window) {
      return fail(ErrorCode::kMalformed, "retained keys out of order or outside the window");
    }
    ratchet.retained_.emplace(generation, RatchetKey{generation, SecretBytes(key), SecretBytes(nonce)});
  }
  return ratchet;
}

SecretBytes SecretTree::serialize() const {
  Writer w;
  // The configuration is stored too, since deserialize needs the window to check the retained
  // keys.
  w.u32(leaf_count_).u32(config_.out_of_order_window).u32(config_.max_forward_distance);
  w.vector([&](Writer& list) {
    for (const auto& [node, secret] : nodes_) list.u32(node).opaque(secret);
  });
  w.vector([&](Writer& list) {
    for (const auto& [leaf, ratchets] : leaves_) {
      list.u32(leaf);
      ratchets.handshake.encode(list);
      ratchets.application.encode(list);
    }
  });
  Bytes out = w.take();
  return SecretBytes::take(out);
}

Result<SecretTree> SecretTree::deserialize(ByteView bytes) {
  Reader r(bytes);
  MLS_TRY(leaf_count, r.u32());
  MLS_TRY(window, r.u32());
  MLS_TRY(forward, r.u32());
  // Zero needs its own test because it passes the single-bit check. The upper bound keeps node
  // indices within 32 bits.
  if (leaf_count == 0 || leaf_count > (1u << 30) || (leaf_count & (leaf_count - 1)) != 0) {
    return fail(ErrorCode::kMalformed, "secret tree leaf count must be a power of two");
  }
  SecretTree tree({}, leaf_count, RatchetConfig{window, forward});
  // The constructor stored a root entry made from the empty secret; it must go, so that only
  // secrets from the input remain.
  tree.nodes_.clear();
  MLS_TRY(nodes, r.vector());
  while (!nodes.empty()) {
    MLS_TRY(node, nodes.u32());
    MLS_TRY(secret, nodes.opaque());
    // Strictly rising indices rule out duplicates, and match the order in which serialize walks
    // its map.
    if (node >= tree_math::node_width(leaf_count) || secret.size() != kHashSize ||
        (!tree.nodes_.empty() && node <= tree.nodes_.rbegin()->first)) {
      return fail(ErrorCode::kMalformed, "secret tree node out of range or order");
    }
    tree.nodes_.emplace(node, SecretBytes(secret));
  }
  MLS_TRY(leaves, r.vector());
  while (!leaves.empty()) {
    MLS_TRY(leaf, leaves.u32());
    if (leaf >= leaf_count || (!tree.leaves_.empty() && leaf <= tree.leaves_.rbegin()->first)) {
      return fail(ErrorCode::kMalformed, "secret tree leaf out of range or order");
    }
    // Both ratchets are read from the same list reader, handshake first, as serialize wrote them.
    MLS_TRY(handshake, HashRatchet::decode(leaves, tree.config_));
    MLS_TRY(application, HashRatchet::decode(leaves, tree.config_));
    tree.leaves_.emplace(leaf, LeafRatchets{std::move(handshake), std::move(application)});
  }
  MLS_CHECK(r.finish());
  return tree;
}

}  // namespace mirvak::mobile_protocol
