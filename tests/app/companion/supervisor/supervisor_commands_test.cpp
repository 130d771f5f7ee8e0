// Phone commands on real hosted sessions: through the mobile gateway with the supervisor as its
// port, and the checks each session operation makes before it reaches the runtime.
#include "app/companion/supervisor/session_supervisor.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/companion/gateway/mobile_gateway.hpp"
#include "app/companion/supervisor/supervisor_rig.hpp"
#include "kernel/util/sha256.hpp"
#include "support/build_paths.hpp"

namespace mirvak::app::companion::supervisor::testing {
namespace {

namespace mp = frontends::mobile_projection;

// Drives hosted sessions in two ways: as JSON commands through a gateway that has the supervisor
// as its port, and as direct supervisor calls where the exact error text matters. A new session is
// at controller version 1 and input epoch 0; granting control to phone-1 moves the version to 2,
// and an accepted input moves the epoch to 1, so the numbers in later calls depend on what ran
// before. Model replies are queued on the rig's server ahead of the input that uses them, and its
// recorded requests show what reached the model.
class SupervisorCommandsTest : public SupervisorRig {
 protected:
  /// A session started in the workspace and handed to phone-1 at controller version 2.
  std::string started_and_controlled(CompanionSessionSupervisor& s) {
    auto started = run(s.start_session("repo", std::nullopt));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    // The EXPECT above does not stop the function, and gtest's ASSERT macros cannot be used in one
    // that returns a value. The empty id is the failure signal, so callers assert on it before
    // going on.
    if (!started) return "";
    // The last argument is the version the caller believes is current, 1 for a new session. The
    // grant raises it to 2, so a later call that still says 1 is stale.
    auto granted = run(s.request_control("phone-1", *started->session_id, 1));
    EXPECT_TRUE(granted.has_value()) << (granted ? "" : granted.error());
    return *started->session_id;
  }

  // Uses `supervisor_` as it stands, so a test calls `supervisor()` first. Null means opening the
  // log or creating the gateway failed, which has already been recorded as a test failure.
  std::shared_ptr<gateway::MirvakMobileGateway> open_gateway() {
    auto log = gateway::FileMirvakGatewayWal::open(home_ / gateway::kGatewayLogRelativePath);
    EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().message());
    if (!log) return nullptr;
    auto built = gateway::MirvakMobileGateway::create(supervisor_, std::move(*log));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
    return built ? *built : nullptr;
  }

  // Decodes the JSON and runs it as phone-1. A refused command still counts as handled here: its
  // refusal arrives as a receipt among the returned projections, so the check on `handled` holds
  // for the refusal rows too.
  gateway::Projections command(gateway::MirvakMobileGateway& g, const std::string& json) {
    auto decoded = wire::MirvakAgentWireCommand::decode(json);
    EXPECT_TRUE(decoded.has_value()) << json << ": " << (decoded ? "" : decoded.error().message());
    if (!decoded) return {};
    auto handled = run(g.handle_command("phone-1", *decoded));
    EXPECT_TRUE(handled.has_value()) << json << ": " << (handled ? "" : handled.error().message());
    return handled ? *handled : gateway::Projections{};
  }

  /// The receipt's error class, or "none".
  static std::string error_class_of(const gateway::Projections& projections) {
    for (const auto& p : projections) {
      if (p.kind != "commandReceipt") continue;
      return p.payload["errorClass"].is_null() ? std::string("none") : p.payload["errorClass"].get<std::string>();
    }
    // Kept distinct from "none", so that a missing receipt cannot pass for a successful command.
    return "no receipt";
  }

  /// Waits for the interaction state of the session to satisfy `done`.
  bool interaction_becomes(CompanionSessionSupervisor& s, const std::string& id,
                           const std::function<bool(const gateway::SessionInteractionSnapshot&)>& done) {
    // State changes show up some time after the call that caused them, hence the polling. `done`
    // may run many times, so a predicate that captures results should store them only when it
    // returns true.
    return eventually([&] {
      auto snapshots = run(s.interaction_snapshots());
      // A failed read counts as "not yet" and is tried again, rather than failing the test at
      // once.
      if (!snapshots) return false;
      for (const auto& snapshot : *snapshots) {
        if (snapshot.session_id == id && done(snapshot)) return true;
      }
      return false;
    });
  }

