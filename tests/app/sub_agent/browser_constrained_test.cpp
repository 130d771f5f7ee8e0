// Browser-policy children: the action state shared by the scoped file tools and the test run, and the
// model client that narrows requests and strips replies while a repair write is required.
#include "app/sub_agent/browser_constrained_llm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/sub_agent/browser_action_state.hpp"
#include "app/sub_agent/browser_playwright_tool.hpp"
#include "app/sub_agent/project_tool_registry.hpp"
#include "kernel/model/tool.hpp"
#include "sub_agent_fixture.hpp"
#include "support/expected/tool_texts.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::sub_agent {
namespace {

using kernel::model::ActionPreparation;
using kernel::model::PreparedToolAction;
using kernel::model::ToolActionAllowance;
using kernel::model::ToolActionBoundary;
using kernel::model::scaffold::ScaffoldWorkset;
using nlohmann::json;
using testing::run_for;

// Answers every run with the next scripted outcome.
class BrowserScriptedTestRun final : public kernel::model::Tool {
 public:
  // The outcome stays in place until the next call replaces it, so several runs in a row can
  // return the same one.
  void next(kernel::model::ToolResult result) {
    std::lock_guard lock(mutex_);
    next_ = std::move(result);
  }
  std::string name() const override { return "playwright_test"; }
  std::string description() const override { return "scripted test run"; }
  json parameters_schema() const override { return {{"type", "object"}, {"properties", json::object()}}; }
  kernel::model::EffectClass effect_class() const override { return kernel::model::EffectClass::non_observation; }
  boost::asio::awaitable<kernel::model::ToolResult> dispatch_json(json, kernel::model::ToolContext) const override {
    // Holding the lock in a coroutine works here because the body has no co_await: it is taken and
    // released without a suspension in between. The result is copied out, which leaves next_ ready
    // for another run.
    std::lock_guard lock(mutex_);
    co_return next_;
  }

 private:
  // Mutable so that the const dispatch_json can lock it.
  mutable std::mutex mutex_;
  kernel::model::ToolResult next_ = std::string("{}");
};

// Ties the scoped file tools and the test-run tool to one action state in a temporary workspace,
// so that the result of a run changes what the file tools admit next.
struct BrowserRig {
  test_support::TempDir ws;
  ProjectToolScope scope = *ProjectToolScope::try_new(ScaffoldWorkset{"ws-e2e", {"apps/**"}, {"apps/**", "e2e/**"}});
  ProjectToolRegistry built;
  std::shared_ptr<BrowserScriptedTestRun> run = std::make_shared<BrowserScriptedTestRun>();
  std::shared_ptr<BrowserPlaywrightTool> playwright;
  kernel::model::ToolContext context;

  BrowserRig() {
    auto made = build_sub_agent_tool_registry_for_project_with_contract(
        kernel::model::workflow::StageToolPolicy::Browser, scope, std::nullopt, std::nullopt);
    // EXPECT is used because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(made);
    built = std::move(*made);
    // Passing built.browser is what links the two sides; with a state of its own, a failed run
    // would not restrict the registry's tools. The rig also keeps run, so that test_run can script
    // the tool behind the wrapper.
    playwright = std::make_shared<BrowserPlaywrightTool>(scope, run, built.browser);
    context.workspace_root = ws.path().string();
  }

  // Preparing can change the state: when a repair is required, an admitted write moves it to in
  // progress at once, before anything is dispatched.
  ActionPreparation prepare(std::string_view tool, const json& args) const {
    return built.registry.get(tool)->prepare_action(args, context);
  }

  /// Prepares and runs a scoped call as the engine does; the refusal when it is refused.
  std::variant<kernel::model::ToolResult, ToolActionBoundary> call(std::string_view tool, const json& args) const {
    auto prepared = prepare(tool, args);
    if (auto* refused = std::get_if<ToolActionBoundary>(&prepared)) return *refused;
    // This throws for a tool that answers with UnpreparedAction, so call suits the scoped tools
    // and not playwright. The dispatch below gets the normalized arguments rather than the
    // caller's.
    auto action = std::get<PreparedToolAction>(prepared);
    auto done = run_for(built.registry.get(tool)->dispatch_prepared_json(action.normalized_arguments, context, action));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : kernel::model::ToolResult{};
  }

