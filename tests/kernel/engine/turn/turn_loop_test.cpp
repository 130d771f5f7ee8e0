// The turn loop end to end over a scripted model: record order, retries, continuation, limits and
// cancellation.
#include "kernel/engine/turn/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/model/fake_tool.hpp"
#include "kernel/engine/turn/loop_engine.hpp"
#include "kernel/model/audit_events.hpp"
#include "support/bounded_run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clocks.hpp"
#include "kernel/engine/turn/turn_fixture.hpp"

#include <fstream>
#include <sstream>

namespace mirvak::kernel::engine {
namespace {

using namespace std::chrono_literals;
using testing::TurnRig;
using V = std::vector<std::string>;

// Drives one whole prompt to its end on an event loop and session made for this call, so tests
// share no state unless they reuse a rig. Pass nullopt for a run without user text; `max_turns` 0
// sets no limit, and the default registry holds no tools. The loop and session are gone on return,
// so tests read results from the outcome or from the fakes in the rig.
std::expected<TurnOutcome, AgentError> run_turn(TurnRig& rig, std::optional<std::string> text,
                                                std::uint32_t max_turns = 0, model::ToolRegistry registry = {}) {
  boost::asio::io_context io;
  // The id matches the rig's `context.session_id`; the cleanup checks below expect this same id
  // back from the runner.
  auto session = Session::new_session("session-1", "/work", TaskStore::empty("session-1"), false);
  return test_support::run_bounded(
      io, execute_turn(rig.context, session, registry, "You are a test.", std::move(text), max_turns));
}

TEST(TurnLoop, TextOnlyPromptWritesEventsAndJournalInOrder) {
  TurnRig rig({testing::answer("Hello there.")});
  auto outcome = run_turn(rig, "say hello");
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->termination, TurnTermination::completed);
  EXPECT_EQ(outcome->final_status, model::FinalStatus::Completed);
  EXPECT_EQ(outcome->stats.turns, 1u);

  // Events and journal are separate records of one run. A single answer gives twelve events,
  // including the streamed delta and the budget, but only seven journal entries, so a change to
  // one list need not touch the other.
  EXPECT_EQ(rig.store->tags(),
            (V{"session_start", "turn_start", "turn_input", "turn_started", "model_context_profile_resolved",
               "context_budget_updated", "llm_request", "assistant_text_delta", "llm_response", "final_result",
               "turn_finished", "session_end"}));
  EXPECT_EQ(rig.journal(), (V{"session_start", "message:user", "external_interaction_started", "turn_start",
                              "message:assistant", "external_interaction_completed", "session_end"}));

  auto budget = rig.store->of<model::events::ContextBudgetUpdated>();
  ASSERT_EQ(budget.size(), 1u);
  EXPECT_EQ(budget[0].strategy_id, "success-64k-v1");
  // The digest is pinned as a literal, so a change that alters the strategy's digest shows up here
  // even when the token numbers below stay the same.
  EXPECT_EQ(budget[0].strategy_digest, "178866bd7a532d36ae7ed44d031d32543802afa7ae96b1752046a312d61a8cea");
  EXPECT_EQ(budget[0].max_tokens, 65536u);
  // The request budget is smaller than the window: 65536 times 0.8 is 52428.8, and the fraction is
  // dropped.
  EXPECT_EQ(budget[0].request_budget_tokens, 52428u);

  auto finals = rig.store->of<model::events::FinalResult>();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].content, "Hello there.");
  EXPECT_EQ(rig.sink->assistant, V{"Hello there."});
  // The answer also came to the sink piece by piece as it streamed.
  EXPECT_EQ(rig.sink->deltas, V{"Hello there."});
  // The sink saw the same events in the same order (plus nothing stored only).
  std::vector<model::EventView> stored_views;
  // The store keeps full events while the sink receives views, so the stored events are converted
  // before the two lists can be compared.
  for (const auto& e : rig.store->events()) stored_views.push_back(model::EventView::from_event(e));
  EXPECT_EQ(rig.sink->views, stored_views);
  EXPECT_EQ(rig.runner->cleanups, V{"session-1"});

  // The request: system prompt first, then the user's text; no tools means tool choice "none".
  ASSERT_EQ(rig.provider->requests.size(), 1u);
  // `answer` defaults to a "stop" finish, so the run makes a single model call and this is its
  // only request.
  const auto& request = rig.provider->requests[0];
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].role, "system");
  EXPECT_EQ(request.messages[1].content, "say hello");
  EXPECT_EQ(request.tool_choice, "none");
}