  /// The names of the tools offered in the chat request.
  static std::set<std::string> offered_tools(const test_support::RecordedRequest& request) {
    // Being a set, it makes the sizes checked in the tests counts of distinct names.
    std::set<std::string> names;
    if (!request.json || !request.json->contains("tools")) return names;
    for (const auto& tool : request.json->at("tools")) {
      // Entries without a `function` object are skipped; a function without a name goes in as an
      // empty string.
      if (tool.contains("function")) names.insert(tool.at("function").value("name", std::string()));
    }
    EXPECT_FALSE(names.empty()) << request.json->at("tools").dump().substr(0, 400);
    return names;
  }
};

TEST_F(SupervisorCommandsTest, GatewayCommandsReachTheHostedSession) {
  // Called for its effect alone: the gateway is created from `supervisor_`, so this has to come
  // before `open_gateway()`.
  static_cast<void>(supervisor());
  auto g = open_gateway();
  ASSERT_TRUE(g);

  auto started = command(*g, R"({"kind":"startSession","commandId":"c1","workspace":"repo","title":"Docs"})");
  ASSERT_FALSE(started.empty());
  ASSERT_EQ(error_class_of(started), "none");
  ASSERT_TRUE(started.back().session_id);
  const std::string id = *started.back().session_id;
  ASSERT_TRUE(id.starts_with("mobile-"));

  // Control: the lease moves to the phone and the gateway queues the controller state.
  auto granted = command(
      *g, R"({"kind":"requestControl","commandId":"c2","sessionId":")" + id + R"(","expectedControllerVersion":1})");
  EXPECT_EQ(error_class_of(granted), "none");
  bool saw_state = false;
  for (const auto& p : g->pending_projections()) {
    if (p.kind == "controllerState" && p.session_id == id) {
      saw_state = true;
      EXPECT_EQ(p.payload["holderClientId"], "phone-1");
      EXPECT_EQ(p.payload["controllerVersion"], 2);
    }
  }
  EXPECT_TRUE(saw_state);

  struct GatewayRow {
    std::string json;
    std::string error_class;
  };
  // The rows run in order on one session at epoch 0 and controller version 2. The c4 row has both
  // numbers wrong and must report `staleController`, so the controller version outranks the epoch.
  // The c8 row has both right, so its conflict comes from naming goal g1, which was never set.
  const GatewayRow rows[] = {
      // The version the phone saw is gone.
      {R"({"kind":"requestControl","commandId":"c3","sessionId":")" + id + R"(","expectedControllerVersion":1})",
       "staleController"},
      {R"({"kind":"resumeSession","commandId":"c4","sessionId":")" + id +
           R"(","expectedEpoch":1,"controllerVersion":1})",
       "staleController"},
      // The right controller, the wrong input epoch.
      {R"({"kind":"resumeSession","commandId":"c5","sessionId":")" + id +
           R"(","expectedEpoch":9,"controllerVersion":2})",
       "conflict"},
      {R"({"kind":"resumeSession","commandId":"c6","sessionId":")" + id +
           R"(","expectedEpoch":0,"controllerVersion":2})",
       "none"},
      {R"({"kind":"openSideChat","commandId":"c7","sessionId":")" + id +
           R"(","expectedEpoch":5,"controllerVersion":2})",
       "conflict"},
      {R"({"kind":"clearGoal","commandId":"c8","sessionId":")" + id +
           R"(","goalId":"g1","expectedEpoch":0,"controllerVersion":2})",
       "conflict"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_class_of(command(*g, row.json)), row.error_class) << row.json;
  }

  // A session of no workspace of this host is refused without anything created for it.
  auto refused = command(*g, R"({"kind":"interrupt","commandId":"c9","sessionId":"not-here","turnId":null,)"
                             R"("expectedEpoch":0,"controllerVersion":1})");
  EXPECT_EQ(error_class_of(refused), "runtimeRejected");
  EXPECT_FALSE(fs::exists(session_folder("not-here")));
}

