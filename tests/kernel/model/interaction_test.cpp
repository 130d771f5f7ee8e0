// Interaction facts: their JSON form and the projection's rules, as one table of scenarios.
#include "kernel/model/interaction_projection.hpp"

#include "kernel/json/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace mirvak::kernel::model {
namespace {

// Checks interaction facts in two stages: how they are written to and read from JSON, and how a
// projection changes as facts are applied in order. The rules are held in a table of scenarios,
// each a list of facts with the expected refusal or message key, run by one loop against a fresh
// projection. State carries over from step to step within a scenario, so the order of its steps is
// part of the test. A last test checks the role and text of the messages that accepted facts
// produce.
TEST(InteractionFactTest, JsonForm) {
  InteractionFact created = GoalCreated{"g1", "ship", std::nullopt, 5};
  EXPECT_EQ(*json::to_json(created),
            R"({"type":"goal_created","goal_id":"g1","objective":"ship","token_budget":null,"ts":5})");
  InteractionFact status = GoalStatusChanged{"g1", GoalStatus::BudgetLimited, 6};
  EXPECT_EQ(*json::to_json(status),
            R"({"type":"goal_status_changed","goal_id":"g1","status":"budget_limited","ts":6})");
  InteractionFact selected = SideChatSelected{"s", false, 7};
  EXPECT_EQ(*json::to_json(selected), R"({"type":"side_chat_selected","side_chat_id":"s","selected":false,"ts":7})");

  struct Case {
    const char* line;
    InteractionFact expected;
  };
  // Reading is looser than writing. Unknown keys such as `x` are ignored, a missing `token_budget`
  // on creation reads as no budget, the type may come last or be given as index 0, status 4 stands
  // for BudgetLimited, and an array supplies the fields by position with the type first.
  const std::vector<Case> reads = {
      {R"({"goal_id":"g1","objective":"ship","ts":5,"type":"goal_created","x":1})", GoalCreated{"g1", "ship", {}, 5}},
      {R"({"type":0,"goal_id":"g1","objective":"ship","token_budget":9,"ts":5})", GoalCreated{"g1", "ship", 9, 5}},
      {R"({"type":"goal_status_changed","goal_id":"g1","status":4,"ts":6})",
       GoalStatusChanged{"g1", GoalStatus::BudgetLimited, 6}},
      {R"(["turn_steer_accepted","s1",3,"look",8])", TurnSteerAccepted{"s1", 3, "look", 8}},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.line);
    auto fact = json::from_json<InteractionFact>(c.line);
    ASSERT_TRUE(fact.has_value()) << fact.error().message;
    EXPECT_EQ(*fact, c.expected);
  }
  // These sit just past what is accepted: status 5 follows the valid index 4, and 4294967296 is
  // one more than a u32 holds. A budget update must carry `token_budget`, although creating a goal
  // may leave it out. Only the start of each message is compared.
  const std::vector<std::pair<const char*, const char*>> refusals = {
      {R"({"type":"goal_status_changed","goal_id":"g1","status":5,"ts":6})", "invalid value: integer `5`"},
      {R"({"type":"goal_status_changed","goal_id":"g1","status":"done","ts":6})", "unknown variant `done`"},
      {R"({"type":"goal_budget_updated","goal_id":"g1","ts":6})", "missing field `token_budget`"},
      {R"({"type":"turn_steer_accepted","steer_id":"s","expected_turn":4294967296,"content":"x","ts":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"goal_paused","goal_id":"g1","ts":6})",
       "unknown variant `goal_paused`, expected one of `goal_created`, `goal_objective_updated`"},
  };
  for (const auto& [line, start] : refusals) {
    SCOPED_TRACE(line);
    auto fact = json::from_json<InteractionFact>(line);
    ASSERT_FALSE(fact.has_value());
    EXPECT_EQ(fact.error().message.rfind(start, 0), 0u) << fact.error().message;
  }
}

// One step: a fact and what apply must answer. `refusal` empty = accepted; `key` empty = no message.
struct Step {
  InteractionFact fact;
  std::string refusal;
  std::string key;
};

// The steps run in order on one projection, and `check` then sees the final state. A null `check`
// means the step results are the whole test.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::function<void(const InteractionProjection&)> check;
  /// Set before the first step: the failure the owner latched after a refused replay.
  std::optional<std::string> latched = std::nullopt;
};

// Leaving out the key asserts that the fact is accepted without producing a message, which is how
// repeated facts are told apart from first ones.
Step ok(InteractionFact f, std::string key = "") { return {std::move(f), "", std::move(key)}; }
Step no(InteractionFact f, std::string refusal) { return {std::move(f), std::move(refusal), ""}; }

