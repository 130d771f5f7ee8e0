// Goals in the runtime: the user's commands, accounting after each turn and continuation turns.
#include "kernel/runtime/runtime_goals.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/turn/loop_tools.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/ports/approval.hpp"
#include "kernel/ports/policy.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/tools/goal_tools.hpp"
#include "runtime_fixture.hpp"

namespace mirvak::kernel::runtime {
namespace {

using namespace testing;
using engine::testing::ScriptedAttempt;
using model::GoalStatus;

// Tests goals from their text helpers up to whole runtime runs. CommandRig applies single commands
// to a session with no runtime around it. The later tests queue intents on a handle, run the
// runtime's task against scripted model answers, and compare the journal, the published events,
// the replies and the requests the model received. Token use is scripted as well, so budgets can
// be checked to the exact number; answer_using gives an answer that only talks, with its total
// split into two parts that add up even when it is odd.
ScriptedAttempt answer_using(std::string text, std::uint32_t total_tokens) {
  return ScriptedAttempt{
      std::nullopt,
      {engine::testing::text_delta(std::move(text)),
       engine::testing::finish_delta(
           "stop", model::TokenUsage{total_tokens / 2, total_tokens - total_tokens / 2, total_tokens, std::nullopt})},
      std::nullopt};
}

// Spells out the whole prompt, so a change to the runtime's wording has to be made here too. The
// objective goes in as given: callers pass it already escaped.
std::string continuation(std::string_view objective, std::uint64_t used, std::string_view remaining) {
  return "<goal_context>\nContinue working toward the active goal.\nObjective: " + std::string(objective) +
         "\nTokens used: " + std::to_string(used) + "\nRemaining tokens: " + std::string(remaining) +
         "\nDo not stop merely because this is another continuation. Mark the goal complete only when the objective "
         "is achieved, or blocked only after a genuine repeated external blocker.\n</goal_context>";
}

/// A session wired to the rig's journal and hub, for goal commands run on their own.
struct CommandRig {
  // No answers are scripted, as these commands are applied without asking the model anything.
  TurnRig rig{std::vector<engine::testing::ScriptedAttempt>{}};
  std::shared_ptr<engine::Session> session = std::make_shared<engine::Session>(
      engine::Session::new_session("session-1", "/work", engine::TaskStore::empty("session-1"), false));
  CommandRig() {
    // Both hooks must be in place before the first command, because the tests read its outcome
    // back from the session as well as from the journal and the store.
    engine::register_session_subscriber(rig.context.write_context(), session);
    engine::attach_wal_interaction_writer(rig.context.write_context(), *session);
  }
  void run(GoalIntent command) {
    asio::io_context io;
    // The lambda captures nothing; its arguments live in the coroutine frame, so command is still
    // there while the apply step is awaited. The context is run within this call, so a command has
    // finished by the time run returns.
    auto body = [](CommandRig* self, GoalIntent command) -> asio::awaitable<void> {
      auto applying = apply_goal_command(self->rig.context, *self->session, command);
      auto applied = co_await std::move(applying);
      // A refused command still counts as applied: the refusal goes to the user as a reply, and an
      // error here means that applying it failed.
      EXPECT_TRUE(applied) << applied.error().to_string();
    };
    test_support::run_bounded(io, body(this, std::move(command)));
  }
  // Throws when there is no goal, so a Set must have gone before.
  GoalStatus status() const { return session->goal_snapshot().value().status; }
};

TEST(RuntimeGoals, ShowLineAndMarkupEscaping) {
  model::SessionGoal goal;
  goal.objective = "ship it";
  goal.token_budget = 10000;
  goal.tokens_used = 1200;
  goal.time_used_seconds = 35;
  EXPECT_EQ(goal_show_line(goal), "[goal] active \u00B7 ship it \u00B7 tokens 1200/10000 \u00B7 35s");
  goal.token_budget.reset();
  goal.status = GoalStatus::BudgetLimited;
  EXPECT_EQ(goal_show_line(goal), "[goal] budget_limited \u00B7 ship it \u00B7 tokens 1200/unbounded \u00B7 35s");
  EXPECT_EQ(goal_show_line(std::nullopt), "[goal] none");
  EXPECT_EQ(escape_goal_markup("a<b & c"), "a&lt;b &amp; c");
  // Text that looks escaped is escaped again, its ampersand included, so undoing the escape gives
  // back what was typed. The ampersands that the escaping itself adds are not doubled.
  EXPECT_EQ(escape_goal_markup("&lt;>"), "&amp;lt;&gt;");
}

TEST(RuntimeGoals, CommandsCommitTheirFactsAndAnswerBadInputWithoutEndingAnything) {
  CommandRig c;
  c.run(goal_intent::Show{});
  c.run(goal_intent::Set{"   ", std::nullopt});
  c.run(goal_intent::Pause{});
  c.run(goal_intent::Resume{});
  c.run(goal_intent::Clear{});
  // Five commands, two replies: without a goal, Pause, Resume and Clear do nothing and stay
  // silent.
  EXPECT_EQ(c.rig.sink->replies, (V{"[goal] none", "[goal] objective must not be empty"}));
  EXPECT_TRUE(c.rig.wal->entries().empty());

  c.run(goal_intent::Set{"  first  ", 500});
  const auto goal = c.session->goal_snapshot().value();
  // The blanks around the objective are trimmed before it is stored.
  EXPECT_EQ(goal.objective, "first");
  EXPECT_EQ(goal.token_budget, 500u);

  // An unchanged objective is still recorded; a new budget comes before it; paused comes back active.
  c.run(goal_intent::Pause{});
  EXPECT_EQ(c.status(), GoalStatus::Paused);
  c.run(goal_intent::Set{"first", 800});
  EXPECT_EQ(c.status(), GoalStatus::Active);
  // Set on an existing goal changes it in place, so its id stays the same.
  EXPECT_EQ(c.session->goal_snapshot()->goal_id, goal.goal_id);
  const auto objectives = facts_of<model::GoalObjectiveUpdated>(c.rig);
  // One update and not two: the first Set created the goal, which is not recorded as an objective
  // update.
  ASSERT_EQ(objectives.size(), 1u);
  EXPECT_EQ(objectives[0].objective, "first");
  EXPECT_EQ(facts_of<model::GoalBudgetUpdated>(c.rig).size(), 1u);
  c.run(goal_intent::Set{"first", 800});  // same budget: no budget fact
  EXPECT_EQ(facts_of<model::GoalBudgetUpdated>(c.rig).size(), 1u);
  EXPECT_EQ(facts_of<model::GoalObjectiveUpdated>(c.rig).size(), 2u);

  // Facts the projection refuses are answered, and nothing of the command is written.
  const auto before = c.rig.wal->entries().size();
  // No tokens are used yet, and a budget has to be above the used count, so 0 is refused.
  c.run(goal_intent::Set{"other", 0});
  // One character over the limit of 4096, with a budget that would be valid alone. If facts were
  // written one by one, the budget of 900 would get in before the objective is refused; the check
  // below that it is still 800 rules that out.
  c.run(goal_intent::Set{std::string(4097, 'x'), 900});
  EXPECT_EQ(c.rig.wal->entries().size(), before);
  EXPECT_EQ(c.rig.sink->replies.back(), "[goal] goal objective must contain 1 to 4096 characters");
  EXPECT_EQ(c.rig.sink->replies[c.rig.sink->replies.size() - 2],
            "[goal] goal token budget must exceed tokens already used");
  EXPECT_EQ(c.session->goal_snapshot()->token_budget, 800u);

  // Show, then Clear, then Set on nothing creates a new goal.
  c.run(goal_intent::Show{});
  EXPECT_EQ(c.rig.sink->replies.back(), "[goal] active \u00B7 first \u00B7 tokens 0/800 \u00B7 0s");
  c.run(goal_intent::Clear{});
  EXPECT_FALSE(c.session->goal_snapshot());
  auto cleared = c.rig.store->of<model::events::GoalCleared>();
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].goal_id, goal.goal_id);
  c.run(goal_intent::Set{"second", std::nullopt});
  EXPECT_NE(c.session->goal_snapshot()->goal_id, goal.goal_id);
  const auto updates = c.rig.store->of<model::events::GoalUpdated>();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().token_budget, std::nullopt);
  EXPECT_EQ(updates.back().status, GoalStatus::Active);
}

