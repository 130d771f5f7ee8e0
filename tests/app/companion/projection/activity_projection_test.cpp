// The gateway's projections of hosted-session activity: engine events, committed history items,
// interaction snapshots and interaction cards, over a real gateway log.
#include "app/companion/gateway/mobile_gateway.hpp"

#include <gtest/gtest.h>

#include "app/companion/gateway/gateway_test_util.hpp"
#include "mobile_projection/mobile_projection.hpp"
#include "kernel/model/event.hpp"

namespace mirvak::app::companion::gateway::test {
namespace {

namespace ev = kernel::model::events;
using nlohmann::json;

/// A projection as compared in these tests: everything but its number.
json activity_view(const wire::MirvakAgentProjection& p) {
  // A missing turn or item id becomes an explicit JSON null, so every expected view has to spell
  // out nullptr instead of leaving the key away. The projection id is not in the view either; a
  // test that compares identities must read it from the raw projection.
  return {{"kind", p.kind},
          {"turnId", p.turn_id ? json(*p.turn_id) : json(nullptr)},
          {"itemId", p.item_id ? json(*p.item_id) : json(nullptr)},
          {"durable", p.durable},
          {"payload", p.payload}};
}

// Holds one gateway over the fixture's log. A test feeds it input, then calls queued() to get just
// what that input produced. To play a restart, a test drops the gateway and opens another over the
// same log, so whatever the new one still knows must have been rebuilt from there.
class ActivityProjectionTest : public GatewayFixture {
 protected:
  void SetUp() override {
    gateway_ = open_gateway();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use gateway_
    // without checking it first.
    ASSERT_TRUE(gateway_);
  }
  /// The projections queued since the last call, as views.
  std::vector<json> queued() {
    // Reading the pending list does not empty it, so earlier projections have to be filtered out
    // by number. Each call moves the mark forward: a second call without new input returns an
    // empty vector, so a test that checks several things must keep the result in a local.
    std::vector<json> out;
    for (const auto& p : gateway_->pending_projections()) {
      // The comparison is strict because seen_ is the number of the last projection already
      // accounted for. With seen_ at 2 and 1, 2, 3 pending, only 3 is returned.
      if (p.sequence > seen_) out.push_back(activity_view(p));
    }
    // Taken from the gateway and not from the last element of the loop, so the mark is also right
    // when nothing is pending.
    seen_ = gateway_->last_sequence();
    return out;
  }
  // Feeds one engine event under the fixed session id "session-1". ASSERT_TRUE leaves only this
  // helper when it fails; the calling test carries on, and its next queued() check then runs
  // against whatever was queued.
  void observe(const kernel::model::CoreEvent& event) {
    auto observed = gateway_->observe_core_event("session-1", event);
    ASSERT_TRUE(observed.has_value()) << observed.error().message();
  }

