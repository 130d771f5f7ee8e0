// The gateway's command path against a fake runtime port: idempotence per device and command, the
// digest, the log records, the dispatch of every kind, error classes and the phone's responses.
#include "app/companion/gateway/mobile_gateway.hpp"

#include "app/companion/gateway/error_class.hpp"
#include "app/companion/gateway/gateway_test_util.hpp"
#include "kernel/async/join_handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

namespace mirvak::app::companion::gateway::test {
namespace {

namespace asio = boost::asio;

// Sends phone commands through handle() as JSON and checks what follows from three sides: the
// calls the fake port recorded, the records in the log file, and the projections that were
// returned or are still pending. The port's behaviour is set through fields on port_, such as
// errors, outcome, lease and sessions, so a field must be set before the command that should meet
// it. Commands, log records and sequence numbers build up within a test, so expected counts and
// projection ids depend on the order of its steps. Two tests call handle_command directly from
// coroutines, because they need deliveries that overlap.
class GatewayCommandTest : public GatewayFixture {};

// Identity is the pair of device id and command id, and the payload digest decides whether a
// second delivery is a repeat or a misuse of the id. The test walks through all three outcomes on
// one gateway: the stored receipt, a refusal, and a new run for another phone.
TEST_F(GatewayCommandTest, RepeatedCommandAnswersWithTheSameReceiptAndRunsOnce) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  auto first = handle(*gateway, "phone-1", input_json("cmd-1", "hello"));
  ASSERT_TRUE(first.has_value()) << first.error();
  // The size is asserted first because front() on an empty vector is undefined behaviour.
  ASSERT_EQ(first->size(), 1u);
  // This is a reference into first, which must stay unchanged to the end of the test, since the
  // repeats below are compared with it.
  const auto& receipt = first->front();
  EXPECT_EQ(receipt.kind, "commandReceipt");
  EXPECT_EQ(receipt.projection_id, "projection-1");
  EXPECT_EQ(receipt.session_id, "session-1");
  // The command carries no turn id, as the reordered JSON below shows, so the 3 comes from the
  // port's result.
  EXPECT_EQ(receipt.turn_id, "3");
  EXPECT_EQ(receipt.item_id, "cmd-1");
  EXPECT_TRUE(receipt.durable);
  EXPECT_EQ(receipt.payload,
            nlohmann::json::parse(R"({"commandId":"cmd-1","state":"accepted","epoch":7,"errorClass":null})"));
  // The controller lease is checked before the input is delivered. The input call ends with the
  // expected epoch 7 and controller version 2 from the command, and shows the first 8 hex digits
  // of the prompt's digest.
  EXPECT_EQ(port_->calls(), (std::vector<std::string>{"authorize_controller phone-1 session-1 2",
                                                      "input phone-1 cmd-1 session-1 hello " +
                                                          kernel::util::sha256_hex("hello").substr(0, 8) + " 7 2"}));

