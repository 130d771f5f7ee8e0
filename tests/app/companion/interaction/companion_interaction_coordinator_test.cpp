// The interaction coordinator over a real log file: asking, answering from the phone, cancellation,
// restart recovery and the log's refusals.
#include "app/companion/interaction/companion_interaction_coordinator.hpp"

#include "kernel/async/join_handle.hpp"
#include "kernel/model/tool_context.hpp"
#include "kernel/tools/user_input_tool.hpp"
#include "kernel/util/sha256.hpp"
#include "support/bounded_run.hpp"
#include "support/temp_dir.hpp"
#include "support/value_of.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace mirvak::app::companion::interaction {
namespace {

using test_support::value_of;

namespace asio = boost::asio;
namespace ports = kernel::ports;
using test_support::run_bounded;
using test_support::TempDir;
using test_support::yield_a_few;

// ASSERT_* cannot leave a coroutine; this records the failure and ends it.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

// Runs the coordinator over a real log file and plays both sides: a spawned task asks a question
// and waits, while the test drains the opened item, takes its request id and answers as the phone
// would. Accepted requests and their resolutions are appended to the log, whose exact lines are
// compared. An answer ends the wait, and so do a cancelled asker, a restart or a destroyed
// coordinator, each with its own trace. The asker must run as its own task, since awaiting it
// directly would block the coroutine that has to answer it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Newlines are dropped and blank lines kept. A last line without a newline counts as a line too,
// so a leftover fragment would show up in the counts. An empty file gives no lines.
std::vector<std::string> log_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Has to stay equal to the JSON form given to the tool in ToolReceivesThePhoneAnswer, which
// compares the decoded request with this one.
ports::StructuredUserInputRequest question_form() {
  ports::StructuredUserInputRequest form;
  form.title = "Pick";
  form.questions.push_back({"color", std::nullopt, "Which color?", {{"Red", "warm"}, {"Blue", "cool"}}});
  return form;
}

// Valid as it stands; tests that need a refusal change one field of the copy they get.
ports::McpElicitationRequest elicitation() {
  return {"srv", "form", "Your name?",
          nlohmann::json::parse(R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})")};
}

// Lets the spawned asker run until its request is queued; returns the drained items.
asio::awaitable<std::vector<InteractionProjectionItem>> wait_for_items(CompanionInteractionCoordinator& c) {
  // The rounds are bounded, so a request that never appears gives an empty list and a failed size
  // check instead of a hang. Draining removes the items, so a caller must keep what it needs from
  // the returned list.
  for (int i = 0; i < 1000; ++i) {
    auto items = c.drain_projections();
    if (!items.empty()) co_return items;
    co_await yield_a_few(4);
  }
  co_return std::vector<InteractionProjectionItem>{};
}

class CompanionInteractionCoordinatorTest : public ::testing::Test {
 protected:
  std::filesystem::path log_path() const { return dir_.path() / "mobile-interactions-v1" / "interactions.jsonl"; }
  // Returns null after recording the failure. The streamed error() is evaluated only when the
  // expectation fails, so it is not read from a successful result.
  std::shared_ptr<CompanionInteractionCoordinator> open() {
    auto c = CompanionInteractionCoordinator::open(log_path());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : nullptr;
  }

