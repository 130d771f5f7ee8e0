// The tool runtime end to end with fake tools, an in-memory event store and the manual clock.
#include "kernel/engine/tool_runtime/runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/engine/context/compressor.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/tool_runtime/fakes.hpp"
#include "support/bounded_run.hpp"

namespace mirvak::kernel::engine::tool_runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tool_fakes::FailerTool;
using tool_fakes::MemoryEventStore;
using tool_fakes::ScriptedApproval;
using tool_fakes::ScriptedTool;
using tool_fakes::SleeperTool;

// Fixture whose collaborators are built once per test, while execute() takes a copy of rt_ for
// each call. The copies hold the same store, sink, approver and clock, so events from several
// calls in one test pile up in store_; this is why some tests read back() and others at(0).
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    rt_.turn = 3;
    rt_.correlation_id = util::Uuid::random_v4();
    rt_.session_id = "s1";
    rt_.policy = std::make_shared<ports::PassThroughPolicy>();
    rt_.approval = approval_;
    rt_.compressor = std::make_shared<FixedCapCompressor>();
    rt_.event_store = store_;
    rt_.sink = sink_;
    rt_.monotonic = clock_;
  }

  static model::ToolCall call(std::string name, std::string args, std::string id = "call-1") {
    // The arguments stay raw text, as a model would send them, so a test can pass JSON that does
    // not parse.
    return model::ToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
  }

  /// Runs one call, moving the manual clock by `step` whenever the io_context has nothing to do.
  ToolOutcome execute(model::ToolCall c, std::chrono::nanoseconds step = 1s) {
    // The call and the clock coroutine share this flag. It is on the heap because the clock
    // coroutine is detached and may be resumed after the call has returned.
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing and takes everything by value. Parameters are copied into the
    // coroutine frame, whereas captures would stay in the closure object, which can be gone before
    // a detached coroutine resumes.
    auto body = [](DefaultToolRuntime runtime, model::ToolCall c, model::ToolContext ctx, ToolRuntimeCtx rt,
                   std::shared_ptr<async::ManualClock> clock, std::chrono::nanoseconds step,
                   std::shared_ptr<bool> done) -> asio::awaitable<ToolOutcome> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [](std::shared_ptr<async::ManualClock> clock, std::chrono::nanoseconds step,
             std::shared_ptr<bool> done) -> asio::awaitable<void> {
            // Sixteen yields let the runtime and the tool go as far as they can at the present
            // time, and only then does time move. With the default step a 12 s sleep therefore
            // takes twelve rounds. The flag is tested again after the yields so that the clock
            // stands still once the call has ended.
            while (!*done) {
              auto settling = test_support::yield_a_few(16);
              co_await std::move(settling);
              if (!*done) clock->advance(std::chrono::duration_cast<async::MonotonicDuration>(step));
            }
          }(clock, step, done),
          asio::detached);
      auto running = runtime.execute(std::move(c), std::move(ctx), std::move(rt));
      ToolOutcome out = co_await std::move(running);
      *done = true;
      co_return out;
    };
    // Each call gets its own io_context, so a coroutine left over from one call cannot run during
    // the next.
    asio::io_context io;
    auto out =
        test_support::run_bounded(io, body(DefaultToolRuntime{}, std::move(c), context_, rt_, clock_, step, done));
    // Let an abandoned tool see its cancellation.
    for (int i = 0; i < 8; ++i) io.poll();
    return out;
  }

  // Must come before execute(), which works on a copy of rt_ and so sees just the tools registered
  // by then.
  void add(std::shared_ptr<const model::Tool> tool) { rt_.registry.register_tool(std::move(tool)); }

  // These pointers keep the concrete fake types, while rt_ holds the same objects. A test can thus
  // change the approver's mode or read the stored events without going through the runtime.
  std::shared_ptr<MemoryEventStore> store_ = std::make_shared<MemoryEventStore>();
  std::shared_ptr<tool_fakes::CountingSink> sink_ = std::make_shared<tool_fakes::CountingSink>();
  std::shared_ptr<ScriptedApproval> approval_ = std::make_shared<ScriptedApproval>(ScriptedApproval::Mode::approve);
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  model::ToolContext context_{"/tmp", "s1", nullptr, nullptr, 0, nullptr};
  ToolRuntimeCtx rt_;
};

