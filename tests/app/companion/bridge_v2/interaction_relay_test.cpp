// Questions and MCP elicitations of a hosted session relayed to the phone by the bridge loop, with
// the real interaction coordinator and its log: answered from the phone, and abandoned by a restart.
#include "app/companion/bridge_v2/multi_session_runtime.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/companion/interaction/companion_interaction_coordinator.hpp"
#include "app/companion/bridge_v2/bridge_v2_fixture.hpp"

namespace mirvak::app::companion::bridge_v2::test {
namespace {

using nlohmann::json;

/// The host side of answers: the coordinator resolves them, as the session supervisor does.
class CoordinatorPort final : public gateway::test::FakeRuntimePort {
 public:
  explicit CoordinatorPort(std::shared_ptr<interaction::CompanionInteractionCoordinator> c)
      : coordinator_(std::move(c)) {}
  gateway::PortResult<bool> user_input(std::string session_id, std::string request_id, std::string response_id,
                                       json answers) override {
    // The coordinator's result is returned unchanged. The base class is bypassed, so these answers
    // are not recorded in calls() and neither `resolves` nor `errors` affects them.
    co_return coordinator_->resolve_user_input(session_id, request_id, response_id, std::move(answers));
  }
  gateway::PortResult<bool> mcp_elicitation(std::string session_id, std::string request_id, std::string response_id,
                                            std::string action, std::optional<json> content) override {
    // The action is passed on as the phone's text, and absent content stays nullopt; the
    // coordinator decides what they mean.
    co_return coordinator_->resolve_mcp_elicitation(session_id, request_id, response_id, action, std::move(content));
  }

 private:
  // The same coordinator that CoordinatorFeed drains: cards leave through the feed and their
  // answers come back through this port.
  std::shared_ptr<interaction::CompanionInteractionCoordinator> coordinator_;
};

/// Hosted sessions whose only activity is the coordinator's cards.
class CoordinatorFeed final : public HostedSessionFeed {
 public:
  explicit CoordinatorFeed(std::shared_ptr<interaction::CompanionInteractionCoordinator> c)
      : coordinator_(std::move(c)) {}
  std::vector<interaction::InteractionProjectionItem> drain_interaction_projections() override {
    // Opened, resolved and abandoned interactions all reach the loop this way, since the other two
    // sources of this feed are empty.
    return coordinator_->drain_projections();
  }
  boost::asio::awaitable<std::vector<HostedSessionUpdate>> collect_session_updates() override {
    co_return std::vector<HostedSessionUpdate>{};
  }
  gateway::PortResult<std::vector<gateway::SessionInteractionSnapshot>> interaction_snapshots() override {
    co_return std::vector<gateway::SessionInteractionSnapshot>{};
  }
  // Agrees with the relays_elicitation flag that start_with passes to the fixture.
  bool relays_mcp_elicitation() const override { return true; }