TEST(RuntimeGoals, ContinuationsRunWithinTheBudgetAndStopWhenItIsUsedUp) {
  TurnRig rig({answer_using("one", 60), answer_using("two", 60), answer_using("three", 60), answer_using("four", 60)});
  auto rs = make_runtime(rig);
  // Sent before the task runs, so the intent waits in the queue and is the first thing the runtime
  // sees.
  ASSERT_TRUE(rs.handle.send(intent::Goal{goal_intent::Set{"reach a<b & c", 100}}));
  auto& handle = rs.handle;
  // Also waits for the turn to end, since the new count alone does not show that the runtime is
  // idle again.
  auto status_is = [&](GoalStatus s, std::uint64_t used) {
    auto goal = handle.goal_snapshot();
    return goal && goal->status == s && goal->tokens_used == used && !handle.active_turn();
  };
  // Each answer only talks: after it the goal waits until the user sets or resumes it again.
  auto settled_after = [&](std::size_t continuations) {
    return facts_of<model::GoalContinuationRequested>(rig).size() == continuations &&
           rig.provider->requests.size() == continuations && !handle.active_turn();
  };
  auto result = run_task(rs, [&]() -> asio::awaitable<void> {
    auto first = eventually([&] { return settled_after(1) && status_is(GoalStatus::Active, 60); });
    EXPECT_TRUE(co_await std::move(first));
    EXPECT_TRUE(handle.send(intent::Goal{goal_intent::Set{"reach a<b & c", 100}}));
    // The second turn starts with 40 tokens left and uses 60. It is not cut short; the total of
    // 120 then moves the goal to budget_limited.
    auto limited = eventually([&] { return status_is(GoalStatus::BudgetLimited, 120); });
    EXPECT_TRUE(co_await std::move(limited));
    // Refused, because 120 used is past the budget of 100. The status does not change, so the
    // reply is the sign to wait for.
    EXPECT_TRUE(handle.send(intent::Goal{goal_intent::Resume{}}));
    auto answered = eventually([&] { return !replies(rig).empty(); });
    EXPECT_TRUE(co_await std::move(answered));
    // A larger budget leaves the goal limited until it is resumed.
    EXPECT_TRUE(handle.send(intent::Goal{goal_intent::Set{"reach a<b & c", 200}}));
    EXPECT_TRUE(handle.send(intent::Goal{goal_intent::Resume{}}));
    auto third = eventually([&] { return settled_after(3) && status_is(GoalStatus::Active, 180); });
    EXPECT_TRUE(co_await std::move(third));
    // Nothing in the goal changes, yet setting it again earns another continuation, with 20 tokens
    // left. Its 60 bring the total to 240, past 200.
    EXPECT_TRUE(handle.send(intent::Goal{goal_intent::Set{"reach a<b & c", 200}}));
    auto again = eventually([&] { return status_is(GoalStatus::BudgetLimited, 240); });
    EXPECT_TRUE(co_await std::move(again));
    // The handle is still alive, so the runtime has to be told to end.
    EXPECT_TRUE(handle.send(intent::Finish{}));
  });
  ASSERT_TRUE(result) << result.error().to_string();

  EXPECT_EQ(replies(rig), V{"[goal] increase the exhausted budget before resuming"});
  const auto continuations = facts_of<model::GoalContinuationRequested>(rig);
  ASSERT_EQ(continuations.size(), 4u);
  // The remaining tokens are budget minus use at the start of the turn: 100 - 0, 100 - 60 = 40,
  // then with the new budget 200 - 120 = 80 and 200 - 180 = 20.
  EXPECT_EQ(continuations[0].content, continuation("reach a&lt;b &amp; c", 0, "100"));
  EXPECT_EQ(continuations[1].content, continuation("reach a&lt;b &amp; c", 60, "40"));
  EXPECT_EQ(continuations[2].content, continuation("reach a&lt;b &amp; c", 120, "80"));
  EXPECT_EQ(continuations[3].content, continuation("reach a&lt;b &amp; c", 180, "20"));
  EXPECT_NE(continuations[0].continuation_id, continuations[1].continuation_id);

  // Continuations reach the model as system messages; no user message is written for them.
  EXPECT_TRUE(user_texts(rig).empty());
  ASSERT_EQ(rig.provider->requests.size(), 4u);
  const auto& first = rig.provider->requests[0].messages;
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [&](const model::Message& m) {
    return m.role == "system" && m.content == continuations[0].content;
  }));

  V statuses;
  for (const auto& f : facts_of<model::GoalStatusChanged>(rig)) statuses.emplace_back(model::as_str(f.status));
  // Limited at 120, active through the accepted Resume, limited again at 240. The refused Resume
  // and the repeated Sets leave no status fact.
  EXPECT_EQ(statuses, (V{"budget_limited", "active", "budget_limited"}));
  // The facts carry the cost of one turn, not the running total.
  for (const auto& f : facts_of<model::GoalProgressAccounted>(rig)) EXPECT_EQ(f.token_delta, 60u);
  const auto updates = rig.store->of<model::events::GoalUpdated>();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back(),
            (model::events::GoalUpdated{continuations[0].goal_id, GoalStatus::BudgetLimited, 240, 200}));
  EXPECT_EQ(result->stats.total_tokens, 240u);
}

