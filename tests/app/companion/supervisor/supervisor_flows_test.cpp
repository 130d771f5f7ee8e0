// Longer flows on hosted sessions: a question answered from the phone, a goal that ran out of
// budget, a receipt that could not be written, and two first commands for one session at once.
#include "app/companion/supervisor/session_supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/session_lock.hpp"
#include "app/companion/supervisor/supervisor_rig.hpp"
#include "kernel/util/sha256.hpp"
#include "support/file_state.hpp"

namespace mirvak::app::companion::supervisor::testing {
namespace {

class SupervisorFlowsTest : public SupervisorRig {
 protected:
  std::string started_for_phone(CompanionSessionSupervisor& s) {
    auto started = run(s.start_session("repo", std::nullopt));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    if (!started) return "";
    auto granted = run(s.request_control("phone-1", *started->session_id, 1));
    EXPECT_TRUE(granted.has_value()) << (granted ? "" : granted.error());
    return *started->session_id;
  }

  std::optional<kernel::model::SessionGoal> goal_of(CompanionSessionSupervisor& s, const std::string& id) {
    auto snapshots = run(s.interaction_snapshots());
    if (!snapshots) return std::nullopt;
    for (const auto& snapshot : *snapshots) {
      if (snapshot.session_id == id) return snapshot.goal;
    }
    return std::nullopt;
  }
};

TEST_F(SupervisorFlowsTest, QuestionToolWaitsForThePhonesAnswer) {
  auto& s = supervisor();
  const std::string id = started_for_phone(s);
  ASSERT_FALSE(id.empty());
  server_.push(test_support::tool_call_then_answer(
      "request_user_input",
      R"({"questions":[{"id":"color","question":"Which colour?","options":[{"label":"Red","description":"warm"}]}]})",
      "Red it is"));
  auto accepted = run(s.input("phone-1", "cmd-1", id, "ask me", kernel::util::sha256_hex("ask me"), 0, 2));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();

  std::optional<interaction::InteractionOpenedItem> opened;
  ASSERT_TRUE(eventually([&] {
    for (auto& item : s.drain_interaction_projections()) {
      if (auto* o = std::get_if<interaction::InteractionOpenedItem>(&item)) opened = *o;
    }
    return opened.has_value();
  }));
  EXPECT_EQ(opened->session_id, id);
  EXPECT_EQ(server_.chat_requests().size(), 1u) << "the tool waits for the answer";

  const nlohmann::json answers = {{"color", {"Red"}}};
  auto first = run(s.user_input(id, opened->request_id, "resp-1", answers));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(*first);
  auto repeat = run(s.user_input(id, opened->request_id, "resp-1", answers));
  ASSERT_TRUE(repeat.has_value()) << repeat.error();
  EXPECT_FALSE(*repeat) << "an identical repeat resolves nothing";
  ASSERT_TRUE(wait_for_chat(2));
  EXPECT_NE(server_.chat_requests()[1].body.find("answered"), std::string::npos);

  // Answers for a session this host does not have are refused before the coordinator.
  auto elsewhere = run(s.user_input("not-here", opened->request_id, "resp-2", answers));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(), "Session is not available on this Host");
}

TEST_F(SupervisorFlowsTest, GoalChecksFollowTheGoalsStatusAndBudget) {
  auto& s = supervisor();
  const std::string id = started_for_phone(s);
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 3; ++i) server_.push(test_support::streamed_text_answer("working on it"));

  auto set = run(s.set_goal(id, 0, std::nullopt, "write the docs", std::uint64_t{1}));
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->state, "accepted");
  // One continuation turn spends more than the budget of one token.
  std::optional<kernel::model::SessionGoal> goal;
  ASSERT_TRUE(eventually([&] {
    goal = goal_of(s, id);
    return goal && goal->status == kernel::model::GoalStatus::BudgetLimited;
  })) << (goal ? std::string(kernel::model::as_str(goal->status)) : std::string("no goal"));
  ASSERT_GT(goal->tokens_used, 1u);
  // Turns toward a goal are no phone input: the input epoch has not moved.
  const auto epoch = run(s.resume_session(id, 0));
  ASSERT_TRUE(epoch.has_value()) << epoch.error();

  using Op = std::function<boost::asio::awaitable<std::expected<gateway::SessionCommandOutcome, std::string>>()>;
  struct GoalRow {
    const char* label;
    Op op;
    const char* error;
  };
  const std::uint64_t e = epoch->epoch;
  const std::string gid = goal->goal_id;
  const std::vector<GoalRow> rows = {
      {"new goal over a live one", [&] { return s.set_goal(id, e, std::nullopt, "other", std::nullopt); },
       "goal identity conflict"},
      {"set under another id", [&] { return s.set_goal(id, e, std::string("other-goal"), "x", std::nullopt); },
       "goal identity conflict"},
      {"budget not above the tokens used", [&] { return s.set_goal(id, e, gid, "x", goal->tokens_used); },
       "goal token budget must exceed tokens already used"},
      {"pause a goal that is not active", [&] { return s.pause_goal(id, e, gid); }, "goal identity or status conflict"},
      {"resume without budget left", [&] { return s.resume_goal(id, e, gid); },
       "goal identity, status, or budget conflict"},
      {"clear another id", [&] { return s.clear_goal(id, e, "other-goal"); }, "goal identity conflict"},
  };
  for (const auto& row : rows) {
    auto result = run(row.op());
    ASSERT_FALSE(result.has_value()) << row.label;
    EXPECT_EQ(result.error(), row.error) << row.label;
  }
  auto cleared = run(s.clear_goal(id, e, gid));
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  ASSERT_TRUE(eventually([&] { return !goal_of(s, id).has_value(); }));
}