 private:
  std::shared_ptr<interaction::CompanionInteractionCoordinator> coordinator_;
};

// Adds to the fixture a coordinator on a log under home_, and a start that wires one coordinator
// into both the port and the feed. Calling both again after stop() plays the restarted desktop.
class BridgeV2InteractionRelay : public BridgeV2Fixture {
 protected:
  std::shared_ptr<interaction::CompanionInteractionCoordinator> open_coordinator() {
    // The path is the same on every call, so a second coordinator opens the log the first one
    // wrote and can find the question left open there.
    auto opened =
        interaction::CompanionInteractionCoordinator::open(home_ / "mobile-interactions-v1" / "interactions.jsonl");
    // A failed open is reported here but does not end the test, so callers must check for the null
    // pointer. The message is built conditionally because error() may only be read when there is
    // no value.
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    return opened ? *opened : nullptr;
  }
  void start_with(const std::shared_ptr<interaction::CompanionInteractionCoordinator>& coordinator) {
    // Set before start() so that the coordinator's port is in place when the bridge comes up.
    port_ = std::make_shared<CoordinatorPort>(coordinator);
    start(/*relays_elicitation=*/true, std::make_shared<CoordinatorFeed>(coordinator));
  }
};

kernel::ports::StructuredUserInputRequest relay_question() {
  kernel::ports::StructuredUserInputRequest question;
  question.title = "Release";
  // The id "q1" is the key under which the answer comes back: choosing the first option gives
  // {"q1": ["main"]}.
  question.questions.push_back({"q1", std::nullopt, "Which branch?", {{"main", "the default"}, {"dev", "work"}}});
  return question;
}

TEST_F(BridgeV2InteractionRelay, AnsweredFromThePhoneAndAbandonedByARestart) {
  auto coordinator = open_coordinator();
  ASSERT_TRUE(coordinator);
  start_with(coordinator);
  V2Phone phone(bridge_, "phone:1");
  pair(phone);
  // Answers carry a controller version. The phone starts at 0 and learns the current one, 2 from
  // the fake port's default lease, by reading the controllerState message, so that message must be
  // awaited before anything is answered.
  phone.request_control("cmd-control", "session-1");
  ASSERT_TRUE(phone.until_kind("controllerState"));

  // A hosted tool asks a question and waits for the person.
  auto asked = boost::asio::co_spawn(
      scheduler_.executor(), coordinator->request_user_input("session-1", relay_question()), boost::asio::use_future);
  // The card shows that the request went through the coordinator, the feed and the bridge; only
  // then is there an item id to answer.
  auto card = phone.until_kind("userInputCard");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->at("payload")["request"]["title"], "Release");
  // Kept for two uses: as the request id of the answer, and later to tell the second question's
  // card from this one.
  const std::string question_id = card->at("itemId");
  // The answer travels through the bridge to CoordinatorPort::user_input, and resolving it there
  // completes the waiting `asked` coroutine.
  phone.answer_user_input("session-1", question_id, "response-1", {{"q1", {"main"}}});
  auto resolved = phone.until_kind("serverRequestResolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->at("payload")["responseKind"], "structuredUserInput");
  // The wait is bounded because get() alone would block forever if the answer were lost on the
  // way.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto answers = asked.get();
  ASSERT_TRUE(answers.has_value());
  // The tool receives the answers as the phone sent them, an object from question id to a list of
  // choices.
  EXPECT_EQ(*answers, (json{{"q1", {"main"}}}));

  // An MCP server's form, accepted with content.
  kernel::ports::McpElicitationRequest form{
      "files", "form", "Name the file", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}};
  // The form takes the same route as the question, but ends in a variant, because an elicitation
  // can have outcomes other than acceptance.
  auto elicited = boost::asio::co_spawn(scheduler_.executor(), coordinator->request_mcp_elicitation("session-1", form),
                                        boost::asio::use_future);
  auto form_card = phone.until_kind("mcpElicitationCard");
  ASSERT_TRUE(form_card);
  EXPECT_EQ(form_card->at("payload")["request"]["message"], "Name the file");
  // Built by hand because V2Phone has no helper for this kind. The card's itemId goes back as
  // requestId, and the controller version is the one learned from controllerState above.
  phone.send({{"kind", "mcpElicitationResponse"},
              {"sessionId", "session-1"},
              {"requestId", form_card->at("itemId")},
              {"responseId", "response-2"},
              {"action", "accept"},
              {"content", {{"name", "notes.md"}}},
              {"controllerVersion", phone.controller_version}});
  ASSERT_EQ(elicited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto accepted = elicited.get();
  ASSERT_TRUE(accepted.has_value());
  // Checked before std::get, which would throw on another alternative.
  ASSERT_TRUE(std::holds_alternative<kernel::ports::McpElicitationAccept>(*accepted));
  EXPECT_EQ(std::get<kernel::ports::McpElicitationAccept>(*accepted).content, (json{{"name", "notes.md"}}));

  // A question still open when the desktop stops is abandoned once it starts again.
  auto left_open = boost::asio::co_spawn(
      scheduler_.executor(), coordinator->request_user_input("session-1", relay_question()), boost::asio::use_future);
  // The id is compared as well as the kind, so a repeated copy of the first question's card cannot
  // pass for the second one.
  auto open_card = phone.until(
      [&](const json& m) { return v2_kind_is(m, "userInputCard") && m.value("itemId", "") != question_id; });
  ASSERT_TRUE(open_card);
  // The card has been seen, so the question is known to be open at this point. Its future
  // `left_open` is never read; a future made by use_future does not block when it is destroyed.
  stop();
  auto restarted = open_coordinator();
  ASSERT_TRUE(restarted);
  // A new port and feed on the new coordinator. The same phone object goes on reading without
  // pairing again.
  start_with(restarted);
  // Matched by item id because the first question's resolution has the same kind and could
  // otherwise satisfy the wait.
  auto abandoned = phone.until([&](const json& m) {
    return v2_kind_is(m, "serverRequestResolved") &&
           m.value("itemId", "") == open_card->at("itemId").get<std::string>();
  });
  ASSERT_TRUE(abandoned);
  // Nobody answered, so the resolution must come from the reopened log, with a state and a reason
  // that tell it from an answer.
  EXPECT_EQ(abandoned->at("payload")["state"], "abandoned");
  EXPECT_EQ(abandoned->at("payload")["reason"], "agentRestarted");
}

}  // namespace
}  // namespace mirvak::app::companion::bridge_v2::test