using Tags = std::vector<std::string>;

TEST_F(RunnerTest, CompletedCallEmitsTheFullSequence) {
  add(std::make_shared<ScriptedTool>("echo"));
  const auto out = execute(call("echo", R"({"x":1})"));
  ASSERT_TRUE(out.is<outcome::Completed>());
  EXPECT_EQ(out.to_observation_text("echo"), "echo ok");
  // This is the reference order for a call that succeeds; the refusal tests below compare against
  // shorter sequences, which show how far a call got.
  EXPECT_EQ(store_->tags(), (Tags{"tool_call", "tool_approval_requested", "tool_approval_decided", "tool_started",
                                  "tool_finished", "tool_result"}));
  // The sink must see one view for each of the six stored events.
  EXPECT_EQ(sink_->views.load(), 6);
  const auto call_event = store_->of<model::events::ToolCall>().at(0);
  EXPECT_EQ(call_event.turn, 3u);
  EXPECT_EQ(call_event.call_id, "call-1");
  EXPECT_EQ(call_event.args, nlohmann::json({{"x", 1}}));
  const auto decided = store_->of<model::events::ToolApprovalDecided>().at(0);
  EXPECT_TRUE(decided.approved);
  // The field names who decided, so it is set on an approval too and does not by itself mean a
  // denial.
  EXPECT_EQ(decided.by, model::DenialSource::Approval);
  EXPECT_EQ(decided.correlation_id, rt_.correlation_id.to_string());
  ASSERT_EQ(approval_->requests.size(), 1u);
  EXPECT_TRUE(approval_->requests[0].requested_at.starts_with("epoch:"));
  EXPECT_EQ(store_->of<model::events::ToolResult>().at(0).result_preview, "echo ok");
}

TEST_F(RunnerTest, MalformedArgumentsAreRejectedWithTheParserText) {
  add(std::make_shared<ScriptedTool>("echo"));
  const auto out = execute(call("echo", "{not json"));
  const auto* rejected = out.get_if<outcome::Rejected>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_TRUE(rejected->message.starts_with("malformed args: json: ")) << rejected->message;
  EXPECT_TRUE(rejected->hint->starts_with("Argument JSON is malformed"));
  // The call is recorded and then refused, with no approval request between the two: arguments
  // that cannot be parsed never reach the approver.
  EXPECT_EQ(store_->tags(), (Tags{"tool_call", "tool_approval_decided"}));
  // There is no parsed value to store, so the event carries null instead of the raw text.
  EXPECT_TRUE(store_->of<model::events::ToolCall>().at(0).args.is_null());
  const auto decided = store_->of<model::events::ToolApprovalDecided>().at(0);
  EXPECT_FALSE(decided.approved);
  EXPECT_EQ(decided.reason, rejected->message);
  EXPECT_EQ(decided.by, model::DenialSource::Policy);
}

TEST_F(RunnerTest, UnknownToolAndSchemaFailures) {
  auto strict = std::make_shared<ScriptedTool>("strict");
  // One required string property and no others allowed, so the same tool can fail both for a
  // missing and for an extra argument.
  strict->schema = {{"type", "object"},
                    {"required", {"path"}},
                    {"additionalProperties", false},
                    {"properties", {{"path", {{"type", "string"}}}}}};
  add(strict);

  const auto unknown = execute(call("nope", "{}"));
  EXPECT_EQ(unknown.to_observation_text("nope"),
            "tool nope error: unknown tool: nope\nHINT: Tool name not registered. Check the system prompt's "
            "`Available tools` list.");
  // The event's reason is shorter than the text the model reads: it has neither the tool's name
  // nor the hint.
  EXPECT_EQ(store_->of<model::events::ToolApprovalDecided>().back().reason, "unknown tool");

  const auto missing = execute(call("strict", "{}"));
  EXPECT_EQ(missing.to_observation_text("strict"), "tool strict error: tool missing required tool argument: path");
  // Here "path" is present, so the required check passes and the extra names are reached. Two are
  // wrong and one is reported: nlohmann::json keeps object keys sorted, so "alpha" comes before
  // "zeta" although it was written last.
  const auto extra = execute(call("strict", R"({"path":"a","zeta":1,"alpha":2})"));
  // A misspelt argument of a registered tool gets no "Tool name not registered" hint.
  EXPECT_EQ(extra.to_observation_text("strict"), "tool strict error: tool unknown tool argument: alpha");
  EXPECT_EQ(strict->runs.load(), 0);
}