  // The log: accepted (with the digest of the canonical form), finished, then the receipt.
  auto records = log_records();
  // The order of the three records matters for a restart: an acceptance without a finish marks a
  // command whose result is unknown, and a finish without a receipt still holds the outcome from
  // which a receipt can be made.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], nlohmann::json({{"kind", "commandAccepted"},
                                        {"deviceId", "phone-1"},
                                        {"commandId", "cmd-1"},
                                        {"payloadSha256", kHelloCommandDigest}}));
  EXPECT_EQ(records[1], nlohmann::json::parse(
                            R"({"kind":"commandFinished","deviceId":"phone-1","commandId":"cmd-1","state":"accepted",
                                "sessionId":"session-1","turnId":"3","epoch":7,"errorClass":null})"));
  EXPECT_EQ(records[2]["kind"], "projectionQueued");
  EXPECT_EQ(records[2]["projection"]["projectionId"], "projection-1");

  // Sent again, and sent again with its keys in another order and other spacing: the same receipt.
  const std::string reordered =
      R"({ "controllerVersion":2, "expectedEpoch":7, "payloadSha256":")" + kernel::util::sha256_hex("hello") +
      R"(", "prompt":"hello", "sessionId":"session-1", "commandId":"cmd-1", "kind":"input" })";
  // Both texts decode to the same command, so they have the same canonical form and digest.
  // Hashing the raw bytes instead would turn the reordered copy into a refused reuse.
  for (const std::string& again : {input_json("cmd-1", "hello"), reordered}) {
    auto repeat = handle(*gateway, "phone-1", again);
    ASSERT_TRUE(repeat.has_value()) << repeat.error();
    ASSERT_EQ(repeat->size(), 1u);
    // The whole projection is compared, including its id and sequence, so a fresh receipt with
    // equal content would fail here.
    EXPECT_EQ(repeat->front(), receipt);
  }
  EXPECT_EQ(port_->count("input"), 1u);
  EXPECT_EQ(log_records().size(), 3u) << "a repeat writes nothing";

  // The same id with other bytes is refused; from another phone it is another command.
  auto reused = handle(*gateway, "phone-1", input_json("cmd-1", "goodbye"));
  // Only the prompt and its digest differ from the first delivery. The refusal is an error of the
  // call and not a failed receipt, so the stored outcome of cmd-1 stays as it was.
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error(), "mobile command id was reused with different bytes");
  EXPECT_EQ(port_->count("input"), 1u);
  auto other_phone = handle(*gateway, "phone-2", input_json("cmd-1", "hello"));
  ASSERT_TRUE(other_phone.has_value()) << other_phone.error();
  // Projection numbers are shared by all devices of the gateway. The receipt for phone-2 gets
  // number 2, which also shows that the two repeats and the refused reuse used up no number.
  EXPECT_EQ(other_phone->front().projection_id, "projection-2");
  EXPECT_EQ(port_->count("input"), 2u);
}

// An invalid device id is refused ahead of the log and the port, so it leaves no command entry
// behind. The three ids cover the empty string, a space and a slash.
TEST_F(GatewayCommandTest, RefusesBeforeAnythingIsRecorded) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  for (const char* device : {"", "phone 1", "phone/1"}) {
    auto refused = handle(*gateway, device, input_json("cmd-1", "hello"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "invalid device id");
  }
  EXPECT_TRUE(port_->calls().empty());
  EXPECT_TRUE(log_records().empty());
}

