// Ratchet tree wire form and hashing.
#include "mobile_protocol/ratchet_tree.hpp"

#include <string>

#include "mobile_protocol/hkdf.hpp"
#include "mobile_protocol/tls_codec.hpp"

namespace mirvak::mobile_protocol {
namespace {

constexpr std::uint8_t kLeafType = 1;
constexpr std::uint8_t kParentType = 2;
// A bound far above any two-member group, so a hostile tree cannot make us hash for long.
constexpr std::uint32_t kMaxLeaves = 1u << 16;

// Doubles p from 1 until it reaches n, so 5 gives 8, while 0 and 1 both give 1.
std::uint32_t round_up_pow2(std::uint32_t n) {
  std::uint32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// The field order must match decode_parent_node. node_hash also feeds this encoding into the hash,
// so a layout change alters tree hashes as well as the wire form.
void encode_parent_node(Writer& w, const ParentNode& p) {
  w.opaque(p.encryption_key).opaque(p.parent_hash);
  w.vector([&](Writer& list) {
    for (std::uint32_t leaf : p.unmerged_leaves) list.u32(leaf);
  });
}

Result<ParentNode> decode_parent_node(Reader& r) {
  ParentNode p;
  MLS_TRY(key, r.opaque_bytes());
  MLS_TRY(hash, r.opaque_bytes());
  MLS_TRY(list, r.vector());
  // The list reader covers just the vector's body, so the loop ends when its bytes run out. A body
  // of 6 bytes yields one leaf, then fails on the 2 left over.
  while (!list.empty()) {
    MLS_TRY(leaf, list.u32());
    p.unmerged_leaves.push_back(leaf);
  }
  p.encryption_key = std::move(key);
  p.parent_hash = std::move(hash);
  return p;
}

}  // namespace

RatchetTree::RatchetTree(std::uint32_t leaf_count) {
  nodes_.resize(tree_math::node_width(round_up_pow2(leaf_count == 0 ? 1 : leaf_count)));
}

// Gives nullptr both for a blank leaf and for an index past the end. The pointer refers into
// nodes_, so it must not be kept across set_leaf or add_leaf, which may reallocate the array.
const LeafNode* RatchetTree::leaf(tree_math::LeafIndex index) const {
  tree_math::NodeIndex x = tree_math::leaf_to_node(index);
  if (x >= nodes_.size() || !nodes_[x]) return nullptr;
  return std::get_if<LeafNode>(&*nodes_[x]);
}

// Growth doubles the leaf count and appends blank nodes: with 4 leaves, index 4 takes the array
// from 7 to 15 slots, and existing nodes keep their indices. Parent nodes are left as they are.
void RatchetTree::set_leaf(tree_math::LeafIndex index, LeafNode leaf) {
  while (index >= leaf_count()) nodes_.resize(tree_math::node_width(leaf_count() * 2));
  nodes_[tree_math::leaf_to_node(index)] = TreeNode(std::move(leaf));
}

tree_math::LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
  tree_math::LeafIndex index = 0;
  while (index < leaf_count() && nodes_[tree_math::leaf_to_node(index)]) ++index;
  set_leaf(index, std::move(leaf));
  // Parents above a new leaf learn it as unmerged; blank ones stay blank.
  tree_math::NodeIndex x = tree_math::leaf_to_node(index);
  // The root is taken after set_leaf, because growth moves it. For leaf 2 of 4 the walk starts at
  // node 4 and visits 5, then the root 3.
  tree_math::NodeIndex root = tree_math::root(leaf_count());
  while (x != root) {
    x = tree_math::parent(x);
    if (nodes_[x]) std::get<ParentNode>(*nodes_[x]).unmerged_leaves.push_back(index);
  }
  return index;
}

bool RatchetTree::has_parent_nodes() const {
  // Parents sit at the odd indices of the array, leaves at the even ones.
  for (std::size_t x = 1; x < nodes_.size(); x += 2) {
    if (nodes_[x]) return true;
  }
  return false;
}

// Hashes bottom up by recursion. A leaf's input includes its index (node 6 is leaf 3), so equal
// leaves in different places hash differently. Blank nodes still contribute a presence byte of 0,
// and blank parents still cover their children.
Bytes RatchetTree::node_hash(tree_math::NodeIndex x) const {
  Writer w;
  const auto& node = nodes_[x];
  if (tree_math::level(x) == 0) {
    w.u8(kLeafType).u32(x / 2);
    w.u8(node ? 1 : 0);
    if (node) encode_leaf_node(w, std::get<LeafNode>(*node));
  } else {
    w.u8(kParentType);
    w.u8(node ? 1 : 0);
    if (node) encode_parent_node(w, std::get<ParentNode>(*node));
    w.opaque(node_hash(tree_math::left(x))).opaque(node_hash(tree_math::right(x)));
  }
  return sha256(w.bytes());
}

Bytes RatchetTree::tree_hash() const {
  if (nodes_.empty()) return sha256({});
  return node_hash(tree_math::root(leaf_count()));
}

Bytes RatchetTree::encode() const {
  // With leaves 0 to 2 set in a 4-leaf tree and no parents, nodes 0 to 4 are written and 5 and 6
  // dropped. A wholly blank tree gives an empty list, which decode refuses.
  std::size_t last = nodes_.size();
  while (last > 0 && !nodes_[last - 1]) --last;
  Writer w;
  w.vector([&](Writer& list) {
    for (std::size_t x = 0; x < last; ++x) {
      const auto& node = nodes_[x];
      list.u8(node ? 1 : 0);
      if (!node) continue;
      if (const auto* leaf = std::get_if<LeafNode>(&*node)) {
        list.u8(kLeafType);
        encode_leaf_node(list, *leaf);
      } else {
        list.u8(kParentType);
        encode_parent_node(list, std::get<ParentNode>(*node));
      }
    }
  });
  return w.take();
}

Result<RatchetTree> RatchetTree::decode(ByteView bytes) {
  Reader r(bytes);
  MLS_TRY(list, r.vector());
  MLS_CHECK(r.finish());
  RatchetTree tree;
  while (!list.empty()) {
    if (tree.nodes_.size() >= tree_math::node_width(kMaxLeaves)) {
      return fail(ErrorCode::kMalformed, "ratchet tree too large");
    }
    // The number of nodes read so far is the index of the next one, and its parity decides which
    // type may stand there.
    bool leaf_position = tree.nodes_.size() % 2 == 0;
    MLS_TRY(present, list.presence());
    if (!present) {
      tree.nodes_.emplace_back();
      continue;
    }
    MLS_TRY(type, list.u8());
    if (type == kLeafType && leaf_position) {
      MLS_TRY(leaf, decode_leaf_node(list));
      tree.nodes_.emplace_back(TreeNode(std::move(leaf)));
    } else if (type == kParentType && !leaf_position) {
      MLS_TRY(parent, decode_parent_node(list));
      tree.nodes_.emplace_back(TreeNode(std::move(parent)));
    } else {
      return fail(ErrorCode::kMalformed, "ratchet tree node of type " + std::to_string(type) + " out of place");
    }
  }
  if (tree.nodes_.empty() || !tree.nodes_.back() || tree.nodes_.size() % 2 == 0) {
    return fail(ErrorCode::kMalformed, "ratchet tree is empty, ends blank or has an even node count");
  }
  // Puts back the blanks encode cut off: 5 entries mean 3 leaves, rounded up to 4, so the array
  // grows to 7 slots.
  std::uint32_t leaves = static_cast<std::uint32_t>((tree.nodes_.size() + 1) / 2);
  tree.nodes_.resize(tree_math::node_width(round_up_pow2(leaves)));
  return tree;
}

}  // namespace mirvak::mobile_protocol