TEST(TurnLoop, TransientFailuresRetryWithTheDefaultWaits) {
  TurnRig rig({testing::failing(ports::LlmError::transient("reset")),
               testing::failing(ports::LlmError::transient("reset")), testing::answer("ok")});
  auto outcome = run_turn(rig, "go");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, TurnTermination::completed);
  // Three attempts leave room for two waits, and the second is double the first: 5000 ms, then
  // 10000 ms. The third attempt succeeds, so no further wait follows.
  EXPECT_EQ(rig.clock->slept(), (std::vector<std::chrono::milliseconds>{5000ms, 10000ms}));
  auto scheduled = rig.store->of<model::events::LlmRetryScheduled>();
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[0].failed_attempt, 1u);
  EXPECT_EQ(scheduled[0].next_attempt, 2u);
  EXPECT_EQ(scheduled[0].max_attempts, 3u);
  EXPECT_EQ(scheduled[0].wait_ms, 5000u);
  EXPECT_EQ(scheduled[0].reason, "provider_transient_failure");
  EXPECT_EQ(scheduled[1].wait_ms, 10000u);
  auto errors = rig.store->of<model::events::LlmError>();
  ASSERT_EQ(errors.size(), 2u);
  // An error that will be retried is not terminal. The single-attempt test below covers the
  // opposite case.
  EXPECT_EQ(errors[0].terminal, false);
  // The three attempts share the logical request id and differ in attempt id.
  ASSERT_EQ(rig.provider->exchanges.size(), 3u);
  EXPECT_EQ(rig.provider->exchanges[0].logical_request_id, rig.provider->exchanges[2].logical_request_id);
  EXPECT_NE(rig.provider->exchanges[0].attempt_id, rig.provider->exchanges[1].attempt_id);
  // Attempts are counted from one, so the exchange at position 2 carries index 3.
  EXPECT_EQ(rig.provider->exchanges[2].attempt_index, 3u);

  // Retries also go to the journal as audit entries. The payload is a variant that holds an
  // `AuditEvent`, itself a variant, hence the two nested `get_if` steps; other entries are passed
  // over.
  std::vector<model::RetryAttempted> audits;
  for (const auto& e : rig.wal->entries()) {
    if (auto* a = std::get_if<model::AuditEvent>(&e.payload)) {
      if (auto* r = std::get_if<model::RetryAttempted>(a)) audits.push_back(*r);
    }
  }
  ASSERT_EQ(audits.size(), 2u);
  // The audit names the attempt that failed, not the one that follows, and so agrees with
  // `failed_attempt` in the first scheduled event.
  EXPECT_EQ(audits[0].attempt, 1u);
  EXPECT_EQ(audits[0].classification, "Transient");
  EXPECT_EQ(audits[0].backoff_ms, 5000u);
  EXPECT_EQ(audits[1].backoff_ms, 10000u);
}

TEST(TurnLoop, RateLimitRetryAfterIsClampedToThirtySecondsAndNeverShortensTheBackoff) {
  struct Case {
    std::chrono::seconds retry_after;
    std::chrono::milliseconds wait;
  };
  // The wait is the larger of the back-off and the provider's hint, with the hint capped at 30 s.
  // A hint of 45 s becomes 30000 ms, which beats the 5000 ms back-off; a hint of 2 s loses to it,
  // so the wait stays 5000 ms.
  for (const Case& c : {Case{45s, 30000ms}, Case{2s, 5000ms}}) {
    TurnRig rig({testing::failing(ports::LlmError::rate_limit("slow down", c.retry_after)), testing::answer("ok")});
    auto outcome = run_turn(rig, "go");
    ASSERT_TRUE(outcome);
    // The hint in seconds is printed on failure, because both cases run through the same line.
    EXPECT_EQ(rig.clock->slept(), std::vector<std::chrono::milliseconds>{c.wait}) << c.retry_after.count();
    auto scheduled = rig.store->of<model::events::LlmRetryScheduled>();
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].reason, "provider_rate_limit");
    auto errors = rig.store->of<model::events::LlmError>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].status, 429);
  }
}