// A continuation that calls no tool and leaves the goal as it was ends the run of continuations: the
// goal stays active and the runtime waits. A user prompt earns the goal one more continuation.
TEST(RuntimeGoals, ContinuationThatDoesNothingLeavesTheGoalWaitingForTheUser) {
  // The fourth answer is a spare: a continuation too many would show up as a fourth request.
  TurnRig rig({answer_using("nothing to do", 10), answer_using("hello to you", 10), answer_using("still nothing", 10),
               answer_using("never asked", 10)});
  auto rs = make_runtime(rig);
  auto& handle = rs.handle;
  ASSERT_TRUE(handle.send(intent::Goal{goal_intent::Set{"tidy up", std::nullopt}}));
  auto idle_after = [&](std::size_t requests) {
    return rig.provider->requests.size() == requests && !handle.active_turn();
  };
  auto result = run_task(rs, [&]() -> asio::awaitable<void> {
    auto settled = eventually([&] { return idle_after(1); });
    EXPECT_TRUE(co_await std::move(settled));
    // Were the runtime to go on, its next continuation would start before this prompt is read.
    EXPECT_TRUE(handle.send(intent::Prompt{"hello"}));
    // Three requests: the first continuation, the user's prompt, and the one continuation that the
    // prompt earns.
    auto answered = eventually([&] { return idle_after(3); });
    EXPECT_TRUE(co_await std::move(answered));
    EXPECT_TRUE(handle.send(intent::Finish{}));
  });
  ASSERT_TRUE(result) << result.error().to_string();

  ASSERT_EQ(rig.provider->requests.size(), 3u);
  // The order matters as well as the count: the prompt is answered first, and the continuation, a
  // system message, follows it.
  EXPECT_EQ(rig.provider->requests[1].messages.back(), model::Message::user("hello"));
  EXPECT_EQ(rig.provider->requests[2].messages.back().role, "system");
  EXPECT_EQ(facts_of<model::GoalContinuationRequested>(rig).size(), 2u);
  EXPECT_EQ(rs.session->goal_snapshot().value().status, GoalStatus::Active);
}