  // Dispatches without asking prepare_action first, so a run can be recorded even in a phase that
  // would refuse it. The tests use this to go from a required repair straight back to idle with a
  // passed run.
  void test_run(kernel::model::ToolResult outcome) const {
    run->next(std::move(outcome));
    auto done = run_for(playwright->dispatch_json(json::object(), context));
    ASSERT_TRUE(done);
  }
};

json scoped_write(std::string relative, std::string scope = "apps/**") {
  return {{"scope", std::move(scope)}, {"relative", std::move(relative)}, {"content", "x"}};
}

TEST(BrowserActionState, AFailedRunAdmitsExactlyOneRepairWrite) {
  BrowserRig rig;
  // Makes the later write to broken/page.ts fail on disk after it was admitted, because a file
  // stands where its parent folder would have to be.
  rig.ws.write("apps/broken", "a file where a folder is expected");
  EXPECT_TRUE(std::holds_alternative<kernel::model::UnpreparedAction>(
      rig.playwright->prepare_action(json::object(), rig.context)))
      << "an idle child may run its tests";
  rig.test_run(std::string(R"({"status":"failed","summary":"1 failed"})"));
  EXPECT_EQ(rig.built.browser->phase(), BrowserActionPhase::RepairWriteRequired);

  // The path lies within the scope, so the refusal comes from the phase alone.
  auto read = rig.prepare("read_file", {{"scope", "apps/**"}, {"relative", "page.ts"}});
  ASSERT_TRUE(std::holds_alternative<ToolActionBoundary>(read));
  // The whole boundary is compared: the target is the joined workspace path, and the allowance
  // lists both write patterns, so the child learns where a repair may go.
  EXPECT_EQ(std::get<ToolActionBoundary>(read),
            (ToolActionBoundary{"workflow_browser_action",
                                "browser_repair_write_required",
                                "ws-e2e",
                                "write",
                                "read_file",
                                "apps/page.ts",
                                {ToolActionAllowance{"write", {"apps/**", "e2e/**"}}}}));
  const auto rerun = rig.playwright->prepare_action(json::object(), rig.context);
  ASSERT_TRUE(std::holds_alternative<ToolActionBoundary>(rerun));
  EXPECT_EQ(std::get<ToolActionBoundary>(rerun).code, "browser_repair_write_required");
  // A test run names no file, so its refusal has no target.
  EXPECT_EQ(std::get<ToolActionBoundary>(rerun).target, std::nullopt);

  // A write that fails restores the requirement.
  const auto failed = rig.call("write_file", scoped_write("broken/page.ts"));
  ASSERT_TRUE(std::holds_alternative<kernel::model::ToolResult>(failed));
  // The variant holding a tool result shows that the write was admitted; the error inside it shows
  // that it then failed. A refusal would have held a boundary instead.
  EXPECT_FALSE(std::get<kernel::model::ToolResult>(failed));
  EXPECT_EQ(rig.built.browser->phase(), BrowserActionPhase::RepairWriteRequired);

  // While the admitted write runs, nothing else is admitted.
  const auto admitted = rig.prepare("write_file", scoped_write("page.ts"));
  // The action is prepared but not yet dispatched, which keeps the phase at in progress for the
  // next check.
  ASSERT_TRUE(std::holds_alternative<PreparedToolAction>(admitted));
  const auto second =
      rig.prepare("edit", {{"scope", "apps/**"}, {"relative", "other.ts"}, {"old_text", "a"}, {"new_text", "b"}});
  ASSERT_TRUE(std::holds_alternative<ToolActionBoundary>(second));
  EXPECT_EQ(std::get<ToolActionBoundary>(second).code, "browser_repair_write_in_progress");
  // The allowance has shrunk from the two write patterns to the single file already admitted.
  EXPECT_EQ(std::get<ToolActionBoundary>(second).allowances,
            (std::vector<ToolActionAllowance>{{"write", {"apps/page.ts"}}}));
  auto action = std::get<PreparedToolAction>(admitted);
  auto wrote = run_for(
      rig.built.registry.get("write_file")->dispatch_prepared_json(action.normalized_arguments, rig.context, action));
  // The first test is that the coroutine finished, the second that the write succeeded.
  ASSERT_TRUE(wrote && *wrote);
  EXPECT_EQ(test_support::file_text(rig.ws.path() / "apps/page.ts"), "x");
  EXPECT_EQ(rig.built.browser->phase(), BrowserActionPhase::Idle);

  // Any status but "passed", and a result that is not JSON or an error, ask for a repair.
  for (kernel::model::ToolResult outcome :
       {kernel::model::ToolResult(std::string("not json")), kernel::model::ToolResult(std::string(R"({"status":7})")),
        kernel::model::ToolResult(std::unexpected(kernel::error::Error::tool("run failed")))}) {
    // Returning to idle before each outcome proves that the repair phase comes from this outcome
    // and is not left over from the previous one.
    rig.test_run(std::string(R"({"status":"passed"})"));
    EXPECT_EQ(rig.built.browser->phase(), BrowserActionPhase::Idle);
    rig.test_run(outcome);
    EXPECT_EQ(rig.built.browser->phase(), BrowserActionPhase::RepairWriteRequired);
  }
}

TEST(BrowserActionState, AWrittenDslFileRefusesEverythingUntilTheRunEnds) {
  BrowserRig rig;
  // An ordinary write leaves the state idle.
  ASSERT_TRUE(std::get<kernel::model::ToolResult>(rig.call("write_file", scoped_write("plain.ts"))));
  EXPECT_EQ(rig.built.browser->phase(), BrowserActionPhase::Idle);
  // A DSL write that fails returns to idle.
  rig.ws.write("e2e/blocked", "file");
  EXPECT_FALSE(
      std::get<kernel::model::ToolResult>(rig.call("write_file", scoped_write("blocked/flow.dsl.ts", "e2e/**"))));
  EXPECT_EQ(rig.built.browser->phase(), BrowserActionPhase::Idle);

  ASSERT_TRUE(std::get<kernel::model::ToolResult>(rig.call("write_file", scoped_write("login.dsl.ts", "e2e/**"))));
  // Success makes the difference: the failed DSL write above went back to idle, while this one
  // blocks further actions.
  EXPECT_EQ(rig.built.browser->phase(), BrowserActionPhase::DslWriteRequiresYield);
  const auto rerun = rig.playwright->prepare_action(json::object(), rig.context);
  ASSERT_TRUE(std::holds_alternative<ToolActionBoundary>(rerun));
  // The target is the DSL file that was written, not anything the rerun asked for, and the empty
  // allowances tell the child that no further action is open to it.
  EXPECT_EQ(std::get<ToolActionBoundary>(rerun), (ToolActionBoundary{"workflow_browser_action",
                                                                     "browser_dsl_write_requires_yield",
                                                                     "ws-e2e",
                                                                     "write",
                                                                     "playwright_test",
                                                                     "e2e/login.dsl.ts",
                                                                     {}}));
  const auto read = rig.prepare("glob", {{"scope", "apps/**"}, {"pattern", "*.ts"}});
  EXPECT_EQ(std::get<ToolActionBoundary>(read).code, "browser_dsl_write_requires_yield");
  EXPECT_EQ(std::get<ToolActionBoundary>(read).target, "apps/*.ts");
  // A failed run admitted earlier still moves the state on.
  rig.built.browser->record_test_status("failed");
  // The yield phase is therefore not final: a failed status replaces it, and a write is admitted
  // again.
  EXPECT_TRUE(rig.built.browser->repair_write_required());
  // A repair write to a DSL file ends in the same yield.
  ASSERT_TRUE(std::get<kernel::model::ToolResult>(rig.call("write_file", scoped_write("login.dsl.ts", "e2e/**"))));
  EXPECT_EQ(rig.built.browser->phase(), BrowserActionPhase::DslWriteRequiresYield);
}

// Checking the phase and claiming the repair write must be one atomic step. Were they separate,
// two threads could both see that a repair is required and both be admitted.
TEST(BrowserActionState, ConcurrentWritesNeverBothBecomeTheRecordedWrite) {
  const auto scope = *ProjectToolScope::try_new(ScaffoldWorkset{"ws", {}, {"apps/**"}});
  for (int round = 0; round < 50; ++round) {
    // A fresh state for each round, since the previous one ends with its write still in progress.
    BrowserActionState state;
    state.record_test_status("failed");
    std::atomic<int> admitted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 6; ++i) {
      // The index is captured by value because the loop goes on changing it; the rest can be
      // captured by reference because the threads are joined before those objects end.
      writers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // An empty answer means admitted. Each writer names its own file, f0 to f5, so the five
        // that lose are refused because of the phase and not because of a clash over one path.
        if (!state.check_action(scope, "write_file", "apps/f" + std::to_string(i) + ".ts")) ++admitted;
      });
    }
    // Releases the waiting threads together; without the flag, early threads could finish before
    // later ones are even created, and the race would rarely occur.
    go = true;
    for (auto& w : writers) w.join();
    EXPECT_EQ(admitted.load(), 1) << "round " << round;
    // Nothing reports the end of the winning write, so the phase stays here.
    EXPECT_EQ(state.phase(), BrowserActionPhase::RepairWriteInProgress);
  }
}