// The classification looks for words anywhere in the text and ignores case, as "EPOCH moved" and
// "UNSUPPORTED operation" show. Text that matches no rule, the empty string included, falls back
// to runtimeRejected. This needs neither gateway nor port, hence a plain TEST without the fixture.
TEST(GatewayErrorClass, Table) {
  struct ErrorClassCase {
    const char* text;
    const char* error_class;
  };
  // The rows with two matches fix the order of the rules: staleController comes before conflict,
  // conflict before runtimeOffline, and runtimeOffline before unsupported. For example, "closed
  // and unsupported" matches the last two and gives runtimeOffline. Reordering the rules changes
  // the class that phones receive for such texts.
  const ErrorClassCase cases[] = {
      {"Session epoch conflict", "conflict"},
      {"observerMode: mobile currently controls this Session", "staleController"},
      {"staleController: controller version changed", "staleController"},
      {"Session runtime is offline", "runtimeOffline"},
      {"runtime channel closed", "runtimeOffline"},
      {"requested workspace is not admitted by this Host", "runtimeRejected"},
      {"MCP server is not installed", "unsupported"},
      {"UNSUPPORTED operation", "unsupported"},
      {"Session input conflict: ConflictDigest", "conflict"},
      {"EPOCH moved", "conflict"},
      // The first rule that matches wins.
      {"stale epoch, StaleController", "staleController"},
      {"conflict while offline", "conflict"},
      {"closed and unsupported", "runtimeOffline"},
      {"", "runtimeRejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error(c.text), c.error_class) << c.text;
}

// An error from the port is a finished command, not an error of the call: the phone gets a receipt
// with state failed and the error class. The class is derived from the host's text, and the text
// itself goes no further.
TEST_F(GatewayCommandTest, PortErrorsFinishTheCommandWithTheirClassOnly) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  // The errors map is keyed by the port's operation name. The text holds a word that decides the
  // class and a marker that can be searched for in the log afterwards.
  port_->errors["input"] = "Session epoch conflict (secret detail)";
  auto failed = handle(*gateway, "phone-1", input_json("cmd-1", "hello"));
  ASSERT_TRUE(failed.has_value()) << failed.error();
  ASSERT_EQ(failed->size(), 1u);
  // A failed operation returned no result to copy from, so session and turn are null and the epoch
  // is 0, even though the command itself named session-1 and epoch 7.
  EXPECT_EQ(failed->front().session_id, std::nullopt);
  EXPECT_EQ(failed->front().turn_id, std::nullopt);
  EXPECT_EQ(failed->front().payload,
            nlohmann::json::parse(R"({"commandId":"cmd-1","state":"failed","epoch":0,"errorClass":"conflict"})"));
  auto records = log_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1], nlohmann::json::parse(
                            R"({"kind":"commandFinished","deviceId":"phone-1","commandId":"cmd-1","state":"failed",
                                "sessionId":null,"turnId":null,"epoch":0,"errorClass":"conflict"})"));
  // The raw file is searched rather than the parsed records, so the marker would be found in any
  // field.
  EXPECT_EQ(test_support::file_text(log_path()).find("secret detail"), std::string::npos)
      << "the host's text is neither logged nor sent";
}

// A failed lease check ends the command just like a failed operation: the outcome is stored under
// the command id. A phone that wants to try again after regaining control therefore has to send a
// new command id.
TEST_F(GatewayCommandTest, StaleControllerIsRefusedBeforeTheOperationAndNotTriedAgain) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  port_->errors["authorize_controller"] = "staleController: controller version changed";
  const std::string goal =
      R"({"kind":"pauseGoal","commandId":"cmd-9","sessionId":"session-1","goalId":"g1","expectedEpoch":7,"controllerVersion":1})";
  auto first = handle(*gateway, "phone-1", goal);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->front().payload["errorClass"], "staleController");
  EXPECT_EQ(port_->count("pause_goal"), 0u);
  // The port would now let the command through, so an equal answer can only come from the stored
  // outcome. The call list below still holds the single authorization of the first delivery.
  port_->errors.clear();
  auto again = handle(*gateway, "phone-1", goal);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->front(), first->front());
  EXPECT_EQ(port_->calls(), (std::vector<std::string>{"authorize_controller phone-1 session-1 1"}));
}