// The front end is gone (its input ended): the turn it asked for runs, and no continuation follows.
// A REPL whose piped input ends drops its handles this way; its goal waits for the next run rather
// than driving the model with nobody there.
TEST(RuntimeGoals, NoContinuationStartsOnceEveryHandleIsGoneAsWhenPipedInputEnds) {
  TurnRig rig({answer_using("hello back", 10), answer_using("never asked", 10)});
  auto rs = make_runtime(rig);
  ASSERT_TRUE(rs.handle.send(intent::Goal{goal_intent::Set{"tidy up", std::nullopt}}));
  ASSERT_TRUE(rs.handle.send(intent::Prompt{"hello"}));
  // Keeps the session reachable, since rs is destroyed before the task runs and the goal is
  // checked afterwards.
  auto session = rs.session;
  // Taken out first, because the block below destroys rs and its handle with it. The two intents
  // already queued are still read.
  auto task = std::move(rs.task);
  { auto dropped = std::move(rs); }
  asio::io_context io;
  auto result = test_support::run_bounded(io, std::move(task));
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_EQ(rig.provider->requests.size(), 1u);
  EXPECT_EQ(rig.provider->requests[0].messages.back(), model::Message::user("hello"));
  // The Set would have started a continuation if a handle were left; here just the prompt's turn
  // runs.
  EXPECT_TRUE(facts_of<model::GoalContinuationRequested>(rig).empty());
  EXPECT_EQ(session->goal_snapshot().value().status, GoalStatus::Active);
  EXPECT_EQ(rig.store->tags().back(), "session_end");
}