// Records every request and answers with the scripted reply or stream.
class BrowserRecordingModel final : public kernel::ports::LlmProvider {
 public:
  // Holds what reaches the model after the constrained client has changed it, which is how the
  // tests see the narrowing.
  std::vector<kernel::model::ChatRequest> requests;
  kernel::ports::ChatResult reply;
  std::vector<kernel::ports::StreamItem> stream_items;

  boost::asio::awaitable<std::expected<kernel::ports::ModelContextProfile, kernel::ports::LlmError>> prepare_model(
      std::string) override {
    co_return kernel::ports::ModelContextProfile{};
  }
  boost::asio::awaitable<kernel::ports::ChatResult> chat(kernel::model::ChatRequest request) override {
    requests.push_back(std::move(request));
    co_return reply;
  }
  boost::asio::awaitable<kernel::ports::ChatResult> chat_with_context(kernel::model::ChatRequest request,
                                                                      kernel::model::ExchangeContext) override {
    requests.push_back(std::move(request));
    co_return reply;
  }
  boost::asio::awaitable<kernel::ports::StreamResult> chat_stream(kernel::model::ChatRequest request) override {
    requests.push_back(std::move(request));
    // Each call copies the scripted items into a new stream, so a second stream starts again from
    // the first item.
    co_return std::unique_ptr<kernel::ports::ChatStream>(std::make_unique<Items>(stream_items));
  }
  boost::asio::awaitable<kernel::ports::StreamResult> chat_stream_with_context(
      kernel::model::ChatRequest request, kernel::model::ExchangeContext) override {
    requests.push_back(std::move(request));
    co_return std::unique_ptr<kernel::ports::ChatStream>(std::make_unique<Items>(stream_items));
  }