// Each case pairs a command's JSON with the exact port calls it must cause, in order. Most kinds
// ask authorize_controller first; startSession, requestControl and listSessions do not, as they
// need no lease held by the phone. A new kind needs a row here with its authorization step spelled
// out.
TEST_F(GatewayCommandTest, EveryKindReachesItsOperationWithItsFields) {
  struct DispatchCase {
    std::string json;
    std::vector<std::string> calls;
  };
  const std::string steer_digest = kernel::util::sha256_hex("faster");
  const DispatchCase cases[] = {
      {R"({"kind":"resumeSession","commandId":"c1","sessionId":"session-1","expectedEpoch":7,"controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "resume_session session-1 7"}},
      {R"({"kind":"setGoal","commandId":"c2","sessionId":"session-1","goalId":null,"objective":"ship it","tokenBudget":500,"expectedEpoch":7,"controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "set_goal session-1 7 <none> ship it 500"}},
      {R"({"kind":"resumeGoal","commandId":"c3","sessionId":"session-1","goalId":"g1","expectedEpoch":7,"controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "resume_goal session-1 7 g1"}},
      {R"({"kind":"clearGoal","commandId":"c4","sessionId":"session-1","goalId":"g1","expectedEpoch":7,"controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "clear_goal session-1 7 g1"}},
      {R"({"kind":"steer","commandId":"c5","sessionId":"session-1","turnId":"3","prompt":"faster","payloadSha256":")" +
           steer_digest + R"(","expectedEpoch":7,"controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "steer session-1 3 faster " + steer_digest.substr(0, 8) + " 7"}},
      {R"({"kind":"openSideChat","commandId":"c6","sessionId":"session-1","expectedEpoch":7,"controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "open_side_chat session-1 7"}},
      {R"({"kind":"selectSideChat","commandId":"c7","sessionId":"session-1","sideChatId":"side-1","selected":true,"expectedEpoch":7,"controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "select_side_chat session-1 7 side-1 true"}},
      {R"({"kind":"sideChatMessage","commandId":"c8","sessionId":"session-1","sideChatId":"side-1","prompt":"why","payloadSha256":")" +
           kernel::util::sha256_hex("why") + R"(","expectedEpoch":7,"controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "side_chat_message session-1 side-1 why 7"}},
      {R"({"kind":"closeSideChat","commandId":"c9","sessionId":"session-1","sideChatId":"side-1","expectedEpoch":7,"controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "close_side_chat session-1 7 side-1"}},
      {R"({"kind":"interrupt","commandId":"c10","sessionId":"session-1","turnId":null,"expectedEpoch":7,"controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "interrupt session-1 7 <none>"}},
      {R"({"kind":"retry","commandId":"c11","sessionId":"session-1","sourceCommandId":"c1","expectedEpoch":7,"controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "retry session-1 7 c1"}},
      {R"({"kind":"startSession","commandId":"c12","workspace":"repo","title":null})", {"start_session repo <none>"}},
      {R"({"kind":"requestControl","commandId":"c13","sessionId":"session-1","expectedControllerVersion":1})",
       {"request_control phone-1 session-1 1"}},
      {R"({"kind":"releaseControl","commandId":"c14","sessionId":"session-1","controllerVersion":2})",
       {"authorize_controller phone-1 session-1 2", "release_control phone-1 session-1 2"}},
      {R"({"kind":"listSessions","commandId":"c15"})", {"list_sessions"}},
  };
  for (const auto& c : cases) {
    // A fresh port and log for each case keep the recorded calls to that case alone. The directory
    // is declared before the log and the gateway, so it is destroyed after them.
    auto port = std::make_shared<FakeRuntimePort>();
    test_support::TempDir home;
    auto log = FileMirvakGatewayWal::open(home.path() / kGatewayLogRelativePath);
    ASSERT_TRUE(log.has_value());
    auto gateway = MirvakMobileGateway::create(port, std::move(*log));
    ASSERT_TRUE(gateway.has_value());
    auto handled = handle(**gateway, "phone-1", c.json);
    ASSERT_TRUE(handled.has_value()) << c.json << ": " << handled.error();
    EXPECT_EQ(port->calls(), c.calls) << c.json;
    // The receipt is looked for at the back because it is queued after whatever else the command
    // produces.
    EXPECT_EQ(handled->back().kind, "commandReceipt");
  }
}

