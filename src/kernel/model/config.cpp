// Built-in defaults of the kernel settings and the strategy profiles that fill context knobs.
#include "kernel/model/config.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::model {
namespace {

// The six named 40k strategies, each with its own packing mode.
struct Profile40k {
  std::string_view strategy;
  std::string_view context_manager;
};
// Each entry fixes only the strategy and its context manager; resolve_defaults() gives all of them
// the same tier, "Custom(40960)". A strategy name that is not listed here falls through to the
// custom-style filling there.
constexpr std::array<Profile40k, 6> k40kProfiles{{
    {"success-40k-v1", "success_40k"},
    {"success-40k-exact-history-v1", "success_40k_exact_history"},
    {"success-40k-headroom-v1", "success_40k_headroom"},
    {"success-40k-headroom-v2", "success_40k_headroom_v2"},
    {"success-40k-headroom-v3", "success_40k_headroom_v3"},
    {"success-40k-grounded-v4", "success_40k_grounded_v4"},
}};

constexpr std::string_view k64kStrategy = "success-64k-v1";
constexpr std::uint32_t kCustomFurtherBudget = 4000;

}  // namespace

ContextCfg ContextCfg::defaults() {
  ContextCfg cfg;
  cfg.strategy = std::string(k64kStrategy);
  cfg.budget_tier = "T64k";
  cfg.context_manager = "success_64k";
  return cfg;
}

ContextCfg ContextCfg::custom_defaults() {
  ContextCfg cfg;
  cfg.strategy = "custom-v1";
  cfg.budget_tier = "T32k";
  cfg.context_manager = "tiered";
  cfg.recency_n = 6;
  cfg.tool_result_cap_chars = 12000;
  cfg.summary_budget_tokens = kCustomFurtherBudget;
  cfg.task_scope_budget_tokens = kCustomFurtherBudget;
  cfg.tool_result_cap_enabled = true;
  return cfg;
}

// Known profiles overwrite the record, while any other strategy only has its gaps filled. An empty
// strategy counts as "success-64k-v1", so a default-constructed record ends up equal to
// defaults().
void ContextCfg::resolve_defaults() {
  if (strategy.empty()) strategy = std::string(k64kStrategy);
  if (strategy == k64kStrategy) {
    // The assignment below resets every field, including both setting places, so the output
    // reserve is saved first and put back. A reserve of 8192 survives, while a recency_n of 10
    // returns to 0.
    const std::uint32_t reserve = output_reserve_tokens;
    *this = defaults();
    output_reserve_tokens = reserve;
    return;
  }
  for (const Profile40k& profile : k40kProfiles) {
    if (strategy != profile.strategy) continue;
    // Starting from a fresh record clears whatever knobs were set before. Unlike the 64k branch,
    // this one carries nothing over, so output_reserve_tokens becomes 0 too.
    ContextCfg cfg;
    cfg.strategy = std::string(profile.strategy);
    cfg.budget_tier = "Custom(40960)";
    cfg.context_manager = std::string(profile.context_manager);
    *this = std::move(cfg);
    return;
  }
  // Any other strategy (in practice "custom-v1") keeps what was set.
  if (budget_tier.empty()) budget_tier = "T32k";
  // Zero means "not set", so a custom strategy cannot ask for a recency of 0: it becomes 6. The
  // tool result cap and its switch are not filled here; only custom_defaults() sets them.
  if (recency_n == 0) recency_n = 6;
  if (summary_budget_tokens == 0) summary_budget_tokens = kCustomFurtherBudget;
  if (task_scope_budget_tokens == 0) task_scope_budget_tokens = kCustomFurtherBudget;
  if (context_manager.empty()) context_manager = "tiered";
}

void ToolsCfg::resolve_defaults() {
  if (max_input_chars == 0) max_input_chars = 65536;
  if (tool_args_offload_chars == 0) tool_args_offload_chars = 16384;
  if (offload_dir_name.empty()) offload_dir_name = "tool_args";
}

Config Config::with_defaults() {
  Config cfg;
  cfg.context = ContextCfg::defaults();
  cfg.context.resolve_defaults();
  cfg.tools.resolve_defaults();
  cfg.session_id = util::uuid_v4();
  return cfg;
}

}  // namespace mirvak::kernel::model
