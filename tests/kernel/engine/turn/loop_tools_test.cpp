// The tool path against a real session, message hub and an in-memory journal.
#include "kernel/engine/turn/loop_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/process_runner.hpp"
#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/engine/context/compressor.hpp"
#include "kernel/engine/events/hub.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/engine/tool_runtime/clock_ticker.hpp"
#include "kernel/engine/tool_runtime/fakes.hpp"
#include "kernel/engine/tool_runtime/runner.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/journal_meta.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/ports/task_store.hpp"
#include "kernel/ports/wal.hpp"
#include "kernel/tools/bash.hpp"
#include "kernel/tools/task_replay.hpp"
#include "kernel/tools/task_tools.hpp"
#include "kernel/util/sha256.hpp"
#include "support/bounded_run.hpp"
#include "support/process_state.hpp"
#include "support/memory_wal.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clocks.hpp"

namespace mirvak::kernel::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FixedClock;
using test_support::MemoryWal;
using tool_fakes::MemoryEventStore;
using tool_fakes::ScriptedApproval;
using tool_fakes::ScriptedTool;

// Starts every session with an empty task list and drops whatever it is asked to save, keeping
// just the number of saves. The tests use that number to state how often the tool path persisted
// the list.
class CountingTaskStore final : public ports::TaskStoreBackend {
 public:
  asio::awaitable<std::expected<model::TaskStoreSchema, ports::TaskStoreError>> load() override {
    co_return model::TaskStoreSchema{};
  }
  asio::awaitable<std::expected<void, ports::TaskStoreError>> save(model::TaskStoreSchema) override {
    ++saves;
    co_return std::expected<void, ports::TaskStoreError>{};
  }
  int saves = 0;
};

/// Refuses every call of the named tool with a boundary.
class BoundaryPolicy final : public tool_runtime::ActionPolicyPort {
 public:
  tool_runtime::PolicyDecision decide_action(const std::string& tool, const nlohmann::json& arguments) const override {
    if (tool != "scoped") return tool_runtime::policy::Allow{};
    model::ToolActionBoundary boundary{
        "workflow_stage_tool_argument", "normalized_target_out_of_scope", "stage-1", "write", tool,
        arguments.value("path", ""),    {{"write", {"src/**"}}}};
    return tool_runtime::policy::Reject{boundary};
  }
};

