// Steering in the runtime: acceptance against the running step, application after it, and the
// recovery turn for a steer an earlier run accepted but never applied.
#include "kernel/runtime/runtime_steering.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/session.hpp"
#include "runtime_fixture.hpp"

namespace mirvak::kernel::runtime {
namespace {

using namespace testing;
using engine::testing::ScriptedAttempt;

bool has_user_message(const model::ChatRequest& request, std::string_view text) {
  return std::any_of(request.messages.begin(), request.messages.end(),
                     [&](const model::Message& m) { return m.role == "user" && m.content == text; });
}

TEST(RuntimeSteering, SteerIsCheckedAgainstTheRunningStepAndAppliedAfterIt) {
  auto gate = std::make_shared<async::AsyncNotify>();
  ScriptedAttempt held = engine::testing::answer("first answer");
  held.gate = gate;
  TurnRig rig({held, engine::testing::answer("after the steer")});
  auto rs = make_runtime(rig);
  auto& handle = rs.handle;
  ASSERT_TRUE(handle.send(intent::Prompt{"start"}));
  auto result = run_task(rs, [&]() -> asio::awaitable<void> {
    auto running = eventually([&] { return handle.active_turn() == 0u; });
    EXPECT_TRUE(co_await std::move(running));
    EXPECT_TRUE(handle.send(intent::SteerTurn{4, "s-late", "go right"}));
    EXPECT_TRUE(handle.send(intent::SteerTurn{0, "s-blank", " \n"}));
    EXPECT_TRUE(handle.send(intent::SteerTurn{0, "s1", "go left"}));
    auto accepted = eventually([&] { return handle.interaction_snapshot().steers.size() == 1; });
    EXPECT_TRUE(co_await std::move(accepted));
    // The same id again with other text is refused by the projection: rejected, nothing ends.
    EXPECT_TRUE(handle.send(intent::SteerTurn{0, "s1", "go up"}));
    auto refused = eventually([&] { return rig.store->of<model::events::TurnSteerRejected>().size() == 3; });
    EXPECT_TRUE(co_await std::move(refused));
    gate->notify();
    auto idle = eventually([&] { return rig.provider->requests.size() == 2 && !handle.active_turn(); });
    EXPECT_TRUE(co_await std::move(idle));
    EXPECT_TRUE(handle.send(intent::SteerTurn{1, "s-idle", "too late"}));
    EXPECT_TRUE(handle.send(intent::Finish{}));
  });
  ASSERT_TRUE(result) << result.error().to_string();

  using Rejected = model::events::TurnSteerRejected;
  EXPECT_EQ(rig.store->of<Rejected>(),
            (std::vector<Rejected>{{"s-late", 4, 0, "expected turn does not match the active turn"},
                                   {"s-blank", 0, 0, "steer input is empty"},
                                   {"s1", 0, 0, "steer identity was reused with different content"},
                                   {"s-idle", 1, std::nullopt, "no active turn to steer"}}));
  EXPECT_EQ(rig.store->of<model::events::TurnSteerAccepted>(),
            (std::vector<model::events::TurnSteerAccepted>{{0, "s1"}}));
  EXPECT_EQ(rig.store->of<model::events::TurnSteerApplied>(),
            (std::vector<model::events::TurnSteerApplied>{{1, "s1"}}));
  const auto applied = facts_of<model::TurnSteerApplied>(rig);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].consuming_turn, 1u);
  ASSERT_EQ(facts_of<model::TurnSteerAccepted>(rig).size(), 1u);
  EXPECT_EQ(facts_of<model::TurnSteerAccepted>(rig)[0].content, "go left");

  // Step 0 was a final answer; the steer bought the turn a second step, which sees it.
  std::vector<std::uint32_t> steps;
  for (const auto& e : rig.store->of<model::events::TurnStart>()) steps.push_back(e.turn);
  EXPECT_EQ(steps, (std::vector<std::uint32_t>{0, 1}));
  ASSERT_EQ(rig.provider->requests.size(), 2u);
  EXPECT_FALSE(has_user_message(rig.provider->requests[0], "go left"));
  EXPECT_TRUE(has_user_message(rig.provider->requests[1], "go left"));
  EXPECT_TRUE(replies(rig).empty());
  EXPECT_TRUE(rs.session->pending_steers().empty());
}