TEST_F(RunnerTest, OversizedArgumentsAreDeniedWithoutEvents) {
  // The limit counts the characters of the raw argument text: {"a":12} has 8 and is refused,
  // {"a":1} has 7 and passes.
  rt_.config.max_input_chars = 7;
  rt_.config.large_argument_tools = {"echo"};
  add(std::make_shared<ScriptedTool>("echo"));
  add(std::make_shared<ScriptedTool>("other"));
  const auto denied = execute(call("echo", R"({"a":12})"));
  EXPECT_EQ(
      denied.to_observation_text("echo"),
      "tool echo denied by policy: tool args exceed max_input_chars=7 (got 8 chars) \u2014 split into smaller calls");
  // The size check comes before the first event, so unlike malformed arguments an oversized call
  // leaves no tool_call behind.
  EXPECT_TRUE(store_->events().empty());
  EXPECT_TRUE(execute(call("echo", R"({"a":1})")).is<outcome::Completed>());  // exactly 7 passes
  // The text has 11 characters, yet it passes because "other" is not listed in
  // large_argument_tools.
  EXPECT_TRUE(execute(call("other", R"({"a":12345})")).is<outcome::Completed>());
  rt_.config.reject_oversized_input = false;
  EXPECT_TRUE(execute(call("echo", R"({"a":12})")).is<outcome::Completed>());
}

TEST_F(RunnerTest, PolicyAndApprovalRefusals) {
  add(std::make_shared<ScriptedTool>("echo"));
  // A fixed decision settles the policy step even though the fixture installs a pass-through
  // policy.
  rt_.fixed_decision = policy::Deny{"read only"};
  EXPECT_EQ(execute(call("echo", "{}")).to_observation_text("echo"), "tool echo denied by policy: read only");
  model::ToolActionBoundary boundary{"k", "c", "s", "write", "echo", std::nullopt, {}};
  // A rejection carries a structured boundary, and the model reads it as JSON. The unset optional
  // field is left out, while the empty allowances list is still written as [].
  rt_.fixed_decision = policy::Reject{boundary};
  EXPECT_EQ(
      execute(call("echo", "{}")).to_observation_text("echo"),
      R"(tool echo denied by policy: {"kind":"k","code":"c","scope_id":"s","access":"write","tool":"echo","allowances":[]})");
  // A lone 0xff byte is not valid UTF-8, so serialising the boundary fails. The denial must still
  // have a readable reason, hence the fixed object with nothing but a kind.
  boundary.kind = "\xff";  // cannot be written as JSON
  rt_.fixed_decision = policy::Reject{boundary};
  EXPECT_EQ(execute(call("echo", "{}")).to_observation_text("echo"),
            R"(tool echo denied by policy: {"kind":"action_contract"})");
  // Without this reset the rejection would still end the call before the approver is asked.
  rt_.fixed_decision.reset();
  approval_->mode = ScriptedApproval::Mode::deny;
  EXPECT_EQ(execute(call("echo", "{}")).to_observation_text("echo"), "tool echo denied by approval: not now");
  // An approver that fails counts as a refusal: the call is denied and the port's error becomes
  // the reason.
  approval_->mode = ScriptedApproval::Mode::fail;
  EXPECT_EQ(execute(call("echo", "{}")).to_observation_text("echo"),
            "tool echo denied by approval: approval port error: approver offline");
}

