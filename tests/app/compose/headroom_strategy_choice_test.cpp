// The composition root picks the headroom and grounded managers by strategy id, and the contract
// log names the same digest the manager reports.
#include "app/compose/kernel_builder.hpp"

#include <gtest/gtest.h>

#include "app/compose/session_files.hpp"
#include "kernel/engine/context/success_headroom.hpp"
#include "kernel/model/config.hpp"

namespace mirvak::app {
namespace {

namespace engine = kernel::engine;

template <class Manager>
void expect_manager(std::string_view strategy) {
  auto cfg = kernel::model::ContextCfg::defaults();
  cfg.strategy = std::string(strategy);
  cfg.resolve_defaults();
  auto manager = context_manager_for_strategy(cfg);
  const auto* chosen = dynamic_cast<const Manager*>(manager.get());
  ASSERT_NE(chosen, nullptr) << strategy;
  EXPECT_EQ(chosen->profile().strategy_id, strategy);
  EXPECT_EQ(chosen->profile().strategy_digest, strategy_digest(strategy));
}

TEST(HeadroomStrategyChoice, EachStrategyIdGetsItsOwnManager) {
  expect_manager<engine::Success40kHeadroomContextManager>("success-40k-headroom-v1");
  expect_manager<engine::Success40kHeadroomV2ContextManager>("success-40k-headroom-v2");
  expect_manager<engine::Success40kHeadroomV3ContextManager>("success-40k-headroom-v3");
  expect_manager<engine::Success40kGroundedV4ContextManager>("success-40k-grounded-v4");
}

}  // namespace
}  // namespace mirvak::app
