// The composition root builds the "custom-v1" manager from the user's context settings.
#include "app/compose/kernel_builder.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/context/null_ports.hpp"
#include "kernel/engine/context/tiered_context_manager.hpp"
#include "kernel/model/config.hpp"

namespace mirvak::app {
namespace {

using kernel::engine::NullContextManager;
using kernel::engine::TieredContextManager;

// All three mode names must give the same manager type with the same settings, so one set of
// checks runs for each; a failed cast prints the mode it happened for.
TEST(TieredStrategyWiring, EveryCustomModeBuildsTheTieredManagerFromItsSettings) {
  for (const char* mode : {"tiered", "tiered_then_summarize", "task_scoped"}) {
    kernel::model::ContextCfg cfg = kernel::model::ContextCfg::custom_defaults();
    cfg.context_manager = mode;
    cfg.budget_tier = "T128k";
    cfg.request_budget_tokens = 90000;
    cfg.epoch_replacement_target_tokens = 30000;
    cfg.tool_result_cap_chars = 8000;
    auto manager = context_manager_for_strategy(cfg);
    const auto* tiered = dynamic_cast<const TieredContextManager*>(manager.get());
    // Ends the test on a failed cast, since the lines below dereference the pointer.
    ASSERT_NE(tiered, nullptr) << mode;
    EXPECT_EQ(tiered->settings().budget_tier, "T128k");
    EXPECT_EQ(tiered->settings().request_budget_tokens, 90000u);
    EXPECT_EQ(tiered->settings().epoch_replacement_target_tokens, 30000u);
    // Not set above, so 6 is the value that stays in place when only the other settings are
    // changed.
    EXPECT_EQ(tiered->settings().recency_n, 6u);
    EXPECT_EQ(tiered->settings().tool_result_cap_chars, 8000u);
    EXPECT_TRUE(tiered->settings().tool_result_cap_enabled);
  }
  // A name outside the three is not an error here: the factory hands back the null manager.
  kernel::model::ContextCfg unknown = kernel::model::ContextCfg::custom_defaults();
  unknown.context_manager = "summarize";
  EXPECT_NE(dynamic_cast<const NullContextManager*>(context_manager_for_strategy(unknown).get()), nullptr);
}

}  // namespace
}  // namespace mirvak::app
