// The goal tools over a real session whose interaction facts go through an in-memory journal.
#include "kernel/tools/goal_tools.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/model/interaction.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/tools/workspace_tools.hpp"
#include "support/expected/tool_texts.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using testing::dispatch;
using testing::text_of;

/// A session whose facts are journaled and applied as in a running session.
struct GoalRig {
  engine::testing::Wired wired;
  // Passed to each dispatch. It refers to the same session as the wired fixture, so what a tool
  // writes is visible through the fixture, and a fact committed by a test is visible to the tools.
  model::ToolContext context;
  GoalRig() {
    engine::attach_wal_interaction_writer(wired.context, *wired.session);
    context.workspace_root = "/work";
    context.session_id = "session-1";
    context.session = wired.session;
  }
  // Gives the reply text for a success and the error text for a refusal, so a test can compare
  // either one as a plain string.
  std::string run(const model::Tool& tool, const nlohmann::json& args) const {
    return text_of(dispatch(tool, args, context));
  }
  // Unwraps the "goal" member of a successful reply. A failure is recorded without stopping the
  // test, because a fatal assertion cannot be used in a function that returns a value. The caller
  // then gets a null document, on which a later at() throws.
  nlohmann::json goal(const model::Tool& tool, const nlohmann::json& args) const {
    auto result = dispatch(tool, args, context);
    EXPECT_TRUE(result) << result.error().to_string();
    return result ? nlohmann::json::parse(*result).at("goal") : nlohmann::json();
  }
  // Puts a fact into the session directly, without a tool. Tests use it for changes they do not
  // make through the tools, such as pausing a goal or accounting progress.
  void commit(model::InteractionFact fact) const { ASSERT_TRUE(wired.session->commit_interaction_fact(fact)); }
  // Counts only the interaction facts in the journal and passes over other kinds of entry, so a
  // test can prove that a refused call wrote nothing.
  std::size_t facts() const {
    std::size_t n = 0;
    for (const auto& e : wired.wal->entries()) n += std::holds_alternative<model::InteractionFact>(e.payload) ? 1 : 0;
    return n;
  }
};

TEST(GoalTools, GetGoalWithoutAGoalIsTheNullDocument) {
  GoalRig rig;
  const auto text = rig.run(GetGoalTool{}, nlohmann::json::object());
  EXPECT_EQ(text, R"({"goal":null})");
  EXPECT_EQ(text.size(), 13u);
}

TEST(GoalTools, CreateThenReadReportsEveryFieldInSortedOrder) {
  GoalRig rig;
  auto created = dispatch(CreateGoalTool{}, {{"objective", "ship \"v2\""}, {"token_budget", 5000}}, rig.context);
  ASSERT_TRUE(created) << created.error().to_string();
  // The id and the timestamps differ on each run, so they are read back from the session and
  // spliced into the expected text. Everything else in it is fixed, including the alphabetical key
  // order.
  const auto goal = rig.wired.session->goal_snapshot();
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->goal_id.size(), 36u);
  const std::string expected = R"({"goal":{"created_at":)" + std::to_string(goal->created_at) + R"(,"id":")" +
                               goal->goal_id +
                               R"(","objective":"ship \"v2\"","remaining_tokens":5000,"status":"active",)"
                               R"("time_used_seconds":0,"token_budget":5000,"tokens_used":0,"updated_at":)" +
                               std::to_string(goal->updated_at) + "}}";
  EXPECT_EQ(*created, expected);
  // Reading must give the same bytes as creating did.
  EXPECT_EQ(rig.run(GetGoalTool{}, nlohmann::json::object()), expected);
  EXPECT_GT(goal->created_at, 1'600'000'000u);

  // Over budget: the remainder stops at zero.
  rig.commit(model::GoalProgressAccounted{goal->goal_id, 5200, 7, 1});
  const auto read = rig.goal(GetGoalTool{}, nlohmann::json::object());
  EXPECT_EQ(read.at("remaining_tokens"), 0);
  // Only the remainder is clamped: 5000 minus 5200 is reported as 0, while the tokens used keep
  // their full value.
  EXPECT_EQ(read.at("tokens_used"), 5200);
  EXPECT_EQ(read.at("time_used_seconds"), 7);

  // Without a budget both budget keys are null.
  GoalRig unbounded;
  // This needs a rig of its own, because the goal in the first one is still unfinished and would
  // block another creation.
  const auto open = unbounded.goal(CreateGoalTool{}, {{"objective", "explore"}});
  EXPECT_TRUE(open.at("token_budget").is_null());
  EXPECT_TRUE(open.at("remaining_tokens").is_null());
}