  // Restarting tests call reset() before assigning the new gateway. The right side of an
  // assignment is evaluated first, so without the reset the old and the new gateway would be open
  // on the same log at once.
  std::shared_ptr<MirvakMobileGateway> gateway_;
  std::uint64_t seen_ = 0;
};

// Runs a table of events through one gateway, in order. Rows are not isolated from each other: the
// check of the log at the end depends on their order and on which of them are durable, so a new
// row with a durable projection must be added there too.
TEST_F(ActivityProjectionTest, EngineEventsBecomeTheirProjections) {
  struct EventRow {
    const char* what;
    kernel::model::CoreEvent event;
    // Compared as a whole and in order; an empty list means the event must queue nothing.
    std::vector<json> expected;
  };
  // Built longer than the 2048 bytes a reject reason may keep. Each character takes two bytes, so
  // the cut at 2048 falls after 1024 whole characters, and the expected text can be a plain
  // substr.
  std::string long_reason;
  for (int i = 0; i < 1500; ++i) long_reason += "\xc3\xa9";  // 3000 bytes of two-byte characters
  // Two forms of turn id occur here: turn starts and steers carry the bare number ("7"), the other
  // projections the prefixed one ("turn-7"). Both are part of what the phone receives, so they
  // must not be unified. A model failure is durable only if it is known to be terminal; with
  // finality unset it is treated like a retryable one, though its payload says null and not false.
  const std::vector<EventRow> rows = {
      {"turn start: bare number",
       ev::TurnStarted{7, std::nullopt},
       {{{"kind", "turnStatus"},
         {"turnId", "7"},
         {"itemId", nullptr},
         {"durable", true},
         {"payload", {{"status", "active"}}}}}},
      {"turn end: prefixed, then usage",
       ev::TurnFinished{7, kernel::model::TurnStatus::LlmError, 1200, 30, 40},
       {{{"kind", "turnStatus"},
         {"turnId", "turn-7"},
         {"itemId", nullptr},
         {"durable", true},
         {"payload", {{"status", "llm_error"}, {"elapsedMs", 1200}}}},
        {{"kind", "usage"},
         {"turnId", "turn-7"},
         {"itemId", nullptr},
         {"durable", true},
         {"payload", {{"tokensIn", 30}, {"tokensOut", 40}}}}}},
      {"empty delta", ev::AssistantTextDelta{7, "", 1}, {}},
      {"delta",
       ev::AssistantTextDelta{7, "Hel", 2},
       {{{"kind", "assistantTextDelta"},
         {"turnId", "turn-7"},
         {"itemId", "assistant-7"},
         {"durable", false},
         {"payload", {{"delta", "Hel"}, {"deltaSeq", 2}}}}}},
      {"final answer",
       ev::FinalResult{7, kernel::model::FinalStatus::Incomplete, "Hello"},
       {{{"kind", "assistantMessageCommitted"},
         {"turnId", "turn-7"},
         {"itemId", "assistant-7"},
         {"durable", true},
         {"payload", {{"text", "Hello"}, {"status", "incomplete"}}}}}},
      {"retryable model failure",
       ev::LlmError{7, std::nullopt, "busy", 503, false},
       {{{"kind", "diagnostic"},
         {"turnId", "turn-7"},
         {"itemId", nullptr},
         {"durable", false},
         {"payload", {{"class", "modelRequestFailed"}, {"status", 503}, {"terminal", false}}}}}},
      {"terminal model failure",
       ev::LlmError{7, std::nullopt, "gone", std::nullopt, true},
       {{{"kind", "diagnostic"},
         {"turnId", "turn-7"},
         {"itemId", nullptr},
         {"durable", true},
         {"payload", {{"class", "modelRequestFailed"}, {"status", nullptr}, {"terminal", true}}}}}},
      {"failure of unknown finality",
       ev::LlmError{7, std::nullopt, "x", std::nullopt, std::nullopt},
       {{{"kind", "diagnostic"},
         {"turnId", "turn-7"},
         {"itemId", nullptr},
         {"durable", false},
         {"payload", {{"class", "modelRequestFailed"}, {"status", nullptr}, {"terminal", nullptr}}}}}},
      {"retry",
       ev::LlmRetryScheduled{7, 1, 2, 5, 250, "busy"},
       {{{"kind", "diagnostic"},
         {"turnId", "turn-7"},
         {"itemId", nullptr},
         {"durable", false},
         {"payload", {{"class", "modelRetryScheduled"}, {"nextAttempt", 2}, {"maxAttempts", 5}, {"waitMs", 250}}}}}},
      {"steer accepted",
       ev::TurnSteerAccepted{7, "steer-1"},
       {{{"kind", "steerStatus"},
         {"turnId", "7"},
         {"itemId", "steer-1"},
         {"durable", true},
         {"payload", {{"steerId", "steer-1"}, {"status", "accepted"}, {"expectedTurn", 7}, {"actualTurn", 7}}}}}},
      {"steer applied",
       ev::TurnSteerApplied{8, "steer-1"},
       {{{"kind", "steerStatus"},
         {"turnId", "8"},
         {"itemId", "steer-1"},
         {"durable", true},
         {"payload", {{"steerId", "steer-1"}, {"status", "applied"}, {"expectedTurn", 8}, {"actualTurn", 8}}}}}},
      {"steer rejected without a turn",
       ev::TurnSteerRejected{"steer-2", 7, std::nullopt, long_reason},
       {{{"kind", "steerStatus"},
         {"turnId", nullptr},
         {"itemId", "steer-2"},
         {"durable", true},
         {"payload",
          {{"steerId", "steer-2"},
           {"status", "rejected"},
           {"expectedTurn", 7},
           {"actualTurn", nullptr},
           {"reason", long_reason.substr(0, 2048)}}}}}},
      {"steer rejected in another turn",
       ev::TurnSteerRejected{"steer-3", 7, 9, "late"},
       {{{"kind", "steerStatus"},
         {"turnId", "9"},
         {"itemId", "steer-3"},
         {"durable", true},
         {"payload",
          {{"steerId", "steer-3"},
           {"status", "rejected"},
           {"expectedTurn", 7},
           {"actualTurn", 9},
           {"reason", "late"}}}}}},
      {"events the phone is not shown", ev::ToolProgress{7, "c", "bash", 10}, {}},
  };
  // Draining after each event ties every projection to the row that caused it. EXPECT_EQ lets the
  // remaining rows run after a mismatch, and row.what names the one that failed.
  for (const auto& row : rows) {
    observe(row.event);
    EXPECT_EQ(queued(), row.expected) << row.what;
  }
  // Only the durable ones reach the log (and so a replay).
  std::vector<std::string> logged;
  // Since at() throws on a missing key, this also requires every record in the log to carry a
  // projection.
  for (const auto& record : log_records()) logged.push_back(record.at("projection").at("kind"));
  // Nine kinds: one from the turn start, two from the turn end, then the final answer, the
  // terminal failure and the four steer events. The one diagnostic is the terminal failure; the
  // retryable failure, the one of unknown finality and the scheduled retry were queued but not
  // logged, like the text delta.
  EXPECT_EQ(logged,
            (std::vector<std::string>{"turnStatus", "turnStatus", "usage", "assistantMessageCommitted", "diagnostic",
                                      "steerStatus", "steerStatus", "steerStatus", "steerStatus"}));
}

// Follows a file path from the start of a tool to its finish. ToolFinished carries no path, so the
// gateway has to remember the one from ToolStarted under the execution id, and it uses it up at
// the first finish, whatever the outcome.
TEST_F(ActivityProjectionTest, ToolPlansResultsAndFileChanges) {
  // The path is written untidily on purpose: "./src//main.cpp" must reach the phone as
  // "src/main.cpp". The content argument must not reach it at all, which the comparison of whole
  // views below ensures.
  const json write_args = {{"path", "./src//main.cpp"}, {"content", "x"}};
  observe(ev::ToolCall{3, "write_file", "call-1", write_args});
  // The call and the start each give a plan update, told apart by item id: "call-1" for the
  // model's call, "exec-1" for the execution. The finish below refers to the latter.
  observe(ev::ToolStarted{3, "exec-1", "write_file", write_args});
  EXPECT_EQ(queued(), (std::vector<json>{
                          {{"kind", "planUpdate"},
                           {"turnId", "turn-3"},
                           {"itemId", "call-1"},
                           {"durable", true},
                           {"payload", {{"operation", "Write file"}, {"path", "src/main.cpp"}}}},
                          {{"kind", "planUpdate"},
                           {"turnId", "turn-3"},
                           {"itemId", "exec-1"},
                           {"durable", true},
                           {"payload", {{"operation", "Write file"}, {"path", "src/main.cpp"}}}},
                      }));
  // A successful finish gives the activity first and the file change second, the latter with the
  // cleaned path remembered from the start.
  observe(ev::ToolFinished{3, "exec-1", "write_file", kernel::model::ToolOutcomeKind::Ok, 12});
  EXPECT_EQ(queued(), (std::vector<json>{
                          {{"kind", "toolActivity"},
                           {"turnId", "turn-3"},
                           {"itemId", "exec-1"},
                           {"durable", true},
                           {"payload", {{"operation", "Write file"}, {"outcome", "ok"}, {"latencyMs", 12}}}},
                          {{"kind", "fileChangeSummary"},
                           {"turnId", "turn-3"},
                           {"itemId", "exec-1"},
                           {"durable", true},
                           {"payload", {{"operation", "Write file"}, {"path", "src/main.cpp"}}}},
                      }));
  // The target was forgotten: a second finish of the same execution has no file change.
  observe(ev::ToolFinished{3, "exec-1", "write_file", kernel::model::ToolOutcomeKind::Ok, 1});
  EXPECT_EQ(queued().size(), 1u);

  // A failed tool gets its activity only, and its target is forgotten all the same.
  observe(ev::ToolStarted{3, "exec-2", "edit_file", {{"path", "a.txt"}}});
  observe(ev::ToolFinished{3, "exec-2", "edit_file", kernel::model::ToolOutcomeKind::Errored, 5});
  // This repeat reports Ok, so the outcome no longer stands in the way of a file change. If the
  // failed finish had left the target in place, a fourth projection would appear.
  observe(ev::ToolFinished{3, "exec-2", "edit_file", kernel::model::ToolOutcomeKind::Ok, 5});
  auto failed = queued();
  // The three are the plan update of the start and one activity for each finish. The assertion is
  // fatal because the lines below index into the vector.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[1]["payload"]["outcome"], "errored");
  EXPECT_EQ(failed[2]["kind"], "toolActivity");

  // An outside path is never remembered, so nothing about it reaches the phone.
  observe(ev::ToolStarted{3, "exec-3", "bash", {{"path", "/etc/shadow"}}});
  observe(ev::ToolFinished{3, "exec-3", "bash", kernel::model::ToolOutcomeKind::Ok, 5});
  auto outside = queued();
  ASSERT_EQ(outside.size(), 2u);
  // The start is still announced, but its path is null, so the phone learns that a tool ran and
  // not where.
  EXPECT_EQ(outside[0]["payload"]["path"], nullptr);
  EXPECT_EQ(outside[1]["kind"], "toolActivity");

  // Targets live in memory only: after a restart the finish of an earlier start has no file change.
  observe(ev::ToolStarted{3, "exec-4", "write_file", {{"path", "b.txt"}}});
  gateway_.reset();
  gateway_ = open_gateway();
  ASSERT_TRUE(gateway_);
  // The plan update of exec-4 was never collected before the restart. Moving the mark past
  // everything the reopened gateway already holds keeps it out of the count below.
  seen_ = gateway_->last_sequence();
  observe(ev::ToolFinished{3, "exec-4", "write_file", kernel::model::ToolOutcomeKind::Ok, 5});
  EXPECT_EQ(queued().size(), 1u);
}

// Fixes the time at 100 and the role at assistant, the values the expected message payload
// repeats.
kernel::model::SideChatMessage side_message(std::string id, std::string content) {
  return kernel::model::SideChatMessage{std::move(id), std::move(content), 100, kernel::model::SideChatRole::Assistant};
}

// A snapshot is always the full state, so the gateway must work out what is new: goal and side
// chat are compared as one state, messages by whether they were seen before. The same snapshot
// object is changed step by step here, and each step expects only the difference.
TEST_F(ActivityProjectionTest, SnapshotsQueueChangesOnlyAndCutLongTexts) {
  SessionInteractionSnapshot snapshot;
  snapshot.session_id = "session-1";
  snapshot.goal = kernel::model::SessionGoal{
      "goal-1", "ship it", kernel::model::GoalStatus::BudgetLimited, std::nullopt, 10, 4, 1, 2};
  kernel::model::SideChat chat;
  chat.side_chat_id = "side-1";
  chat.open = true;
  // Longer than the 2048 bytes the state payload keeps of an error.
  chat.last_error = std::string(3000, 'e');
  chat.messages.push_back(side_message("m1", "short"));
  snapshot.side_chat = chat;

  ASSERT_TRUE(gateway_->ingest_interaction_snapshot(snapshot).has_value());
  auto first = queued();
  ASSERT_EQ(first.size(), 2u);
  // The state payload holds no message texts. That is why a new message alone, as tested further
  // down, does not queue a second interactionState.
  EXPECT_EQ(first[0], (json{{"kind", "interactionState"},
                            {"turnId", nullptr},
                            {"itemId", "interactive-control"},
                            {"durable", true},
                            {"payload",
                             {{"goal",
                               {{"id", "goal-1"},
                                {"objective", "ship it"},
                                {"status", "budget_limited"},
                                {"tokenBudget", nullptr},
                                {"tokensUsed", 10},
                                {"timeUsedSeconds", 4},
                                {"createdAt", 1},
                                {"updatedAt", 2}}},
                              {"sideChat",
                               {{"id", "side-1"},
                                {"open", true},
                                {"selected", false},
                                {"requestActive", false},
                                {"lastError", std::string(2048, 'e')},
                                {"createdAt", 0},
                                {"updatedAt", 0}}},
                              {"invalidReason", nullptr}}}}));
  EXPECT_EQ(first[1]["kind"], "sideChatMessage");
  EXPECT_EQ(first[1]["itemId"], "m1");
  EXPECT_EQ(first[1]["payload"], (json{{"sideChatId", "side-1"},
                                       {"messageId", "m1"},
                                       {"role", "assistant"},
                                       {"content", "short"},
                                       {"truncated", false},
                                       {"createdAt", 100}}));

  // The same snapshot again: nothing. A new message only: only that message, cut at a character.
  ASSERT_TRUE(gateway_->ingest_interaction_snapshot(snapshot).has_value());
  EXPECT_TRUE(queued().empty());
  // The single leading byte shifts the three-byte characters so that the limit of 49152 falls
  // inside one. Without it 49152 would be exactly 16384 characters, and a cut in the middle of a
  // character would go unnoticed.
  std::string big = "x";
  while (big.size() < 50000) big += "\xe2\x82\xac";  // three-byte characters after one byte
  // "m1" stays in the snapshot, so the single result below also shows that a message already sent
  // is not queued again.
  snapshot.side_chat->messages.push_back(side_message("m2", big));
  ASSERT_TRUE(gateway_->ingest_interaction_snapshot(snapshot).has_value());
  auto second = queued();
  ASSERT_EQ(second.size(), 1u);
  const std::string content = second[0]["payload"]["content"];
  EXPECT_EQ(content.size(), 49150u);  // 1 + 3 * 16383: the next character would pass 49152
  EXPECT_EQ(content, big.substr(0, 49150));
  EXPECT_EQ(second[0]["payload"]["truncated"], true);

  // Digest and seen messages come back from the log: a restarted gateway queues nothing for it.
  gateway_.reset();
  gateway_ = open_gateway();
  ASSERT_TRUE(gateway_);
  seen_ = gateway_->last_sequence();
  ASSERT_TRUE(gateway_->ingest_interaction_snapshot(snapshot).has_value());
  EXPECT_TRUE(queued().empty());
  // Only the goal changes, so one new state is expected and neither message is repeated.
  snapshot.goal->status = kernel::model::GoalStatus::Paused;
  ASSERT_TRUE(gateway_->ingest_interaction_snapshot(snapshot).has_value());
  auto changed = queued();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["payload"]["goal"]["status"], "paused");