TEST_F(SupervisorFlowsTest, UnwritableReceiptUndoesTheInputOffer) {
  auto& s = supervisor();
  const std::string id = started_for_phone(s);
  ASSERT_FALSE(id.empty());
  // The receipts file cannot be opened for appending while a folder stands in its place.
  const auto receipts = session_folder(id) / "companion-receipts.jsonl";
  ASSERT_FALSE(fs::exists(receipts));
  fs::create_directory(receipts);
  const std::string digest = kernel::util::sha256_hex("hi");
  auto refused = run(s.input("phone-1", "cmd-1", id, "hi", digest, 0, 2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(server_.chat_requests().empty());

  // Nothing of the offer stays: the same command is taken as new once the file can be written.
  fs::remove(receipts);
  server_.push(test_support::streamed_text_answer("Hello"));
  auto accepted = run(s.input("phone-1", "cmd-1", id, "hi", digest, 0, 2));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->epoch, 1u);
  ASSERT_TRUE(wait_for_chat(1));
  const std::string written = test_support::file_text(receipts);
  EXPECT_TRUE(written.starts_with(R"({"kind":"pending","device_id":"phone-1","command_id":"cmd-1")")) << written;
  EXPECT_EQ(test_support::mode_of(receipts), 0600u);
}

TEST_F(SupervisorFlowsTest, SimultaneousFirstCommandsHostTheSessionOnce) {
  auto& s = supervisor();
  auto started = run(s.start_session("repo", std::nullopt));
  ASSERT_TRUE(started.has_value()) << started.error();
  // A second supervisor on the same home finds the session stored but not hosted.
  stop_supervisor();
  auto second = build(options());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  supervisor_ = *second;
  const std::string id = *started->session_id;
  // Two commands at once: the second waits for the first one's hosting (which waits on the blocking
  // pool for the session lock) instead of failing on the lock it holds.
  auto first = boost::asio::co_spawn(executor(), supervisor_->resume_session(id, 0), boost::asio::use_future);
  auto other = boost::asio::co_spawn(executor(), supervisor_->resume_session(id, 0), boost::asio::use_future);
  ASSERT_EQ(first.wait_for(kSupervisorDeadline), std::future_status::ready);
  ASSERT_EQ(other.wait_for(kSupervisorDeadline), std::future_status::ready);
  const auto a = first.get();
  const auto b = other.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(*a, *b);
  auto listed = run(supervisor_->list_sessions());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, "online");
}

TEST_F(SupervisorFlowsTest, CollectedUpdatesFollowTheControllerVersion) {
  auto& s = supervisor();
  auto started = run(s.start_session("repo", std::nullopt));
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string id = *started->session_id;

  // First seen: reported with its lease and the session header.
  auto first = run(s.collect_session_updates());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].session_id, id);
  EXPECT_EQ(first[0].controller, (session::ControllerLeaseSnapshot{"desktop", "desktop", 1}));
  EXPECT_FALSE(first[0].projections.empty());
  // Then nothing until something changes.
  ASSERT_TRUE(eventually([&] { return run(s.collect_session_updates()).empty(); }));
  auto granted = run(s.request_control("phone-1", id, 1));
  ASSERT_TRUE(granted.has_value()) << granted.error();
  auto moved = run(s.collect_session_updates());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].controller, (session::ControllerLeaseSnapshot{"mobile", "phone-1", 2}));

  // Once stopped, the host serves nothing: its sessions are offline and their locks are free.
  run(s.shutdown());
  EXPECT_TRUE(run(s.collect_session_updates()).empty());
  for (const auto& text : {run(s.resume_session(id, 0)), run(s.start_session("repo", std::nullopt))}) {
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "Session runtime is offline");
  }
  auto listed = run(s.list_sessions());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, "idle");
  EXPECT_TRUE(adapters::lock_file_now(session_folder(id) / "session.lock", /*exclusive=*/true).has_value());
}

}  // namespace
}  // namespace mirvak::app::companion::supervisor::testing