// Calls the supervisor directly, because the exact texts are checked here and not just an error
// class. The first table runs while the session has no goal, turn or side chat, the second while
// one side chat is open, so the order of the phases matters.
TEST_F(SupervisorCommandsTest, ConflictTextsOfGoalsSideChatsAndSteering) {
  auto& s = supervisor();
  const std::string id = started_and_controlled(s);
  ASSERT_FALSE(id.empty());
  using Op = std::function<boost::asio::awaitable<std::expected<gateway::SessionCommandOutcome, std::string>>()>;
  struct ConflictRow {
    const char* label;
    // An awaitable is move-only and good for one run, so the row holds a function that makes it
    // when the loop gets there. This also lets the rows be copied into the vector.
    Op op;
    const char* error;
  };
  // Epoch 0 is current, so the rows get past the epoch check to the one they name; only the last
  // passes 3 and stops there. For steering, 4294967296 is one more than the largest 32-bit value
  // and fails as a number, while "07" passes as a number and fails because no turn is running.
  const std::vector<ConflictRow> idle_rows = {
      {"set with an id but no goal", [&] { return s.set_goal(id, 0, std::string("g1"), "ship", std::nullopt); },
       "goal identity conflict"},
      {"pause without a goal", [&] { return s.pause_goal(id, 0, "g1"); }, "goal is unavailable"},
      {"resume without a goal", [&] { return s.resume_goal(id, 0, "g1"); }, "goal is unavailable"},
      {"clear without a goal", [&] { return s.clear_goal(id, 0, "g1"); }, "goal identity conflict"},
      {"steer with a word", [&] { return s.steer(id, "x", "p", "d", 0); }, "invalid numeric turn id"},
      {"steer past 32 bits", [&] { return s.steer(id, "4294967296", "p", "d", 0); }, "invalid numeric turn id"},
      {"steer with no turn running", [&] { return s.steer(id, "07", "p", "d", 0); }, "turn identity conflict"},
      {"select without a side chat", [&] { return s.select_side_chat(id, 0, "side-1", true); },
       "side chat identity conflict"},
      {"message without a side chat", [&] { return s.side_chat_message(id, "side-1", "why", 0); },
       "side chat identity or selection conflict"},
      {"close without a side chat", [&] { return s.close_side_chat(id, 0, "side-1"); }, "side chat identity conflict"},
      {"any at a stale epoch", [&] { return s.open_side_chat(id, 3); }, "Session epoch conflict"},
  };
  for (const auto& row : idle_rows) {
    auto result = run(row.op());
    // This must be fatal, since reading `error()` from a result that holds a value is undefined.
    ASSERT_FALSE(result.has_value()) << row.label;
    EXPECT_EQ(result.error(), row.error) << row.label;
  }

  // A side chat opened without a prompt asks the model nothing.
  auto opened = run(s.open_side_chat(id, 0));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The outcome still carries epoch 0: opening a side chat does not use up the epoch, so the calls
  // below go on passing 0.
  EXPECT_EQ(*opened, (gateway::SessionCommandOutcome{"accepted", id, std::nullopt, 0}));
  std::optional<kernel::model::SideChat> side;
  // Acceptance does not mean the chat is already visible in a snapshot. The predicate copies it
  // out once it is open, because its id is needed for the calls that follow.
  ASSERT_TRUE(interaction_becomes(s, id, [&](const auto& snapshot) {
    if (!snapshot.side_chat || !snapshot.side_chat->open) return false;
    side = snapshot.side_chat;
    return true;
  }));
  const std::string side_id = side->side_chat_id;
  // The select row asks for the opposite of the current selection, so it is a real change request
  // that is refused for its id.
  const std::vector<ConflictRow> open_rows = {
      {"open twice", [&] { return s.open_side_chat(id, 0); }, "a side chat is already open"},
      {"select another id", [&] { return s.select_side_chat(id, 0, "other", !side->selected); },
       "side chat identity conflict"},
      {"close another id", [&] { return s.close_side_chat(id, 0, "other"); }, "side chat identity conflict"},
      {"message to another id", [&] { return s.side_chat_message(id, "other", "why", 0); },
       "side chat identity or selection conflict"},
  };
  for (const auto& row : open_rows) {
    auto result = run(row.op());
    ASSERT_FALSE(result.has_value()) << row.label;
    EXPECT_EQ(result.error(), row.error) << row.label;
  }
  // Selecting what is already selected sends nothing and is still accepted.
  auto same = run(s.select_side_chat(id, 0, side_id, side->selected));
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->state, "accepted");
  // The id is right here, so the selection is what the refusal rests on. The test does not pin
  // whether a side chat opens selected, and this part runs only when it does not.
  if (!side->selected) {
    auto message = run(s.side_chat_message(id, side_id, "why", 0));
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), "side chat identity or selection conflict");
  }
  auto closed = run(s.close_side_chat(id, 0, side_id));
  ASSERT_TRUE(closed.has_value()) << closed.error();
  // A snapshot with no side chat and one whose side chat is marked closed both count as closed.
  ASSERT_TRUE(interaction_becomes(
      s, id, [](const auto& snapshot) { return !snapshot.side_chat || !snapshot.side_chat->open; }));
  EXPECT_TRUE(server_.chat_requests().empty()) << "nothing here asks the model";
}