// Drives the tool path against one session, one journal and one set of fakes. The context and the
// registry are copied into each run, but what their pointers refer to is shared, so a second run
// in the same test sees the session, events and save count the first one left. A test must change
// ctx_ and registry_ before the run they are meant for.
class ToolPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace sits inside the fixture's own folder, so a write that escapes it stays private.
    root_ = base_.path() / "ws";
    fs::create_directories(root_);
    session_ = std::make_shared<Session>(Session::new_session("s1", root_, model::TaskStoreSchema{}, false));
    // Subscribed before anything is published: the hub is how published records reach session_,
    // and the tests read messages and unresolved executions back from it.
    hub_->subscribe(std::make_shared<SessionSubscriber>(session_));
    // The fixture publishes the assistant message through this same write context, so that message
    // and the tool path's own records land in one journal and one session.
    ctx_.write.wal = wal_;
    ctx_.write.hub = hub_;
    // The fixed clock is what lets a test compare a terminal record's timestamp with an exact
    // number.
    ctx_.write.clock = std::make_shared<FixedClock>();
    ctx_.session_id = "s1";
    ctx_.workspace = root_.string();
    ctx_.policy = std::make_shared<ports::PassThroughPolicy>();
    ctx_.approval = approval_;
    ctx_.runtime = std::make_shared<tool_runtime::DefaultToolRuntime>();
    ctx_.compressor = std::make_shared<FixedCapCompressor>();
    ctx_.event_store = store_;
    ctx_.task_store = tasks_;
    // Time-outs are measured on this manual clock, so they depend on how far a test moves it and
    // not on how long the machine takes.
    ctx_.monotonic = clock_;
  }
  // The arguments stay raw text and are not parsed here, so a test can hand over malformed JSON or
  // a particular spacing and key order.
  static model::ToolCall call(std::string id, std::string name, std::string args) {
    return model::ToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
  }

  /// Publishes the answer's assistant message, as the step does, then runs the tool path. With `ticking`
  /// the manual clock moves a second at a time; calls that wait on real processes keep it still, so no
  /// time-out fires while they run.
  ToolPathResult run(std::vector<model::ToolCall> calls, bool ticking = true) {
    // Counts the entries already there, so that the truncation below removes the assistant message
    // alone and keeps the records of earlier runs. The session has received the message by then
    // and still knows the calls.
    const std::size_t before = wal_->entries().size();
    EXPECT_TRUE(publish_message(ctx_.write, model::Message::assistant("", calls), std::nullopt).has_value());
    // Journal assertions look at what the tool path wrote.
    wal_->truncate(before);
    // Shared between the body and the detached ticker, because the ticker may still look at it
    // after the body has returned.
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing and takes its inputs by value. Parameters are copied into the
    // coroutine's frame and live as long as it does, while captures would live in the lambda
    // object and references could outlast what they name.
    auto body = [](ToolPathContext ctx, std::shared_ptr<Session> session, model::ToolRegistry registry,
                   std::vector<model::ToolCall> calls, std::shared_ptr<async::ManualClock> clock,
                   std::shared_ptr<bool> done) -> asio::awaitable<ToolPathResult> {
      auto ex = co_await asio::this_coro::executor;
      // Runs beside the tool path on the same executor and moves the manual clock until `done` is
      // set. With a null clock no ticker is started, and time stands still for the whole run.
      if (clock) asio::co_spawn(ex, tool_fakes::tick_until_done(clock, done), asio::detached);
      // The last argument is the turn number, which the first test below reads back as 2 from the
      // prepared record.
      auto running =
          run_tool_path(std::move(ctx), std::move(session), std::move(registry), std::move(calls), std::nullopt, 2);
      // The result is kept in a local so that `done` can be set between the end of the path and
      // the return. Returning straight from the await would leave the ticker with no sign to stop.
      ToolPathResult out = co_await std::move(running);
      *done = true;
      co_return out;
    };
    asio::io_context io;
    auto out = test_support::run_bounded(
        io, body(ctx_, session_, registry_, std::move(calls), ticking ? clock_ : nullptr, done));
    // Gives the detached ticker a few chances to notice `done` and finish before the io_context is
    // destroyed. Polling runs handlers that are ready and does not wait for others.
    for (int i = 0; i < 8; ++i) io.poll();
    return out;
  }

  /// Runs the tool path on two threads with the clock standing still (no time-out can fire) and
  /// cancels the session's token once `ready` holds.
  ToolPathResult run_cancelled_once(std::vector<model::ToolCall> calls, std::function<bool()> ready) {
    // The assistant message is set aside as in `run`, so both helpers leave a journal that starts
    // with the tool path's records.
    const std::size_t before = wal_->entries().size();
    EXPECT_TRUE(publish_message(ctx_.write, model::Message::assistant("", calls), std::nullopt).has_value());
    wal_->truncate(before);
    auto body = [](ToolPathContext ctx, std::shared_ptr<Session> session, model::ToolRegistry registry,
                   std::vector<model::ToolCall> calls, std::function<bool()> ready) -> asio::awaitable<ToolPathResult> {
      auto ex = co_await asio::this_coro::executor;
      // The watcher has to be spawned before the context is moved into the tool path, since it
      // takes its copy of the token from that context. Cancelling the copy reaches the path
      // because copies of a token share their state.
      asio::co_spawn(
          ex,
          [](async::CancellationToken token, std::function<bool()> ready) -> asio::awaitable<void> {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            // Polls every 10 ms on a real timer, as the manual clock does not move here. If the
            // condition never holds nothing is cancelled, and the run is left to the limit of
            // `run_bounded`.
            while (!ready()) {
              poll.expires_after(10ms);
              co_await poll.async_wait(asio::use_awaitable);
            }
            token.cancel();
          }(ctx.cancel, std::move(ready)),
          asio::detached);
      auto running =
          run_tool_path(std::move(ctx), std::move(session), std::move(registry), std::move(calls), std::nullopt, 2);
      co_return co_await std::move(running);
    };
    asio::io_context io;
    return test_support::run_bounded(io, body(ctx_, session_, registry_, std::move(calls), std::move(ready)), 2);
  }

  // Copies out the journal's meta records of one type, in journal order. Two variants are opened
  // in turn: the entry's payload must be a meta record, and that record must hold a T. Callers
  // take `.at(0)`, which throws when there is none instead of reading past the end.
  template <class T>
  std::vector<T> metas() const {
    std::vector<T> out;
    for (const auto& e : wal_->entries()) {
      if (const auto* meta = std::get_if<model::JournalMetaFull>(&e.payload)) {
        if (const auto* v = std::get_if<T>(meta)) out.push_back(*v);
      }
    }
    return out;
  }
  // The terminal records in journal order, which is the order the calls were closed in. They are
  // copies, so they stay valid when a test truncates the journal afterwards.
  std::vector<model::AssistantToolCalls> terminals() const {
    std::vector<model::AssistantToolCalls> out;
    for (const auto& e : wal_->entries()) {
      if (const auto* t = std::get_if<model::AssistantToolCalls>(&e.payload)) out.push_back(*t);
    }
    return out;
  }
  /// "meta:<tag>" or "terminal:<call id>" for every journal entry.
  std::vector<std::string> journal() const {
    std::vector<std::string> out;
    for (const auto& e : wal_->entries()) {
      if (const auto* meta = std::get_if<model::JournalMetaFull>(&e.payload)) {
        out.push_back("meta:" + std::string(model::journal_meta_tag(*meta)));
      } else if (const auto* t = std::get_if<model::AssistantToolCalls>(&e.payload)) {
        out.push_back("terminal:" + t->call_id);
      } else {
        // An entry of another kind still takes a place in the list, so a comparison with the
        // expected journal fails on it instead of passing over it.
        out.push_back("other");
      }
    }
    return out;
  }

  // Declared first and so destroyed last: the folder outlives the session, the stores and the
  // context that hold paths into it.
  test_support::TempDir base_;
  fs::path root_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<MessageHub> hub_ = std::make_shared<MessageHub>();
  std::shared_ptr<MemoryWal> wal_ = std::make_shared<MemoryWal>();
  std::shared_ptr<MemoryEventStore> store_ = std::make_shared<MemoryEventStore>();
  std::shared_ptr<CountingTaskStore> tasks_ = std::make_shared<CountingTaskStore>();
  // Approves by default. A test that needs a pending approval changes the mode on this object,
  // which the context already points to.
  std::shared_ptr<ScriptedApproval> approval_ = std::make_shared<ScriptedApproval>(ScriptedApproval::Mode::approve);
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  model::ToolRegistry registry_;
  // Filled in by SetUp from the members above. Replacing one of its pointers in a test affects the
  // runs that follow, because each run copies the context anew.
  ToolPathContext ctx_;
};

using Strings = std::vector<std::string>;

TEST_F(ToolPathTest, ExecutedCallIsJournaledBeforeAndAfter) {
  registry_.register_tool(std::make_shared<ScriptedTool>("echo"));
  // The spaces and the reversed key order are deliberate: they make the raw text differ from the
  // compact form with sorted keys, so the two argument hashes checked below cannot be confused.
  const auto result = run({call("c1", "echo", R"({ "b": 2, "a": 1 })")});
  ASSERT_FALSE(result.error) << result.error->to_string();
  // The counters are calls, errors, calls refused by a boundary, and boundary episodes. Two
  // refused calls in one episode, for example, give {2, 0, 2, 1} in a later test.
  EXPECT_EQ(result.counters, (ToolPathCounters{1, 0, 0, 0}));
  EXPECT_EQ(journal(), (Strings{"meta:tool_execution_prepared", "terminal:c1"}));

  const auto prepared = metas<model::meta::ToolExecutionPrepared>().at(0);
  EXPECT_EQ(prepared.tool_contract_digest, *registry_.execution_contract_digest("echo"));
  // This tool prepares no action, so the hash taken before execution covers the argument text
  // exactly as the model sent it. The receipt's hash further down covers the parsed arguments
  // written out again, {"a":1,"b":2}.
  EXPECT_EQ(prepared.normalized_args_sha256, util::sha256_hex(R"({ "b": 2, "a": 1 })"));
  EXPECT_EQ(prepared.action_prepared_txn_id, std::nullopt);
  EXPECT_EQ(prepared.turn, 2u);

  const auto terminal = terminals().at(0);
  ASSERT_TRUE(terminal.execution.has_value());
  const auto& receipt = *terminal.execution;
  // The execution id ties the two records together: the terminal closes the execution that the
  // prepared record opened, which is why nothing is left unresolved afterwards.
  EXPECT_EQ(receipt.execution_id, prepared.execution_id);
  EXPECT_EQ(receipt.terminal_args_sha256, util::sha256_hex(R"({"a":1,"b":2})"));
  EXPECT_EQ(receipt.model_projection_sha256, util::sha256_hex("echo ok"));
  EXPECT_EQ(terminal.result, "echo ok");
  EXPECT_EQ(receipt.outcome, model::ToolExecutionOutcome::Completed);
  // The tool succeeded but made no claim about what it changed, so its outcome is Completed while
  // its effect is merely Unreported.
  EXPECT_EQ(receipt.effect_state, model::ToolEffectState::Unreported);
  EXPECT_TRUE(terminal.projects_tool_message);
  EXPECT_EQ(terminal.ts, 1'700'000'000u);
  EXPECT_EQ(tasks_->saves, 1);
  EXPECT_EQ(session_->integrity_failure(), std::nullopt);
  EXPECT_FALSE(session_->has_unresolved_tool_executions());
  const auto messages = session_->snapshot_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().role, "tool");
  EXPECT_EQ(messages.back().content, "echo ok");
}