// The back-off wait sleeps on a clock that only the test lets go: released, the call goes on to its
// next attempt; cancelled instead, the wait ends at once and the turn ends cancelled with no
// further model records.
TEST(TurnLoop, CancellingDuringTheRetryWaitEndsTheWaitAtOnce) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "released");
    TurnRig rig({testing::failing(ports::LlmError::transient("reset")), testing::answer("ok")});
    auto clock = std::make_shared<test_support::GatedClock>();
    // This replaces only the context's clock. `rig.clock` still points to the recording clock, so
    // the waits of this test must be read from the local `clock`.
    rig.context.clock = clock;
    // The session is built here rather than through `run_turn`, because a second coroutine has to
    // run beside the turn on the same event loop.
    auto session = Session::new_session("session-1", "/work", TaskStore::empty("session-1"), false);
    // Captures nothing and takes its state as by-value parameters, which live in the coroutine's
    // own frame. Cancelling this copy of the token must reach the turn, so the test relies on
    // token copies sharing one state.
    auto waker = [](std::shared_ptr<test_support::GatedClock> clock, async::CancellationToken token,
                    bool cancel) -> boost::asio::awaitable<void> {
      // Waits until the turn has entered its back-off sleep; acting sooner would test a cancel
      // before the wait instead of during it. The yield in each round lets the turn make progress
      // on the shared loop, without which this loop would spin forever.
      while (clock->slept().empty()) {
        auto yielding = test_support::yield_a_few(1);
        co_await std::move(yielding);
      }
      if (cancel) {
        token.cancel();
      } else {
        clock->release();
      }
    };
    // Starts the waker and then runs the turn on the same executor. The waker has to be spawned
    // first: awaiting the turn returns only at its end, and the turn cannot pass the gated sleep
    // until the waker releases or cancels it.
    auto turn =
        [](TurnRig& rig, Session session,
           boost::asio::awaitable<void> waker) -> boost::asio::awaitable<std::expected<TurnOutcome, AgentError>> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, std::move(waker), boost::asio::detached);
      auto running = execute_turn(rig.context, session, model::ToolRegistry{}, "You are a test.", "go", 0);
      co_return co_await std::move(running);
    };
    boost::asio::io_context io;
    auto outcome = test_support::run_bounded(io, turn(rig, session, waker(clock, rig.context.cancel, cancel)));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // The sleep is recorded when it starts, so both cases show the full 5000 ms, even where the
    // cancel cut it short.
    EXPECT_EQ(clock->slept(), std::vector<std::chrono::milliseconds>{5000ms});
    ASSERT_EQ(rig.store->of<model::events::LlmRetryScheduled>().size(), 1u);
    if (!cancel) {
      EXPECT_EQ(outcome->termination, TurnTermination::completed);
      EXPECT_EQ(rig.provider->exchanges.size(), 2u);
      continue;
    }
    EXPECT_EQ(outcome->termination, TurnTermination::cancelled);
    EXPECT_EQ(outcome->final_status, model::FinalStatus::Incomplete);
    EXPECT_EQ(rig.provider->exchanges.size(), 1u) << "a second attempt was made after the cancel";
    const auto tags = rig.store->tags();
    // The search starts at the scheduled retry because the first attempt already wrote an
    // `llm_request` before it. Counting over all tags would find that one and fail.
    const auto scheduled = std::find(tags.begin(), tags.end(), "llm_retry_scheduled");
    ASSERT_NE(scheduled, tags.end());
    EXPECT_EQ(std::count(scheduled, tags.end(), "llm_request"), 0);
    EXPECT_EQ(std::count(scheduled, tags.end(), "llm_response"), 0);
    auto finished = rig.store->of<model::events::TurnFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].status, model::TurnStatus::Cancelled);
    EXPECT_TRUE(rig.store->of<model::events::FinalResult>().empty());
  }
}

