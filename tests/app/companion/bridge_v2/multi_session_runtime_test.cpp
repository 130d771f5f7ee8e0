// The multi-session bridge loop end to end inside the process: the real gateway and its log, the
// fake relay bridge over TLS, a v2 phone made of the MLS joiner, and fake hosted sessions.
#include "app/companion/bridge_v2/multi_session_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/companion/gateway/gateway_wal.hpp"
#include "app/companion/gateway/mobile_gateway.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/companion/transport/mls_state.hpp"
#include "app/companion/transport/phone_pairing.hpp"
#include "app/companion/bridge_v2/bridge_v2_fixture.hpp"
#include "app/companion/bridge_v2/fake_hosted_feed.hpp"
#include "app/companion/bridge_v2/v2_phone.hpp"
#include "app/companion/gateway/fake_runtime_port.hpp"
#include "app/companion/transport/transport_fixture.hpp"
#include "kernel/async/scheduler.hpp"
#include "mobile_protocol/key_package.hpp"
#include "support/expected/front_end_texts.hpp"

namespace mirvak::app::companion::bridge_v2::test {
namespace {

namespace ev = kernel::model::events;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

class BridgeV2Loop : public BridgeV2Fixture {};

TEST_F(BridgeV2Loop, PairsWithTheStateSavedFirstAndAnswersListSessions) {
  start();
  V2Phone phone(bridge_, "phone:1");
  bool saved_before_welcome = false;
  phone.on_welcome = [&] {
    saved_before_welcome = store().load(transport::multi_session_mls_state_key("host-1", "desk-1")).has_value() &&
                           store().load(transport::paired_phone_key_id("host-1")).has_value();
  };
  const json descriptor = pair(phone);
  EXPECT_TRUE(saved_before_welcome);
  EXPECT_EQ(phone.welcomes, 1);
  EXPECT_EQ(descriptor["descriptor"]["driverId"], "mirvakAgentV2");
  EXPECT_EQ(descriptor["descriptor"]["protocolVersion"], "2");
  EXPECT_EQ(descriptor["descriptor"]["capabilities"], json(test_support::expected::multi_session_capabilities(false)));
  EXPECT_TRUE(noticed("[mirvak] phone paired, key fingerprint "));

  port_->sessions = {{"session-1", "Fix the build", "ws", "online", 7}, {"session-2", "Docs", "ws", "idle", 0}};
  phone.list_sessions("cmd-list");
  // The receipt is the command's answer and leaves at once; the headers follow on the send tick.
  auto receipt = phone.next();
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(v2_kind_is(*receipt, "commandReceipt"));
  EXPECT_EQ(receipt->at("payload")["state"], "mapped");
  std::vector<std::string> headers;
  ASSERT_TRUE(phone.until([&](const json& m) {
    if (v2_kind_is(m, "sessionHeader")) headers.push_back(m["sessionId"]);
    return headers.size() == 2;
  }));
  EXPECT_EQ(headers, (std::vector<std::string>{"session-1", "session-2"}));
  EXPECT_EQ(upgrades(), 1u);
}

TEST_F(BridgeV2Loop, DescriptorOffersElicitationOnlyWhenTheHostRelaysIt) {
  start(/*relays_elicitation=*/true);
  V2Phone phone(bridge_, "phone:1");
  const json descriptor = pair(phone);
  EXPECT_EQ(descriptor["descriptor"]["capabilities"], json(test_support::expected::multi_session_capabilities(true)));
}

TEST_F(BridgeV2Loop, StartControlAndInputThenTheSessionsActivity) {
  start();
  V2Phone phone(bridge_, "phone:1");
  pair(phone);
  phone.start_session("cmd-start", "ws");
  auto started = phone.until_kind("commandReceipt");
  ASSERT_TRUE(started);
  EXPECT_EQ(phone.epoch, 7u);
  phone.request_control("cmd-control", "session-1");
  auto granted =
      phone.until([](const json& m) { return v2_kind_is(m, "commandReceipt") && m["itemId"] == "cmd-control"; });
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->at("payload")["state"], "controllerGranted");
  ASSERT_TRUE(phone.until_kind("controllerState"));
  EXPECT_EQ(phone.controller_version, 2u);
  phone.input("cmd-input", "session-1", "hello");
  auto accepted =
      phone.until([](const json& m) { return v2_kind_is(m, "commandReceipt") && m["itemId"] == "cmd-input"; });
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->at("payload")["state"], "accepted");
  const auto calls = port_->calls();
  EXPECT_NE(
      std::find(calls.begin(), calls.end(),
                "input mob-1 cmd-input session-1 hello " + kernel::util::sha256_hex("hello").substr(0, 8) + " 7 2"),
      calls.end());

