// Configuration defaults and the filling of context knobs from the chosen strategy.
#include "kernel/model/config.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::model {
namespace {

// Checks the default configuration and what resolve_defaults does to values that are already set.
// For context settings the strategy decides: the success profiles tested here overwrite some
// knobs, while custom-v1 and unknown ids keep set values and fill in zeros. Tool settings have no
// strategy, so there only zero or empty values are replaced.
TEST(Config, WithDefaultsGivesFreshSessionIds) {
  Config a = Config::with_defaults();
  Config b = Config::with_defaults();
  EXPECT_NE(a.session_id, b.session_id);
  // The session id differs on each call, so it is copied over before the rest can be compared as a
  // whole.
  b.session_id = a.session_id;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.workspace, ".");
  EXPECT_EQ(a.model, "gpt-4o-mini");
  EXPECT_EQ(a.base_url, "http://127.0.0.1:8000/v1");
  EXPECT_EQ(a.context.strategy, "success-64k-v1");
  EXPECT_EQ(a.context.budget_tier, "T64k");
  EXPECT_EQ(a.context.context_manager, "success_64k");
  EXPECT_EQ(a.tools.max_input_chars, 65536u);
  EXPECT_TRUE(a.tools.enforce_cap);
  EXPECT_EQ(a.tools.applies_to, (std::vector<std::string>{"write_file", "edit_file"}));
  EXPECT_EQ(a.tools.tool_args_offload_chars, 16384u);
  EXPECT_EQ(a.tools.offload_dir_name, "tool_args");
  EXPECT_TRUE(a.tools.offload_keep_digest_only);
}

TEST(ContextCfg, ResolveDefaults) {
  {
    ContextCfg cfg;
    cfg.strategy = "success-40k-v1";
    // This value is set to show that the profile clears it. The tier text carries the budget in
    // tokens: 40 times 1024 is 40960.
    cfg.recency_n = 9;
    cfg.resolve_defaults();
    EXPECT_EQ(cfg.recency_n, 0u);
    EXPECT_EQ(cfg.budget_tier, "Custom(40960)");
    EXPECT_EQ(cfg.context_manager, "success_40k");
  }
  {
    ContextCfg cfg;
    cfg.strategy = "success-64k-v1";
    // The output reserve survives, while the request budget and the cap flag set below are reset
    // by the same call.
    cfg.output_reserve_tokens = 2048;
    cfg.request_budget_tokens = 7;
    cfg.tool_result_cap_enabled = true;
    cfg.resolve_defaults();
    EXPECT_EQ(cfg.output_reserve_tokens, 2048u);
    EXPECT_EQ(cfg.request_budget_tokens, 0u);
    EXPECT_FALSE(cfg.tool_result_cap_enabled);
  }
  {
    ContextCfg cfg;
    cfg.strategy = "custom-v1";
    cfg.recency_n = 3;
    cfg.resolve_defaults();
    EXPECT_EQ(cfg.budget_tier, "T32k");
    EXPECT_EQ(cfg.context_manager, "tiered");
    EXPECT_EQ(cfg.recency_n, 3u);
    EXPECT_EQ(cfg.summary_budget_tokens, 4000u);
    EXPECT_EQ(cfg.task_scope_budget_tokens, 4000u);
    // Resolving leaves the tool result cap at zero, whereas custom_defaults, tested further down,
    // starts with 12000.
    EXPECT_EQ(cfg.tool_result_cap_chars, 0u);
  }
  {
    // Letter case matters: an unknown id is treated like custom-v1.
    ContextCfg cfg;
    cfg.strategy = "Success-40k-v1";
    cfg.resolve_defaults();
    EXPECT_EQ(cfg.budget_tier, "T32k");
    EXPECT_EQ(cfg.context_manager, "tiered");
  }
  {
    ContextCfg cfg;
    // An untouched config must resolve to the same values as defaults(), so the two ways of
    // getting defaults cannot drift apart.
    cfg.resolve_defaults();
    EXPECT_EQ(cfg, ContextCfg::defaults());
  }
  const std::vector<std::pair<std::string, std::string>> profiles = {
      {"success-40k-exact-history-v1", "success_40k_exact_history"},
      {"success-40k-headroom-v1", "success_40k_headroom"},
      {"success-40k-headroom-v2", "success_40k_headroom_v2"},
      {"success-40k-headroom-v3", "success_40k_headroom_v3"},
      {"success-40k-grounded-v4", "success_40k_grounded_v4"},
  };
  for (const auto& [strategy, manager] : profiles) {
    ContextCfg cfg;
    cfg.strategy = strategy;
    cfg.resolve_defaults();
    EXPECT_EQ(cfg.context_manager, manager);
  }
}

TEST(ContextCfg, CustomDefaults) {
  const ContextCfg cfg = ContextCfg::custom_defaults();
  EXPECT_EQ(cfg.budget_tier, "T32k");
  EXPECT_EQ(cfg.recency_n, 6u);
  EXPECT_EQ(cfg.tool_result_cap_chars, 12000u);
  EXPECT_TRUE(cfg.tool_result_cap_enabled);
}

TEST(ToolsCfg, ResolveDefaultsFillsZeros) {
  ToolsCfg cfg;
  cfg.max_input_chars = 0;
  cfg.tool_args_offload_chars = 0;
  cfg.offload_dir_name.clear();
  // False is a real choice and not a missing value, so it must survive although the zeros around
  // it are filled.
  cfg.enforce_cap = false;
  cfg.resolve_defaults();
  EXPECT_EQ(cfg.max_input_chars, 65536u);
  EXPECT_EQ(cfg.tool_args_offload_chars, 16384u);
  EXPECT_EQ(cfg.offload_dir_name, "tool_args");
  EXPECT_FALSE(cfg.enforce_cap);
}

}  // namespace
}  // namespace mirvak::kernel::model