// Cancelling while the approver is pending: the tool never starts and nothing is unknown.
TEST_F(RunnerTest, CancellationDuringApprovalIsNotExecuted) {
  auto tool = std::make_shared<ScriptedTool>("echo");
  add(tool);
  approval_->mode = ScriptedApproval::Mode::hold;
  // Copies of a token share one cancellation state, so cancelling this one also reaches the copy
  // of rt_ that the coroutine receives.
  auto token = rt_.cancel;
  asio::io_context io;
  auto body = [](ToolRuntimeCtx rt, model::ToolContext ctx,
                 async::CancellationToken token) -> asio::awaitable<ToolOutcome> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](async::CancellationToken token) -> asio::awaitable<void> {
          // The yields give the runtime time to reach the held approval. Cancelling at once could
          // end the call before tool_approval_requested is recorded, and the test would then cover
          // another path.
          auto settling = test_support::yield_a_few(16);
          co_await std::move(settling);
          token.cancel();
        }(token),
        asio::detached);
    DefaultToolRuntime runtime;
    auto running = runtime.execute(model::ToolCall{"c", "function", {"echo", "{}"}}, std::move(ctx), std::move(rt));
    co_return co_await std::move(running);
  };
  const auto out = test_support::run_bounded(io, body(rt_, context_, token));
  EXPECT_EQ(out, ToolOutcome(outcome::Cancelled{false}));
  EXPECT_EQ(tool_effect_state(out, model::EffectClass::non_observation), model::ToolEffectState::NotExecuted);
  // No tool_approval_decided appears, because the approver never answered.
  EXPECT_EQ(store_->tags(), (Tags{"tool_call", "tool_approval_requested", "tool_cancelled"}));
  // Nothing moves the clock in this test and the tool never started, so there is no running time
  // to report.
  EXPECT_EQ(store_->of<model::events::ToolCancelled>().at(0).latency_ms, 0u);
  EXPECT_EQ(tool->runs.load(), 0);
}

TEST_F(RunnerTest, TwelveSecondRunShowsExactlyTwoProgressEvents) {
  add(std::make_shared<SleeperTool>(clock_));
  // Progress ticks fall every 5 s. A 12 s run passes those at 5 s and 10 s and ends before the one
  // at 15 s.
  const auto out = execute(call("sleeper", R"({"secs":12})"));
  EXPECT_TRUE(out.is<outcome::Completed>());
  const auto progress = store_->of<model::events::ToolProgress>();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].elapsed_ms, 5000u);
  EXPECT_EQ(progress[1].elapsed_ms, 10000u);
  EXPECT_EQ(store_->of<model::events::ToolFinished>().at(0).latency_ms, 12000u);
}

TEST_F(RunnerTest, MissedTicksAreSkipped) {
  add(std::make_shared<SleeperTool>(clock_));
  // The clock jumps 12 s at once: the ticks of 5 s and 10 s are due together and give one event.
  const auto out = execute(call("sleeper", R"({"secs":14})"), 12s);
  EXPECT_TRUE(out.is<outcome::Completed>());
  const auto progress = store_->of<model::events::ToolProgress>();
  // A second jump, to 24 s, ends the 14 s sleep. Another tick is due by then too, but the finished
  // tool wins and no second event is written.
  ASSERT_EQ(progress.size(), 1u);
  // The event reports the time that really elapsed, not the time at which the tick was due.
  EXPECT_EQ(progress[0].elapsed_ms, 12000u);
}

TEST_F(RunnerTest, TimeOutAbandonsTheToolAndReportsIt) {
  auto sleeper = std::make_shared<SleeperTool>(clock_);
  add(sleeper);
  const auto out = execute(call("sleeper", R"({"secs":100,"timeout_secs":7})"));
  EXPECT_EQ(out, ToolOutcome(outcome::TimedOut{7000}));
  EXPECT_EQ(out.to_observation_text("sleeper"), "tool sleeper timed out after 7000ms");
  // One progress event fits before the 7 s limit, the one at 5 s. The run is closed by
  // tool_finished before the time-out and the error are reported, and no tool_result follows.
  EXPECT_EQ(store_->tags(), (Tags{"tool_call", "tool_approval_requested", "tool_approval_decided", "tool_started",
                                  "tool_progress", "tool_finished", "tool_timed_out", "tool_error"}));
  const auto error = store_->of<model::events::ToolError>().at(0);
  EXPECT_EQ(error.error, "timeout after 7000ms");
  EXPECT_EQ(error.hint, std::nullopt);
  EXPECT_EQ(error.schema, std::nullopt);
  EXPECT_EQ(store_->of<model::events::ToolTimedOut>().at(0).after_ms, 7000u);
  EXPECT_EQ(store_->of<model::events::ToolFinished>().at(0).outcome, model::ToolOutcomeKind::TimedOut);
  // The tool learns of its cancellation only when its coroutine runs again, which the extra polls
  // at the end of execute() allow.
  EXPECT_TRUE(sleeper->abandoned.load());
}