  // Declared before ctx_, so the directory outlives the context and any coroutine still suspended
  // in it.
  TempDir dir_;
  asio::io_context ctx_;
};

TEST_F(CompanionInteractionCoordinatorTest, ToolReceivesThePhoneAnswer) {
  auto coordinator = open();
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(read_file(log_path()).empty());

  // The coordinator is handed to the real tool as its way of asking, so the test also covers
  // decoding of the tool's JSON and the text it returns.
  auto tool = std::make_shared<kernel::tools::RequestUserInputTool>(coordinator);
  // The lambda is called within the argument, so the closure lives until run_bounded returns. The
  // coroutine reaches its captures through that closure and needs it across each suspension.
  run_bounded(ctx_, [&]() -> asio::awaitable<void> {
    kernel::model::ToolContext context;
    context.session_id = "session-1";
    auto ex = co_await asio::this_coro::executor;
    auto asking = kernel::async::spawn(ex, tool->dispatch_json(nlohmann::json::parse(R"({"title":"Pick","questions":[
        {"id":"color","question":"Which color?","options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]}]})"),
                                                               context));
    auto items = co_await wait_for_items(*coordinator);
    EXPECT_FALSE(asking.is_finished());
    CO_ASSERT((items.size()) == (1u));
    const auto& opened = std::get<InteractionOpenedItem>(items[0]);
    EXPECT_EQ(opened.session_id, "session-1");
    EXPECT_TRUE(opened.request_id.starts_with("interaction-"));
    EXPECT_EQ(std::get<wire::StructuredUserInputInteraction>(opened.request).request, question_form());
    // Copied because the id is needed for the rest of the coroutine, independent of the drained
    // item.
    const std::string id = opened.request_id;

    // Refusals before the answer: unknown request, wrong session, answers that do not fit.
    EXPECT_EQ(
        coordinator->resolve_user_input("session-1", "interaction-x", "r1", {{"color", {"Red"}}}).error().message(),
        "interaction request is not pending");
    EXPECT_EQ(coordinator->resolve_user_input("session-2", id, "r1", {{"color", {"Red"}}}).error().message(),
              "interaction request belongs to another Session");
    EXPECT_EQ(coordinator->resolve_mcp_elicitation("session-1", id, "r1", "decline", std::nullopt).error().message(),
              "interaction response kind does not match the request");
    // An answer to a question that was not asked does not count: "color" is still unanswered, and
    // that is what gets reported.
    EXPECT_EQ(coordinator->resolve_user_input("session-1", id, "r1", {{"shape", {"Round"}}}).error().message(),
              "structured user input answer is missing");
    EXPECT_EQ(log_lines(log_path()).size(), 1u) << "refusals write nothing";

    auto first = coordinator->resolve_user_input("session-1", id, "r1", {{"color", {"Red"}}});
    if (!first) ADD_FAILURE() << first.error().message();
    CO_ASSERT(first.has_value());
    // True means this call settled the request; an accepted repeat returns false.
    EXPECT_TRUE(*first);
    auto result = co_await asking.wait();
    CO_ASSERT(result.has_value());
    CO_ASSERT(result->has_value());
    // The result text has its keys in alphabetical order, "answers" before "status", unlike the
    // log line below, which starts with "kind".
    EXPECT_EQ(**result, R"({"answers":{"color":["Red"]},"status":"answered"})");

    const std::string before = read_file(log_path());
    // A phone that did not see the reply may send the same answer again. Same response id and same
    // content succeed without a second record.
    auto repeat = coordinator->resolve_user_input("session-1", id, "r1", {{"color", {"Red"}}});
    CO_ASSERT(repeat.has_value());
    EXPECT_FALSE(*repeat);
    EXPECT_EQ(read_file(log_path()), before) << "an identical repeat writes nothing";
    // Both parts have to match the winner: here the answer is the same but the id differs, and in
    // the next check the id is the same but the answer differs.
    EXPECT_EQ(coordinator->resolve_user_input("session-1", id, "r2", {{"color", {"Red"}}}).error().message(),
              "interaction request already has a different winner");
    EXPECT_EQ(coordinator->resolve_user_input("session-1", id, "r1", {{"color", {"Blue"}}}).error().message(),
              "interaction request already has a different winner");
    EXPECT_TRUE(coordinator->drain_projections().empty()) << "a resolution queues no item";

    const auto lines = log_lines(log_path());
    CO_ASSERT((lines.size()) == (2u));
    // The digest covers exactly the response text that follows it in the record, so a change in
    // key order or spacing would change the digest as well as the line.
    EXPECT_EQ(lines[1], R"({"kind":"requestResolved","sessionId":"session-1","requestId":")" + id +
                            R"(","responseId":"r1","payloadSha256":")" +
                            kernel::util::sha256_hex(R"({"kind":"structuredUserInput","answers":{"color":["Red"]}})") +
                            R"(","response":{"kind":"structuredUserInput","answers":{"color":["Red"]}}})");
  }());
}

