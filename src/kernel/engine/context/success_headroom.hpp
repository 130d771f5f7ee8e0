// The 40k headroom and grounded context strategies: typed history, folded interactions, pressure
// steps remembered through checkpoints, and optional anchors of recent file-changing work.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "kernel/engine/context/context_pack.hpp"
#include "kernel/engine/session/session_state.hpp"
#include "kernel/error/error.hpp"
#include "kernel/ports/context_manager.hpp"

namespace mirvak::kernel::engine {

/// What tells the four strategies apart. Token figures are input tokens (messages plus overhead).
struct HeadroomProfile {
  std::string_view strategy_id;
  std::string_view strategy_digest;
  /// Pressure starts above this.
  std::uint32_t pressure_trigger_tokens = 0;
  /// Pressure stops once at or below this.
  std::uint32_t pressure_low_target_tokens = 0;
  /// Folded bundles leave the turn start until it is at or below this.
  std::uint32_t turn_start_target_tokens = 0;
  /// Pressure drops units in groups of at least this many tokens.
  std::uint32_t pressure_group_tokens = 0;
  /// Budget of the kept recent bash and file-changing exchanges; 0 keeps none.
  std::uint32_t anchor_budget_tokens = 0;
  /// Whether the open tasks go in front of the history as a system message.
  bool task_state = false;
};

inline constexpr std::uint32_t kHeadroomWindowTokens = 40960;
inline constexpr std::uint32_t kHeadroomOutputReserveTokens = 6144;
inline constexpr std::uint32_t kHeadroomHardInputTokens = kHeadroomWindowTokens - kHeadroomOutputReserveTokens;
inline constexpr std::string_view kHeadroomEstimatorId = "success-40k-estimator-v1";
inline constexpr std::string_view kHeadroomEstimatorDigest =
    "a56457d0cca1c51d9b73b0f585b0216e489cea94e42e1d1939a2782d7f51c593";

inline constexpr HeadroomProfile kSuccess40kHeadroomProfile{
    "success-40k-headroom-v1",
    "fbe973f5082692e94b6e3a5eac7c94bffb1666a34c149b6c64cec9e9446522f4",
    34816,
    26624,
    22528,
    8192,
    0,
    false};
inline constexpr HeadroomProfile kSuccess40kHeadroomV2Profile{
    "success-40k-headroom-v2",
    "4d3644c2789654fac3ace49f0555f24f720e5c496f3b0790b62e2460b2ea8348",
    30720,
    22528,
    22528,
    8192,
    0,
    true};
inline constexpr HeadroomProfile kSuccess40kHeadroomV3Profile{
    "success-40k-headroom-v3",
    "cc8286965ebaeb2bbaa278d05c489fe261e8b1012a7e892899356b183acf9feb",
    30720,
    22528,
    22528,
    8192,
    0,
    false};
inline constexpr HeadroomProfile kSuccess40kGroundedV4Profile{
    "success-40k-grounded-v4",
    "501cf9e759bf6ea87ea6c871d4f1800cfb5f284d543ecd02fe89cc754f5e5900",
    30720,
    22528,
    22528,
    8192,
    4096,
    false};

/// The request `build_pack` stands for: id "legacy-build-pack", no digests, no overhead, the
/// required output reserve.
[[nodiscard]] ContextPackRequest nominal_headroom_request();

/// The shared algorithm over a copy of the session's model view and task list. Fails with
/// `Error::config` when the request or the typed history does not suit the strategy, a recorded
/// pressure step cannot be replayed, or the protected input does not fit the hard input budget.
[[nodiscard]] std::expected<ContextPack, error::Error> build_headroom_pack(const HeadroomProfile& profile,
                                                                           const ContextHistorySnapshot& snapshot,
                                                                           const TaskStore& tasks,
                                                                           const ContextPackRequest& request);

/// One of the four strategies; they differ only in their profile.
class HeadroomContextManager : public ports::ContextManager {
 public:
  explicit HeadroomContextManager(const HeadroomProfile& profile) : profile_(profile) {}

  [[nodiscard]] const HeadroomProfile& profile() const { return profile_; }
  [[nodiscard]] ports::ContextPackResult build_pack_unchecked(const Session& session) const override;
  [[nodiscard]] ports::ContextPackResult build_pack_for_request_unchecked(
      const Session& session, const EngineContext& engine, const ContextPackRequest& request) const override;

 private:
  [[nodiscard]] ports::ContextPackResult pack_session(const Session& session, const ContextPackRequest& request) const;

  const HeadroomProfile& profile_;
};

/// "success-40k-headroom-v1": pressure above 34816, down to 26624.
class Success40kHeadroomContextManager final : public HeadroomContextManager {
 public:
  Success40kHeadroomContextManager() : HeadroomContextManager(kSuccess40kHeadroomProfile) {}
};

/// "success-40k-headroom-v2": pressure above 30720, down to 22528, with the open tasks in front.
class Success40kHeadroomV2ContextManager final : public HeadroomContextManager {
 public:
  Success40kHeadroomV2ContextManager() : HeadroomContextManager(kSuccess40kHeadroomV2Profile) {}
};

/// "success-40k-headroom-v3": pressure above 30720, down to 22528.
class Success40kHeadroomV3ContextManager final : public HeadroomContextManager {
 public:
  Success40kHeadroomV3ContextManager() : HeadroomContextManager(kSuccess40kHeadroomV3Profile) {}
};

/// "success-40k-grounded-v4": as v3, keeping recent bash and file-changing exchanges within 4096 tokens.
class Success40kGroundedV4ContextManager final : public HeadroomContextManager {
 public:
  Success40kGroundedV4ContextManager() : HeadroomContextManager(kSuccess40kGroundedV4Profile) {}
};

}  // namespace mirvak::kernel::engine