TEST(RuntimeGoals, TheModelCompletesTheGoalAndTheRuntimeEndsOnceHandlesAreGone) {
  engine::testing::ScriptedAttempt complete{
      std::nullopt,
      {engine::testing::call_delta(0, "c1", "update_goal", R"({"status":"complete"})"),
       engine::testing::finish_delta("tool_calls")},
      std::nullopt};
  // Both answers belong to one continuation: the first calls the tool, the second follows the
  // tool's result. Hence two requests but a single continuation fact below.
  TurnRig rig({complete, answer_using("goal reached", 10)});
  // The scripted tool call is really carried out, so this rig needs a policy, an approval port and
  // a tool path, which the talk-only tests do without.
  rig.context.policy = std::make_shared<ports::PassThroughPolicy>();
  rig.context.approval = std::make_shared<ports::NullApprovalPort>();
  rig.context.tool_path = std::make_shared<engine::DefaultToolCallPath>(engine::ToolPathSettings{});
  model::ToolRegistry registry;
  registry.register_tool(std::make_shared<tools::UpdateGoalTool>());
  auto rs = make_runtime(rig, {}, registry);
  ASSERT_TRUE(rs.handle.send(intent::Goal{goal_intent::Set{"finish the port", std::nullopt}}));
  auto session = rs.session;
  // A shared optional lets the coroutine destroy the handle at a moment it chooses, although the
  // test keeps its own pointer to the same object.
  auto handle = std::make_shared<std::optional<RuntimeHandle>>(std::move(rs.handle));
  auto task = std::move(rs.task);
  { auto dropped = std::move(rs); }
  asio::io_context io;
  auto body = [](asio::awaitable<RuntimeResult> t, std::shared_ptr<engine::Session> session,
                 std::shared_ptr<std::optional<RuntimeHandle>> handle) -> asio::awaitable<RuntimeResult> {
    auto ex = co_await asio::this_coro::executor;
    auto running = async::spawn(ex, std::move(t));
    auto completed = eventually([&] {
      auto goal = session->goal_snapshot();
      // The goal becomes complete in the middle of the turn, when the tool runs. Waiting for the
      // turn to end lets the second answer finish before the handle goes.
      return goal && goal->status == GoalStatus::Complete && !(*handle)->active_turn();
    });
    EXPECT_TRUE(co_await std::move(completed));
    // Empties the optional itself; dropping just this pointer would leave the handle alive through
    // the test's copy. No Finish is sent, so losing the last handle is what ends the runtime.
    handle->reset();
    auto waiting = running.wait();
    auto joined = co_await std::move(waiting);
    if (!joined) throw std::runtime_error("runtime task failed");
    co_return std::move(*joined);
  };
  auto result = test_support::run_bounded(io, body(std::move(task), session, handle));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(session->goal_snapshot().value().status, GoalStatus::Complete);
  EXPECT_EQ(facts_of<model::GoalContinuationRequested>(rig).size(), 1u);
  EXPECT_EQ(rig.provider->requests.size(), 2u);
  EXPECT_EQ(rig.store->tags().back(), "session_end");
}

}  // namespace
}  // namespace mirvak::kernel::runtime