TEST(TurnLoop, OneAttemptOnlyPublishesTheTransientFailureAtOnce) {
  TurnRig rig({testing::failing(ports::LlmError::transient("reset"))});
  // With a limit of one attempt the first failure is also the last, so the back-off settings go
  // unused: no sleep and no scheduled retry.
  rig.context.retry_policy = *RetryPolicy::create(1, ExponentialBackoff{5000, 2.0, 30000}, std::nullopt);
  auto outcome = run_turn(rig, "go");
  // A model failure is an outcome with a termination of its own, not an `AgentError`. The journal
  // failure further down is the case that returns an error.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, TurnTermination::runtime_error);
  EXPECT_EQ(outcome->final_status, model::FinalStatus::Incomplete);
  EXPECT_EQ(outcome->stats.llm_errors, 1u);
  EXPECT_TRUE(rig.clock->slept().empty());
  EXPECT_TRUE(rig.store->of<model::events::LlmRetryScheduled>().empty());
  EXPECT_EQ(rig.journal(), (V{"session_start", "message:user", "external_interaction_started", "turn_start", "audit",
                              "llm_error", "session_end"}));
  const auto entries = rig.wal->entries();
  // Positions follow the journal order checked above, from zero: `turn_start` is 3, the audit 4
  // and `llm_error` 5. `std::get` throws when another kind of entry stands there, so new journal
  // entries mean new indexes here.
  const auto& audit = std::get<model::AuditEvent>(entries[4].payload);
  const auto& failure = std::get<model::ProviderTransientFailure>(audit);
  EXPECT_EQ(failure.total_attempts, 1u);
  EXPECT_EQ(failure.last_kind, "Transient");
  // The journal entry carries the same increase that the outcome's totals show, so the counter is
  // not only kept in memory.
  EXPECT_EQ(entries[5].stats_delta->llm_errors, 1u);
  auto finished = rig.store->of<model::events::TurnFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].status, model::TurnStatus::LlmError);
  auto errors = rig.store->of<model::events::LlmError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].terminal, true);
  EXPECT_EQ(errors[0].error.find("reset"), std::string::npos);  // the audit summary, never the detail
}

TEST(TurnLoop, LengthFinishWithoutToolCallsQueuesTheContinuationAndRunsOneMoreStep) {
  TurnRig rig({testing::answer("first half", "length"), testing::answer("second half")});
  auto outcome = run_turn(rig, "write it");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stats.turns, 2u);
  EXPECT_EQ(rig.journal(),
            (V{"session_start", "message:user", "external_interaction_started", "turn_start", "message:assistant",
               "message:user", "turn_start", "message:assistant", "external_interaction_completed", "session_end"}));
  const auto entries = rig.wal->entries();
  // Entry 5 follows the first assistant message at 4 and precedes the second `turn_start`, so the
  // continuation is on record before the step that uses it.
  const auto& continuation = std::get<model::Message>(entries[5].payload);
  EXPECT_EQ(continuation.content,
            "The provider stopped your previous response at its output-token limit. Preserve the work you already "
            "did, do not repeat the plan or emit replacement code blocks, and continue the task now. Use the "
            "available tools to make concrete progress before attempting a final response.");
  // Unlike the `llm_error` entries in other tests, the continuation carries no change to the
  // counters.
  EXPECT_FALSE(entries[5].stats_delta.has_value());
  ASSERT_EQ(rig.provider->requests.size(), 2u);
  EXPECT_EQ(rig.provider->requests[1].messages.back().content, continuation.content);
  auto finals = rig.store->of<model::events::FinalResult>();
  ASSERT_EQ(finals.size(), 1u);
  // Steps in events are numbered from zero while `stats.turns` is a count, so two steps give a
  // final result for turn 1. Its content is the second half alone; the halves are not joined.
  EXPECT_EQ(finals[0].turn, 1u);
  EXPECT_EQ(finals[0].content, "second half");
}