TEST_F(CompanionInteractionCoordinatorTest, ElicitationAnswers) {
  auto coordinator = open();
  run_bounded(ctx_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto asking = kernel::async::spawn(ex, coordinator->request_mcp_elicitation("s", elicitation()));
    auto items = co_await wait_for_items(*coordinator);
    CO_ASSERT((items.size()) == (1u));
    const std::string id = std::get<InteractionOpenedItem>(items[0]).request_id;

    EXPECT_EQ(coordinator->resolve_user_input("s", id, "r", {{"name", {"x"}}}).error().message(),
              "interaction response kind does not match the request");
    // Content must go with the action: "accept" needs it, "decline" must not have it, and the
    // action is case-sensitive. None of these refusals settles the request, as the valid answer
    // below is still taken.
    EXPECT_EQ(coordinator->resolve_mcp_elicitation("s", id, "r", "accept", std::nullopt).error().message(),
              "MCP elicitation response is invalid");
    EXPECT_EQ(coordinator->resolve_mcp_elicitation("s", id, "r", "decline", nlohmann::json::object()).error().message(),
              "MCP elicitation response is invalid");
    EXPECT_EQ(coordinator->resolve_mcp_elicitation("s", id, "r", "Accept", nlohmann::json::object()).error().message(),
              "MCP elicitation response is invalid");

    auto accepted = coordinator->resolve_mcp_elicitation("s", id, "r", "accept", nlohmann::json{{"name", "Ada"}});
    CO_ASSERT(accepted.has_value());
    auto result = co_await asking.wait();
    CO_ASSERT(result.has_value() && result->has_value());
    EXPECT_EQ(std::get<ports::McpElicitationAccept>(**result).content, (nlohmann::json{{"name", "Ada"}}));

    // Same session and same question as before, yet it must get its own request id.
    auto declining = kernel::async::spawn(ex, coordinator->request_mcp_elicitation("s", elicitation()));
    items = co_await wait_for_items(*coordinator);
    CO_ASSERT((items.size()) == (1u));
    const std::string second = std::get<InteractionOpenedItem>(items[0]).request_id;
    EXPECT_NE(second, id);
    // The response id "r" was already used for the first request. It identifies an answer only
    // within its own request, so reusing it here is no conflict.
    EXPECT_TRUE(value_of(coordinator->resolve_mcp_elicitation("s", second, "r", "cancel", std::nullopt)));
    auto cancelled = co_await declining.wait();
    CO_ASSERT(cancelled.has_value() && cancelled->has_value());
    EXPECT_TRUE(std::holds_alternative<ports::McpElicitationCancel>(**cancelled));
  }());
}

TEST_F(CompanionInteractionCoordinatorTest, RefusedRequestsLogNothing) {
  auto coordinator = open();
  run_bounded(ctx_, [&]() -> asio::awaitable<void> {
    // Each asking is named before the co_await (CONTRIBUTING.md).
    auto asking = coordinator->request_user_input(std::string(129, 's'), question_form());
    // 129 characters is over the length limit. The refusal comes back without any answer, so
    // awaiting it directly cannot block here.
    auto long_session = co_await std::move(asking);
    CO_ASSERT(!(long_session.has_value()));
    EXPECT_EQ(long_session.error(), kernel::error::Error::tool("interaction Session identity is invalid"));

    ports::StructuredUserInputRequest empty_form;
    auto asking_empty = coordinator->request_user_input("s", empty_form);
    auto invalid = co_await std::move(asking_empty);
    CO_ASSERT(!(invalid.has_value()));
    EXPECT_EQ(invalid.error().message(), "structured user input requires one to three questions");

    auto not_form = elicitation();
    not_form.mode = "url";
    // The request is otherwise the valid one, so only the mode can be the cause of the refusal.
    auto asking_url = coordinator->request_mcp_elicitation("s", not_form);
    auto bad_mode = co_await std::move(asking_url);
    CO_ASSERT(!(bad_mode.has_value()));
  }());
  // All three requests failed their checks before anything was appended or queued, so a restart
  // has nothing to abandon and the phone nothing to show.
  EXPECT_TRUE(read_file(log_path()).empty());
  EXPECT_TRUE(coordinator->drain_projections().empty());
}