TEST_F(SupervisorCommandsTest, HostedSessionOffersTheDefaultToolsAndTheQuestionTool) {
  auto& s = supervisor();
  const std::string id = started_and_controlled(s);
  ASSERT_FALSE(id.empty());
  // Queued before the input, because accepting the input leads to a chat request that needs a
  // reply.
  server_.push(test_support::streamed_text_answer("Hello"));
  // The digest is that of the prompt, followed by epoch 0 and controller version 2, the values a
  // newly controlled session has.
  auto accepted = run(s.input("phone-1", "cmd-1", id, "hi", kernel::util::sha256_hex("hi"), 0, 2));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->state, "accepted");
  EXPECT_EQ(accepted->epoch, 1u) << "dispatching the input moves the input lease on";
  // Input can be accepted before the model request arrives, so wait for it; `front()` on an empty
  // list would be undefined.
  ASSERT_TRUE(wait_for_chat(1));
  const auto tools = offered_tools(server_.chat_requests().front());
  // An exact count: adding or dropping a default tool means changing this number and the 19 in the
  // MCP test.
  EXPECT_EQ(tools.size(), 17u);
  EXPECT_TRUE(tools.contains("request_user_input"));
  EXPECT_FALSE(tools.contains("mcp_call"));

  // The same command again is a repeat; its id with another prompt is a conflict.
  auto repeat = run(s.input("phone-1", "cmd-1", id, "hi", kernel::util::sha256_hex("hi"), 0, 2));
  ASSERT_TRUE(repeat.has_value()) << repeat.error();
  // Epoch 1 and version 2 are both current, which leaves the changed prompt digest under a used
  // command id as the conflict.
  auto reused = run(s.input("phone-1", "cmd-1", id, "bye", kernel::util::sha256_hex("bye"), 1, 2));
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error(), "Session input conflict: ConflictDigest");
  // Input needs the lease at its version, and a phone.
  auto stale = run(s.input("phone-1", "cmd-2", id, "x", kernel::util::sha256_hex("x"), 1, 1));
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().starts_with("staleController")) << stale.error();
  // An empty client id stands for no phone, and is refused even with the current epoch and
  // version.
  auto anonymous = run(s.input("", "cmd-3", id, "x", kernel::util::sha256_hex("x"), 1, 2));
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error(), "mobile input requires a mobile origin");
}