  // The id now has a space where the hyphen was. The refusal has to come before anything is
  // queued, which the last check confirms.
  snapshot.session_id = "session 1";
  auto refused = gateway_->ingest_interaction_snapshot(snapshot);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid Session id");
  EXPECT_TRUE(queued().empty());
}

// Opens one interaction in each of two sessions and then abandons the first. All three inputs are
// collected together, so the cards must come out in the order they were ingested.
TEST_F(ActivityProjectionTest, QuestionAndElicitationCardsAndTheirAbandonment) {
  kernel::ports::StructuredUserInputRequest question;
  // Only the questions are set on the request; its other fields keep their defaults, which matters
  // for the check on "title" below.
  question.questions.push_back({"q1", std::nullopt, "Which branch?", {{"main", "the default"}, {"dev", "work"}}});
  interaction::InteractionOpenedItem opened{"session-1", "interaction-1",
                                            wire::StructuredUserInputInteraction{question}};
  ASSERT_TRUE(gateway_->ingest_interaction_projection(opened).has_value());

  kernel::ports::McpElicitationRequest form{
      "files", "form", "Name the file", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}};
  interaction::InteractionOpenedItem elicitation{"session-2", "interaction-2", wire::McpElicitationInteraction{form}};
  ASSERT_TRUE(gateway_->ingest_interaction_projection(elicitation).has_value());