TEST(TurnLoop, TurnLimitEndsIncompleteWithItsExactContent) {
  // A step that ends in a tool call needs another model call after it, which is what makes the
  // loop run into the limit.
  auto tool_call =
      testing::ScriptedAttempt{std::nullopt,
                               {testing::call_delta(0, "c1", "read_file", "{}"), testing::finish_delta("tool_calls")},
                               std::nullopt};
  TurnRig rig({tool_call, tool_call, tool_call});
  auto outcome = run_turn(rig, "loop", /*max_turns=*/1);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->termination, TurnTermination::turn_limit);
  EXPECT_EQ(outcome->final_status, model::FinalStatus::Incomplete);
  EXPECT_EQ(outcome->stats.turns, 1u);
  // The script holds three attempts but only one is asked for: the limit stops the loop before a
  // second model call.
  EXPECT_EQ(rig.provider->requests.size(), 1u);
  auto finals = rig.store->of<model::events::FinalResult>();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].turn, 0u);
  EXPECT_EQ(finals[0].status, model::FinalStatus::Incomplete);
  EXPECT_EQ(finals[0].content, "turn limit reached before the agent produced a final response");
  const auto tags = rig.store->tags();
  // Here the final result comes straight before `session_end`. In a normal answer it is written
  // inside the step, with `turn_finished` after it.
  EXPECT_EQ(tags[tags.size() - 2], "final_result");
  EXPECT_EQ(tags.back(), "session_end");
  // The tool call got its (stand-in) result, so the history stays paired.
  EXPECT_EQ(outcome->stats.tool_calls, 1u);
}

TEST(TurnLoop, ZeroMaxTurnsSetsNoLimit) {
  auto tool_call =
      testing::ScriptedAttempt{std::nullopt,
                               {testing::call_delta(0, "c1", "read_file", "{}"), testing::finish_delta("tool_calls")},
                               std::nullopt};
  TurnRig rig({tool_call, tool_call, tool_call, testing::answer("finished")});
  auto outcome = run_turn(rig, "loop", /*max_turns=*/0);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, TurnTermination::completed);
  // Three tool-call steps and the closing answer make four, well past the limit of one used above.
  EXPECT_EQ(outcome->stats.turns, 4u);
}

TEST(TurnLoop, CancellingDuringTheStreamEndsTheTurnCancelledWithNoFurtherRecords) {
  TurnRig rig({});
  // The attempt needs the rig's own cancellation token, which exists only once the rig is built.
  // So the rig starts with an empty script and gets a new provider, which must also be set in
  // `context.llm`, since the constructor stored the old one there. After "partial" the stream
  // cancels the token and hangs, so only the cancellation can end the turn.
  rig.provider = std::make_shared<testing::ScriptedProvider>(std::vector<testing::ScriptedAttempt>{
      testing::ScriptedAttempt{std::nullopt, {testing::text_delta("partial")}, rig.context.cancel}});
  rig.context.llm = rig.provider;
  auto outcome = run_turn(rig, "go");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->termination, TurnTermination::cancelled);
  EXPECT_EQ(outcome->final_status, model::FinalStatus::Incomplete);
  EXPECT_EQ(outcome->stats.llm_errors, 0u);
  EXPECT_EQ(rig.journal(), (V{"session_start", "message:user", "external_interaction_started", "turn_start",
                              "llm_error", "session_end"}));
  // A cancelled stream still leaves an `llm_error` entry to close the step, but its counter change
  // is zero: a cancel is not counted as a model error.
  EXPECT_EQ(rig.wal->entries()[4].stats_delta->llm_errors, 0u);
  auto finished = rig.store->of<model::events::TurnFinished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].status, model::TurnStatus::Cancelled);
  EXPECT_EQ(finished[0].tokens_in, 0u);
  EXPECT_TRUE(rig.store->of<model::events::LlmResponse>().empty());
  EXPECT_TRUE(rig.store->of<model::events::FinalResult>().empty());
}

TEST(TurnLoop, AnswerEndingInTheThinkMarkerIsAnEmptyFinalAnswer) {
  TurnRig rig({testing::answer("<think>plan it</think>  ")});
  auto outcome = run_turn(rig, "go");
  ASSERT_TRUE(outcome);
  auto finals = rig.store->of<model::events::FinalResult>();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].content, "");
  // The empty answer is still published as a `final_result` event, but the sink gets no
  // `write_assistant` call for it.
  EXPECT_TRUE(rig.sink->assistant.empty());
  auto responses = rig.store->of<model::events::LlmResponse>();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].content_preview, "");
  // The count covers the raw text, not the visible part: 7 for the opening marker, 7 for "plan
  // it", 8 for the closing marker and 2 spaces make 24.
  EXPECT_EQ(responses[0].content_chars, 24u);
}

