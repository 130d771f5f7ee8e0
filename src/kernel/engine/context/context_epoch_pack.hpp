// The append-only epoch pack of "custom-v1" for large windows: requests share the epoch's fixed
// prefix until the history outgrows the window, then a typed checkpoint starts the next epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/engine/context/context_pack.hpp"
#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/json/fwd.hpp"
#include "kernel/model/context_checkpoint.hpp"
#include "kernel/ports/context_manager.hpp"

namespace mirvak::kernel::engine {

class Session;
struct TieredContextSettings;

inline constexpr std::string_view kEpochStrategyId = "custom-append-only-epoch-v11";
inline constexpr std::uint32_t kEpochMessageCap = 3800;
inline constexpr std::uint32_t kEpochCheckpointReserve = 4096;
inline constexpr std::uint32_t kRecentUserIntentBudget = 20000;
inline constexpr std::uint32_t kMessageReplacementTarget = 256;
inline constexpr std::uint32_t kDefaultReplacementTarget = 40960;

/// Its compact JSON, keys in declaration order, defines the strategy digest.
struct EpochStrategyManifest {
  std::uint32_t schema_version = 1;
  std::string strategy_id{kEpochStrategyId};
  std::uint32_t nominal_request_budget_tokens = 0;
  std::uint32_t replacement_target_tokens = 0;
  std::uint32_t checkpoint_reserve_tokens = kEpochCheckpointReserve;
  std::uint32_t recent_user_intent_budget_tokens = kRecentUserIntentBudget;
  std::uint32_t message_cap_trigger = kEpochMessageCap;
  std::uint32_t message_replacement_target = kMessageReplacementTarget;
  std::uint32_t recency_n = 0;
  bool tool_result_cap_enabled = false;
  std::uint32_t tool_result_cap_chars = 0;
  std::string strategy_environment_digest;
};

MIRVAK_JSON_DECLARE(EpochStrategyManifest);

/// Lower-case hexadecimal SHA-256 of the manifest's compact JSON.
[[nodiscard]] std::expected<std::string, std::string> epoch_strategy_digest(const EpochStrategyManifest& manifest);
/// Lower-case hexadecimal SHA-256 of the messages' compact JSON array.
[[nodiscard]] std::expected<std::string, std::string> projection_digest(std::span<const model::Message> messages);
/// The text of the assistant message that stands for a checkpoint in a request.
[[nodiscard]] std::expected<std::string, std::string> render_checkpoint_capsule(
    const model::ContextCheckpoint& checkpoint);
/// The epoch view positions a rollover keeps (ascending): the newest complete exchange, the recent
/// user intent, then whole units newest first while they fit `budget` and the message target.
/// Positions marked in `excluded` are never kept.
[[nodiscard]] std::vector<std::size_t> retained_rollover_positions(std::span<const model::Message> view,
                                                                   std::uint64_t budget,
                                                                   const std::vector<bool>& excluded);
/// The replacement target: the configured one, else 40960 for budgets of 65536 and more, else 2B/5.
[[nodiscard]] std::uint32_t epoch_replacement_target(std::uint32_t configured, std::uint32_t effective_budget);

/// The epoch pack over window `tier.tokens()`, nominal budget `nominal` and effective budget
/// `budget`. A rollover returns the new checkpoint in the decision; the request assembly makes it
/// durable before the request is sent.
[[nodiscard]] ports::ContextPackResult build_epoch_pack(const Session& session, const TieredContextSettings& settings,
                                                        BudgetTier tier, std::uint32_t nominal, std::uint32_t budget,
                                                        const ContextPackRequest& request);

}  // namespace mirvak::kernel::engine