  interaction::InteractionAbandonedItem abandoned{"session-1", "interaction-1", "structuredUserInput",
                                                  "agentRestarted"};
  ASSERT_TRUE(gateway_->ingest_interaction_projection(abandoned).has_value());

  auto cards = queued();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0]["kind"], "userInputCard");
  EXPECT_EQ(cards[0]["itemId"], "interaction-1");
  EXPECT_EQ(cards[0]["payload"]["mobileActionable"], true);
  EXPECT_EQ(cards[0]["payload"]["request"]["questions"][0]["question"], "Which branch?");
  // An unset title is left out of the request altogether, unlike turnId, which is written as null.
  // contains() is used because it tells these two cases apart.
  EXPECT_FALSE(cards[0]["payload"]["request"].contains("title"));
  EXPECT_EQ(cards[1]["kind"], "mcpElicitationCard");
  EXPECT_EQ(cards[1]["payload"]["request"]["serverName"], "files");
  EXPECT_EQ(cards[1]["payload"]["request"]["requestedSchema"], form.requested_schema);
  // The closing projection repeats the id of the card it ends, both as itemId and as requestId,
  // and passes on the kind and reason given in the abandoned item.
  EXPECT_EQ(cards[2], (json{{"kind", "serverRequestResolved"},
                            {"turnId", nullptr},
                            {"itemId", "interaction-1"},
                            {"durable", true},
                            {"payload",
                             {{"requestId", "interaction-1"},
                              {"responseKind", "structuredUserInput"},
                              {"state", "abandoned"},
                              {"reason", "agentRestarted"}}}}));

  // A request the phone cannot show is refused with the kernel's text and queues nothing.
  interaction::InteractionOpenedItem empty{
      "session-1", "interaction-3", wire::StructuredUserInputInteraction{kernel::ports::StructuredUserInputRequest{}}};
  auto refused = gateway_->ingest_interaction_projection(empty);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().message().empty());
  EXPECT_TRUE(queued().empty());
}

