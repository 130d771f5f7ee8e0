// The public ratchet tree of a group: leaves and parent nodes in array form, its wire form (the
// ratchet_tree extension) and its tree hash.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"
#include "mobile_protocol/key_package.hpp"
#include "mobile_protocol/tree_math.hpp"

namespace mirvak::mobile_protocol {

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;
  friend bool operator==(const ParentNode&, const ParentNode&) = default;
};

using TreeNode = std::variant<LeafNode, ParentNode>;

class RatchetTree {
 public:
  RatchetTree() = default;
  /// A tree of `leaf_count` blank leaves (rounded up to a power of two).
  explicit RatchetTree(std::uint32_t leaf_count);

  [[nodiscard]] std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  [[nodiscard]] const LeafNode* leaf(tree_math::LeafIndex index) const;
  void set_leaf(tree_math::LeafIndex index, LeafNode leaf);
  /// Places a new member in the leftmost blank leaf, growing the tree when it is full.
  [[nodiscard]] tree_math::LeafIndex add_leaf(LeafNode leaf);
  [[nodiscard]] bool has_parent_nodes() const;

  /// The tree hash of the root.
  [[nodiscard]] Bytes tree_hash() const;

  /// optional<Node> ratchet_tree<V>, trailing blank nodes left out.
  [[nodiscard]] Bytes encode() const;
  /// Refuses node types in the wrong places, a blank last node and a node count that is no tree.
  [[nodiscard]] static Result<RatchetTree> decode(ByteView bytes);

 private:
  [[nodiscard]] Bytes node_hash(tree_math::NodeIndex x) const;
  std::vector<std::optional<TreeNode>> nodes_;
};

}  // namespace mirvak::mobile_protocol
