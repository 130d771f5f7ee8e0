// A headroom strategy inside the turn loop: the pressure step of the first request is journaled
// once and replayed by the next request of the same interaction.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "kernel/engine/context/context_fixture.hpp"
#include "kernel/engine/turn/loop.hpp"
#include "kernel/engine/context/success_headroom.hpp"
#include "support/bounded_run.hpp"
#include "kernel/engine/turn/turn_fixture.hpp"

namespace mirvak::kernel::engine {
namespace {

TEST(HeadroomInTheTurnLoop, PressureIsCheckpointedOnceAndReplayedOnTheNextStep) {
  auto tool_call =
      testing::ScriptedAttempt{std::nullopt,
                               {testing::call_delta(0, "c1", "read_file", "{}"), testing::finish_delta("tool_calls")},
                               std::nullopt};
  testing::TurnRig rig({tool_call, testing::answer("finished")});
  rig.context.context_manager = std::make_shared<Success40kHeadroomV3ContextManager>();

  auto session = Session::new_session("session-1", "/work", TaskStore::empty("session-1"), false);
  for (int k = 0; k < 10; ++k) {
    session.push_message_with_id(testing::sized("assistant", 4000), "old-" + std::to_string(k));
  }
  boost::asio::io_context io;
  auto outcome = test_support::run_bounded(
      io, execute_turn(rig.context, session, model::ToolRegistry{}, "You are a test.", "go on", 0));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->termination, TurnTermination::completed);

  const auto journal = rig.journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "context_projection_checkpoint"), 1);

  const auto budgets = rig.store->of<model::events::ContextBudgetUpdated>();
  ASSERT_EQ(budgets.size(), 2u);
  ASSERT_TRUE(budgets[0].decision && budgets[1].decision);
  const auto& first = *budgets[0].decision;
  const auto& second = *budgets[1].decision;
  EXPECT_EQ(budgets[0].strategy_id, "success-40k-headroom-v3");
  EXPECT_EQ(budgets[0].max_tokens, 40960u);
  EXPECT_TRUE(first.pressure_applied);
  EXPECT_TRUE(first.pressure_checkpoint_required);
  EXPECT_EQ(first.pressure_dropped_unit_ids,
            (std::vector<std::string>{"message:old-0", "message:old-1", "message:old-2", "message:old-3",
                                      "message:old-4", "message:old-5"}));
  EXPECT_EQ(second.pressure_dropped_unit_ids, first.pressure_dropped_unit_ids);
  EXPECT_EQ(second.pressure_boundary_id, first.pressure_boundary_id);
  EXPECT_FALSE(second.pressure_checkpoint_required);
  EXPECT_EQ(first.external_interaction_id, second.external_interaction_id);
  // Each decision is bound to the logical request it was made for.
  ASSERT_EQ(rig.provider->exchanges.size(), 2u);
  EXPECT_EQ(first.request_id, rig.provider->exchanges[0].logical_request_id);
  EXPECT_EQ(second.request_id, rig.provider->exchanges[1].logical_request_id);
  // System prompt, four old answers, the prompt; then the exchange and its result as well.
  EXPECT_EQ(rig.provider->requests[0].messages.size(), 6u);
  EXPECT_EQ(rig.provider->requests[1].messages.size(), 8u);
}

}  // namespace
}  // namespace mirvak::kernel::engine