TEST_F(RunnerTest, FailuresAndPanics) {
  struct Case {
    FailerTool::Mode mode;
    std::string text;
    // True when the tool itself states that nothing was executed. The outcome is then Rejected
    // instead of Errored, so the effect is known and not in doubt.
    bool rejected;
  };
  const Case cases[] = {
      {FailerTool::Mode::error, "tool failer error: tool disk full", false},
      {FailerTool::Mode::not_executed,
       "tool failer error: tool old_text not found\nHINT: No modification was executed. Use the diagnostic to "
       "correct the arguments; for a stale edit, read the current file and submit matching old_text.",
       true},
      {FailerTool::Mode::throws, "tool failer error: tool panicked: boom", false},
      {FailerTool::Mode::throws_other, "tool failer error: tool panicked: <non-string panic payload>", false},
  };
  for (const auto& c : cases) {
    // Each case registers a tool with the same name, so the registry starts empty again. The event
    // store is not reset.
    rt_.registry = {};
    add(std::make_shared<FailerTool>(c.mode));
    const auto out = execute(call("failer", R"({"path":"p"})"));
    EXPECT_EQ(out.to_observation_text("failer"), c.text);
    EXPECT_EQ(out.is<outcome::Rejected>(), c.rejected);
    EXPECT_EQ(store_->tags().back(), "tool_error");
  }
  // The store has gathered one tool_error per case in table order: index 0 is the returned error
  // and index 2 the first exception.
  const auto errors = store_->of<model::events::ToolError>();
  EXPECT_TRUE(errors[0].schema.has_value());   // a returned error carries the schema
  EXPECT_FALSE(errors[2].schema.has_value());  // a panic does not
}

TEST_F(RunnerTest, LongOutputIsCompressedToTheCap) {
  auto tool = std::make_shared<ScriptedTool>("echo");
  // One byte over the cap of 16384, the smallest output that must be cut.
  tool->reply = std::string(16385, 'a');
  add(tool);
  const auto out = execute(call("echo", "{}"));
  const auto* done = out.get_if<outcome::Completed>();
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->compressed);
  EXPECT_EQ(done->text, std::string(16384, 'a') + "\n[truncated: 1 bytes elided]");
  const auto finished = store_->of<model::events::ToolFinished>().at(0);
  EXPECT_TRUE(finished.compressed);
  // Counts the bytes kept from the tool's output; the truncation marker added to the text is not
  // included.
  EXPECT_EQ(finished.kept_bytes, 16384u);
  EXPECT_EQ(finished.original_bytes, 16385u);
  EXPECT_EQ(store_->of<model::events::ToolResult>().at(0).result_preview, std::string(240, 'a') + "\u2026(truncated)");
}

TEST_F(RunnerTest, CompetingCallIsRerouted) {
  auto owner = std::make_shared<ScriptedTool>("owner");
  add(owner);
  // A tool can object to a call made to another tool. This one objects to "owner" alone, so calls
  // to other tools would go through.
  class Objecting final : public ScriptedTool {
   public:
    Objecting() : ScriptedTool("playwright") {}
    std::optional<model::ToolRouteDiagnostic> competing_call_diagnostic(std::string_view tool_name,
                                                                        const nlohmann::json&,
                                                                        const model::ToolContext&) const override {
      if (tool_name != "owner") return std::nullopt;
      return model::ToolRouteDiagnostic{"use playwright", "code", "playwright", "playwright", "owner", "run"};
    }
  };
  add(std::make_shared<Objecting>());
  const auto out = execute(call("owner", "{}"));
  ASSERT_TRUE(out.is<outcome::Rerouted>());
  EXPECT_NE(out.to_observation_text("owner").find("\"category\":\"tool_route_required\""), std::string::npos);
  // The reroute is settled before approval is requested, so nobody is asked about a call that will
  // not run.
  EXPECT_EQ(store_->tags(), (Tags{"tool_call", "tool_approval_decided"}));
  EXPECT_EQ(owner->runs.load(), 0);
}