// Some commands queue further projections ahead of their receipt. Nothing is acknowledged in this
// test, so the pending list keeps growing and each step finds its own entries by counting from the
// end.
TEST_F(GatewayCommandTest, FollowUpsOfSessionAndControlCommands) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  // No sessions: mapped, and only the receipt.
  auto none = handle(*gateway, "phone-1", R"({"kind":"listSessions","commandId":"c1"})");
  ASSERT_TRUE(none.has_value()) << none.error();
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->front().payload["state"], "mapped");
  EXPECT_EQ(gateway->pending_projections().size(), 1u);

  // The fields are session id, title, workspace, status and epoch. The two sessions differ in
  // their epochs, 4 and 0, so a mixed-up header would be noticed.
  port_->sessions = {{"session-a", "First", "repo", "online", 4}, {"session-b", "Second", "repo", "idle", 0}};
  auto listed = handle(*gateway, "phone-1", R"({"kind":"listSessions","commandId":"c2"})");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  auto pending = gateway->pending_projections();
  // One receipt is left from c1, then c2 adds two headers in the port's order and its receipt: 1 +
  // 2 + 1 = 4.
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending[1].kind, "sessionHeader");
  EXPECT_EQ(pending[1].session_id, "session-a");
  EXPECT_EQ(pending[1].item_id, "session-a");
  EXPECT_EQ(pending[1].payload,
            nlohmann::json::parse(R"({"title":"First","workspace":"repo","status":"online","epoch":4})"));
  EXPECT_EQ(pending[2].session_id, "session-b");
  EXPECT_EQ(pending[3].kind, "commandReceipt");
  // A listing covers several sessions, so its receipt names none; the session ids are carried by
  // the headers.
  EXPECT_EQ(pending[3].session_id, std::nullopt);
  EXPECT_EQ(pending[3].payload["state"], "mapped");

  // A started session gets its header with the default title and the command's workspace text.
  port_->outcome = {"mapped", "mobile-1", std::nullopt, 1};
  auto started = handle(*gateway, "phone-1", R"({"kind":"startSession","commandId":"c3","workspace":"repo"})");
  ASSERT_TRUE(started.has_value()) << started.error();
  pending = gateway->pending_projections();
  // The receipt is last, so the header is second to last. The reference points into pending and
  // must not be used after pending is assigned again further down.
  const auto& header = pending[pending.size() - 2];
  EXPECT_EQ(header.kind, "sessionHeader");
  EXPECT_EQ(header.session_id, "mobile-1");
  EXPECT_EQ(header.payload,
            nlohmann::json::parse(R"({"title":"New Session","workspace":"repo","status":"online","epoch":1})"));
  EXPECT_EQ(started->front().payload["state"], "mapped");
  EXPECT_EQ(started->front().session_id, "mobile-1");

  // requestControl: controllerState, then a granted receipt; the same version again queues no state.
  port_->lease = {"mobile", "phone-1", 2};
  auto granted =
      handle(*gateway, "phone-1",
             R"({"kind":"requestControl","commandId":"c4","sessionId":"session-a","expectedControllerVersion":1})");
  ASSERT_TRUE(granted.has_value()) << granted.error();
  pending = gateway->pending_projections();
  const auto& control = pending[pending.size() - 2];
  EXPECT_EQ(control.kind, "controllerState");
  EXPECT_EQ(control.item_id, "controller");
  EXPECT_EQ(control.payload,
            nlohmann::json::parse(R"({"holderKind":"mobile","holderClientId":"phone-1","controllerVersion":2})"));
  EXPECT_EQ(granted->front().payload["state"], "controllerGranted");
  EXPECT_EQ(granted->front().session_id, "session-a");
  // The gateway remembers the version per session, and that is what it compares against to decide
  // whether a controllerState is news.
  EXPECT_EQ(gateway->controller_version("session-a"), 2u);
  const auto before = gateway->pending_projections().size();
  auto again =
      handle(*gateway, "phone-1",
             R"({"kind":"requestControl","commandId":"c5","sessionId":"session-a","expectedControllerVersion":2})");
  ASSERT_TRUE(again.has_value());
  // The lease still says version 2, which the gateway already knows, so the count rises by one and
  // not by two.
  EXPECT_EQ(gateway->pending_projections().size(), before + 1) << "only the receipt";

  // Releasing hands the lease back to the desktop and raises the version to 3. The phone releases
  // with the 2 it holds, and the gateway takes over the 3 that the port returns.
  port_->lease = {"desktop", "desktop", 3};
  auto released = handle(*gateway, "phone-1",
                         R"({"kind":"releaseControl","commandId":"c6","sessionId":"session-a","controllerVersion":2})");
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->front().payload["state"], "controllerReleased");
  EXPECT_EQ(gateway->controller_version("session-a"), 3u);
}