TEST_F(CompanionInteractionCoordinatorTest, DroppedWaiterAbandonsTheRequest) {
  auto coordinator = open();
  // Kept outside the coroutine because the checks after it need the id.
  std::string id;
  run_bounded(ctx_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto asking = kernel::async::spawn(ex, coordinator->request_user_input("s", question_form()));
    auto items = co_await wait_for_items(*coordinator);
    CO_ASSERT((items.size()) == (1u));
    id = std::get<InteractionOpenedItem>(items[0]).request_id;
    // Aborting destroys the waiting request, and waiting for the task to finish makes sure that
    // has happened before the log and the queue are read.
    asking.abort();
    co_await asking.finished();
  }());
  auto items = coordinator->drain_projections();
  // The opened item was already drained above, so only the abandonment is left.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<InteractionAbandonedItem>(items[0]),
            (InteractionAbandonedItem{"s", id, "structuredUserInput", "requestCancelled"}));
  const auto lines = log_lines(log_path());
  ASSERT_EQ(lines.size(), 2u);
  // An abandonment is logged in the same form as an answer, with a fixed response id and a digest
  // of its own response text.
  EXPECT_EQ(lines[1], R"({"kind":"requestResolved","sessionId":"s","requestId":")" + id +
                          R"(","responseId":"agent-cancelled","payloadSha256":")" +
                          kernel::util::sha256_hex(R"({"kind":"abandoned","reason":"requestCancelled"})") +
                          R"(","response":{"kind":"abandoned","reason":"requestCancelled"}})");
  // The abandonment counts as the winner, so an answer arriving late from the phone is refused
  // like any second answer.
  EXPECT_EQ(coordinator->resolve_user_input("s", id, "r1", {{"color", {"Red"}}}).error().message(),
            "interaction request already has a different winner");
}

TEST_F(CompanionInteractionCoordinatorTest, RestartAbandonsOpenRequests) {
  const wire::InteractionFact open_question =
      wire::RequestOpened{"s1", "interaction-a", wire::StructuredUserInputInteraction{question_form()}};
  const wire::InteractionFact open_elicitation =
      wire::RequestOpened{"s2", "interaction-b", wire::McpElicitationInteraction{elicitation()}};
  const wire::InteractionResponse decline = wire::McpDecline{};
  const wire::InteractionFact resolved_elicitation =
      wire::RequestResolved{"s2", "interaction-b", "r", value_of(wire::response_digest(decline)), decline};
  // Written before the coordinator opens: s1 is asked and left open, while s2 is asked and
  // declined. Recovery must pair each resolution with its request to see that only the first is
  // open.
  dir_.write("mobile-interactions-v1/interactions.jsonl",
             value_of(wire::write_interaction_fact(open_question)) + "\n" +
                 value_of(wire::write_interaction_fact(open_elicitation)) + "\n" +
                 value_of(wire::write_interaction_fact(resolved_elicitation)) + "\n",
             0600);

  auto coordinator = open();
  auto items = coordinator->drain_projections();
  // Only the open request yields an item; the one already resolved is not announced again.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<InteractionAbandonedItem>(items[0]),
            (InteractionAbandonedItem{"s1", "interaction-a", "structuredUserInput", "agentRestarted"}));
  EXPECT_TRUE(coordinator->drain_projections().empty());
  auto lines = log_lines(log_path());
  // Three lines from before plus the one that closes interaction-a.
  ASSERT_EQ(lines.size(), 4u);
  const std::string abandoned = R"({"kind":"abandoned","reason":"agentRestarted"})";
  EXPECT_EQ(
      lines[3],
      R"({"kind":"requestResolved","sessionId":"s1","requestId":"interaction-a","responseId":"agent-restart","payloadSha256":")" +
          kernel::util::sha256_hex(abandoned) + R"(","response":)" + abandoned + "}");

  // Resolutions recovered from the log still decide later answers.
  auto repeat = coordinator->resolve_mcp_elicitation("s2", "interaction-b", "r", "decline", std::nullopt);
  // The recovered decline has the same response id and content, so this is a repeat: it succeeds
  // with false and is not treated as an unknown request.
  ASSERT_TRUE(repeat.has_value()) << repeat.error().message();
  EXPECT_FALSE(*repeat);
  EXPECT_EQ(coordinator->resolve_user_input("s1", "interaction-a", "r", {{"color", {"Red"}}}).error().message(),
            "interaction request already has a different winner");

  // A second start finds nothing open.
  coordinator.reset();
  // The earlier coordinator is released first, so the log is reopened as after a real stop. The
  // agent-restart record now closes interaction-a, and the log stays at four lines.
  coordinator = open();
  EXPECT_TRUE(coordinator->drain_projections().empty());
  EXPECT_EQ(log_lines(log_path()).size(), 4u);
}