TEST(TurnLoop, NoUserTextWritesNoUserMessage) {
  TurnRig rig({testing::answer("ok")});
  auto outcome = run_turn(rig, std::nullopt);
  ASSERT_TRUE(outcome);
  // Without user text the journal also lacks the pair of external interaction records, not just
  // the message; compare the first test's list.
  EXPECT_EQ(rig.journal(), (V{"session_start", "turn_start", "message:assistant", "session_end"}));
  auto tags = rig.store->tags();
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "turn_input"), 0);
}

TEST(TurnLoop, RefusedReasoningPolicyWritesNothing) {
  TurnRig rig({testing::answer("ok")});
  rig.context.reasoning_policy.replay = ports::ReasoningReplay::durable_resume;
  auto outcome = run_turn(rig, "go");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "session: durable reasoning replay is not implemented");
  // The policy is refused before `session_start` is written, so the refused run leaves no
  // half-open session in either record.
  EXPECT_TRUE(rig.wal->entries().empty());
  EXPECT_TRUE(rig.store->events().empty());
}

TEST(TurnLoop, FailedStepStillCleansUpSubprocessesButWritesNoSessionEnd) {
  TurnRig rig({testing::answer("ok")});
  // Fail the journal after the opening records (session_start, the user message,
  // external_interaction_started): the step's turn_start write fails.
  rig.wal->fail_once_holding(3, ports::WalError::io("disk full"));
  auto outcome = run_turn(rig, "go");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "io: wal append: io: disk full");
  EXPECT_EQ(rig.runner->cleanups, V{"session-1"});
  // The derived state is refreshed once even though the step failed.
  EXPECT_EQ(rig.sink->refreshes, 1);
  EXPECT_TRUE(rig.store->of<model::events::SessionEnd>().empty());
}

// Reduces the views to their tags, so two separate runs are compared by the kind and order of
// events and not by their contents.
std::vector<std::string_view> view_tags(const testing::RecordingSink& sink) {
  std::vector<std::string_view> out;
  for (const auto& view : sink.views) out.push_back(view.tag());
  return out;
}

TEST(TurnLoop, EventFailuresNeverStopTheEngine) {
  TurnRig healthy({testing::answer("ok")});
  // A run with working fakes gives the baseline, so the expected events need not be listed again
  // here.
  ASSERT_TRUE(run_turn(healthy, "go"));
  TurnRig rig({testing::answer("ok")});
  rig.store->fail = true;
  // The fake sink stores the view before it returns the error, which is why `views` can still show
  // what reached it.
  rig.sink->fail = true;
  auto outcome = run_turn(rig, "go");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->final_status, model::FinalStatus::Completed);
  EXPECT_TRUE(rig.store->events().empty());
  // Every event still reached the sink: the same views, in the same order, as in a run where nothing failed.
  EXPECT_EQ(view_tags(*rig.sink), view_tags(*healthy.sink));
  EXPECT_EQ(healthy.sink->views.size(), healthy.store->events().size());
  EXPECT_EQ(rig.journal(), healthy.journal());
}

// Records what the step hands the tool path, then answers like the stand-in so the history stays
// well formed for the next model call.
class RecordingToolPath final : public ToolCallPath {
 public:
  boost::asio::awaitable<std::expected<TurnOutcome, AgentError>> run(ToolPathRequest request) override {
    // Both copies must be taken before the request is moved into the inner path. A later run would
    // overwrite them, but the test below goes through the tool path once.
    calls = request.calls;
    offload = request.offload_record;
    UnavailableToolPath inner;
    auto running = inner.run(std::move(request));
    co_return co_await std::move(running);
  }
  std::vector<model::ToolCall> calls;
  std::optional<OffloadRecord> offload;
};