// Responses to the host's requests carry no command id and take another path than commands: they
// return an empty list, write no accepted or finished record, and get no idempotence from the
// gateway. Whether a response counts is decided by the port's answer, and what is queued tells
// that the request is resolved.
TEST_F(GatewayCommandTest, ResponsesResolveOnTheQueueWithoutCommandRecords) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  auto approved = handle(
      *gateway, "phone-1",
      R"({"kind":"approvalDecision","sessionId":"session-1","requestId":"req-1","decisionId":"dec-1","allow":true,"controllerVersion":2})");
  ASSERT_TRUE(approved.has_value()) << approved.error();
  EXPECT_TRUE(approved->empty());
  // A response needs the controller lease too, and the version is passed on again to the approval
  // call itself.
  EXPECT_EQ(port_->calls(), (std::vector<std::string>{"authorize_controller phone-1 session-1 2",
                                                      "approval phone-1 session-1 req-1 dec-1 allow 2"}));
  auto pending = gateway->pending_projections();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].kind, "serverRequestResolved");
  EXPECT_EQ(pending[0].session_id, "session-1");
  EXPECT_EQ(pending[0].item_id, "req-1");
  EXPECT_EQ(pending[0].payload, nlohmann::json::parse(R"({"requestId":"req-1","decisionId":"dec-1","allow":true})"));

  const std::string answer =
      R"({"kind":"userInputResponse","sessionId":"session-1","requestId":"req-2","responseId":"resp-1","answers":{"color":["Red"]},"controllerVersion":2})";
  ASSERT_TRUE(handle(*gateway, "phone-1", answer).has_value());
  // The projection tells which response settled the request but leaves out the answers, so "Red"
  // does not appear in it.
  EXPECT_EQ(
      gateway->pending_projections().back().payload,
      nlohmann::json::parse(R"({"requestId":"req-2","responseId":"resp-1","responseKind":"structuredUserInput"})"));
  // An identical repeat that the coordinator answers false queues nothing.
  port_->resolves = false;
  ASSERT_TRUE(handle(*gateway, "phone-1", answer).has_value());
  EXPECT_EQ(gateway->pending_projections().size(), 2u);
  port_->resolves = true;
  ASSERT_TRUE(
      handle(
          *gateway, "phone-1",
          R"({"kind":"mcpElicitationResponse","sessionId":"session-1","requestId":"req-3","responseId":"resp-2","action":"decline","content":null,"controllerVersion":2})")
          .has_value());
  // An elicitation also reports its action, which the structured user input has no counterpart
  // for. The null content is left out.
  EXPECT_EQ(gateway->pending_projections().back().payload,
            nlohmann::json::parse(
                R"({"requestId":"req-3","responseId":"resp-2","responseKind":"mcpElicitation","action":"decline"})"));
  // After three resolved responses the log holds projection records alone, so a restart has no
  // response to answer from memory.
  for (const auto& record : log_records()) EXPECT_EQ(record["kind"], "projectionQueued");

  // Errors of the lease check or of the operation are the call's error, and nothing is queued.
  port_->errors["approval"] = "approval request is stale or lost a decision race";
  auto lost = handle(
      *gateway, "phone-1",
      R"({"kind":"approvalDecision","sessionId":"session-1","requestId":"req-4","decisionId":"dec-2","allow":false,"controllerVersion":2})");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), "approval request is stale or lost a decision race");
  // Assigning the whole map also drops the approval error set above, so the lease check is now the
  // one call that fails.
  port_->errors = {{"authorize_controller", "staleController: controller version changed"}};
  auto stale = handle(*gateway, "phone-1", answer);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "staleController: controller version changed");
  // The three entries are req-1, req-2 and req-3; the repeat and both failed calls added none.
  EXPECT_EQ(gateway->pending_projections().size(), 3u);
}