TEST_F(ToolPathTest, MalformedAndSchemaFailuresAreNotExecutedAndTheStepGoesOn) {
  auto strict = std::make_shared<ScriptedTool>("strict");
  // Requires `path`, so the empty object passed by c2 parses well and then fails the schema check,
  // one stage later than c1.
  strict->schema = {{"type", "object"}, {"required", {"path"}}};
  registry_.register_tool(strict);
  registry_.register_tool(std::make_shared<ScriptedTool>("echo"));
  const auto result = run({call("c1", "echo", "{oops"), call("c2", "strict", "{}"), call("c3", "echo", "{}")});
  ASSERT_FALSE(result.error) << result.error->to_string();
  // All three calls count, and the two refused ones count as errors too. They do not end the
  // batch, because c3 still runs.
  EXPECT_EQ(result.counters, (ToolPathCounters{3, 2, 0, 0}));
  const auto t = terminals();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].result->starts_with("tool echo error: malformed args: json: ")) << *t[0].result;
  EXPECT_NE(t[0].result->find("\nHINT: Argument JSON is malformed"), std::string::npos);
  // There is no parsed value to record for "{oops", so the terminal carries an empty object in its
  // place.
  EXPECT_EQ(t[0].args, nlohmann::json::object());
  EXPECT_EQ(t[1].result, "tool strict error: tool missing required tool argument: path");
  for (int i : {0, 1}) {
    EXPECT_EQ(t[i].execution->effect_state, model::ToolEffectState::NotExecuted);
    EXPECT_EQ(t[i].execution->outcome, model::ToolExecutionOutcome::Errored);
  }
  EXPECT_EQ(t[2].result, "echo ok");
  EXPECT_EQ(strict->runs.load(), 0);
  EXPECT_EQ(session_->integrity_failure(), std::nullopt);
  // The task list is saved once for each terminal record, including those of the two calls that
  // were never executed.
  EXPECT_EQ(tasks_->saves, 3);
}

TEST_F(ToolPathTest, TimedOutCallStopsTheBatchAndClosesTheSession) {
  // A tool that may change things: its effect after a time-out is unknown.
  auto sleeper = std::make_shared<tool_fakes::SleeperTool>(clock_, model::EffectClass::non_observation);
  registry_.register_tool(sleeper);
  registry_.register_tool(std::make_shared<ScriptedTool>("echo"));
  // The tool would sleep 100 seconds but is allowed 7. The ticker moves the clock a second at a
  // time, so the time-out comes first and is reported as 7 * 1000 = 7000ms.
  const auto result = run({call("c1", "sleeper", R"({"secs":100,"timeout_secs":7})"), call("c2", "echo", "{}")});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->to_string(),
            "session: tool outcome unknown for c1 (sleeper) requires explicit reconciliation; the session cannot "
            "continue");
  // Only c1 is counted. The unknown outcome ends the batch before c2 is looked at, so c2 has no
  // records in the journal either.
  EXPECT_EQ(result.counters, (ToolPathCounters{1, 1, 0, 0}));
  EXPECT_EQ(journal(), (Strings{"meta:tool_execution_prepared", "terminal:c1"}));
  EXPECT_EQ(terminals().at(0).result, "tool sleeper timed out after 7000ms");
  EXPECT_EQ(terminals().at(0).execution->effect_state, model::ToolEffectState::OutcomeUnknown);
  // The whole sequence is compared, as its order matters: the approval comes before the start, and
  // the time-out is told after the tool has finished and before the error.
  EXPECT_EQ(store_->tags(), (Strings{"tool_call", "tool_approval_requested", "tool_approval_decided", "tool_started",
                                     "tool_progress", "tool_finished", "tool_timed_out", "tool_error"}));
  EXPECT_TRUE(session_->has_unresolved_tool_executions());
  // A value here is the reason why the session cannot go on, and nullopt means there is none.
  EXPECT_TRUE(session_->validate_context_projection().has_value());
  // The next answer's calls are refused before anything is journaled.
  const auto again = run({call("c3", "echo", "{}")});
  ASSERT_TRUE(again.error);
  // The message is shorter than the first one: the batch that met the unknown outcome also says
  // that the session cannot continue, while later batches give the bare reason.
  EXPECT_EQ(again.error->to_string(),
            "session: tool outcome unknown for c1 (sleeper) requires explicit reconciliation");
}

// An observation tool that times out, fails or is cancelled changed nothing: the receipt is not_executed,
// the events still tell what happened, the model reads the usual text and the batch goes on.
TEST_F(ToolPathTest, ObservationToolThatTimesOutOrFailsLeavesTheSessionOpen) {
  // The same sleeper as in the test before, with the effect class changed. That class alone
  // decides between an unknown effect and NotExecuted after a time-out.
  auto sleeper = std::make_shared<tool_fakes::SleeperTool>(clock_, model::EffectClass::observation);
  registry_.register_tool(sleeper);
  auto observer = std::make_shared<ScriptedTool>("observer");
  observer->effect = model::EffectClass::observation;
  // The error brings its own "tool " prefix, so the model reads "tool observer error: tool
  // canonicalize ...", with the word appearing twice.
  observer->reply = std::unexpected(error::Error::tool("canonicalize \"/w/missing\": No such file or directory"));
  registry_.register_tool(observer);
  registry_.register_tool(std::make_shared<ScriptedTool>("echo"));
  const auto result = run({call("c1", "sleeper", R"({"secs":100,"timeout_secs":1})"), call("c2", "observer", "{}"),
                           call("c3", "echo", "{}")});
  ASSERT_FALSE(result.error) << result.error->to_string();
  EXPECT_EQ(result.counters, (ToolPathCounters{3, 2, 0, 0}));
  const auto t = terminals();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].result, "tool sleeper timed out after 1000ms");
  EXPECT_EQ(t[1].result, "tool observer error: tool canonicalize \"/w/missing\": No such file or directory");
  for (int i : {0, 1}) {
    // NotExecuted here is a statement about effects and not about whether the tool ran: both tools
    // were started, but an observation leaves nothing to reconcile.
    EXPECT_EQ(t[i].execution->effect_state, model::ToolEffectState::NotExecuted) << i;
    EXPECT_EQ(t[i].execution->outcome, model::ToolExecutionOutcome::Errored) << i;
  }
  EXPECT_EQ(t[2].result, "echo ok");
  const auto tags = store_->tags();
  EXPECT_NE(std::find(tags.begin(), tags.end(), "tool_timed_out"), tags.end());
  EXPECT_NE(std::find(tags.begin(), tags.end(), "tool_error"), tags.end());
  EXPECT_EQ(session_->integrity_failure(), std::nullopt);
  EXPECT_FALSE(session_->has_unresolved_tool_executions());
  EXPECT_EQ(session_->validate_context_projection(), std::nullopt);
  // The next answer's calls run.
  const auto again = run({call("c4", "echo", "{}")});
  EXPECT_FALSE(again.error);
}