// The objective is padded with spaces, so scenarios using this helper also pass through trimming.
// One of them repeats the goal with the trimmed text and expects no change.
GoalCreated goal(std::string id = "g1", std::optional<std::uint64_t> budget = std::nullopt, std::uint64_t ts = 10) {
  return {std::move(id), "  ship the feature  ", budget, ts};
}
// The goal id is fixed to `g1`, so this helper fits only scenarios whose current goal has that id.
GoalStatusChanged status(GoalStatus s, std::uint64_t ts = 20) { return {"g1", s, ts}; }

TEST(InteractionProjectionTest, Rules) {
  using enum GoalStatus;
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // Some steps also fix which refusal wins. A blank objective sent under the wrong goal id reports
  // the objective, and an empty continuation id sent to a paused goal reports the id, so field
  // limits are checked before state. Many scenarios repeat a fact with a later `ts` to show that
  // repetition is accepted without effect.
  const std::vector<Scenario> scenarios = {
      {"goal without budget, trimmed objective",
       {ok(goal())},
       [](const auto& p) {
         ASSERT_TRUE(p.goal);
         EXPECT_EQ(p.goal->objective, "ship the feature");
         EXPECT_FALSE(p.goal->token_budget);
         EXPECT_EQ(p.goal->status, Active);
         EXPECT_EQ(p.goal->created_at, 10u);
       }},
      {"zero budget", {no(goal("g1", 0), "goal token budget must be positive")}, nullptr},
      {"identifier limits",
       {no(GoalCreated{std::string(129, 'g'), "x", {}, 1}, "goal id must contain 1 to 128 characters"),
        no(GoalCreated{"   ", "x", {}, 1}, "goal id must contain 1 to 128 characters"),
        no(GoalCreated{"g", std::string(4097, 'o'), {}, 1}, "goal objective must contain 1 to 4096 characters"),
        no(GoalCreated{"g", " \t ", {}, 1}, "goal objective must contain 1 to 4096 characters"),
        ok(GoalCreated{std::string(128, 'g'), std::string(4096, 'o'), {}, 1})},
       nullptr},
      {"same goal again changes nothing",
       {ok(goal("g1", 100, 10)), ok(GoalCreated{"g1", "ship the feature", 100, 99})},
       [](const auto& p) { EXPECT_EQ(p.goal->updated_at, 10u); }},
      {"an unfinished goal is not replaced",
       {ok(goal()), ok(status(Paused)), no(goal("g2"), "cannot replace an unfinished goal")},
       nullptr},
      {"a complete goal is replaced with counters at zero",
       {ok(goal()), ok(GoalProgressAccounted{"g1", 50, 5, 11}), ok(status(Complete)), ok(goal("g2", 7, 30))},
       [](const auto& p) {
         EXPECT_EQ(p.goal->goal_id, "g2");
         // The first goal had used 50 tokens before completing; the new one starts from zero
         // instead of inheriting them.
         EXPECT_EQ(p.goal->tokens_used, 0u);
         EXPECT_EQ(p.goal->token_budget, 7u);
       }},
      {"identity checks",
       {ok(goal()), no(GoalObjectiveUpdated{"other", "x", 1}, "goal identity does not match the current goal"),
        no(GoalObjectiveUpdated{"other", " ", 1}, "goal objective must contain 1 to 4096 characters"),
        no(GoalCleared{"other", 1}, "goal clear identity does not match the active goal")},
       nullptr},
      {"status transitions",
       {ok(goal()), ok(status(Active)), ok(status(Paused)),
        no(status(Blocked), "invalid goal status transition: paused -> blocked"), ok(status(Active)),
        ok(status(Blocked)), no(status(Complete), "invalid goal status transition: blocked -> complete"),
        ok(status(Active)), ok(status(Complete)),
        no(status(Active), "invalid goal status transition: complete -> active")},
       nullptr},
      {"budget limited resumes only with room",
       {ok(goal("g1", 100)), ok(GoalProgressAccounted{"g1", 100, 1, 11}), ok(status(BudgetLimited)),
        no(status(Active), "cannot resume a budget-limited goal without increasing its budget"),
        no(status(Paused), "invalid goal status transition: budget_limited -> paused"),
        no(GoalBudgetUpdated{"g1", 100, 12}, "goal token budget must exceed tokens already used"),
        ok(GoalBudgetUpdated{"g1", 101, 12})},
       [](const auto& p) {
         // With 100 of 100 tokens used, a budget of 100 is refused because it must exceed the
         // usage, and 101 is accepted. The status stays BudgetLimited until a separate status fact
         // resumes the goal.
         EXPECT_EQ(p.goal->status, BudgetLimited) << "a budget change does not resume the goal";
         // `p` is const here, so further facts are applied to a copy.
         InteractionProjection copy = p;
         EXPECT_TRUE(copy.apply(status(Active)).has_value());
       }},
      {"a goal without budget always resumes",
       {ok(goal()), ok(GoalProgressAccounted{"g1", 1000, 1, 11}), ok(status(BudgetLimited)), ok(status(Active))},
       nullptr},
      {"progress saturates",
       {ok(goal()), ok(GoalProgressAccounted{"g1", std::numeric_limits<std::uint64_t>::max() - 1, 3, 11}),
        ok(GoalProgressAccounted{"g1", 5, std::numeric_limits<std::uint64_t>::max(), 12})},
       [](const auto& p) {
         // The sum is max - 1 plus 5, which would wrap round to 3 in plain unsigned arithmetic;
         // the counter must stop at the maximum instead. The seconds do the same with 3 plus max.
         EXPECT_EQ(p.goal->tokens_used, std::numeric_limits<std::uint64_t>::max());
         EXPECT_EQ(p.goal->time_used_seconds, std::numeric_limits<std::uint64_t>::max());
         EXPECT_EQ(p.goal->updated_at, 12u);
       }},
      {"clear with no goal, then clear the goal",
       {ok(GoalCleared{"anything", 1}), ok(goal()), ok(status(Paused)), ok(GoalCleared{"g1", 2}), ok(goal("g2"))},
       [](const auto& p) { EXPECT_EQ(p.goal->goal_id, "g2"); }},
      {"continuations",
       {ok(goal()), ok(GoalContinuationRequested{"c1", "g1", "keep going", 11}, "goal-continuation:c1"),
        ok(GoalContinuationRequested{"c1", "g1", "keep going", 12}), ok(status(Paused)),
        no(GoalContinuationRequested{"c2", "g1", "more", 13}, "goal continuation requires an active goal"),
        no(GoalContinuationRequested{"", "g1", "more", 13}, "continuation id must contain 1 to 128 characters")},
       nullptr},
      {"steers",
       {ok(TurnSteerAccepted{"s1", 3, "look here", 1}, "steer:s1"), ok(TurnSteerAccepted{"s1", 3, "look here", 2}),
        no(TurnSteerAccepted{"s1", 3, "look there", 2}, "steer identity was reused with different content"),
        no(TurnSteerAccepted{"s1", 4, "look here", 2}, "steer identity was reused with different content"),
        no(TurnSteerAccepted{"s2", 3, " \n", 2}, "steer content must not be empty"),
        no(TurnSteerApplied{"s9", 3, 2}, "cannot apply an unknown steer"),
        ok(TurnSteerAccepted{"s2", 4, "b", 3}, "steer:s2")},
       [](const auto& p) {
         EXPECT_EQ(p.pending_steers_for_turn(3), std::vector<std::string>{"s1"});
         // No steer was accepted for turn 5, so the lookup gives an empty list, not an error.
         EXPECT_TRUE(p.pending_steers_for_turn(5).empty());
         EXPECT_EQ(p.pending_steers().size(), 2u);
         InteractionProjection copy = p;
         // The steer was accepted for turn 3 but is applied in turn 4, so the two turns need not
         // match. Applying it again is accepted too, whereas a steer that was never accepted is
         // refused.
         ASSERT_TRUE(copy.apply(TurnSteerApplied{"s1", 4, 5}).has_value());
         ASSERT_TRUE(copy.apply(TurnSteerApplied{"s1", 4, 5}).has_value());
         EXPECT_TRUE(copy.pending_steers_for_turn(3).empty());
         // Only the unapplied steer remains, paired with the turn it was accepted for.
         EXPECT_EQ(copy.pending_steers(), (std::vector<std::pair<std::string, std::uint32_t>>{{"s2", 4}}));
       }},
      {"side chat exclusivity",
       {ok(SideChatOpened{"sc1", 4, 1}),
        ok(SideChatOpened{"sc1", 4, 2}),
        no(SideChatOpened{"sc2", 4, 2}, "a side chat is already open"),
        no(SideChatSelected{"sc2", false, 3}, "side chat identity does not match the current side chat"),
        ok(SideChatSelected{"sc1", false, 3}),
        ok(SideChatUserMessage{"sc1", "m1", "why?", 4}),
        no(SideChatUserMessage{"sc1", "m2", "and?", 5}, "a side chat request is already active"),
        ok(SideChatUserMessage{"sc1", "m1", "why?", 5}),
        no(SideChatUserMessage{"sc1", "m1", "other", 5}, "side chat message identity was reused"),
        no(SideChatAssistantMessage{"sc1", "m1", "because", 5}, "side chat message identity was reused"),
        ok(SideChatAssistantMessage{"sc1", "a1", "because", 6}),
        no(SideChatAssistantMessage{"sc1", "a2", "more", 7}, "side chat assistant message has no active request"),
        ok(SideChatAssistantMessage{"sc1", "a1", "because", 7}),
        ok(SideChatUserMessage{"sc1", "m2", "again", 8}),
        ok(SideChatFailed{"sc1", "m2", "timeout", 9}),
        ok(SideChatFailed{"sc1", "m2", "timeout", 10}),
        no(SideChatFailed{"sc1", "m2", "other", 10}, "side chat failure has no active request"),
        no(SideChatUserMessage{"sc1", "m3", "  ", 11}, "side chat message must not be empty"),
        no(SideChatUserMessage{"sc1", std::string(129, 'm'), "x", 11},
           "side chat message id must contain 1 to 128 characters"),
        ok(SideChatClosed{"sc1", 12}),
        ok(SideChatClosed{"sc1", 13}),
        no(SideChatUserMessage{"sc1", "m4", "x", 14}, "cannot message a closed side chat"),
        no(SideChatSelected{"sc1", true, 14}, "cannot select a closed side chat")},
       [](const auto& p) {
         ASSERT_TRUE(p.side_chat);
         EXPECT_FALSE(p.side_chat->open);
         EXPECT_FALSE(p.side_chat->selected);
         // The three are `m1`, `a1` and `m2`. Repeated facts add no second copy, and the failure
         // of `m2` ends its request but leaves the message in the list.
         EXPECT_EQ(p.side_chat->messages.size(), 3u);
         EXPECT_EQ(p.side_chat->last_error, "timeout");
         // The close at 12 is the last change; the repeated close at 13 must not move the time.
         EXPECT_EQ(p.side_chat->updated_at, 12u);
         InteractionProjection copy = p;
         ASSERT_TRUE(copy.apply(SideChatOpened{"sc2", 9, 20}).has_value());
         EXPECT_TRUE(copy.side_chat->messages.empty()) << "reopening replaces the closed chat";
         // Opening a chat also selects it, with no separate selection fact.
         EXPECT_TRUE(copy.side_chat->open && copy.side_chat->selected);
       }},
      {"a latched failure refuses even valid facts",
       {no(GoalCreated{"g", "valid", {}, 1}, "journal replay refused: boom"),
        no(GoalCleared{"g", 1}, "journal replay refused: boom")},
       nullptr,
       "journal replay refused: boom"},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    InteractionProjection p;
    // Has to be set before the first step, since a latched failure makes `apply` return that same
    // text for facts that would otherwise be valid.
    p.failure = scenario.latched;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = scenario.steps[i];
      // A full copy taken before each step lets the refusal branch compare the whole state, so a
      // fact that is refused after a partial update would be caught.
      const InteractionProjection before = p;
      auto result = p.apply(step.fact);
      if (!step.refusal.empty()) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), step.refusal);
        EXPECT_EQ(p, before) << "a refusal changes nothing";
        // A refused step has no message to inspect. The next step continues from the unchanged
        // state, which lets one scenario mix refusals and accepted facts.
        continue;
      }
      ASSERT_TRUE(result.has_value()) << result.error();
      if (step.key.empty()) {
        // The outer result says whether the fact was accepted, the inner optional whether it
        // produced a message. A repeated steer or continuation succeeds with the inner one empty,
        // so the same message is not issued twice.
        EXPECT_FALSE(result->has_value());
      } else {
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->key, step.key);
      }
    }
    if (scenario.check) scenario.check(p);
  }
}

TEST(InteractionProjectionTest, MessagesCarryTheFactText) {
  InteractionProjection p;
  auto steer = p.apply(TurnSteerAccepted{"s1", 1, "  use tabs ", 1});
  ASSERT_TRUE(steer.has_value() && steer->has_value());
  // The spaces around the steer text survive, unlike those of a goal objective, although a steer
  // of whitespace alone is refused. A steer becomes a user message, a continuation a system
  // message.
  EXPECT_EQ((*steer)->message, Message::user("  use tabs "));
  // The continuation below needs an active goal, so one is created first.
  ASSERT_TRUE(p.apply(GoalCreated{"g", "o", {}, 1}).has_value());
  auto cont = p.apply(GoalContinuationRequested{"c", "g", "continue", 2});
  ASSERT_TRUE(cont.has_value() && cont->has_value());
  EXPECT_EQ((*cont)->message, Message::system("continue"));
}

}  // namespace
}  // namespace mirvak::kernel::model
