// Steering in the runtime: acceptance against the running step, application after it, and the
// recovery turn for a steer an earlier run accepted but never applied.
#include "kernel/runtime/runtime_steering.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/context/context_trim.hpp"
#include "kernel/engine/turn/loop_tools.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/ports/approval.hpp"
#include "kernel/ports/policy.hpp"
#include "runtime_fixture.hpp"

namespace mirvak::kernel::runtime {
namespace {

using namespace testing;
using engine::testing::ScriptedAttempt;

bool has_user_message(const model::ChatRequest& request, std::string_view text) {
  return std::any_of(request.messages.begin(), request.messages.end(),
                     [&](const model::Message& m) { return m.role == "user" && m.content == text; });
}

V roles_of(const model::ChatRequest& request) {
  V roles;
  for (const auto& m : request.messages) roles.push_back(m.role);
  return roles;
}

/// An observation tool that answers once its gate is opened.
class GatedTool final : public model::Tool {
 public:
  std::string name() const override { return "wait_for_it"; }
  std::string description() const override { return "waits"; }
  nlohmann::json parameters_schema() const override { return {{"type", "object"}}; }
  model::EffectClass effect_class() const override { return model::EffectClass::observation; }
  asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json, model::ToolContext) const override {
    started = true;
    auto gate = gate_;
    auto waiting = gate->wait();
    co_await std::move(waiting);
    co_return std::string("waited");
  }
  std::shared_ptr<async::AsyncNotify> gate_ = std::make_shared<async::AsyncNotify>();
  mutable std::atomic<bool> started{false};
};

/// The runtime of `rig` with `tool` as its one tool, every call let through.
RuntimeSession with_gated_tool(TurnRig& rig, const std::shared_ptr<GatedTool>& tool) {
  rig.context.policy = std::make_shared<ports::PassThroughPolicy>();
  rig.context.approval = std::make_shared<ports::NullApprovalPort>();
  rig.context.tool_path = std::make_shared<engine::DefaultToolCallPath>(engine::ToolPathSettings{});
  model::ToolRegistry registry;
  registry.register_tool(tool);
  return make_runtime(rig, {}, registry);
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
  // Accepted while the answer was on its way: it follows that answer.
  EXPECT_EQ(roles_of(rig.provider->requests[1]), (V{"system", "user", "assistant", "user"}));
  EXPECT_EQ(rig.provider->requests[1].messages[2].content, "first answer");
  EXPECT_EQ(rig.provider->requests[1].messages[3].content, "go left");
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
  // Nothing of the stopped turn reaches the model unannounced.
  EXPECT_EQ(replies(rig), (V{"[steer] taken by the stopped turn; the model sees it with the next prompt: go left",
                             "[mirvak] the model no longer sees your earlier prompt \"start\": its turn ended "
                             "without an answer; type it again to ask it"}));
}

// A steer that arrives while a tool runs waits for the tool's result: the next request carries the call,
// its result and then the steer, and the journal rebuilds the same order.
TEST(RuntimeSteering, SteerDuringAToolCallFollowsTheCallsResults) {
  TurnRig rig({ScriptedAttempt{std::nullopt,
                               {engine::testing::call_delta(0, "c1", "wait_for_it", "{}"),
                                engine::testing::finish_delta("tool_calls")},
                               std::nullopt},
               engine::testing::answer("only the unit tests ran")});
  auto tool = std::make_shared<GatedTool>();
  auto rs = with_gated_tool(rig, tool);
  auto& handle = rs.handle;
  auto session = rs.session;
  ASSERT_TRUE(handle.send(intent::Prompt{"run the tests"}));
  auto result = run_task(rs, [&]() -> asio::awaitable<void> {
    auto running = eventually([&] { return tool->started.load(); });
    EXPECT_TRUE(co_await std::move(running));
    EXPECT_TRUE(handle.send(intent::SteerTurn{0, "s1", "only the unit tests please"}));
    auto accepted = eventually([&] { return handle.interaction_snapshot().steers.size() == 1; });
    EXPECT_TRUE(co_await std::move(accepted));
    // Recorded at once, but not yet part of the conversation.
    const auto held = session->snapshot_messages();
    EXPECT_FALSE(std::any_of(held.begin(), held.end(), [](const model::Message& m) {
      return m.role == "user" && m.content == "only the unit tests please";
    }));
    tool->gate_->notify();
    auto idle = eventually([&] { return rig.provider->requests.size() == 2 && !handle.active_turn(); });
    EXPECT_TRUE(co_await std::move(idle));
    EXPECT_TRUE(handle.send(intent::Finish{}));
  });
  ASSERT_TRUE(result) << result.error().to_string();

  ASSERT_EQ(rig.provider->requests.size(), 2u);
  const auto& next = rig.provider->requests[1];
  EXPECT_EQ(roles_of(next), (V{"system", "user", "assistant", "tool", "user"}));
  EXPECT_EQ(next.messages[3].content, "waited");
  EXPECT_EQ(next.messages[4].content, "only the unit tests please");
  EXPECT_TRUE(engine::validate_tool_protocol(next.messages));

  auto replayed = std::make_shared<engine::Session>(engine::Session::new_with_max(
      "session-1", "/work", engine::TaskStore::empty("session-1"), true, engine::kResumedSessionMaxMessages));
  engine::SessionSubscriber(replayed).replay(rig.wal->entries());
  EXPECT_EQ(replayed->snapshot_context_history().history, session->snapshot_context_history().history);
}

// A line typed for a step of the running turn that has moved on to its next step steers that next
// step: the turn takes it, nothing is said to have ended, and no turn of its own follows. Typed for a
// turn that has ended, it goes as the next prompt and says so.
TEST(RuntimeSteering, ALineTypedForAnEarlierStepOfTheRunningTurnSteersTheStepThatRunsNow) {
  auto answer_gate = std::make_shared<async::AsyncNotify>();
  ScriptedAttempt held = engine::testing::answer("the tests ran");
  held.gate = answer_gate;
  TurnRig rig({ScriptedAttempt{std::nullopt,
                               {engine::testing::call_delta(0, "c1", "wait_for_it", "{}"),
                                engine::testing::finish_delta("tool_calls")},
                               std::nullopt},
               held, engine::testing::answer("only the unit tests"), engine::testing::answer("late line answered")});
  auto tool = std::make_shared<GatedTool>();
  auto rs = with_gated_tool(rig, tool);
  auto& handle = rs.handle;
  ASSERT_TRUE(handle.send(intent::Prompt{"run the tests"}));
  auto result = run_task(rs, [&]() -> asio::awaitable<void> {
    auto calling = eventually([&] { return tool->started.load(); });
    EXPECT_TRUE(co_await std::move(calling));
    tool->gate_->notify();
    auto second_step = eventually([&] { return handle.active_turn() == 1u; });
    EXPECT_TRUE(co_await std::move(second_step));
    // Typed while step 0 ran.
    EXPECT_TRUE(handle.send(intent::SteerTurn{0, "s1", "only the unit tests please", true}));
    auto accepted = eventually([&] { return handle.interaction_snapshot().steers.size() == 1; });
    EXPECT_TRUE(co_await std::move(accepted));
    answer_gate->notify();
    auto idle = eventually([&] { return rig.provider->requests.size() == 3 && !handle.active_turn(); });
    EXPECT_TRUE(co_await std::move(idle));
    // Typed while step 2 ran, arriving after the turn ended.
    EXPECT_TRUE(handle.send(intent::SteerTurn{2, "s2", "and the docs", true}));
    EXPECT_TRUE(handle.send(intent::Finish{}));
  });
  ASSERT_TRUE(result) << result.error().to_string();

  EXPECT_EQ(rig.store->of<model::events::TurnSteerAccepted>(),
            (std::vector<model::events::TurnSteerAccepted>{{1, "s1"}}));
  EXPECT_EQ(rig.store->of<model::events::TurnSteerApplied>(),
            (std::vector<model::events::TurnSteerApplied>{{2, "s1"}}));
  ASSERT_EQ(rig.provider->requests.size(), 4u);
  EXPECT_TRUE(has_user_message(rig.provider->requests[2], "only the unit tests please"));
  EXPECT_EQ(user_texts(rig), (V{"run the tests", "and the docs"}));
  EXPECT_EQ(replies(rig),
            V{"[steer] the turn ended before this line reached it; it goes as a prompt: and the docs"});
  EXPECT_TRUE(rs.session->pending_steers().empty());
}

}  // namespace
}  // namespace mirvak::kernel::runtime