/// The real process runner, with each run's program replaced in turn by the next of `programs`.
class ProgramSwapRunner final : public ports::SubprocessRunner {
 public:
  explicit ProgramSwapRunner(std::vector<std::string> programs) : programs_(std::move(programs)) {}
  asio::awaitable<std::expected<ports::RunOutcome, ports::SubprocessError>> run(ports::RunRequest request) override {
    // Only the program is exchanged; the rest of the request, such as its arguments and working
    // directory, goes through as the tool built it. Once the list is used up, requests pass
    // unchanged. The position is never reset, so each case needs a runner of its own.
    if (next_ < programs_.size()) request.program = programs_[next_++];
    auto running = real_.run(std::move(request));
    co_return co_await std::move(running);
  }
  asio::awaitable<void> cleanup(std::string session_id) override {
    auto cleaning = real_.cleanup(std::move(session_id));
    co_await std::move(cleaning);
  }

 private:
  adapters::AsyncProcessRunner real_;
  std::vector<std::string> programs_;
  std::size_t next_ = 0;
};

/// Runs `true` and then `false` through the call's runner, failing with the first run's error.
class TwoRunsTool final : public model::Tool {
 public:
  std::string name() const override { return "two_runs"; }
  std::string description() const override { return "runs two programs"; }
  nlohmann::json parameters_schema() const override { return {{"type", "object"}}; }
  // Declared as able to change things, so a failure would normally leave the effect unknown.
  // NotExecuted can then come only from the path knowing that no process started.
  model::EffectClass effect_class() const override { return model::EffectClass::non_observation; }
  asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json, model::ToolContext context) const override {
    std::optional<error::Error> failure;
    // The second program is run even when the first could not start. That is what allows a case
    // with one failed start and one real process.
    for (const char* program : {"true", "false"}) {
      ports::RunRequest request;
      request.program = program;
      request.cwd = context.workspace_root;
      auto running = context.subprocess_runner->run(std::move(request));
      auto ran = co_await std::move(running);
      // Keeps the first failure and does not overwrite it, so the reported text is the same
      // whether or not the second run fails as well.
      if (!ran && !failure) failure = error::Error::tool(ran.error().to_string());
    }
    if (failure) co_return std::unexpected(*failure);
    co_return std::string("both ran");
  }
};

// A call none of whose processes could start (a missing shell, a missing program) changed nothing: the
// model reads the failure as the call's tool message and the session goes on. One process that did run
// leaves the effect unknown, as any failure after a start does.
TEST_F(ToolPathTest, CallWhoseProcessesCouldNotStartIsNotExecuted) {
  // A path in the workspace that nothing creates, so starting it fails with "No such file or
  // directory" wherever the test runs.
  const std::string missing = (root_ / "no-such-shell").string();
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::vector<std::string> programs;
    model::ToolEffectState effect;
    std::string result;
  };
  // The order matters, because all cases share one session. The last one leaves an unresolved
  // execution, after which the session refuses further calls, so a case added behind it would not
  // run.
  const std::vector<Case> cases = {
      {"bash whose interpreter is missing",
       "bash",
       R"({"command":"echo hi > late.txt"})",
       {missing},
       model::ToolEffectState::NotExecuted,
       "tool bash error: tool spawn: " + missing + ": No such file or directory"},
      {"nothing could start",
       "two_runs",
       "{}",
       {missing, missing},
       model::ToolEffectState::NotExecuted,
       "tool two_runs error: tool spawn: " + missing + ": No such file or directory"},
      {"the second process ran",
       "two_runs",
       "{}",
       {missing, "false"},
       model::ToolEffectState::OutcomeUnknown,
       "tool two_runs error: tool spawn: " + missing + ": No such file or directory"},
  };
  registry_.register_tool(std::make_shared<tools::BashTool>());
  registry_.register_tool(std::make_shared<TwoRunsTool>());
  registry_.register_tool(std::make_shared<ScriptedTool>("echo"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.subprocess_runner = std::make_shared<ProgramSwapRunner>(c.programs);
    // The session outlives the loop's turns, so each case gets call ids of its own: c1 and
    // c1-next, then c2 and c2-next.
    const std::string id = "c" + std::to_string(++n);
    // The echo call behind the tested one shows whether the batch went on. The clock stands still
    // because real processes are being started and a ticking clock could time them out.
    const auto result = run({call(id, c.tool, c.args), call(id + "-next", "echo", "{}")}, /*ticking=*/false);
    const auto t = terminals();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0].result, c.result);
    EXPECT_EQ(t[0].execution->effect_state, c.effect);
    if (c.effect == model::ToolEffectState::NotExecuted) {
      ASSERT_FALSE(result.error) << result.error->to_string();
      ASSERT_EQ(t.size(), 2u);
      EXPECT_EQ(t[1].result, "echo ok");
      EXPECT_FALSE(session_->has_unresolved_tool_executions());
    } else {
      ASSERT_TRUE(result.error);
      // The fixed words of the unknown outcome first, then the call's own failure.
      EXPECT_EQ(result.error->to_string(), "session: tool outcome unknown for " + id + " (" + c.tool +
                                               ") requires explicit reconciliation; " + c.result);
      EXPECT_TRUE(session_->has_unresolved_tool_executions());
    }
    // Empties the journal so that t[0] in the next case is that case's own first terminal. The
    // session keeps its state.
    wal_->truncate(0);
  }
  // The bash command would have created this file, so its absence shows that no shell got as far
  // as running it.
  EXPECT_FALSE(fs::exists(root_ / "late.txt"));
}