TEST_F(SupervisorCommandsTest, ConfiguredMcpServersAddTheirTwoTools) {
  auto built = build(options({McpServerOpts{"scripted", MIRVAK_MCP_TEST_SERVER, {}, false}}));
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // Stored in the fixture's member in place of the one `supervisor()` supplies, since this test
  // needs its own options.
  supervisor_ = *built;
  EXPECT_FALSE(supervisor_->mobile_elicitation_enabled());
  const std::string id = started_and_controlled(*supervisor_);
  ASSERT_FALSE(id.empty());
  server_.push(test_support::streamed_text_answer("Hello"));
  auto accepted = run(supervisor_->input("phone-1", "cmd-1", id, "hi", kernel::util::sha256_hex("hi"), 0, 2));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  ASSERT_TRUE(wait_for_chat(1));
  const auto tools = offered_tools(server_.chat_requests().front());
  // The 17 tools of a session without MCP servers plus `mcp_list_tools` and `mcp_call`.
  EXPECT_EQ(tools.size(), 19u);
  for (const char* name : {"request_user_input", "mcp_list_tools", "mcp_call"}) {
    EXPECT_TRUE(tools.contains(name)) << name;
  }
}

// Follows one tool call from the model's request to its result: the card appears, a stale decision
// is refused, a current one is taken, and the model is asked again.
TEST_F(SupervisorCommandsTest, ToolCallWaitsForThePhonesDecisionAtTheCurrentVersion) {
  auto& s = supervisor();
  auto g = open_gateway();
  ASSERT_TRUE(g);
  const std::string id = started_and_controlled(s);
  ASSERT_FALSE(id.empty());
  // Scripts two replies: the first asks for the bash command, the second answers once the tool's
  // output has been sent back.
  server_.push(test_support::tool_call_then_answer("bash", R"({"command":"echo approved-run"})", "Done"));
  auto accepted = run(s.input("phone-1", "cmd-1", id, "run it", kernel::util::sha256_hex("run it"), 0, 2));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();

  // The call waits behind an approval card for the phone.
  std::optional<mp::MobileProjection> card;
  ASSERT_TRUE(eventually([&] {
    // The card need not be in the first batch of updates, so each poll looks through all
    // projections and keeps the last approval card found.
    for (auto& update : run(s.collect_session_updates())) {
      EXPECT_EQ(update.session_id, id);
      for (auto& p : update.projections) {
        if (p.kind == mp::MobileProjectionKind::approvalCard) card = p;
      }
    }
    return card.has_value();
  }));
  // This id names the pending request. Both decisions below send it back, so without it the test
  // cannot go on.
  ASSERT_TRUE(card->correlation_id.has_value());
  EXPECT_EQ(card->mobile_actionable, true);
  EXPECT_EQ(card->body.find("approved-run"), std::string::npos) << "the card does not show the command";
  // A finished call would send its output in a second request, so a count of one shows the turn is
  // still held.
  EXPECT_EQ(server_.chat_requests().size(), 1u) << "the tool has not run";

  // A decision at a controller version that is gone loses.
  auto stale = run(s.approval("phone-1", id, *card->correlation_id, "dec-1", true, 1));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "approval request is stale or lost a decision race");

  // The phone's decision through the gateway lets the call run; the model then sees its output.
  auto decided =
      command(*g, R"({"kind":"approvalDecision","sessionId":")" + id + R"(","requestId":")" + *card->correlation_id +
                      R"(","decisionId":"dec-2","allow":true,"controllerVersion":2})");
  // An approval decision yields no projections of its own, not even a receipt; its effect is read
  // from the pending projections below.
  EXPECT_TRUE(decided.empty());
  ASSERT_TRUE(wait_for_chat(2));
  const auto second = server_.chat_requests()[1];
  ASSERT_TRUE(second.json.has_value());
  EXPECT_NE(second.json->dump().find("approved-run"), std::string::npos) << "the command's output reached the model";
  bool resolved = false;
  for (const auto& p : g->pending_projections()) {
    // The resolved notice carries the request's id as its item id, which ties it to this card and
    // not to some other request.
    if (p.kind == "serverRequestResolved" && p.item_id == card->correlation_id) resolved = true;
  }
  EXPECT_TRUE(resolved);
}

}  // namespace
}  // namespace mirvak::app::companion::supervisor::testing