  // The hosted session commits the input and answers.
  HostedSessionUpdate update;
  update.session_id = "session-1";
  update.controller = {"mobile", "mob-1", 2};
  frontends::mobile_projection::MobileProjection committed;
  committed.kind = frontends::mobile_projection::MobileProjectionKind::committedUserMessage;
  committed.session_id = "session-1";
  committed.fact_txn_id = "txn-1";
  committed.command_id = "cmd-input";
  committed.origin = "mob-1";
  committed.body = "hello";
  update.projections.push_back(committed);
  update.events = {ev::TurnStarted{3, std::nullopt}, ev::AssistantTextDelta{3, "Hel", 1},
                   ev::AssistantTextDelta{3, "lo", 2},
                   ev::FinalResult{3, kernel::model::FinalStatus::Completed, "Hello"}};
  feed_->push(std::move(update));
  auto answer = phone.until_kind("assistantMessageCommitted");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("payload")["text"], "Hello");
  EXPECT_EQ(answer->at("durable"), true);
  std::vector<std::string> deltas;
  bool recommitted = false;
  for (const auto& m : phone.seen) {
    if (v2_kind_is(m, "assistantTextDelta")) {
      EXPECT_EQ(m["durable"], false);
      EXPECT_EQ(m["itemId"], "assistant-3");
      deltas.push_back(m["payload"]["delta"]);
    }
    if (v2_kind_is(m, "commandReceipt") && m["itemId"] == "cmd-input" && m["payload"]["state"] == "committed") {
      recommitted = true;
    }
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_TRUE(recommitted);
}

TEST_F(BridgeV2Loop, FramesBeforePairingAreIgnored) {
  start();
  V2Phone phone(bridge_, "phone:1");
  const std::vector<std::uint8_t> noise{1, 2, 3, 4, 5};
  phone.send_frame(3, noise);
  phone.send_frame(2, noise);
  pair(phone);
  phone.list_sessions("cmd-list");
  ASSERT_TRUE(phone.until_kind("commandReceipt"));
  EXPECT_EQ(upgrades(), 1u);  // none of them dropped the link
}

TEST_F(BridgeV2Loop, MisbehaviourDropsTheLinkAndTheEndpointIsRestored) {
  start();
  V2Phone phone(bridge_, "phone:1");
  pair(phone);
  struct Misbehaviour {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<std::uint8_t> noise{9, 9, 9, 9};
  const std::vector<Misbehaviour> acts = {
      {"a Welcome from the phone", [&] { phone.send_frame(2, noise); }},
      {"a command that does not decode", [&] { phone.send_plaintext(R"({"kind":"formatDisk","commandId":"x"})"); }},
      {"a ciphertext that does not open", [&] { phone.send_frame(3, noise); }},
      {"an unknown frame kind", [&] { phone.send_frame(9, noise); }},
  };
  for (const auto& act : acts) {
    const std::size_t before = upgrades();
    const auto sent_at = Clock::now();
    act.act();
    // The restored endpoint introduces itself on the new link before the phone says anything.
    auto descriptor = phone.until_kind("runtimeDescriptor");
    ASSERT_TRUE(descriptor) << act.what;
    EXPECT_GE(Clock::now() - sent_at, std::chrono::milliseconds(450)) << act.what;
    EXPECT_EQ(upgrades(), before + 1) << act.what;
  }
  EXPECT_EQ(phone.welcomes, 1);
  phone.list_sessions("cmd-after");
  auto receipt = phone.until_kind("commandReceipt");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->at("itemId"), "cmd-after");
}