TEST(GoalTools, AnUnfinishedGoalBlocksCreationUntilItIsComplete) {
  GoalRig rig;
  const auto first = rig.goal(CreateGoalTool{}, {{"objective", "first"}});
  const std::string first_id = first.at("id");
  // A paused goal still counts as unfinished, so the creation that follows is refused.
  rig.commit(model::GoalStatusChanged{first_id, model::GoalStatus::Paused, 2});
  EXPECT_EQ(rig.run(CreateGoalTool{}, {{"objective", "second"}}),
            "tool cannot create a goal while an unfinished goal exists");

  // The goal is made active again before the tool completes it. The model's moves depend on the
  // current status, and the next test shows one being refused from paused.
  rig.commit(model::GoalStatusChanged{first_id, model::GoalStatus::Active, 3});
  EXPECT_EQ(rig.goal(UpdateGoalTool{}, {{"status", "complete"}}).at("status"), "complete");
  const auto second = rig.goal(CreateGoalTool{}, {{"objective", "second"}});
  EXPECT_EQ(second.at("objective"), "second");
  EXPECT_EQ(second.at("status"), "active");
  EXPECT_NE(second.at("id"), first_id);
}

TEST(GoalTools, RefusalsAndArgumentErrors) {
  struct Case {
    std::string name;
    // Held by reference, so the tools must outlive the table. That is why they are named locals
    // declared before it and not temporaries inside the rows.
    const model::Tool& tool;
    nlohmann::json args;
    // Left empty where the wording is not pinned down. Such a row checks only that the call fails
    // and with which kind of error.
    std::string expected;
  };
  const GetGoalTool get;
  const CreateGoalTool create;
  const UpdateGoalTool update;

  GoalRig empty;
  // The rows share one session without a goal. They stay independent only because none of them
  // writes a fact: a row that created a goal would change what the later ones meet. The zero count
  // after the loop confirms it.
  const std::vector<Case> without_goal = {
      {"update without goal", update, {{"status", "complete"}}, "tool cannot update a goal because no goal exists"},
      {"status outside the enum", update, {{"status", "active"}}, ""},
      {"missing objective", create, nlohmann::json::object(),
       "tool invalid create_goal arguments: missing field `objective`"},
      {"objective of the wrong type", create, {{"objective", 7}}, ""},
      {"zero budget", create, {{"objective", "x"}, {"token_budget", 0}}, "tool goal token budget must be positive"},
      {"blank objective", create, {{"objective", "   "}}, "tool goal objective must contain 1 to 4096 characters"},
  };
  // Every refusal comes before a fact is written: a not-executed error, so the session goes on.
  for (const auto& c : without_goal) {
    const auto result = dispatch(c.tool, c.args, empty.context);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), error::ErrorKind::ToolNotExecuted) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(result.error().to_string(), c.expected) << c.name;
    }
  }
  EXPECT_EQ(empty.facts(), 0u);

  // The projection decides which moves the model may make.
  GoalRig paused;
  const std::string id = paused.goal(create, {{"objective", "g"}}).at("id");
  paused.commit(model::GoalStatusChanged{id, model::GoalStatus::Paused, 2});
  const auto refused = dispatch(update, {{"status", "blocked"}}, paused.context);
  EXPECT_EQ(text_of(refused), "tool invalid goal status transition: paused -> blocked");
  EXPECT_EQ(refused.error().kind(), error::ErrorKind::ToolNotExecuted);
  // The two facts are the creation and the pause, so the refused update added none.
  EXPECT_EQ(paused.facts(), 2u);
  EXPECT_EQ(paused.goal(get, nlohmann::json::object()).at("status"), "paused");

  // Without a session every tool names itself.
  model::ToolContext no_session;
  // The missing session is reported under the "session" prefix, not the "tool" prefix of the
  // refusals above.
  EXPECT_EQ(text_of(dispatch(get, nlohmann::json::object(), no_session)),
            "session: get_goal requires session in ToolContext");
  EXPECT_EQ(text_of(dispatch(create, {{"objective", "x"}}, no_session)),
            "session: create_goal requires session in ToolContext");
  EXPECT_EQ(text_of(dispatch(update, {{"status", "blocked"}}, no_session)),
            "session: update_goal requires session in ToolContext");
}