 private:
  class Items final : public kernel::ports::ChatStream {
   public:
    explicit Items(std::vector<kernel::ports::StreamItem> items) : items_(std::move(items)) {}
    boost::asio::awaitable<std::optional<kernel::ports::StreamItem>> next() override {
      // Further calls after the end keep returning nothing. An error among the items is handed out
      // like the others and does not end the stream.
      if (at_ == items_.size()) co_return std::nullopt;
      co_return items_[at_++];
    }

   private:
    std::vector<kernel::ports::StreamItem> items_;
    std::size_t at_ = 0;
  };
};

// Five tools of which two write, and two messages, so a narrowed request is recognised by two
// tools and a third message.
kernel::model::ChatRequest browser_request(std::optional<std::uint32_t> max_tokens) {
  kernel::model::ChatRequest request;
  request.model = "m";
  request.messages = {kernel::model::Message::system("sys"), kernel::model::Message::user("fix the test")};
  for (const char* name : {"edit", "glob", "playwright_test", "read_file", "write_file"}) {
    request.tools.push_back(kernel::model::ToolDef{kernel::model::ToolFunction{name, "", json::object()}, "function"});
  }
  request.max_tokens = max_tokens;
  return request;
}

// Covers both kinds of choice: one with text alone that ends in stop, and one with text beside a
// tool call.
kernel::model::ChatResponse browser_text_reply() {
  kernel::model::ChatResponse response;
  response.choices.push_back(
      kernel::model::Choice{0, {"assistant", "Let me explain my plan...", std::nullopt, std::nullopt}, "stop"});
  kernel::model::ToolCall call{"c1", "function", {"write_file", "{}"}};
  response.choices.push_back(
      kernel::model::Choice{1, {"assistant", "and write", std::nullopt, std::vector{call}}, "tool_calls"});
  return response;
}

