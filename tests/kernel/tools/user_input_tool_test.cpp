// request_user_input over a scripted human-interaction port, alone and through the tool runtime.
#include "kernel/tools/user_input_tool.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/engine/context/compressor.hpp"
#include "kernel/engine/tool_runtime/fakes.hpp"
#include "kernel/engine/tool_runtime/runner.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/ports/human_interaction.hpp"
#include "support/bounded_run.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

namespace asio = boost::asio;
using error::Error;
using nlohmann::json;
using ports::StructuredUserInputRequest;
using testing::run_async;

/// Answers every form with a scripted answer; `hold` never answers until the wait is dropped.
class ScriptedHumanPort final : public ports::HumanInteractionPort {
 public:
  // Both modes record the call first; the mode only decides whether the coroutine then finishes or
  // stays suspended.
  enum class Mode { answer, hold };

  asio::awaitable<std::expected<json, Error>> request_user_input(std::string session_id,
                                                                 StructuredUserInputRequest request) override {
    {
      // The inner scope releases the lock before the coroutine can suspend. Held across the wait
      // below, it would block calls(), which a test uses to look at a request still being waited
      // on.
      std::lock_guard lock(mutex_);
      calls_.emplace_back(std::move(session_id), std::move(request));
    }
    if (mode == Mode::hold) {
      // Counts a wait that ends without an answer: the frame is destroyed or unwound.
      struct DropGuard {
        // Points at the port's own member, so the port has to outlive this coroutine frame. The
        // guard lives in the frame, and its destructor therefore runs when a suspended frame is
        // destroyed, not only on a normal exit.
        std::atomic<bool>* flag;
        ~DropGuard() { flag->store(true); }
      } guard{&dropped};
      // No one else gets this token and nothing cancels it, so the wait below cannot end by
      // itself. The only way out is that the caller drops or unwinds the coroutine, which is what
      // sets the flag.
      async::CancellationToken never;
      auto waiting = never.cancelled();
      co_await std::move(waiting);
    }
    co_return answer;
  }
  // The interface's other request. It answers with an error, so a test that reached it by mistake
  // would see a failure instead of a made-up response.
  asio::awaitable<std::expected<ports::McpElicitationResponse, Error>> request_mcp_elicitation(
      std::string, ports::McpElicitationRequest) override {
    co_return std::unexpected(Error::tool("not scripted"));
  }

  // Returns a copy made under the lock: run_async drives coroutines on two threads, and a
  // reference would let the caller read the list unguarded.
  std::vector<std::pair<std::string, StructuredUserInputRequest>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // This and `answer` are plain members outside the mutex. Tests set them before a run starts or
  // between two runs, not while a request is in progress.
  Mode mode = Mode::answer;
  // Fits a form whose one question has the id "color". A test that asks anything else and needs a
  // valid exchange has to script its own answer, since ids are matched against the form.
  std::expected<json, Error> answer = json::parse(R"({"color":["Blue"]})");
  // Atomic because the frame may be destroyed on an executor thread while the test body reads the
  // flag.
  std::atomic<bool> dropped{false};

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, StructuredUserInputRequest>> calls_;
};

// Nested braces whose inner lists are pairs led by a string become a JSON object, not an array of
// arrays. The description is constant, so two options built with the same label are equal in full.
json option(std::string label) { return {{"label", std::move(label)}, {"description", "pick this"}}; }

// Without a second argument the question offers Red then Blue, so index 1 is Blue. An empty array
// makes a free-text question. There is no header, which shows in the passing tests that it is
// optional.
json question(std::string id, json options = json::array({option("Red"), option("Blue")})) {
  return {{"id", std::move(id)}, {"question", "Which one?"}, {"options", std::move(options)}};
}

// Takes any JSON value, not just a list, so that a form with a wrongly typed `questions` member
// can be built the same way.
json form(json questions) { return {{"questions", std::move(questions)}}; }

class UserInputTool : public ::testing::Test {
 protected:
  // Flattens both outcomes into one string. The "error: " prefix is added here and is not part of
  // the tool's text, so a refusal cannot be mistaken for an answer. The session id set here is the
  // one the port is expected to receive.
  std::string run(json arguments) {
    model::ToolContext context;
    context.session_id = "session-9";
    auto result = run_async(tool.dispatch_json(std::move(arguments), context));
    return result ? *result : "error: " + result.error().to_string();
  }

  // Declared before the tool because members are initialised in declaration order and the tool is
  // built from this pointer. The fixture keeps its own share, so tests can change the script and
  // read the calls after the tool has been constructed.
  std::shared_ptr<ScriptedHumanPort> port = std::make_shared<ScriptedHumanPort>();
  RequestUserInputTool tool{port};
};

