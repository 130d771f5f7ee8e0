// Index arithmetic of the left-balanced binary trees MLS uses (leaf counts are powers of two):
// leaves sit at even node indices, a node's level is its count of trailing one bits.
#pragma once

#include <cstdint>

namespace mirvak::mobile_protocol::tree_math {

using NodeIndex = std::uint32_t;
using LeafIndex = std::uint32_t;

[[nodiscard]] constexpr NodeIndex leaf_to_node(LeafIndex leaf) { return 2 * leaf; }

[[nodiscard]] constexpr std::uint32_t level(NodeIndex x) {
  std::uint32_t k = 0;
  while ((x >> k) & 1u) ++k;
  return k;
}

[[nodiscard]] constexpr std::uint32_t node_width(std::uint32_t n_leaves) {
  return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1;
}

/// Root of a tree of n leaves (n >= 1).
[[nodiscard]] constexpr NodeIndex root(std::uint32_t n_leaves) {
  std::uint32_t w = node_width(n_leaves);
  std::uint32_t p = 1;
  while ((p << 1) <= w) p <<= 1;
  return p - 1;
}

/// Children of an intermediate node (level > 0).
[[nodiscard]] constexpr NodeIndex left(NodeIndex x) { return x ^ (1u << (level(x) - 1)); }
[[nodiscard]] constexpr NodeIndex right(NodeIndex x) { return x ^ (3u << (level(x) - 1)); }

/// Parent of a non-root node in a full tree.
[[nodiscard]] constexpr NodeIndex parent(NodeIndex x) {
  std::uint32_t k = level(x);
  std::uint32_t b = (x >> (k + 1)) & 1u;
  return (x | (1u << k)) ^ (b << (k + 1));
}

[[nodiscard]] constexpr NodeIndex sibling(NodeIndex x) {
  NodeIndex p = parent(x);
  return x < p ? right(p) : left(p);
}

}  // namespace mirvak::mobile_protocol::tree_math