TEST(GoalTools, UpdateAcceptsTheSingleKeyObjectFormAndWritesOneFact) {
  GoalRig rig;
  rig.goal(CreateGoalTool{}, {{"objective", "g"}});
  // The argument here is {"status":{"blocked":null}}, an object whose single key names the status.
  // It must act like the plain string "blocked".
  EXPECT_EQ(rig.goal(UpdateGoalTool{}, {{"status", {{"blocked", nullptr}}}}).at("status"), "blocked");
  // One fact for the creation and one for the status change.
  EXPECT_EQ(rig.facts(), 2u);
}

TEST(GoalTools, RegisteredInTheDefaultSetWithTheirDefinitions) {
  // Registration comes before the default registry is fetched, so that the lookups below can find
  // the tools.
  register_workspace_tools();
  const auto registry = model::default_registry();
  struct Case {
    std::string_view name;
    model::EffectClass effect;
    std::string schema;
  };
  // Schemas are compared as dumped text, so a changed description or limit fails the test as
  // surely as a changed field. Reading a goal is classed as an observation, while the two tools
  // that write facts are not.
  const std::vector<Case> cases = {
      {"get_goal", model::EffectClass::observation,
       R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"},
      {"create_goal", model::EffectClass::non_observation,
       R"({"additionalProperties":false,"properties":{"objective":{"description":"Concrete objective for the long-running goal.","maxLength":4096,"minLength":1,"type":"string"},"token_budget":{"description":"Positive token budget. Omit unless explicitly requested.","minimum":1,"type":"integer"}},"required":["objective"],"type":"object"})"},
      {"update_goal", model::EffectClass::non_observation,
       R"({"additionalProperties":false,"properties":{"status":{"description":"Terminal model assessment for the current goal.","enum":["complete","blocked"],"type":"string"}},"required":["status"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    const auto tool = registry.get(c.name);
    // Stops before the dereferences below if the name is not registered.
    ASSERT_TRUE(tool) << c.name;
    EXPECT_EQ(tool->effect_class(), c.effect) << c.name;
    EXPECT_EQ(tool->parameters_schema().dump(), c.schema) << c.name;
    EXPECT_EQ(tool->default_tool_timeout(), std::chrono::seconds(60));
    EXPECT_EQ(tool->runtime_timeout_headroom(), std::chrono::nanoseconds(0));
    EXPECT_EQ(tool->selection_priority(), 0);
    EXPECT_EQ(tool->effect_evidence_contract(), "opaque");
  }
  // The descriptions are compared with constants in the shared expected-texts header, so a change
  // of wording in a tool has to be made there too.
  EXPECT_EQ(registry.get("get_goal")->description(), test_support::expected::kGetGoalDescription);
  EXPECT_EQ(registry.get("create_goal")->description(), test_support::expected::kCreateGoalDescription);
  EXPECT_EQ(registry.get("update_goal")->description(), test_support::expected::kUpdateGoalDescription);
}

}  // namespace
}  // namespace mirvak::kernel::tools
