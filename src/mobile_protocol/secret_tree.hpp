// The secret tree of an epoch: per-leaf handshake and application hash ratchets derived lazily from
// the encryption secret. Every consumed node secret, chain secret and message key is erased.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"
#include "mobile_protocol/tree_math.hpp"

namespace mirvak::mobile_protocol {

class Reader;
class Writer;

struct RatchetConfig {
  /// How many generations behind the newest seen a late message may still be.
  std::uint32_t out_of_order_window = 32;
  /// How many generations ahead of the next expected one a message may jump.
  std::uint32_t max_forward_distance = 1000;
};

enum class RatchetType { kHandshake, kApplication };

struct RatchetKey {
  std::uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

/// A receive decision that is applied only once the message it opens has been authenticated,
/// so a forged message cannot burn keys or move the chain.
struct RatchetStep {
  RatchetKey key;
  std::uint32_t next_generation = 0;
  SecretBytes next_chain_secret;    // empty when the key came from the retained window
  std::vector<RatchetKey> skipped;  // keys of generations jumped over, kept for late messages
  bool from_window = false;
};

class HashRatchet {
 public:
  HashRatchet() = default;
  explicit HashRatchet(SecretBytes secret) : chain_secret_(std::move(secret)) {}

  /// The key of the next generation, for sending; the chain moves past it at once.
  [[nodiscard]] Result<RatchetKey> next_for_sending();
  /// The key for a received generation, without changing any state. kReplay when the generation
  /// was used or fell out of the window, kTooFarAhead beyond the forward bound.
  [[nodiscard]] Result<RatchetStep> prepare(std::uint32_t generation, const RatchetConfig& config) const;
  /// Applies a prepared step: erases the used key and keeps the skipped ones within the window.
  void commit(RatchetStep step, const RatchetConfig& config);

  [[nodiscard]] std::uint32_t next_generation() const { return next_generation_; }

  void encode(Writer& w) const;
  [[nodiscard]] static Result<HashRatchet> decode(Reader& r, const RatchetConfig& config);

 private:
  std::uint32_t next_generation_ = 0;
  SecretBytes chain_secret_;
  bool exhausted_ = false;
  std::map<std::uint32_t, RatchetKey> retained_;
};

class SecretTree {
 public:
  /// `leaf_count` is the ratchet tree's leaf count, a power of two (any other count refuses every leaf).
  SecretTree(ByteView encryption_secret, std::uint32_t leaf_count, RatchetConfig config = {});

  [[nodiscard]] std::uint32_t leaf_count() const { return leaf_count_; }
  [[nodiscard]] const RatchetConfig& config() const { return config_; }

  [[nodiscard]] Result<RatchetKey> next_sending_key(tree_math::LeafIndex leaf, RatchetType type);
  [[nodiscard]] Result<RatchetStep> prepare_receive(tree_math::LeafIndex leaf, RatchetType type,
                                                    std::uint32_t generation);
  void commit_receive(tree_math::LeafIndex leaf, RatchetType type, RatchetStep step);

  /// The whole remaining state (unconsumed node secrets, ratchets, retained keys), to persist the
  /// epoch between runs. It is secret: keep it as such.
  [[nodiscard]] SecretBytes serialize() const;
  /// Reads what serialize wrote; refuses sizes and indices that do not fit the tree.
  [[nodiscard]] static Result<SecretTree> deserialize(ByteView bytes);

 private:
  struct LeafRatchets {
    HashRatchet handshake;
    HashRatchet application;
  };
  [[nodiscard]] Result<LeafRatchets*> leaf_ratchets(tree_math::LeafIndex leaf);

  std::uint32_t leaf_count_;
  RatchetConfig config_;
  std::map<tree_math::NodeIndex, SecretBytes> nodes_;
  std::map<tree_math::LeafIndex, LeafRatchets> leaves_;
};

}  // namespace mirvak::mobile_protocol
