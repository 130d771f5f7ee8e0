// The runtime session driven only through its handle, over a scripted model.
#include "kernel/runtime/runtime_session.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string_view>
#include <vector>

#include "kernel/model/envelope.hpp"
#include "kernel/async/async_notify.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/util/diagnostics.hpp"
#include "runtime_fixture.hpp"

namespace mirvak::kernel::runtime {
namespace {

using namespace testing;

TEST(RuntimeSession, NinthIntentIsRefusedAsFullAndTheFirstEightRunInOrder) {
  TurnRig rig({});
  auto rs = make_runtime(rig);
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(rs.handle.send(intent::Prompt{"p" + std::to_string(i)}));
  ASSERT_TRUE(rs.handle.send(intent::Finish{}));
  auto ninth = rs.handle.send(intent::Prompt{"p9"});
  ASSERT_FALSE(ninth);
  EXPECT_EQ(to_string(ninth.error()), "intent queue full");
  // A cancel refused by a full channel does not cancel.
  auto cancel = rs.handle.send(intent::CancelCurrentTurn{});
  ASSERT_FALSE(cancel);
  EXPECT_FALSE(rig.context.cancel.is_cancelled());

  auto result = run_task(rs);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(user_texts(rig), (V{"p1", "p2", "p3", "p4", "p5", "p6", "p7"}));
  EXPECT_EQ(result->stats.turns, 7u);
  EXPECT_EQ(rig.store->tags().front(), "session_start");
  EXPECT_EQ(rig.store->tags().back(), "session_end");
  EXPECT_EQ(rig.runner->cleanups, V{"session-1"});

  // Step numbers continue across prompts.
  std::vector<std::uint32_t> turns;
  for (const auto& e : rig.store->of<model::events::TurnStart>()) turns.push_back(e.turn);
  EXPECT_EQ(turns, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(RuntimeSession, FinishThenPromptWhileIdleNeverRunsThePromptAndLaterSendsAreClosed) {
  TurnRig rig({});
  auto rs = make_runtime(rig);
  ASSERT_TRUE(rs.handle.send(intent::Finish{}));
  ASSERT_TRUE(rs.handle.send(intent::Prompt{"never"}));
  auto result = run_task(rs);
  ASSERT_TRUE(result);
  EXPECT_TRUE(user_texts(rig).empty());
  EXPECT_TRUE(rig.provider->requests.empty());
  EXPECT_EQ(result->stats.turns, 0u);

  auto late = rs.handle.send(intent::Prompt{"late"});
  ASSERT_FALSE(late);
  EXPECT_EQ(to_string(late.error()), "runtime channel closed");
}

TEST(RuntimeSession, RetryLastTurnRequeuesThePromptAndBlankPromptsAreIgnored) {
  TurnRig rig({});
  auto rs = make_runtime(rig);
  ASSERT_TRUE(rs.handle.send(intent::RetryLastTurn{}));  // no prompt ran yet: nothing
  ASSERT_TRUE(rs.handle.send(intent::Prompt{"   \t"}));
  ASSERT_TRUE(rs.handle.send(intent::Prompt{"again"}));
  ASSERT_TRUE(rs.handle.send(intent::RetryLastTurn{}));
  ASSERT_TRUE(rs.handle.send(intent::Finish{}));
  auto result = run_task(rs);
  ASSERT_TRUE(result);
  EXPECT_EQ(user_texts(rig), (V{"again", "again"}));
}

TEST(RuntimeSession, InitialPromptIsQueuedUntrimmedUnlessEmpty) {
  for (const std::string& initial : {std::string("  "), std::string()}) {
    TurnRig rig({});
    RuntimeOptions options;
    options.initial_prompt = initial;
    auto rs = make_runtime(rig, options);
    ASSERT_TRUE(rs.handle.send(intent::Finish{}));
    auto result = run_task(rs);
    ASSERT_TRUE(result);
    EXPECT_EQ(user_texts(rig), initial.empty() ? V{} : V{initial});
  }
}

TEST(RuntimeSession, CancelWithNoTurnRunningLeavesTheNextPromptUncancelled) {
  TurnRig rig({engine::testing::answer("done here")});
  auto rs = make_runtime(rig);
  ASSERT_TRUE(rs.handle.send(intent::CancelCurrentTurn{}));
  EXPECT_TRUE(rig.context.cancel.is_cancelled());  // the handle cancels at once
  ASSERT_TRUE(rs.handle.send(intent::Prompt{"work"}));
  ASSERT_TRUE(rs.handle.send(intent::Finish{}));
  auto result = run_task(rs);
  ASSERT_TRUE(result);
  auto finals = rig.store->of<model::events::FinalResult>();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].content, "done here");
  EXPECT_EQ(result->termination, engine::TurnTermination::completed);
}

// An interrupt ends the running turn and the runtime with it, although its handle (and so its intent
// channel) is still there: the prompt queued behind the turn, the steer recovery and the goal never run.
TEST(RuntimeSession, InterruptEndsTheRunningTurnAndStartsNothingAfterIt) {
  auto gate = std::make_shared<async::AsyncNotify>();
  engine::testing::ScriptedAttempt held = engine::testing::answer("never finished");
  held.gate = gate;
  TurnRig rig({held, engine::testing::answer("queued answer"), engine::testing::answer("continuation")});
  auto rs = make_runtime(rig);
  auto& handle = rs.handle;
  ASSERT_TRUE(handle.send(intent::Prompt{"first"}));
  auto result = run_task(rs, [&]() -> asio::awaitable<void> {
    auto running = eventually([&] { return handle.active_turn().has_value() && rig.provider->requests.size() == 1; });
    EXPECT_TRUE(co_await std::move(running));
    EXPECT_TRUE(handle.send(intent::SteerTurn{*handle.active_turn(), "s1", "go left"}));
    EXPECT_TRUE(handle.send(intent::Prompt{"second"}));
    EXPECT_TRUE(handle.send(intent::Goal{goal_intent::Set{"keep going", std::nullopt}}));
    auto accepted =
        eventually([&] { return handle.interaction_snapshot().steers.size() == 1 && handle.goal_snapshot(); });
    EXPECT_TRUE(co_await std::move(accepted));
    handle.interrupter()();
  });
  gate->notify();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(rig.provider->requests.size(), 1u);
  EXPECT_EQ(result->termination, engine::TurnTermination::cancelled);
  EXPECT_EQ(user_texts(rig), V{"first"});
  EXPECT_EQ(rig.store->tags().back(), "session_end");
  EXPECT_EQ(rig.runner->cleanups, V{"session-1"});
  // Closed: nothing more reaches it.
  EXPECT_FALSE(handle.send(intent::Prompt{"late"}));
}

TEST(RuntimeSession, TurnErrorEndsTheTaskButStillCleansUpSubprocesses) {
  TurnRig rig({});
  // session_start, the user message and external_interaction_started are written; then the disk is full.
  rig.wal->fail_once_holding(3, ports::WalError::io("disk full"));
  auto rs = make_runtime(rig);
  ASSERT_TRUE(rs.handle.send(intent::Prompt{"go"}));
  auto result = run_task(rs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "io: wal append: io: disk full");
  EXPECT_EQ(rig.runner->cleanups, V{"session-1"});
  EXPECT_TRUE(rig.store->of<model::events::SessionEnd>().empty());
  EXPECT_FALSE(rs.handle.send(intent::Prompt{"late"}));
}

TEST(RuntimeSession, HandleReportsAuditFolderAndNoActiveTurnWhenIdle) {
  TurnRig rig({});
  auto rs = make_runtime(rig);
  EXPECT_EQ(*rs.audit_dir, "/sessions/s1");
  EXPECT_EQ(rs.handle.session_id(), "session-1");
  EXPECT_FALSE(rs.handle.active_turn());
  EXPECT_FALSE(rs.handle.side_chat_open());
  EXPECT_FALSE(rs.handle.side_chat_selected());
  auto off = create_runtime_session(rig.context, rig.sink, /*audit=*/false, model::ToolRegistry{}, RuntimeOptions{});
  EXPECT_EQ(*off.audit_dir, "/dev/null/mirvakcore-audit-disabled");
}

TEST(RuntimeSession, FactsPublishedOnTheComposedHubReachTheRuntimesSession) {
  // The sub-agent spawner writes its facts through the hub the composition root built; the runtime
  // works on a hub of its own and must still apply them.
  TurnRig rig({});
  auto rs = make_runtime(rig);
  ASSERT_NE(rs.hub, rig.context.hub);
  engine::LoopWriteContext composed;
  composed.wal = rig.wal;
  composed.hub = rig.context.hub;
  composed.clock = rig.clock;
  auto txn = engine::publish_message(composed, model::Message::user("from beside the engine"), std::nullopt);
  ASSERT_TRUE(txn);
  EXPECT_EQ(rs.session->latest_journal_event_id(), *txn);
  ASSERT_EQ(rs.session->snapshot_messages().size(), 1u);
  EXPECT_EQ(rs.session->snapshot_messages()[0].content, "from beside the engine");
}

TEST(RuntimeSession, EventFeedIsForwardedToEverySubscriberAndListensOnlyOnceSomebodySubscribes) {
  TurnRig rig({});
  asio::io_context io;
  RuntimeOptions options;
  options.executor = io.get_executor();
  auto rs = make_runtime(rig, options);
  // A session nobody watches (a headless run) must not wake a forwarding task for every append.
  EXPECT_EQ(rig.store->subscribers(), 0u);
  auto first = rs.handle.subscribe_events();
  auto second = rs.handle.subscribe_events();
  EXPECT_EQ(rig.store->subscribers(), 1u);
  ASSERT_TRUE(rs.handle.send(intent::Prompt{"hello"}));
  ASSERT_TRUE(rs.handle.send(intent::Finish{}));
  auto body = [](asio::awaitable<RuntimeResult> t) -> asio::awaitable<RuntimeResult> {
    auto ran = co_await std::move(t);
    // Let the forwarder pass on what the store published last.
    co_await test_support::yield_a_few(16);
    co_return ran;
  };
  auto result = test_support::run_bounded(io, body(std::move(rs.task)));
  ASSERT_TRUE(result);
  for (auto* events : {&first, &second}) {
    std::vector<std::string> tags;
    for (;;) {
      auto got = events->try_recv();
      if (!got.is_item()) break;
      tags.emplace_back(model::event_tag_name((*got.item)->event));
    }
    EXPECT_EQ(tags, rig.store->tags());
  }
}

TEST(RuntimeSession, DroppingEveryHandleEndsTheTaskAfterQueuedIntents) {
  TurnRig rig({});
  auto rs = make_runtime(rig);
  ASSERT_TRUE(rs.handle.send(intent::Prompt{"one"}));
  ASSERT_TRUE(rs.handle.send(intent::Prompt{"two"}));
  auto task = std::move(rs.task);
  { auto dropped = std::move(rs); }
  asio::io_context io;
  auto body = [](asio::awaitable<RuntimeResult> t) -> asio::awaitable<RuntimeResult> {
    auto ran = co_await std::move(t);
    co_return ran;
  };
  auto result = test_support::run_bounded(io, body(std::move(task)));
  ASSERT_TRUE(result);
  EXPECT_EQ(user_texts(rig), (V{"one", "two"}));
  EXPECT_EQ(rig.store->tags().back(), "session_end");
}

/// The runtime command warnings raised while it lives.
class CapturedWarnings {
 public:
  CapturedWarnings() { diagnostics::observe_warnings(&CapturedWarnings::record, this); }
  ~CapturedWarnings() { diagnostics::observe_warnings(nullptr, nullptr); }
  CapturedWarnings(const CapturedWarnings&) = delete;
  CapturedWarnings& operator=(const CapturedWarnings&) = delete;
  [[nodiscard]] V seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static void record(void* self, std::string_view what, std::string_view detail) {
    // The rig warns of its own setup too; only the runtime's commands are looked at here.
    if (!what.starts_with("runtime command")) return;
    auto* captured = static_cast<CapturedWarnings*>(self);
    std::lock_guard lock(captured->mutex_);
    captured->seen_.push_back(std::string(what) + " | " + std::string(detail));
  }
  mutable std::mutex mutex_;
  V seen_;
};

TEST(RuntimeSession, CommandsWithoutAnImplementationLeaveOneWarningEachAndNothingElse) {
  CapturedWarnings warnings;
  TurnRig rig({});
  auto rs = make_runtime(rig);
  ASSERT_TRUE(rs.handle.send(intent::PauseAfterCurrentTool{}));
  ASSERT_TRUE(rs.handle.send(intent::Resume{}));
  ASSERT_TRUE(rs.handle.send(intent::ApproveToolCall{"call_1"}));
  ASSERT_TRUE(rs.handle.send(intent::RejectToolCall{"call_2", "not \"now\""}));
  ASSERT_TRUE(rs.handle.send(intent::Prompt{"after them"}));
  ASSERT_TRUE(rs.handle.send(intent::Finish{}));
  auto result = run_task(rs);
  ASSERT_TRUE(result) << result.error().to_string();

  const std::string skipped = "runtime command is not implemented; skipping | cmd=";
  EXPECT_EQ(warnings.seen(), (V{skipped + "PauseAfterCurrentTool", skipped + "Resume",
                                skipped + R"(ApproveToolCall { call_id: "call_1" })",
                                skipped + R"(RejectToolCall { call_id: "call_2", reason: "not \"now\"" })"}));
  // No reply, no fact, no cancellation: the prompt after them runs as if they had not been sent.
  EXPECT_TRUE(replies(rig).empty());
  EXPECT_EQ(user_texts(rig), V{"after them"});
  EXPECT_EQ(result->stats.turns, 1u);
  EXPECT_EQ(rig.store->tags().back(), "session_end");
}

// The closing error of a session that cannot continue: its reason in the fixed words first; a turn's
// error that begins with them and names the call's own failure after them keeps that failure, after the
// reason; one that only says the same is left out; another error comes before the state.
TEST(RuntimeSession, AClosingErrorSaysTheReasonFirstAndKeepsTheCallsOwnFailure) {
  const std::string reason = "tool outcome unknown for c1 (bash) requires explicit reconciliation";
  const std::string advice = "the next mirvak run starts a new session";
  struct Case {
    const char* name;
    std::string turn_error;
    std::string closing;
  };
  const std::vector<Case> cases = {
      {"no turn error", "", "this session cannot continue: " + reason + "; " + advice},
      {"only the reason", "session: " + reason, "this session cannot continue: " + reason + "; " + advice},
      {"the reason and that the session cannot continue", "session: " + reason + "; the session cannot continue",
       "this session cannot continue: " + reason + "; " + advice},
      {"the reason, then the call's failure", "session: " + reason + "; tool bash error: write out: No space left",
       "this session cannot continue: " + reason + "; tool bash error: write out: No space left; " + advice},
      {"another error", "io: wal append: io: disk full",
       "io: wal append: io: disk full; this session cannot continue: " + reason + "; " + advice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ended_unable_to_continue_text(c.turn_error, reason, advice), c.closing);
  }
}

}  // namespace
}  // namespace mirvak::kernel::runtime