// Builds a history item of "session-1" with a fixed body and lease version. The sender defaults to
// "phone-1", so tests about other senders must pass one, or std::nullopt for none.
frontends::mobile_projection::MobileProjection history_item(frontends::mobile_projection::MobileProjectionKind kind,
                                                            std::optional<std::string> txn,
                                                            std::optional<std::string> command,
                                                            std::optional<std::string> origin = "phone-1") {
  frontends::mobile_projection::MobileProjection item;
  item.kind = kind;
  // The origin is kept only together with a command id. An item without a command therefore names
  // no sender, even though the default argument is "phone-1".
  item.origin = command ? std::move(origin) : std::nullopt;
  item.session_id = "session-1";
  item.fact_txn_id = std::move(txn);
  item.command_id = std::move(command);
  item.lease_version = 4;
  item.body = "hello";
  return item;
}

// Follows one phone command from its accepted receipt to the committed one, which is triggered
// when the user message with the same command id shows up in the session's history.
TEST_F(ActivityProjectionTest, HistoryItemsAreRewrappedAndCommitTheirCommand) {
  using Kind = frontends::mobile_projection::MobileProjectionKind;
  auto answered = handle(*gateway_, "phone-1", input_json("cmd-1", "hello"));
  ASSERT_TRUE(answered.has_value()) << answered.error();
  ASSERT_EQ(answered->at(0).payload["state"], "accepted");
  // Skips the receipt of the acceptance, so the checks below see only what the history items
  // cause.
  seen_ = gateway_->last_sequence();

  // Content the engine events already carry is dropped.
  ASSERT_TRUE(
      gateway_->ingest_session_projection(history_item(Kind::finalAssistantMessage, "t0", std::nullopt)).has_value());
  ASSERT_TRUE(
      gateway_->ingest_session_projection(history_item(Kind::toolActivitySummary, "t0", std::nullopt)).has_value());
  // Both ingests succeeded, so dropping these kinds is a normal result and not an error.
  EXPECT_TRUE(queued().empty());

  ASSERT_TRUE(
      gateway_->ingest_session_projection(history_item(Kind::committedUserMessage, "txn-1", "cmd-1")).has_value());
  auto committed = queued();
  ASSERT_EQ(committed.size(), 2u);
  // The item id comes from the fact transaction id. Fields the history item leaves unset are
  // present as null, not omitted.
  EXPECT_EQ(committed[0], (json{{"kind", "committedUserMessage"},
                                {"turnId", nullptr},
                                {"itemId", "txn-1"},
                                {"durable", true},
                                {"payload",
                                 {{"body", "hello"},
                                  {"factTxnId", "txn-1"},
                                  {"commandId", "cmd-1"},
                                  {"correlationId", nullptr},
                                  {"payloadSha256", nullptr},
                                  {"approved", nullptr},
                                  {"mobileActionable", nullptr},
                                  {"leaseVersion", 4},
                                  {"redaction", nullptr},
                                  {"truncation", nullptr}}}}));
  // The receipt follows the message it belongs to and is filed under the command id, not under the
  // transaction id.
  EXPECT_EQ(committed[1]["kind"], "commandReceipt");
  EXPECT_EQ(committed[1]["itemId"], "cmd-1");
  EXPECT_EQ(committed[1]["payload"]["state"], "committed");
  EXPECT_EQ(committed[1]["payload"]["epoch"], 7);
  EXPECT_EQ(log_records().back()["kind"], "projectionQueued");

  // The second sight of the same input changes nothing about the command.
  ASSERT_TRUE(
      gateway_->ingest_session_projection(history_item(Kind::committedUserMessage, "txn-2", "cmd-1")).has_value());
  auto again = queued();
  // The new transaction id makes this a message of its own, so it is queued, but the command is
  // already committed and gets no second receipt.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["kind"], "committedUserMessage");

  // The committed state survives a restart: the phone's repeat of the command gets "committed".
  gateway_.reset();
  // The new gateway has only the log to go by. Had the commit been kept in memory alone, the
  // repeat below would be answered with "accepted".
  gateway_ = open_gateway();
  ASSERT_TRUE(gateway_);
  auto repeated = handle(*gateway_, "phone-1", input_json("cmd-1", "hello"));
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->at(0).payload["state"], "committed");

  // Without a fact transaction id the command id names the item; another session's item commits nothing.
  auto other = history_item(Kind::committedUserMessage, std::nullopt, "cmd-1");
  other.session_id = "session-9";
  // Taken after the repeated command, so anything that answer may have queued is not counted as
  // coming from the foreign item.
  seen_ = gateway_->last_sequence();
  ASSERT_TRUE(gateway_->ingest_session_projection(other).has_value());
  auto foreign = queued();
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0]["itemId"], "cmd-1");
}

