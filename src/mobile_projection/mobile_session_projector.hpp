// Turns projection facts into numbered, deduplicated, size-bounded items, with checkpoints and the
// markers that frame a history replay.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mobile_projection/mobile_projection.hpp"
#include "mobile_projection/projection_fact.hpp"

namespace mirvak::frontends::mobile_projection {

inline constexpr std::size_t kBodyLimitBytes = 61440;
inline constexpr std::uint64_t kCheckpointEvery = 100;
inline constexpr const char* kRedactionLabel = "coarse-allowlist-v1";
inline constexpr const char* kDefaultEpoch = "epoch-a";

/// Thread safety: one lock around the epoch, the sequence and the seen set, taken for each call.
class MobileSessionProjector {
 public:
  MobileSessionProjector() = default;

  /// Zero or one item: nothing for a fact without an id, of kind 3 or 4, an empty assistant body
  /// or an id already seen.
  [[nodiscard]] std::vector<MobileProjection> project(const ProjectionFact& fact);
  [[nodiscard]] ProjectionCheckpoint checkpoint() const;
  /// Replaces epoch and sequence; the seen set stays.
  void set_checkpoint(std::string epoch, std::uint64_t seq);
  /// Starts the epoch (keeping the sequence) and returns the item that opens a history replay.
  [[nodiscard]] MobileProjection snapshot_reset(std::string epoch, std::string session_id);
  /// The item that closes a history replay; the projector is not touched.
  [[nodiscard]] static MobileProjection snapshot_checkpoint(std::string epoch, std::string session_id,
                                                            std::uint64_t seq);

 private:
  mutable std::mutex mu_;
  std::string epoch_ = kDefaultEpoch;
  std::uint64_t seq_ = 0;
  std::set<std::string, std::less<>> seen_;
};

/// Cuts text longer than the limit at the last character boundary at or below it.
/// Returns the kept length in bytes.
[[nodiscard]] std::size_t cut_at_char_boundary(std::string_view text, std::size_t limit);

}  // namespace mirvak::frontends::mobile_projection
