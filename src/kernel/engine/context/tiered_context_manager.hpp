// The "custom-v1" context strategy: a budget from the user's settings, then either the trimmed pack
// (smaller windows) or the append-only epoch pack (windows of 131072 tokens and more).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kernel/engine/context/context_pack.hpp"
#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/model/setting_place.hpp"
#include "kernel/ports/context_manager.hpp"

namespace mirvak::kernel::model {
struct ContextCfg;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::engine {

class Session;

inline constexpr std::string_view kCustomStrategyId = "custom-v1";
/// Windows of this size and more use the epoch pack.
inline constexpr std::uint32_t kEpochWindowThreshold = 131072;

/// The settings "custom-v1" reads from `ContextCfg`; 0 means unset for the two budgets.
struct TieredContextSettings {
  std::string budget_tier;
  std::uint32_t request_budget_tokens = 0;
  std::uint32_t epoch_replacement_target_tokens = 0;
  std::uint32_t recency_n = 0;
  std::uint32_t tool_result_cap_chars = 0;
  bool tool_result_cap_enabled = false;
  /// Where the user types what sizes the window and the answer's room, for refusals that advise them.
  model::SettingPlace window_setting;
  model::SettingPlace reserve_setting;

  [[nodiscard]] static TieredContextSettings from_config(const model::ContextCfg& config);
};

class TieredContextManager final : public ports::ContextManager {
 public:
  explicit TieredContextManager(TieredContextSettings settings) : settings_(std::move(settings)) {}

  /// The trimmed pack at the request budget (or the tier's 80 percent); over budget is returned, not refused.
  [[nodiscard]] ports::ContextPackResult build_pack_unchecked(const Session& session) const override;
  /// Budget from the tier, the request budget and the request's reservations; then the epoch pack
  /// for windows of 131072 and more, else the trimmed pack, which must fit.
  [[nodiscard]] ports::ContextPackResult build_pack_for_request_unchecked(
      const Session& session, const EngineContext& engine, const ContextPackRequest& request) const override;

  [[nodiscard]] const TieredContextSettings& settings() const { return settings_; }

 private:
  TieredContextSettings settings_;
};

/// The message with its content cut to `cap` characters around a "[truncated n chars]" marker;
/// unchanged when cap is 0, there is no content or it is short enough.
[[nodiscard]] model::Message truncate_middle(model::Message message, std::uint32_t cap);
/// Every "tool" message passed through `truncate_middle` when the cap is enabled.
void cap_tool_results(std::vector<model::Message>& messages, const TieredContextSettings& settings);
/// The newest assistant message with tool calls whose calls are all answered in the run of tool
/// messages right after it, followed by those answers' positions; empty when there is none.
[[nodiscard]] std::vector<std::size_t> newest_complete_exchange(std::span<const model::Message> messages);
/// The in-progress tasks of the session's list.
[[nodiscard]] ContextTaskState active_task_state(const Session& session, std::uint32_t recency_n);
/// The trimmed pack with budget `budget`; for a request it must fit the budget.
[[nodiscard]] ports::ContextPackResult build_trimmed_pack(const Session& session, const TieredContextSettings& settings,
                                                          BudgetTier tier, std::uint32_t budget, bool for_request);

}  // namespace mirvak::kernel::engine