// A repeat must not wait for the first delivery, nor run the command beside it. It gets a
// provisional answer of failed with a null error class, while the first delivery goes on and later
// returns the real outcome.
TEST_F(GatewayCommandTest, CommandStillRunningAnswersFailedAndRunsOnce) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  // With the gate set, the fake port counts the input call and then waits there, which holds the
  // first delivery open for as long as the test needs.
  port_->input_gate.emplace();
  const auto command = decoded_command(input_json("cmd-1", "hello"));
  auto answers = test_support::run_bounded(
      ctx_,
      [](std::shared_ptr<MirvakMobileGateway> gw, std::shared_ptr<FakeRuntimePort> port,
         wire::MirvakAgentWireCommand cmd) -> asio::awaitable<std::pair<Projections, Projections>> {
        // The lambda captures nothing and takes its objects as parameters, because parameters are
        // copied into the coroutine frame and so live as long as the coroutine does.
        auto ex = co_await asio::this_coro::executor;
        auto first_call = gw->handle_command("phone-1", cmd);
        // The first delivery is spawned on the same executor, so it advances only when this
        // coroutine yields. The loop below yields until the port has counted the input, which
        // proves that the command was accepted and is now waiting.
        auto first = kernel::async::spawn(ex, std::move(first_call));
        while (port->count("input") == 0) co_await test_support::yield_a_few(1);
        // While the first delivery waits in the host, the repeat is answered from the entry.
        auto repeat_call = gw->handle_command("phone-1", cmd);
        auto repeat = co_await std::move(repeat_call);
        // The gate may open only after the repeat has been answered. Opened earlier, the first
        // delivery could finish and the repeat would get the accepted receipt, leaving the case
        // untested.
        port->input_gate->notify();
        auto finished_wait = first.wait();
        auto finished = co_await std::move(finished_wait);
        // The outer value() unwraps the join result and the inner one the gateway's answer; a
        // failure in either throws and ends the test.
        co_return std::pair<Projections, Projections>{finished.value().value(), repeat.value()};
      }(gateway, port_, command));
  // The null error class sets this answer apart from a real failure, which carries a class such as
  // conflict.
  EXPECT_EQ(answers.second.front().payload,
            nlohmann::json::parse(R"({"commandId":"cmd-1","state":"failed","epoch":0,"errorClass":null})"));
  EXPECT_EQ(answers.first.front().payload["state"], "accepted");
  EXPECT_EQ(port_->count("input"), 1u);
}

// Sixteen deliveries on four threads race for one command id. Looking up the entry and recording
// the acceptance must act as one step, or two deliveries could both find the id free and run the
// input twice.
TEST_F(GatewayCommandTest, SimultaneousDeliveriesRunTheCommandOnce) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  const auto command = decoded_command(input_json("cmd-1", "hello"));
  constexpr int kDeliveries = 16;
  asio::thread_pool pool(4);
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < kDeliveries; ++i) {
    asio::co_spawn(pool, gateway->handle_command("phone-1", command),
                   [&](std::exception_ptr e, std::expected<Projections, app::Error> result) {
                     if (e || !result || result->size() != 1 || result->front().item_id != "cmd-1") ++failed;
                     ++answered;
                   });
  }
  // Joining waits until the spawned work is done. The counters captured by reference, the port and
  // the log are read after it.
  pool.join();
  EXPECT_EQ(answered.load(), kDeliveries);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(port_->count("input"), 1u);
  std::size_t accepted = 0;
  for (const auto& record : log_records()) accepted += record["kind"] == "commandAccepted" ? 1 : 0;
  EXPECT_EQ(accepted, 1u);
}

}  // namespace
}  // namespace mirvak::app::companion::gateway::test