// Binary mode keeps the bytes as they are, so the result can be compared exactly with the argument
// text. A file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One long write_file call and one long call of a tool outside the size-managed list, with and
// without the audit-log handle.
TEST(TurnLoop, LongToolArgumentsAreOffloadedOnlyInTheRecordedAssistantMessage) {
  // The first text is 16429 characters long and the second 20014. The longer one belongs to `bash`
  // and must stay whole, which shows that length alone does not decide what is offloaded.
  const std::string long_args = "{\"path\":\"a.txt\",\"content\":\"" + std::string(16400, 'x') + "\"}";
  const std::string other_args = "{\"command\":\"" + std::string(20000, 'y') + "\"}";
  for (const bool with_handle : {true, false}) {
    SCOPED_TRACE(with_handle ? "audit-log handle" : "no handle");
    test_support::TempDir audit;
    // Both calls arrive in a single delta, told apart by index 0 and 1. `call_delta` has already
    // filled `tool_calls`, so the second can be appended to it.
    ports::ResponseDelta calls_delta = testing::call_delta(0, "call_1", "write_file", long_args);
    calls_delta.tool_calls->push_back(
        ports::ToolCallDelta{1, "call_2", std::nullopt, ports::ToolCallFunctionDelta{"bash", other_args}});
    // Only the tool-call attempt is scripted. The next model call finds the script empty and gets
    // "done", which ends the run after two requests.
    TurnRig rig(
        {testing::ScriptedAttempt{std::nullopt, {calls_delta, testing::finish_delta("tool_calls")}, std::nullopt}});
    if (with_handle) rig.context.audit_log = audit.path();
    auto path = std::make_shared<RecordingToolPath>();
    rig.context.tool_path = path;
    model::ToolRegistry registry;
    registry.register_tool(std::make_shared<model::testing::FakeTool>("write_file"));
    registry.register_tool(std::make_shared<model::testing::FakeTool>("bash"));

    auto outcome = run_turn(rig, "write it", 0, registry);
    ASSERT_TRUE(outcome) << outcome.error().to_string();

    // The tool path always gets the full argument text.
    ASSERT_EQ(path->calls.size(), 2u);
    EXPECT_EQ(path->calls[0].function.arguments, long_args);
    EXPECT_EQ(path->calls[1].function.arguments, other_args);

    // Takes the first assistant message that has tool calls; the closing "done" message has none.
    std::optional<model::Message> assistant;
    for (const auto& e : rig.wal->entries()) {
      if (const auto* m = std::get_if<model::Message>(&e.payload); m && m->role == "assistant" && m->tool_calls) {
        assistant = *m;
        break;
      }
    }
    ASSERT_TRUE(assistant);
    ASSERT_EQ(assistant->tool_calls->size(), 2u);
    EXPECT_EQ((*assistant->tool_calls)[1].function.arguments, other_args);

    if (!with_handle) {
      EXPECT_FALSE(path->offload);
      EXPECT_EQ((*assistant->tool_calls)[0].function.arguments, long_args);
      // Without the handle not even the directory is created, and the recorded message keeps the
      // full text.
      EXPECT_FALSE(std::filesystem::exists(audit.path() / "tool_args"));
      continue;
    }
    // The engine gives every call an id of its own; the file is named by it.
    const std::string id = path->calls[0].id;
    const auto file = audit.path() / "tool_args" / (id + ".json");
    EXPECT_EQ(path->offload, (OffloadRecord{audit.path() / "tool_args", 1, 1}));
    EXPECT_EQ(slurp(file), long_args);
    // The stub is compared as exact text, so key order and spacing matter. `original_size` is the
    // length of the whole argument text, 16429 here, and not just of the 16400 characters of
    // content.
    EXPECT_EQ((*assistant->tool_calls)[0].function.arguments,
              "{\"_offloaded\":true,\"args_path\":\"" + file.string() +
                  "\",\"note\":\"args offloaded; use read_file(<args_path>) for full content\","
                  "\"original_size\":" +
                  std::to_string(long_args.size()) + ",\"tool\":\"write_file\",\"tool_call_id\":\"" + id + "\"}");
    // The next model call sees the stub, not the long text.
    ASSERT_EQ(rig.provider->requests.size(), 2u);
    // Guards the loop below: if no message with tool calls were found, its check would not run and
    // the test would pass without proving anything.
    bool saw_stub = false;
    for (const auto& m : rig.provider->requests[1].messages) {
      if (m.role != "assistant" || !m.tool_calls) continue;
      EXPECT_EQ(m.tool_calls->at(0).function.arguments, (*assistant->tool_calls)[0].function.arguments);
      saw_stub = true;
    }
    EXPECT_TRUE(saw_stub);
  }
}

}  // namespace
}  // namespace mirvak::kernel::engine