// Cancelled while the command runs: the shell and what it started are ended, the receipt says the
// effect is unknown (a command may have done anything before it was stopped), and the session takes
// no further calls until the execution is reconciled.
TEST_F(ToolPathTest, CancellationWhileBashRunsAbandonsItAndLeavesTheOutcomeUnknown) {
  registry_.register_tool(std::make_shared<tools::BashTool>());
  ctx_.subprocess_runner = std::make_shared<adapters::AsyncProcessRunner>();
  const fs::path shell_pid = root_ / "shell.pid";
  const fs::path child_pid = root_ / "child.pid";
  // Each pid is written to a temporary file and then renamed, so shell.pid and child.pid appear
  // with their contents complete and the watcher can go by their existence. `$!` is the background
  // sleep and `$$` the shell, which `wait` keeps alive until the cancellation.
  const std::string command =
      "sleep 300 & echo $! > child.tmp; mv child.tmp child.pid; echo $$ > shell.tmp; "
      "mv shell.tmp shell.pid; wait";
  // The condition holds references to the two paths, which is fine because the helper blocks until
  // the run is over. Waiting for both files makes sure the cancellation arrives while the command
  // is running.
  const auto result = run_cancelled_once({call("c1", "bash", nlohmann::json{{"command", command}}.dump())},
                                         [&] { return fs::exists(shell_pid) && fs::exists(child_pid); });
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->to_string(),
            "session: tool outcome unknown for c1 (bash) requires explicit reconciliation; the session cannot "
            "continue");
  EXPECT_EQ(result.counters, (ToolPathCounters{1, 1, 0, 0}));

  // Events: the call started and was cancelled; no result was reported.
  const auto tags = store_->tags();
  EXPECT_NE(std::find(tags.begin(), tags.end(), "tool_started"), tags.end());
  // The cancellation closes the event stream of the call, so it must be the last event and not
  // merely be present.
  EXPECT_EQ(tags.back(), "tool_cancelled") << ::testing::PrintToString(tags);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "tool_result"), 0);
  ASSERT_EQ(store_->of<model::events::ToolCancelled>().size(), 1u);
  EXPECT_EQ(store_->of<model::events::ToolCancelled>()[0].name, "bash");

  // Records: prepared, then the terminal with the unknown effect.
  EXPECT_EQ(journal(), (Strings{"meta:tool_execution_prepared", "terminal:c1"}));
  const auto terminal = terminals().at(0);
  EXPECT_EQ(terminal.result, "tool bash cancelled");
  EXPECT_EQ(terminal.execution->outcome, model::ToolExecutionOutcome::Cancelled);
  EXPECT_EQ(terminal.execution->effect_state, model::ToolEffectState::OutcomeUnknown);

  // The command was abandoned: the shell and its background child are gone.
  for (const auto& file : {shell_pid, child_pid}) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    // The pid stays 0 when the file cannot be read. Stopping here keeps the loop below from
    // looking up a process that was never named.
    ASSERT_GT(pid, 0) << file;
    bool gone = false;
    // Half a minute: a killed process ends only when a loaded machine next runs it.
    for (int i = 0; i < 3000 && !gone; ++i) {
      const std::string text = test_support::read_proc_text("/proc/" + std::to_string(pid) + "/stat");
      // An empty text means the process has left /proc. A zombie counts as gone too: it has ended
      // and just waits to be reaped. In the stat line the state letter follows the closing
      // parenthesis of the command name, hence the search for ") Z ".
      gone = text.empty() || text.find(") Z ") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << file << " " << pid << " outlived the cancellation";
  }

  // What the session allows next: nothing until the execution is reconciled.
  const auto prepared = metas<model::meta::ToolExecutionPrepared>().at(0);
  EXPECT_EQ(session_->unresolved_tool_executions(),
            (std::vector<UnresolvedToolExecution>{{prepared.execution_id, "c1", "bash"}}));
  EXPECT_EQ(session_->validate_context_projection(),
            "tool outcome unknown for c1 (bash) requires explicit reconciliation");
  // Clears the cancellation, so the refusal that follows can come only from the unresolved
  // execution and not from a token that is still cancelled.
  ctx_.cancel.reset();
  registry_.register_tool(std::make_shared<ScriptedTool>("echo"));
  const auto journal_before = journal();
  const std::size_t events_before = store_->events().size();
  const auto again = run({call("c2", "echo", "{}")});
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->to_string(), "session: tool outcome unknown for c1 (bash) requires explicit reconciliation");
  // `run` removes the assistant message it publishes, so an equal journal means that the tool path
  // itself wrote nothing for c2.
  EXPECT_EQ(journal(), journal_before);
  EXPECT_EQ(store_->events().size(), events_before);
}

// The journal fails after the execution was prepared (the disk filled up while the tool ran): the
// step fails, and a session rebuilt from what the journal holds sees the execution unresolved.
TEST_F(ToolPathTest, JournalFailureAfterThePreparationLeavesTheExecutionUnresolvedOnDisk) {
  auto tool = std::make_shared<ScriptedTool>("echo");
  registry_.register_tool(tool);
  const std::vector<model::ToolCall> calls{call("c1", "echo", "{}"), call("c2", "echo", "{}")};
  // The assistant message is written (and set aside by `run`), then tool_execution_prepared; the
  // terminal record is the first write to fail.
  wal_->fail_once_holding(1, ports::WalError::io("disk full"));
  const auto result = run(calls);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->to_string(), "io: wal append: io: disk full");
  EXPECT_EQ(tool->runs.load(), 1) << "the step went on after the failed write";
  EXPECT_EQ(journal(), (Strings{"meta:tool_execution_prepared"}));
  const auto prepared = metas<model::meta::ToolExecutionPrepared>().at(0);
  const std::vector<UnresolvedToolExecution> unresolved{{prepared.execution_id, "c1", "echo"}};
  // The live session agrees with the disk: the terminal was not written, so the execution remains
  // open in memory too.
  EXPECT_EQ(session_->unresolved_tool_executions(), unresolved);

  // Rebuilt from the journal: the assistant message as the step wrote it, then what the tool path wrote.
  Session rebuilt = Session::new_session("s1", root_, model::TaskStoreSchema{}, true);
  // `run` took the assistant message out of the journal, so it is put back by hand. It comes first
  // because the prepared record refers to the call c1 that this message introduces.
  testing::apply(rebuilt, testing::message_entry(testing::txn(1), model::Message::assistant("", calls)));
  for (const auto& e : wal_->entries()) testing::apply(rebuilt, e);
  // An execution without a terminal is a legitimate state of a journal and not damage: the replay
  // reports no integrity failure, and the open execution is reported separately.
  EXPECT_EQ(rebuilt.integrity_failure(), std::nullopt);
  EXPECT_EQ(rebuilt.unresolved_tool_executions(), unresolved);
  EXPECT_EQ(rebuilt.validate_context_projection(),
            "tool outcome unknown for c1 (echo) requires explicit reconciliation");
}