TEST(RuntimeSteering, SteerLeftUnappliedByAnInterruptedRunGetsARecoveryTurn) {
  // The journal of a run that stopped inside step 3 after accepting a steer for it.
  auto session = engine::Session::new_session("session-1", "/work", engine::TaskStore::empty("session-1"), true);
  session.apply_interaction_fact(model::TurnSteerAccepted{"s9", 3, "use the other api", 1}, "txn-1");
  ASSERT_EQ(session.pending_steers().size(), 1u);

  TurnRig rig({engine::testing::answer("resumed"), engine::testing::answer("queued prompt done")});
  RuntimeOptions options;
  options.system_prompt = "You are a test.";
  options.initial_prompt = "queued prompt";
  auto rs = std::move(*create_runtime_session_with_session(rig.context, rig.sink, true, model::ToolRegistry{},
                                                           std::move(options), std::move(session)));
  ASSERT_TRUE(rs.handle.send(intent::Finish{}));
  auto result = run_task(rs);
  ASSERT_TRUE(result) << result.error().to_string();

  // A pending prompt runs first; the recovery turn follows and marks the steer applied with the step
  // counter after it.
  ASSERT_EQ(rig.provider->requests.size(), 2u);
  EXPECT_TRUE(has_user_message(rig.provider->requests[0], "queued prompt"));
  EXPECT_TRUE(has_user_message(rig.provider->requests[1], "use the other api"));
  EXPECT_EQ(user_texts(rig), V{"queued prompt"});
  const auto inputs = rig.store->of<model::events::TurnInput>();
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(steer_recovery_prompt(3),
            "<steer_recovery>\nResume the accepted steer from interrupted turn 3. The steer message is already "
            "present in context. Continue from that direction without duplicating it.\n</steer_recovery>");
  EXPECT_NE(inputs.back().content_preview.find("interrupted turn 3"), std::string::npos);
  const auto applied = facts_of<model::TurnSteerApplied>(rig);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].steer_id, "s9");
  EXPECT_EQ(applied[0].consuming_turn, 2u);
  EXPECT_EQ(rig.store->of<model::events::TurnSteerApplied>(),
            (std::vector<model::events::TurnSteerApplied>{{2, "s9"}}));
  EXPECT_TRUE(rs.session->pending_steers().empty());
}

TEST(RuntimeSteering, SteerOfACancelledStepIsStillAppliedAndReachesTheNextPrompt) {
  auto gate = std::make_shared<async::AsyncNotify>();
  ScriptedAttempt held = engine::testing::answer("never seen");
  held.gate = gate;
  TurnRig rig({held, engine::testing::answer("carrying on")});
  auto rs = make_runtime(rig);
  auto& handle = rs.handle;
  ASSERT_TRUE(handle.send(intent::Prompt{"start"}));
  auto result = run_task(rs, [&]() -> asio::awaitable<void> {
    auto running = eventually([&] { return handle.active_turn() == 0u; });
    EXPECT_TRUE(co_await std::move(running));
    EXPECT_TRUE(handle.send(intent::SteerTurn{0, "s1", "go left"}));
    auto accepted = eventually([&] { return handle.interaction_snapshot().steers.size() == 1; });
    EXPECT_TRUE(co_await std::move(accepted));
    EXPECT_TRUE(handle.send(intent::CancelCurrentTurn{}));
    auto stopped = eventually([&] { return !handle.active_turn() && !rig.context.cancel.is_cancelled(); });
    EXPECT_TRUE(co_await std::move(stopped));
    EXPECT_TRUE(handle.send(intent::Prompt{"continue"}));
    EXPECT_TRUE(handle.send(intent::Finish{}));
  });
  gate->notify();
  ASSERT_TRUE(result) << result.error().to_string();

  // The cancelled turn stops after step 0 but still records the steer as consumed by step 1, and the
  // next prompt's request carries the steer's message.
  EXPECT_EQ(rig.store->of<model::events::TurnSteerApplied>(),
            (std::vector<model::events::TurnSteerApplied>{{1, "s1"}}));
  ASSERT_EQ(rig.provider->requests.size(), 2u);
  EXPECT_TRUE(has_user_message(rig.provider->requests[1], "go left"));
  EXPECT_TRUE(has_user_message(rig.provider->requests[1], "continue"));
  EXPECT_TRUE(rs.session->pending_steers().empty());
}

}  // namespace
}  // namespace mirvak::kernel::runtime