TEST_F(UserInputTool, Definition) {
  EXPECT_EQ(tool.name(), "request_user_input");
  EXPECT_EQ(tool.description(), "Ask the user one to three concise structured questions and wait for their answers.");
  EXPECT_EQ(tool.effect_class(), model::EffectClass::observation);
  EXPECT_EQ(tool.effect_evidence_contract(), "opaque");
  EXPECT_EQ(tool.default_tool_timeout(), std::chrono::seconds(1800));
  EXPECT_EQ(tool.runtime_timeout_headroom(), std::chrono::nanoseconds(0));
  EXPECT_EQ(tool.selection_priority(), 0);
  EXPECT_TRUE(tool.recovery_affordances().empty());
  // Both sides are compared as parsed JSON, so member order and spacing do not matter. The closed
  // objects and the limit of three are stated here for callers; the refusal test below checks that
  // the tool applies the same rules itself.
  EXPECT_EQ(tool.parameters_schema(), json::parse(R"({
    "type":"object","additionalProperties":false,"required":["questions"],
    "properties":{
      "title":{"type":"string"},
      "questions":{"type":"array","minItems":1,"maxItems":3,"items":{
        "type":"object","additionalProperties":false,"required":["id","question","options"],
        "properties":{
          "id":{"type":"string"},"header":{"type":"string"},"question":{"type":"string"},
          "options":{"type":"array","maxItems":3,"items":{
            "type":"object","additionalProperties":false,"required":["label","description"],
            "properties":{"label":{"type":"string"},"description":{"type":"string"}}}}}}}}})"));
}

// Checks both directions of one exchange: what the person's answer turns into, and what the port
// was given to show.
TEST_F(UserInputTool, ValidExchangeReturnsCompactAnswersAndForwardsTheForm) {
  json args = form(json::array({question("color"), question("size", json::array())}));
  args["title"] = "Paint";
  args["questions"][0]["header"] = "Colour";
  // The answer lists size before color, yet the expected text has color first, because nlohmann's
  // default object keeps its keys sorted. Order inside a list is kept, so Blue stays before Red.
  // Two texts for one question are accepted.
  port->answer = json::parse(R"({"size":["Large"],"color":["Blue","Red"]})");
  EXPECT_EQ(run(args), R"({"answers":{"color":["Blue","Red"],"size":["Large"]},"status":"answered"})");

  auto calls = port->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "session-9");
  const StructuredUserInputRequest& sent = calls[0].second;
  EXPECT_EQ(sent.title, "Paint");
  ASSERT_EQ(sent.questions.size(), 2u);
  EXPECT_EQ(sent.questions[0].header, "Colour");
  EXPECT_EQ(sent.questions[0].options.size(), 2u);
  EXPECT_EQ(sent.questions[0].options[1].label, "Blue");
  // A question without options is a free-text question and goes through.
  EXPECT_EQ(sent.questions[1].id, "size");
  EXPECT_TRUE(sent.questions[1].options.empty());
}