TEST_F(CompanionInteractionCoordinatorTest, UnreadableLineStopsTheStart) {
  const wire::InteractionFact fact =
      wire::RequestOpened{"s1", "interaction-a", wire::StructuredUserInputInteraction{question_form()}};
  dir_.write("mobile-interactions-v1/interactions.jsonl",
             value_of(wire::write_interaction_fact(fact)) + "\n\n{\"kind\":\"requestClosed\"}\n", 0600);
  // Opened directly because the fixture's open() would record the expected refusal as a failure.
  auto c = CompanionInteractionCoordinator::open(log_path());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().message().starts_with("interaction log " + log_path().string() +
                                              " line 3: unknown variant `requestClosed`"))
      << c.error().message();
}

TEST_F(CompanionInteractionCoordinatorTest, CrashCutLastLineIsNotARecord) {
  const wire::InteractionFact fact =
      wire::RequestOpened{"s1", "interaction-a", wire::StructuredUserInputInteraction{question_form()}};
  const std::string whole = value_of(wire::write_interaction_fact(fact));
  // The first 20 characters of the record with no newline after them, as an append interrupted
  // partway would leave it.
  dir_.write("mobile-interactions-v1/interactions.jsonl", whole + "\n" + whole.substr(0, 20), 0600);
  auto coordinator = open();
  ASSERT_TRUE(coordinator);
  // The whole line is recovered as abandoned; the cut one is set aside before that append.
  auto lines = log_lines(log_path());
  // If the fragment had stayed in place, the new record would have been joined to it on one
  // unreadable line and the next start would fail.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], whole);
  EXPECT_TRUE(lines[1].find("\"responseId\":\"agent-restart\"") != std::string::npos) << lines[1];
  // The item is for the whole record alone; the fragment yields none.
  EXPECT_EQ(coordinator->drain_projections().size(), 1u);
}

TEST_F(CompanionInteractionCoordinatorTest, FailedLogAppendLeavesNothingPending) {
  auto coordinator = open();
  // A directory now stands at the log's path, so appending there fails whatever user runs the
  // test, which taking away write permission would not ensure for root.
  std::filesystem::remove(log_path());
  std::filesystem::create_directory(log_path());
  run_bounded(ctx_, [&]() -> asio::awaitable<void> {
    auto asking = coordinator->request_user_input("s", question_form());
    auto r = co_await std::move(asking);
    CO_ASSERT(!(r.has_value()));
    // A log that cannot be written is reported with another kind than the tool errors used for
    // refused requests.
    EXPECT_EQ(r.error().kind(), kernel::error::ErrorKind::Other);
    EXPECT_TRUE(r.error().to_string().starts_with("append interaction log " + log_path().string() + ": "))
        << r.error().to_string();
  }());
  // The append has to succeed before the request is announced; otherwise the phone would show a
  // question with nobody waiting for the answer.
  EXPECT_TRUE(coordinator->drain_projections().empty());
}

TEST_F(CompanionInteractionCoordinatorTest, WaiterLearnsWhenTheCoordinatorIsGone) {
  auto coordinator = open();
  run_bounded(ctx_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto asking = kernel::async::spawn(ex, coordinator->request_user_input("s", question_form()));
    auto items = co_await wait_for_items(*coordinator);
    CO_ASSERT((items.size()) == (1u));
    // This drops the test's reference. If the waiting task held one of its own, the coordinator
    // would live on and the wait below would never end.
    coordinator.reset();  // the waiting request does not keep it alive
    auto result = co_await asking.wait();
    CO_ASSERT(result.has_value());
    CO_ASSERT(!(result->has_value()));
    EXPECT_EQ(result->error(), kernel::error::Error::tool("interaction response channel closed"));
  }());
  // Unlike an aborted asker, this writes no resolution: the single line is the opened request,
  // which the next start would abandon as in RestartAbandonsOpenRequests.
  EXPECT_EQ(log_lines(log_path()).size(), 1u) << "left open for the next start";
}

}  // namespace
}  // namespace mirvak::app::companion::interaction