// A cancellation while the approver is pending: the tool never ran, so the effect is not unknown.
TEST_F(ToolPathTest, CancellationDuringApprovalIsRecordedAsNotExecuted) {
  auto tool = std::make_shared<ScriptedTool>("echo");
  registry_.register_tool(tool);
  // The approver holds the request without deciding, so the call can leave the approval only
  // through the token, which is cancelled before the run begins.
  approval_->mode = ScriptedApproval::Mode::hold;
  ctx_.cancel.cancel();
  const auto result = run({call("c1", "echo", "{}"), call("c2", "echo", "{}")});
  // Nothing ran, so no outcome is unknown and the step does not fail: both calls get a terminal
  // record, unlike a cancellation in the middle of a running command.
  ASSERT_FALSE(result.error) << result.error->to_string();
  const auto t = terminals();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].result, "tool echo cancelled");
  EXPECT_EQ(t[0].execution->effect_state, model::ToolEffectState::NotExecuted);
  EXPECT_EQ(tool->runs.load(), 0);
  EXPECT_EQ(session_->integrity_failure(), std::nullopt);
  EXPECT_FALSE(session_->has_unresolved_tool_executions());
}

TEST_F(ToolPathTest, TwoPolicyRejectedCallsFormOneEpisode) {
  auto scoped = std::make_shared<ScriptedTool>("scoped");
  scoped->prepare = [](const nlohmann::json& args, const model::ToolContext&) -> model::ActionPreparation {
    return model::PreparedToolAction{"scope-digest", "write", "stage-1", args.value("path", ""), args};
  };
  registry_.register_tool(scoped);
  ctx_.policy = std::make_shared<BoundaryPolicy>();
  const std::vector<model::ToolCall> calls{call("c1", "scoped", R"({"path":"a.txt"})"),
                                           call("c2", "scoped", R"({"path":"b.txt"})")};
  const auto result = run(calls);
  ASSERT_FALSE(result.error) << result.error->to_string();
  EXPECT_EQ(result.counters, (ToolPathCounters{2, 0, 2, 1}));
  // The episode is written ahead of the decisions that carry its id, then come a prepared and
  // decision pair for each call, and the two terminals close the batch.
  EXPECT_EQ(journal(), (Strings{"meta:action_boundary_episode", "meta:action_prepared", "meta:action_decision",
                                "meta:action_prepared", "meta:action_decision", "terminal:c1", "terminal:c2"}));
  const auto episodes = metas<model::meta::ActionBoundaryEpisode>();
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0].primary_call_id, "c1");
  EXPECT_EQ(episodes[0].rejected_call_ids, (Strings{"c1", "c2"}));
  EXPECT_EQ(episodes[0].boundary, "workflow_stage_tool_argument");
  // The hashed document: per refused call its raw arguments, its whole boundary and its tool, keys sorted.
  const std::string boundary_a =
      R"({"access":"write","allowances":[{"access":"write","targets":["src/**"]}],)"
      R"("code":"normalized_target_out_of_scope","kind":"workflow_stage_tool_argument","scope_id":"stage-1",)"
      R"("target":"a.txt","tool":"scoped"})";
  std::string boundary_b = boundary_a;
  // The two boundaries differ in their target alone. Both names are five characters long and a.txt
  // occurs once in the text, so a single replacement gives the second boundary.
  boundary_b.replace(boundary_b.find("a.txt"), 5, "b.txt");
  // The arguments enter as a JSON string holding the raw text, hence the escaped quotes, while the
  // boundary enters as an object. The hash covers these exact bytes, so a change in key order or
  // spacing would change the signature.
  const std::string document = R"([{"arguments":"{\"path\":\"a.txt\"}","boundary":)" + boundary_a +
                               R"(,"tool":"scoped"},{"arguments":"{\"path\":\"b.txt\"}","boundary":)" + boundary_b +
                               R"(,"tool":"scoped"}])";
  EXPECT_EQ(episodes[0].signature, util::sha256_hex(document));
  // The id is a fixed prefix and the first 16 hex digits of the signature. It depends on what was
  // refused and not on time or chance, which is what the repeat at the end of this test relies on.
  EXPECT_EQ(episodes[0].episode_id, "action-boundary-" + util::sha256_hex(document).substr(0, 16));
  for (const auto& d : metas<model::meta::ActionDecision>()) {
    EXPECT_EQ(d.status, model::ToolActionDecisionStatus::Rejected);
    EXPECT_EQ(d.episode_id, episodes[0].episode_id);
    EXPECT_EQ(d.decision_authority, "project_policy");
    EXPECT_EQ(d.code, "normalized_target_out_of_scope");
  }
  const auto t = terminals();
  // A refused call has no execution and therefore no receipt; its terminal carries just the text
  // for the model.
  EXPECT_FALSE(t[0].execution.has_value());
  const auto primary = *kernel::json::parse_value(*t[0].result);
  EXPECT_EQ(primary["next_action"],
            "Choose a declared scope and submit a materially different in-scope action. Do not retry the rejected "
            "target.");
  EXPECT_EQ(primary["primary"]["target"], "a.txt");
  // The first refused call speaks for the whole episode: it lists both refusals and says what to
  // do next. The second gets a short note with its own call id and target, so the advice is not
  // repeated.
  EXPECT_EQ(primary["rejected_actions"].size(), 2u);
  const auto secondary = *kernel::json::parse_value(*t[1].result);
  EXPECT_FALSE(secondary.contains("next_action"));
  EXPECT_EQ(secondary["call_id"], "c2");
  EXPECT_EQ(secondary["target"], "b.txt");
  EXPECT_EQ(scoped->runs.load(), 0);
  // The refusal comes before the events of a call begin, so it shows in the journal and leaves the
  // event store empty.
  EXPECT_TRUE(store_->events().empty());
  EXPECT_TRUE(metas<model::meta::ToolExecutionPrepared>().empty());

  // The same refusals in the next answer give the same episode.
  wal_->truncate(0);
  // Call ids and arguments are the same as before, and the refusals with them, so the hashed
  // document and the episode id must come out equal.
  ASSERT_FALSE(run(calls).error);
  EXPECT_EQ(metas<model::meta::ActionBoundaryEpisode>().at(0).episode_id, episodes[0].episode_id);
}

TEST_F(ToolPathTest, PreparedAllowedCallCarriesItsActionRecords) {
  auto scoped = std::make_shared<ScriptedTool>("prepared");
  scoped->prepare = [](const nlohmann::json& args, const model::ToolContext&) -> model::ActionPreparation {
    nlohmann::json normalized = args;
    // The preparation rewrites the path, a.txt to src/a.txt, so the test can tell whether the
    // execution used the prepared arguments or the raw ones.
    normalized["path"] = "src/" + args.value("path", "");
    return model::PreparedToolAction{"scope-digest", "write", "stage-1", normalized["path"], normalized};
  };
  registry_.register_tool(scoped);
  const auto result = run({call("c1", "prepared", R"({"path":"a.txt"})")});
  ASSERT_FALSE(result.error) << result.error->to_string();
  EXPECT_EQ(journal(),
            (Strings{"meta:action_prepared", "meta:action_decision", "meta:tool_execution_prepared", "terminal:c1"}));
  const auto decision = metas<model::meta::ActionDecision>().at(0);
  EXPECT_EQ(decision.status, model::ToolActionDecisionStatus::PolicyAllowed);
  EXPECT_EQ(decision.boundary, std::nullopt);
  const auto prepared = metas<model::meta::ToolExecutionPrepared>().at(0);
  // For a prepared action the hash covers the rewritten arguments, in contrast to the first test,
  // where no preparation took place and the raw text was hashed.
  EXPECT_EQ(prepared.normalized_args_sha256, util::sha256_hex(R"({"path":"src/a.txt"})"));
  // Entries 0 and 1 are the action's prepared and decision records. The execution names both by
  // transaction id, and the receipt repeats the decision's, so an executed call can be traced back
  // to what allowed it.
  EXPECT_EQ(prepared.action_prepared_txn_id, wal_->entries()[0].txn_id);
  EXPECT_EQ(prepared.action_decision_txn_id, wal_->entries()[1].txn_id);
  EXPECT_EQ(terminals().at(0).execution->action_decision_txn_id, wal_->entries()[1].txn_id);
  EXPECT_EQ(session_->integrity_failure(), std::nullopt);
}

TEST_F(ToolPathTest, CreatedFileIsAttestedInTheReceipt) {
  registry_.register_tool(std::make_shared<tool_fakes::ArtifactWriterTool>());
  // The second path leads from the ws folder to its parent, which is still inside the fixture's
  // temporary folder.
  const auto result = run({call("c1", "write_file", R"({"path":"new.txt","content":"hi"})"),
                           call("c2", "write_file", R"({"path":"../out.txt","content":"x"})")});
  ASSERT_FALSE(result.error) << result.error->to_string();
  const auto t = terminals();
  EXPECT_EQ(t[0].execution->effect_state, model::ToolEffectState::Verified);
  // The evidence names the file relative to the workspace, so it does not depend on where the
  // workspace happens to lie.
  ASSERT_EQ(t[0].execution->accepted_evidence.size(), 1u);
  EXPECT_EQ(t[0].execution->accepted_evidence[0].data().relative_path, "new.txt");
  EXPECT_FALSE(t[0].action_progress);  // no boundary was open
  // The ".." write still ran; its claim is rejected and the effect unreported.
  EXPECT_EQ(t[1].execution->effect_state, model::ToolEffectState::Unreported);
  EXPECT_EQ(t[1].execution->rejected_claim_digests.size(), 1u);
  EXPECT_TRUE(fs::exists(base_.path() / "out.txt"));
  EXPECT_EQ(session_->integrity_failure(), std::nullopt);
}

// A long output goes to the blob store; its projection is what the model reads.
TEST_F(ToolPathTest, ProjectedOutputJournalsItsBlobBeforeTheTerminal) {
  auto tool = std::make_shared<ScriptedTool>("echo");
  // Six hundred bytes are enough, under the policy set below, for the output to be stored as a
  // blob and replaced by a projection.
  tool->reply = std::string(300, 'x') + std::string(300, 'y');
  registry_.register_tool(tool);
  ctx_.write.content_blob_store = std::make_shared<tool_fakes::MemoryBlobStore>();
  ctx_.write.content_projection_policy = ports::ContentProjectionPolicy{100, 20, 20};
  const auto result = run({call("c1", "echo", "{}")});
  ASSERT_FALSE(result.error) << result.error->to_string();
  EXPECT_EQ(journal(), (Strings{"meta:tool_execution_prepared", "meta:content_blob_stored", "terminal:c1"}));
  const auto stored = metas<model::meta::ContentBlobStored>().at(0);
  // The blob's record is written before the terminal yet names the terminal's transaction id, so
  // that id has to be settled before either record is written.
  EXPECT_EQ(stored.reference.source_txn_id, wal_->entries().back().txn_id);
  EXPECT_EQ(stored.reference.source_role, "tool");
  EXPECT_EQ(stored.reference.blob_bytes, 600u);
  const auto terminal = terminals().at(0);
  // The receipt and the blob reference both hash the shortened text the model reads and not the
  // 600 stored bytes, so both can be checked against the terminal's result.
  EXPECT_EQ(terminal.execution->model_projection_sha256, util::sha256_hex(*terminal.result));
  EXPECT_EQ(stored.reference.projection_sha256, util::sha256_hex(*terminal.result));
  const auto finished = store_->of<model::events::ToolFinished>().at(0);
  EXPECT_TRUE(finished.compressed);
  EXPECT_EQ(finished.original_bytes, 600u);
  EXPECT_EQ(finished.kept_bytes, terminal.result->size());
  EXPECT_EQ(session_->integrity_failure(), std::nullopt);
}

TEST_F(ToolPathTest, FailedTaskSaveEndsTheStep) {
  class FailingStore final : public ports::TaskStoreBackend {
   public:
    asio::awaitable<std::expected<model::TaskStoreSchema, ports::TaskStoreError>> load() override {
      co_return model::TaskStoreSchema{};
    }
    asio::awaitable<std::expected<void, ports::TaskStoreError>> save(model::TaskStoreSchema) override {
      // The load works and the save fails, so the step reaches the point after the first call's
      // terminal record before anything goes wrong.
      co_return std::unexpected(ports::TaskStoreError::io("disk full"));
    }
  };
  ctx_.task_store = std::make_shared<FailingStore>();
  registry_.register_tool(std::make_shared<ScriptedTool>("echo"));
  const auto result = run({call("c1", "echo", "{}"), call("c2", "echo", "{}")});
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->to_string().starts_with("io: task persist: ")) << result.error->to_string();
  // The terminal of c1 is already in the journal when the save fails, and c2 is never reached. The
  // failure ends the step without taking the record back.
  EXPECT_EQ(terminals().size(), 1u);
}

// What reopening rebuilds the task list from: the journal's terminal records of the task calls, replayed
// through the tools' own rules, give the very list the tools made (their times aside), refusals included.
TEST_F(ToolPathTest, TheJournalsTaskCallsReplayToTheListTheToolsMade) {
  registry_.register_tool(std::make_shared<tools::TaskCreateTool>());
  registry_.register_tool(std::make_shared<tools::TaskUpdateTool>());
  // The calls mix good requests with bad ones: c3 repeats c1's subject in another case, c6 names a
  // task that does not exist and c7 gives a number as the subject. Two tasks remain, t-1 and t-2,
  // and c8 completes t-1.
  const auto result = run({call("c1", "task_create", R"({"subject":"Write the notes"})"),
                           call("c2", "task_create", R"({"subject":"Check them","activeForm":"Checking"})"),
                           call("c3", "task_create", R"({"subject":"write the NOTES"})"),
                           call("c4", "task_update", R"({"taskId":"t-1","status":"in_progress"})"),
                           call("c5", "task_update", R"({"taskId":"t-2","status":"in_progress"})"),
                           call("c6", "task_update", R"({"taskId":"t-9","status":"completed"})"),
                           call("c7", "task_create", R"({"subject":7})"),
                           call("c8", "task_update", R"({"taskId":"t-1","status":"completed"})")});
  // A request the task tools refuse is an ordinary result of that call and not a failure of the
  // path, so the batch runs to its end.
  ASSERT_FALSE(result.error) << result.error->to_string();
  const auto made = session_->task_store();
  ASSERT_EQ(made.tasks.size(), 2u);
  // Replays onto an empty list, so what comes out is owed to the journal alone and not to the
  // session's own copy.
  const auto replayed = tools::replay_task_calls(model::TaskStoreSchema{}, wal_->entries());
  // The two lists are not compared directly, because their times may differ. Settling the replayed
  // list against the made one must give back the made one unchanged; the size and status checks
  // below look at the replayed list itself.
  EXPECT_EQ(tools::settle_task_list(made, replayed), made);
  EXPECT_EQ(replayed.tasks.size(), 2u);
  EXPECT_EQ(replayed.tasks.at(0).status, "completed");
}

// The turn step's seam: the counters land in the step's outcome, a failure ends the step.
TEST_F(ToolPathTest, DefaultToolCallPathAddsItsCountersToTheOutcome) {
  registry_.register_tool(std::make_shared<ScriptedTool>("echo"));
  EngineContext engine;
  engine.session_id = "s1";
  engine.workspace = root_;
  engine.wal = wal_;
  engine.hub = hub_;
  engine.clock = std::make_shared<FixedClock>();
  engine.event_store = store_;
  engine.policy = std::make_shared<ports::PassThroughPolicy>();
  engine.approval = approval_;
  engine.monotonic = clock_;
  DefaultToolCallPath path(ToolPathSettings{nullptr, nullptr, tasks_, nullptr, 0});
  TurnOutcome before;
  // Starts from counters that are not zero, to show that the path adds to them: 4 + 2 calls give
  // 6, and 1 + 1 errors give 2.
  before.stats.tool_calls = 4;
  before.stats.tool_errors = 1;
  // No tool named "missing" is registered. The call counts as a call and as an error, the list is
  // saved after it as well, and the step does not fail.
  const std::vector<model::ToolCall> calls{call("c1", "echo", "{}"), call("c2", "missing", "{}")};
  // The seam is called directly and not through the fixture's `run`, so the assistant message has
  // to be published here for the session to know the calls.
  ASSERT_TRUE(publish_message(ctx_.write, model::Message::assistant("", calls), std::nullopt).has_value());
  asio::io_context io;
  const auto out = test_support::run_bounded(
      io, path.run(ToolPathRequest{engine, session_, registry_, before, calls, std::nullopt, 1}));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stats.tool_calls, 6u);
  EXPECT_EQ(out->stats.tool_errors, 2u);
  EXPECT_EQ(tasks_->saves, 2);
}

TEST(BoundaryEpisode, RecoveryCycleSignatures) {
  const model::ToolCall a{"c1", "function", {"read_file", R"({"path":"a"})"}};
  const model::ToolCall b{"c2", "function", {"read_file", R"({"path":"b"})"}};
  // The last flag tells the two kinds of cycle apart: false gives the episode id "rec-1-exact" and
  // true gives "rec-1-batch".
  const ObservationCycle exact{"rec-1", nlohmann::json::object(), false};
  const ObservationCycle batch{"rec-1", nlohmann::json::object(), true};
  const auto exact_episode =
      boundary_episode({a, b}, {plan_recovery_rejection(a, exact), plan_recovery_rejection(b, exact)});
  ASSERT_TRUE(exact_episode);
  EXPECT_EQ(exact_episode->episode_id, "rec-1-exact");
  // Each batch episode is built from a different call, a and then b, so an equal signature shows
  // that the calls' arguments do not enter it.
  const auto batch_one = boundary_episode({a}, {plan_recovery_rejection(a, batch)});
  const auto batch_two = boundary_episode({b}, {plan_recovery_rejection(b, batch)});
  EXPECT_EQ(batch_one->episode_id, "rec-1-batch");
  EXPECT_EQ(batch_one->signature, batch_two->signature);  // one signature per batch recovery episode
  // The observation takes the boundary out of the planned rejection. std::get throws if the plan
  // is anything other than a rejection, so a wrong plan fails the test here.
  const auto obs = *kernel::json::parse_value(recovery_boundary_observation(
      *exact_episode, std::get<plan::Rejected>(plan_recovery_rejection(a, exact).disposition).boundary, exact, {}));
  EXPECT_EQ(obs["accepted_next_effects"], nlohmann::json({"non_observation", "final_response"}));
  EXPECT_EQ(obs["confirmed_facts"]["arguments_match_detected_cycle"], true);
  // An exact cycle tells the model which effects are accepted next and asks for no particular
  // repair, so the key is left out altogether.
  EXPECT_FALSE(obs.contains("required_repair"));
}

}  // namespace
}  // namespace mirvak::kernel::engine