TEST_F(BridgeV2Loop, UnacknowledgedProjectionsComeAgainUntilAcknowledged) {
  start();
  V2Phone phone(bridge_, "phone:1");
  pair(phone);
  phone.acknowledge = false;
  // Nothing of the projection can be sent before the update that makes it; each copy after the first
  // waits a second after the one before. So its third copy is seen two seconds or more after the
  // update, however late the reader sees each copy: a copy on every send tick would come far sooner.
  const auto updated_at = Clock::now();
  feed_->push(HostedSessionUpdate{"session-1", {"desktop", "", 1}, {}, {ev::TurnStarted{4, std::nullopt}}});
  auto first = phone.until_kind("turnStatus");
  ASSERT_TRUE(first);
  const std::string id = first->at("projectionId");
  int copies = 1;
  ASSERT_TRUE(phone.until([&](const json& m) { return m.value("projectionId", "") == id && ++copies == 3; }));
  EXPECT_GE(Clock::now() - updated_at, std::chrono::seconds(2));

  // Acknowledged, then a marker command: nothing of the first comes after the marker's receipt.
  phone.ack(id);
  phone.list_sessions("cmd-marker");
  auto marker =
      phone.until([](const json& m) { return v2_kind_is(m, "commandReceipt") && m["itemId"] == "cmd-marker"; });
  ASSERT_TRUE(marker);
  const std::size_t marker_index = phone.seen.size();
  const std::string marker_id = marker->at("projectionId");
  int marker_sightings = 1;
  ASSERT_TRUE(
      phone.until([&](const json& m) { return m.value("projectionId", "") == marker_id && ++marker_sightings == 3; }));
  for (std::size_t i = marker_index; i < phone.seen.size(); ++i) EXPECT_NE(phone.seen[i].value("projectionId", ""), id);
  for (const auto& p : gateway_->pending_projections()) EXPECT_NE(p.projection_id, id);
}

TEST_F(BridgeV2Loop, RestartRestoresTheEndpointAndResendsWhatIsPending) {
  start();
  V2Phone phone(bridge_, "phone:1");
  pair(phone);
  phone.acknowledge = false;
  phone.list_sessions("cmd-before");
  auto receipt = phone.until_kind("commandReceipt");
  ASSERT_TRUE(receipt);
  stop();
  gateway_.reset();

  start();
  // Without any frame from the phone (resends of the old link may still be on their way): the
  // restored endpoint's descriptor, then the unacknowledged receipt again.
  ASSERT_TRUE(phone.until_kind("runtimeDescriptor"));
  const std::size_t descriptor_index = phone.seen.size();
  phone.acknowledge = true;
  auto again = phone.until(
      [&](const json& m) { return m.value("projectionId", "") == receipt->at("projectionId").get<std::string>(); });
  ASSERT_TRUE(again);
  EXPECT_GT(phone.seen.size(), descriptor_index);
  EXPECT_EQ(phone.welcomes, 1);
}