// Each form is meant to break one rule, and the exact message shows that this rule, not a
// neighbouring one, refused it.
TEST_F(UserInputTool, RefusedFormsNeverReachThePort) {
  json four = json::array({question("a"), question("b"), question("c"), question("d")});
  json four_options = json::array({option("A"), option("B"), option("C"), option("D")});
  json unknown_in_question = question("a");
  unknown_in_question["extra"] = true;
  json no_question_text = question("a");
  no_question_text.erase("question");
  json blank_question = question("a");
  // Not empty but only spaces, so a plain check for an empty string would let it through.
  blank_question["question"] = "   ";
  json control_header = question("a");
  control_header["header"] = "bell\x07";
  // Three questions with three options each stay at the permitted counts, and ids and labels are
  // distinct, so neither the count rules nor the uniqueness rules can answer first.
  json huge = json::array();
  for (const char* id : {"a", "b", "c"}) {
    // Every text within its own limit, the whole form over its limit.
    json q = question(id, json::array());
    // With the three descriptions below, a question carries 4 x 4096 = 16384 bytes of long text,
    // and the three questions together 49152.
    q["question"] = std::string(4096, 'x');
    for (const char* label : {"A", "B", "C"}) {
      q["options"].push_back({{"label", label}, {"description", std::string(4096, 'y')}});
    }
    huge.push_back(q);
  }
  json blank_title = form(json::array({question("a")}));
  // An empty title is refused although a missing one is fine: the other forms have none.
  blank_title["title"] = "";

  struct Case {
    const char* what;
    json arguments;
    std::string result;
  };
  // Messages starting with "json:" come from reading the arguments into the request type, those
  // starting with "tool" from the rules on a form that was read successfully. A new case needs the
  // prefix of the stage that stops it.
  const std::vector<Case> cases = {
      {"not an object", json("ask"),
       "error: json: invalid type: string \"ask\", expected struct StructuredUserInputRequest"},
      {"no questions member", json::object(), "error: json: missing field `questions`"},
      {"questions not a list", form("why?"), "error: json: invalid type: string \"why?\", expected a sequence"},
      {"member missing inside a question", form(json::array({no_question_text})),
       "error: json: missing field `question`"},
      {"unknown member inside a question", form(json::array({unknown_in_question})),
       "error: json: unknown field `extra`, expected one of `id`, `header`, `question`, `options`"},
      {"no questions", form(json::array()), "error: tool structured user input requires one to three questions"},
      {"four questions", form(four), "error: tool structured user input requires one to three questions"},
      {"four options", form(json::array({question("a", four_options)})),
       "error: tool structured user input accepts at most three options"},
      {"duplicate ids", form(json::array({question("a"), question("a")})),
       "error: tool structured user input question IDs must be unique"},
      {"duplicate labels", form(json::array({question("a", json::array({option("X"), option("X")}))})),
       "error: tool structured user input option labels must be unique"},
      {"id with a blank", form(json::array({question("a b")})),
       "error: tool structured user input question identity is invalid"},
      {"blank question", form(json::array({blank_question})), "error: tool structured user input question is invalid"},
      {"control in a header", form(json::array({control_header})),
       "error: tool structured user input header is invalid"},
      {"empty title", blank_title, "error: tool structured user input title is invalid"},
      {"too large", form(huge), "error: tool structured user input request is too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.arguments), c.result) << c.what;
  // One check after the loop covers all cases, because the port only ever adds to its list.
  EXPECT_TRUE(port->calls().empty());
}

// Here the form is valid and the port is asked; the refusal comes from checking the reply against
// the questions.
TEST_F(UserInputTool, AnswersThatDoNotFitTheFormAreRefused) {
  const json args = form(json::array({question("color"), question("size")}));
  struct Case {
    const char* what;
    json answer;
    std::string result;
  };
  // The number of members is compared before the ids. One or three answers for two questions give
  // the same mismatch message, while color plus mood has the right count of two and fails only
  // when size is looked up.
  const std::vector<Case> cases = {
      {"a list", json::array({"Blue"}), "error: tool structured user input answers must be an object"},
      {"one answer missing",
       {{"color", {"Blue"}}},
       "error: tool structured user input answers do not match the request"},
      {"an extra answer",
       {{"color", {"Blue"}}, {"size", {"L"}}, {"mood", {"ok"}}},
       "error: tool structured user input answers do not match the request"},
      {"a foreign id", {{"color", {"Blue"}}, {"mood", {"ok"}}}, "error: tool structured user input answer is missing"},
      {"no texts",
       {{"color", {"Blue"}}, {"size", json::array()}},
       "error: tool structured user input answer count is invalid"},
      {"a number", {{"color", {"Blue"}}, {"size", {3}}}, "error: tool structured user input answer must be text"},
  };
  for (const auto& c : cases) {
    port->answer = c.answer;
    EXPECT_EQ(run(args), c.result) << c.what;
  }
  // Shows that the port was asked once per case, so the errors above came from the answers and not
  // from an early refusal of the form.
  EXPECT_EQ(port->calls().size(), cases.size());
}

TEST_F(UserInputTool, PortFailurePassesUnchanged) {
  // The expected text holds "tool" once, from the error itself, and "error: " from run(). A tool
  // that wrapped the port's error again would change that string.
  port->answer = std::unexpected(Error::tool("structured user input abandoned: phone disconnected"));
  EXPECT_EQ(run(form(json::array({question("a")}))), "error: tool structured user input abandoned: phone disconnected");
}

// Without a port the registration adds nothing, so the tool is not offered where no one could
// answer.
TEST(UserInputToolRegistration, FiledOnlyWithAPort) {
  model::ToolRegistry registry;
  register_user_input_tool(registry, nullptr);
  EXPECT_EQ(registry.size(), 0u);
  register_user_input_tool(registry, std::make_shared<ScriptedHumanPort>());
  EXPECT_EQ(registry.names(), std::vector<std::string>{"request_user_input"});
}

// Through the runtime: the closed schema refuses a time-out argument, and cancelling the turn
// drops the wait for the person.
class UserInputThroughRuntime : public ::testing::Test {
 protected:
  UserInputThroughRuntime() {
    rt_.turn = 1;
    rt_.correlation_id = util::Uuid::random_v4();
    rt_.session_id = "s1";
    // Policy and approval let the call through, which leaves the argument check, the tool and the
    // cancellation to decide the outcome.
    rt_.policy = std::make_shared<ports::PassThroughPolicy>();
    rt_.approval =
        std::make_shared<engine::tool_fakes::ScriptedApproval>(engine::tool_fakes::ScriptedApproval::Mode::approve);
    rt_.compressor = std::make_shared<engine::FixedCapCompressor>();
    rt_.event_store = std::make_shared<engine::tool_fakes::MemoryEventStore>();
    rt_.sink = std::make_shared<engine::tool_fakes::CountingSink>();
    // No test here moves this clock forward, so the held call is ended by the cancellation and not
    // by time passing on it.
    rt_.monotonic = std::make_shared<async::ManualClock>();
    register_user_input_tool(rt_.registry, port_);
  }

  /// Runs one call; cancels the turn after a few rounds of the executor when asked.
  engine::tool_runtime::ToolOutcome execute(std::string arguments, bool cancel) {
    // The lambda captures nothing and takes its state by value, so the coroutine frame owns all it
    // needs across suspensions.
    auto body = [](engine::tool_runtime::ToolRuntimeCtx rt, model::ToolContext ctx, std::string arguments,
                   bool cancel) -> asio::awaitable<engine::tool_runtime::ToolOutcome> {
      auto ex = co_await asio::this_coro::executor;
      if (cancel) {
        // The inner lambda is a temporary that is gone after this statement; a capture would
        // dangle once the coroutine resumed, while a parameter is kept in the frame. The token
        // must also be copied here, before `rt` is moved into the call below.
        asio::co_spawn(
            ex,
            [](async::CancellationToken token) -> asio::awaitable<void> {
              // Gives the call time to get as far as the port. Cancelled at once, it could end
              // before the form was sent, and the test that expects one recorded call would fail.
              auto settling = test_support::yield_a_few(16);
              co_await std::move(settling);
              token.cancel();
            }(rt.cancel),
            asio::detached);
      }
      // A local of this frame, so the runtime stays alive until the awaited call has finished.
      engine::tool_runtime::DefaultToolRuntime runtime;
      auto running = runtime.execute(model::ToolCall{"c", "function", {"request_user_input", std::move(arguments)}},
                                     std::move(ctx), std::move(rt));
      co_return co_await std::move(running);
    };
    asio::io_context io;
    auto out = test_support::run_bounded(io, body(rt_, context_, std::move(arguments), cancel));
    // poll() runs handlers that are ready and does not block, so these rounds cannot hang even if
    // a wait is still pending.
    for (int i = 0; i < 8; ++i) io.poll();
    // Read before the io_context goes away, which would drop any wait still pending.
    dropped_while_running_ = port_->dropped.load();
    return out;
  }

  std::shared_ptr<ScriptedHumanPort> port_ = std::make_shared<ScriptedHumanPort>();
  model::ToolContext context_{"/tmp", "s1", nullptr, nullptr, 0, nullptr};
  engine::tool_runtime::ToolRuntimeCtx rt_;
  // Starts false and is copied from the port after a run, so a wait that outlived the call fails
  // the test.
  bool dropped_while_running_ = false;
};

TEST_F(UserInputThroughRuntime, AnswerCompletesTheCall) {
  const std::string args = form(json::array({question("color")})).dump();
  const auto out = execute(args, false);
  ASSERT_TRUE(out.is<engine::tool_runtime::outcome::Completed>()) << out.to_observation_text("request_user_input");
  EXPECT_EQ(out.to_observation_text("request_user_input"), R"({"answers":{"color":["Blue"]},"status":"answered"})");
}

TEST_F(UserInputThroughRuntime, TimeOutArgumentIsRefusedBeforeThePort) {
  json args = form(json::array({question("color")}));
  // The rest of the form is valid, so this extra member is the only reason for the refusal.
  args["timeout_secs"] = 5;
  const auto out = execute(args.dump(), false);
  EXPECT_TRUE(out.is<engine::tool_runtime::outcome::Rejected>()) << out.to_observation_text("request_user_input");
  EXPECT_TRUE(port_->calls().empty());
}

// Three facts together matter: the outcome is Cancelled, the port had already received the form,
// and its waiting frame was gone while the io_context still existed.
TEST_F(UserInputThroughRuntime, CancellingTheTurnDropsTheWait) {
  port_->mode = ScriptedHumanPort::Mode::hold;
  const auto out = execute(form(json::array({question("color")})).dump(), true);
  EXPECT_TRUE(out.is<engine::tool_runtime::outcome::Cancelled>()) << out.to_observation_text("request_user_input");
  EXPECT_EQ(port_->calls().size(), 1u);
  EXPECT_TRUE(dropped_while_running_);
}

}  // namespace
}  // namespace mirvak::kernel::tools