TEST(BrowserConstrainedLlm, ARequiredRepairNarrowsTheRequestAndStripsTheReply) {
  auto model = std::make_shared<BrowserRecordingModel>();
  auto state = std::make_shared<BrowserActionState>();
  // The client shares the state with the test and consults it at each call, so recording a status
  // later changes its behaviour without building it anew.
  BrowserConstrainedLlm llm(model, state);
  EXPECT_EQ(llm.context_identity().adapter_id, "mirvakcore_app::sub_agent::BrowserConstrainedLlm");
  model->reply = browser_text_reply();

  // Idle: nothing changes on the way out or back.
  auto plain = run_for(llm.chat(browser_request(4096)));
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(**plain, browser_text_reply());
  EXPECT_EQ(model->requests.back().tools.size(), 5u);
  EXPECT_EQ(model->requests.back().max_tokens, 4096u);

  state->record_test_status("failed");
  // Pairs of the limit asked for and the limit sent. The cap is 1024: no limit becomes 1024, 512
  // stays because it is lower, and 4096 is cut to 1024.
  const std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>> limits = {
      {std::nullopt, 1024}, {512, 512}, {1024, 1024}, {4096, 1024}};
  for (const auto& [asked, sent] : limits) {
    // Repeating the call also shows that a reply does not clear the requirement, as each pass is
    // narrowed again.
    auto stripped = run_for(llm.chat_with_context(browser_request(asked), kernel::model::ExchangeContext{}));
    ASSERT_TRUE(stripped && *stripped);
    const auto& request = model->requests.back();
    ASSERT_EQ(request.tools.size(), 2u);
    EXPECT_EQ(request.tools[0].function.name, "edit");
    EXPECT_EQ(request.tools[1].function.name, "write_file");
    EXPECT_EQ(request.tool_choice, "required");
    EXPECT_EQ(request.max_tokens, sent);
    // The two original messages stay, and the boundary message is added after them as a user
    // message.
    ASSERT_EQ(request.messages.size(), 3u);
    EXPECT_EQ(request.messages.back(),
              kernel::model::Message::user(std::string(test_support::expected::kBrowserBoundaryMessage)));
    const auto& choices = (*stripped)->choices;
    EXPECT_EQ(choices[0].message.content, std::nullopt);
    // With its text gone and no call in it, the choice would look like a finished empty answer;
    // stop is changed to length so that it reads as cut short.
    EXPECT_EQ(choices[0].finish_reason, "length");
    EXPECT_EQ(choices[1].message.content, std::nullopt);
    EXPECT_EQ(choices[1].finish_reason, "tool_calls") << "a choice with a call keeps its reason";
    EXPECT_TRUE(choices[1].message.tool_calls);
  }

  // A model error passes unchanged and leaves the state.
  model->reply = std::unexpected(kernel::ports::LlmError::transient("down"));
  auto failed = run_for(llm.chat(browser_request(std::nullopt)));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error(), kernel::ports::LlmError::transient("down"));
  EXPECT_TRUE(state->repair_write_required());
}

// Takes the opened stream by value, so the coroutine owns it while it is suspended. Error items
// are collected like the others, and a stream that failed to open gives an empty list, which the
// size checks in the test catch.
boost::asio::awaitable<std::vector<kernel::ports::StreamItem>> drain_browser_stream(
    kernel::ports::StreamResult opened) {
  std::vector<kernel::ports::StreamItem> items;
  if (!opened) co_return items;
  while (auto item = co_await (*opened)->next()) items.push_back(std::move(*item));
  co_return items;
}

TEST(BrowserConstrainedLlm, StreamedRepliesLoseTheirTextWhileARepairIsRequired) {
  auto model = std::make_shared<BrowserRecordingModel>();
  auto state = std::make_shared<BrowserActionState>();
  BrowserConstrainedLlm llm(model, state);
  kernel::ports::ResponseDelta text;
  text.content = "thinking aloud";
  kernel::ports::ResponseDelta end;
  end.content = "done";
  end.finish_reason = "stop";
  // One delta with text alone, one that also ends the reply, and one error, so each kind of item
  // meets the filter.
  model->stream_items = {text, end, std::unexpected(kernel::ports::LlmError::transient("cut"))};

  // The inner run opens the stream and the outer one drains it. While idle, the text passes
  // through unchanged.
  auto kept = run_for(drain_browser_stream(
      *run_for(llm.chat_stream_prepared_with_context(browser_request(100), {}, kernel::ports::ModelContextProfile{}))));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 3u);
  EXPECT_EQ((*kept)[0]->content, "thinking aloud");

  // A run without a status counts as not passed and requires a repair too.
  state->record_test_status(std::nullopt);
  auto stripped = run_for(drain_browser_stream(*run_for(llm.chat_stream(browser_request(100)))));
  ASSERT_TRUE(stripped);
  ASSERT_EQ(stripped->size(), 3u);
  EXPECT_EQ((*stripped)[0]->content, std::nullopt);
  // A delta that had no finish reason is not given one; the change from stop to length applies to
  // the closing delta below.
  EXPECT_EQ((*stripped)[0]->finish_reason, std::nullopt);
  EXPECT_EQ((*stripped)[1]->content, std::nullopt);
  EXPECT_EQ((*stripped)[1]->finish_reason, "length");
  EXPECT_FALSE((*stripped)[2]);
  EXPECT_EQ(model->requests.back().tool_choice, "required");
  // The request asked for 100, which is under the cap and so is sent as it was.
  EXPECT_EQ(model->requests.back().max_tokens, 100u);
}

}  // namespace
}  // namespace mirvak::app::sub_agent