TEST_F(BridgeV2Loop, PairingRulesHold) {
  start();
  V2Phone phone(bridge_, "phone:1");
  // No enrollment window and no phone pinned yet.
  ASSERT_TRUE(store().remove(transport::enrollment_window_key_id("host-1")).has_value());
  phone.send_key_package();
  ASSERT_TRUE(noticed("no enrollment window is open"));
  // A revoked device, inside the window.
  open_window();
  dir_.write("home/companion.json", R"({"revoked_devices":["mob-1"]})", 0600);
  phone.renew();
  phone.send_key_package();
  // The refusal of this key package, not the channel's earlier notice of the revocation: the list is
  // changed below only once the key package has been judged against it.
  ASSERT_TRUE(noticed("phone pairing refused: device mob-1 was revoked"));
  // The revocation closed the window: once the device is off the list, a new window admits it.
  EXPECT_FALSE(store().load(transport::enrollment_window_key_id("host-1")).has_value());
  std::filesystem::remove(home_ / "companion.json");
  open_window();
  // Allowed: the first frame the phone gets is the Welcome of this attempt.
  phone.renew();
  pair(phone);
  EXPECT_EQ(phone.welcomes, 1);
  // Another phone is refused while this one stays paired.
  V2Phone intruder(bridge_, "phone:2");
  intruder.send_key_package();
  ASSERT_TRUE(noticed("a different phone is already paired"));
  phone.list_sessions("cmd-still");
  auto receipt = phone.until_kind("commandReceipt");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->at("itemId"), "cmd-still");
  EXPECT_EQ(phone.welcomes, 1);
  EXPECT_EQ(upgrades(), 1u);
}

TEST_F(BridgeV2Loop, OneRuntimePerHome) {
  start();
  auto second = MirvakCompanionRuntimeV2::attach(gateway_, feed_, settings(), scheduler_.executor());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another companion runtime is running in " + home_.string());
  stop();
  auto third = MirvakCompanionRuntimeV2::attach(gateway_, feed_, settings(), scheduler_.executor());
  ASSERT_TRUE(third.has_value()) << third.error().message();
  scheduler_.block_on((*third)->stop());
}

TEST_F(BridgeV2Loop, QuestionCardAnsweredAndAbandonedAndTheSnapshot) {
  start();
  V2Phone phone(bridge_, "phone:1");
  pair(phone);
  phone.request_control("cmd-control", "session-1");  // answers are controlled commands
  ASSERT_TRUE(phone.until_kind("controllerState"));
  kernel::ports::StructuredUserInputRequest question;
  question.questions.push_back({"q1", std::nullopt, "Which branch?", {{"main", "the default"}, {"dev", "work"}}});
  feed_->push(interaction::InteractionProjectionItem{interaction::InteractionOpenedItem{
      "session-1", "interaction-1", wire::StructuredUserInputInteraction{question}}});
  auto card = phone.until_kind("userInputCard");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->at("itemId"), "interaction-1");
  phone.answer_user_input("session-1", "interaction-1", "response-1", {{"q1", {"main"}}});
  auto resolved = phone.until_kind("serverRequestResolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->at("payload")["responseId"], "response-1");
  EXPECT_EQ(port_->count("user_input"), 1u);

  feed_->push(interaction::InteractionProjectionItem{
      interaction::InteractionAbandonedItem{"session-1", "interaction-2", "structuredUserInput", "agentRestarted"}});
  auto abandoned = phone.until(
      [](const json& m) { return v2_kind_is(m, "serverRequestResolved") && m["itemId"] == "interaction-2"; });
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->at("payload")["state"], "abandoned");

  gateway::SessionInteractionSnapshot snapshot;
  snapshot.session_id = "session-1";
  snapshot.goal = kernel::model::SessionGoal{"goal-1", "ship", kernel::model::GoalStatus::Active, 1000, 5, 1, 2, 3};
  feed_->set_snapshots({snapshot});
  auto state = phone.until_kind("interactionState");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("payload")["goal"]["tokenBudget"], 1000);
  // Collected every 100 ms, queued once.
  const int collects = feed_->collects();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (feed_->collects() < collects + 5 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::size_t states = 0;
  for (const auto& p : gateway_->replay(gateway::ReplayWindow{"session-1", 0, std::nullopt, 1000, true})) {
    states += p.kind == "interactionState" ? 1 : 0;
  }
  EXPECT_EQ(states, 1u);
}

}  // namespace
}  // namespace mirvak::app::companion::bridge_v2::test