// A result in the current exchange demanded another tool: the forbidden tool is rerouted.
TEST_F(RunnerTest, FollowUpRouteReroutesTheForbiddenTool) {
  // The route comes from an earlier result in the history, and the tool that owns it is asked for
  // the diagnostic. This fake returns one for whatever tool name it is given, so the history
  // decides who is blocked.
  class Owner final : public ScriptedTool {
   public:
    Owner() : ScriptedTool("playwright_test") {}
    std::optional<model::ToolRouteDiagnostic> retained_route_diagnostic(std::string_view tool_name,
                                                                        const nlohmann::json&,
                                                                        const model::ToolContext&) const override {
      return model::ToolRouteDiagnostic{
          "Run playwright_test instead.", "use_owner",       "playwright_test", "playwright_test",
          std::string(tool_name),         "shell_playwright"};
    }
  };
  add(std::make_shared<Owner>());
  auto bash = std::make_shared<ScriptedTool>("bash");
  add(bash);
  auto session = std::make_shared<Session>(Session::new_session("s1", "/tmp", model::TaskStoreSchema{}, false));
  // The user message opens the exchange; the result pushed after it belongs to that exchange, so
  // its demand still holds.
  session->push_message_with_id(model::Message::user("go"), "u1");
  session->push_message_with_id(
      model::Message::tool("call-0", "bash",
                           R"({"category":"tool_route_required","rejected_tool":"bash","forbidden_tool":"bash",)"
                           R"("code":"use_owner","owner_tool":"playwright_test","required_tool":"playwright_test",)"
                           R"("rejected_action":"shell_playwright","instruction":"Run playwright_test instead."})"),
      "t1");
  context_.session = session;
  rt_.history = session;
  const auto out = execute(call("bash", R"({"command":"npx playwright test"})"));
  ASSERT_TRUE(out.is<outcome::Rerouted>());
  const model::ToolRouteDiagnostic expected{
      "Run playwright_test instead.", "use_owner", "playwright_test", "playwright_test", "bash", "shell_playwright"};
  // The model must read the owner's diagnostic in the same form that the diagnostic itself
  // produces.
  EXPECT_EQ(out.to_observation_text("bash"), expected.observation("bash"));
  EXPECT_EQ(bash->runs.load(), 0);
  // The required tool is not blocked by its own route, otherwise the model could never satisfy the
  // demand.
  EXPECT_TRUE(execute(call("playwright_test", "{}")).is<outcome::Completed>());
}

TEST_F(RunnerTest, EventFailuresNeverStopTheCall) {
  // Events are only a record, so a failing sink must not change the outcome of the tool.
  sink_->fail = true;
  add(std::make_shared<ScriptedTool>("echo"));
  EXPECT_TRUE(execute(call("echo", "{}")).is<outcome::Completed>());
}

TEST(EffectiveTimeout, Cases) {
  using std::chrono::nanoseconds;
  // The limit is the requested time, or the tool's default, plus headroom, capped at 600 s.
  struct Case {
    nlohmann::json args;
    nanoseconds tool_default, headroom, expected;
  };
  // A request for 10 s with 5 s of headroom gives 15 s, and a default of 590 s with 30 s gives 620
  // s, cut to 600 s. Zero stays zero and gets no headroom. A negative number or a string is
  // ignored in favour of the default.
  const Case cases[] = {
      {{{"timeout_secs", 0}}, 60s, 5s, 0s},        {{{"timeout_secs", 10000}}, 60s, 30s, 600s},
      {nlohmann::json::object(), 1800s, 0s, 600s}, {{{"timeoutSecs", 10}}, 60s, 5s, 15s},
      {{{"timeout_secs", -3}}, 60s, 0s, 60s},      {{{"timeout_secs", "10"}}, 60s, 0s, 60s},
      {nlohmann::json::object(), 590s, 30s, 600s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_timeout_with_headroom(c.args, c.tool_default, 600s, c.headroom), c.expected) << c.args.dump();
  }
}

}  // namespace
}  // namespace mirvak::kernel::engine::tool_runtime