// Two phones used the same command id: the committed message moves on only its sender's receipt,
// and each phone's repeat is answered with its own receipt.
TEST_F(ActivityProjectionTest, ACommittedInputMovesOnlyItsSendersReceipt) {
  using Kind = frontends::mobile_projection::MobileProjectionKind;
  auto first = handle(*gateway_, "phone-1", input_json("cmd-1", "hello"));
  auto second = handle(*gateway_, "phone-2", input_json("cmd-1", "hello"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Different projection ids show that the two commands got separate receipts although command id
  // and text are equal. Without that, the rest of the test would prove nothing.
  ASSERT_NE(first->at(0).projection_id, second->at(0).projection_id);
  seen_ = gateway_->last_sequence();

  // The commit names phone-2, the later sender, so a lookup by command id alone that stops at the
  // first match would move the wrong receipt.
  ASSERT_TRUE(
      gateway_->ingest_session_projection(history_item(Kind::committedUserMessage, "txn-1", "cmd-1", "phone-2")));
  auto committed = queued();
  ASSERT_EQ(committed.size(), 2u);
  EXPECT_EQ(committed[1]["kind"], "commandReceipt");
  EXPECT_EQ(committed[1]["payload"]["state"], "committed");
  // The views from queued() carry no projection id, so the raw list is read here. The receipt is
  // its last element because it was queued after the message.
  const auto pending = gateway_->pending_projections();
  const std::string committed_receipt = pending.back().projection_id;

  // The same expectations run twice, first on the live gateway and then on one reopened from the
  // log, so both must keep the receipts apart by sender.
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    if (restarted) {
      gateway_.reset();
      gateway_ = open_gateway();
      ASSERT_TRUE(gateway_);
    }
    auto one = handle(*gateway_, "phone-1", input_json("cmd-1", "hello"));
    auto two = handle(*gateway_, "phone-2", input_json("cmd-1", "hello"));
    ASSERT_TRUE(one.has_value() && two.has_value());
    EXPECT_EQ(one->at(0).payload["state"], "accepted");
    // phone-1 gets back the very receipt it was first given, while phone-2 gets the one queued by
    // the commit.
    EXPECT_EQ(one->at(0).projection_id, first->at(0).projection_id);
    EXPECT_EQ(two->at(0).payload["state"], "committed");
    EXPECT_EQ(two->at(0).projection_id, committed_receipt);
  }
  // A history item that names no sender commits nobody's receipt.
  seen_ = gateway_->last_sequence();
  // std::nullopt is passed explicitly to override the default sender. phone-1's command is still
  // only accepted, so there is a receipt that a match on the command id alone could move; the
  // single projection below shows that it was left as it was.
  ASSERT_TRUE(
      gateway_->ingest_session_projection(history_item(Kind::committedUserMessage, "txn-2", "cmd-1", std::nullopt)));
  EXPECT_EQ(queued().size(), 1u);
}

}  // namespace
}  // namespace mirvak::app::companion::gateway::test
