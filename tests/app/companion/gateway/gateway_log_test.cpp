// The gateway log on disk: its file, a restart from it, torn and unreadable lines, a full disk.
#include "app/companion/gateway/gateway_wal.hpp"

#include "app/companion/gateway/gateway_test_util.hpp"
#include "kernel/json/value_tree.hpp"
#include "support/file_size_limit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>

namespace mirvak::app::companion::gateway::test {
namespace {

// Checks what the gateway rebuilds from its log file and how the file behaves when it is damaged,
// replaced or out of room. A test either lets one gateway write the log and opens a second on the
// same path, or writes the records by hand before the first gateway starts. Hand-written records
// must be in place before open_gateway(), since the state is rebuilt while the gateway is created.
// The port belongs to the fixture and outlives a restart, so its call counts cover both gateways.
class GatewayLogTest : public GatewayFixture {
 protected:
  // The parent directory is created here because a test may write before any gateway has made it.
  // The stream closes on return, so the bytes are in the file before a gateway reads it. No
  // newline is added, which lets a test leave a line unfinished.
  void append_raw(const std::string& text) const {
    std::filesystem::create_directories(log_path().parent_path());
    std::ofstream out(log_path(), std::ios::binary | std::ios::app);
    out << text;
  }
  // Facts go through the gateway's own writer, so the lines have the real format; the newline that
  // ends a record is added here. A failed ASSERT leaves this helper but does not stop the calling
  // test.
  void append_fact(const wire::MirvakGatewayFact& fact) const {
    auto line = wire::write_gateway_fact(fact);
    ASSERT_TRUE(line.has_value());
    append_raw(*line + "\n");
  }
  std::uintmax_t log_size() const { return std::filesystem::file_size(log_path()); }
};

// The path must be a regular file both when the log is opened and at a later append. A check at
// opening alone would miss a path that is exchanged while the gateway runs.
TEST_F(GatewayLogTest, FileIsCreatedPrivateAndALinkIsRefused) {
  auto log = FileMirvakGatewayWal::open(log_path());
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_EQ(test_support::mode_of(log_path()), 0600u);
  EXPECT_EQ(log_size(), 0u);
  ASSERT_TRUE(FileMirvakGatewayWal::open(log_path()).has_value()) << "an existing log opens again";

  // The link's target starts out empty, so the last check of the test can tell that no byte was
  // written through either link.
  const auto target = home_.write("elsewhere.jsonl", "");
  const auto linked = home_.path() / "linked" / "gateway.jsonl";
  std::filesystem::create_directories(linked.parent_path());
  std::filesystem::create_symlink(target, linked);
  auto refused = FileMirvakGatewayWal::open(linked);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "create gateway log " + linked.string() + ": not a regular file");

  // A log swapped for a link after it was opened: the append refuses to follow it.
  std::filesystem::remove(log_path());
  std::filesystem::create_symlink(target, log_path());
  auto appended = log->append(wire::CommandAccepted{"phone-1", "cmd-1", std::string(kHelloCommandDigest)});
  ASSERT_FALSE(appended.has_value());
  // Only the prefix is compared, as the rest of the message may differ between systems.
  EXPECT_TRUE(appended.error().message().starts_with("append gateway log " + log_path().string() + ": "))
      << appended.error().message();
  EXPECT_EQ(test_support::file_text(target), "");
}

// The next sequence number and the pending list are both worked out from the log. Seven queued
// records less four acknowledgements leave 5, 6 and 7 pending, and the next number is 8.
TEST_F(GatewayLogTest, RestartKeepsPendingProjectionsAndTheNextSequence) {
  {
    auto gateway = open_gateway();
    ASSERT_TRUE(gateway);
    for (int i = 0; i < 7; ++i) {
      ASSERT_TRUE(gateway
                      ->queue_projection("turnStatus", "session-1", std::nullopt, std::nullopt,
                                         nlohmann::json{{"status", "active"}}, true)
                      .has_value());
    }
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(gateway->acknowledge("projection-" + std::to_string(i)).has_value());
    // Non-durable projections are not logged and do not survive.
    ASSERT_TRUE(gateway
                    ->queue_projection("assistantTextDelta", "session-1", std::nullopt, std::nullopt,
                                       nlohmann::json{{"delta", "x"}}, false)
                    .has_value());
  }
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  EXPECT_EQ(sequences_of(gateway->pending_projections()), (std::vector<std::uint64_t>{5, 6, 7}));
  // Acknowledging twice succeeds, so a phone that lost the first answer can repeat it even across
  // a restart.
  EXPECT_TRUE(gateway->acknowledge("projection-2").has_value()) << "acknowledged before the restart";
  auto next = gateway->queue_projection("turnStatus", "session-1", std::nullopt, std::nullopt,
                                        nlohmann::json{{"status", "active"}}, true);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->sequence, 8u);
  // Replay also returns 1 to 4: an acknowledgement takes a projection off the pending list but not
  // out of the session's history.
  EXPECT_EQ(sequences_of(gateway->replay({"session-1", 0, std::nullopt, 100, false})),
            (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The log keeps the digest along with the receipt, so after a restart the gateway can still tell a
// true repeat from a reused id. The count of 1 at the end covers both gateways.
TEST_F(GatewayLogTest, RestartAnswersKnownCommandsWithoutRunningThem) {
  Projections before;
  {
    auto gateway = open_gateway();
    ASSERT_TRUE(gateway);
    auto handled = handle(*gateway, "phone-1", input_json("cmd-1", "hello"));
    ASSERT_TRUE(handled.has_value());
    before = *handled;
  }
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  auto again = handle(*gateway, "phone-1", input_json("cmd-1", "hello"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, before);
  auto reused = handle(*gateway, "phone-1", input_json("cmd-1", "other"));
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error(), "mobile command id was reused with different bytes");
  EXPECT_EQ(port_->count("input"), 1u);
}

// This is the state a crash leaves between acceptance and finish. The gateway cannot know whether
// the host carried out the command, so it answers failed with a null error class and does not run
// it again.
TEST_F(GatewayLogTest, CommandAcceptedButNeverFinishedAnswersFailed) {
  append_fact(wire::CommandAccepted{"phone-1", "cmd-1", std::string(kHelloCommandDigest)});
  // A finish for a command the log never accepted is ignored.
  append_fact(wire::CommandFinished{"phone-1", "cmd-x", "accepted", "session-1", std::nullopt, 3, std::nullopt});
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  auto answered = handle(*gateway, "phone-1", input_json("cmd-1", "hello"));
  ASSERT_TRUE(answered.has_value()) << answered.error();
  ASSERT_EQ(answered->size(), 1u);
  EXPECT_EQ(answered->front().session_id, std::nullopt);
  EXPECT_EQ(answered->front().turn_id, std::nullopt);
  EXPECT_EQ(answered->front().payload,
            nlohmann::json::parse(R"({"commandId":"cmd-1","state":"failed","epoch":0,"errorClass":null})"));
  // The call list is empty, so even the lease check is skipped for a command the log already
  // knows.
  EXPECT_TRUE(port_->calls().empty());
  // Asked once more, the receipt just queued is the answer.
  auto again = handle(*gateway, "phone-1", input_json("cmd-1", "hello"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->front(), answered->front());
}

// Covers a restart between the finish and its receipt, and the per-session state that is rebuilt
// from queued projections: the interaction digest, the side chat messages seen and the controller
// version.
TEST_F(GatewayLogTest, FinishedFactsRebuildOutcomesAndBookkeeping) {
  append_fact(wire::CommandAccepted{"phone-1", "cmd-1", std::string(kHelloCommandDigest)});
  append_fact(wire::CommandAccepted{"phone-1", "cmd-1", std::string(64, '0')});  // never replaces the first
  append_fact(wire::CommandFinished{"phone-1", "cmd-1", "committed", "session-1", "4", 9, std::nullopt});
  const nlohmann::json interaction = {{"goal", nullptr}, {"sideChat", nullptr}, {"invalidReason", nullptr}};
  const std::pair<const char*, nlohmann::json> queued[] = {
      {"interactionState", interaction},
      {"controllerState", {{"holderKind", "mobile"}, {"holderClientId", "phone-1"}, {"controllerVersion", 5}}},
      {"sideChatMessage", {{"sideChatId", "side-1"}, {"messageId", "m-1"}, {"role", "user"}}},
  };
  std::uint64_t sequence = 0;
  // The sequences 1 to 3 are written by hand in rising order, so the receipt made after the start
  // must be number 4.
  for (const auto& [kind, payload] : queued) {
    wire::MirvakAgentProjection p;
    p.projection_id = "projection-" + std::to_string(++sequence);
    p.kind = kind;
    p.session_id = "session-1";
    p.sequence = sequence;
    p.durable = true;
    p.payload = payload;
    append_fact(wire::ProjectionQueued{p});
  }
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  // The outcome of the finish is answered (no receipt was queued for it before the restart).
  auto answered = handle(*gateway, "phone-1", input_json("cmd-1", "hello"));
  // Success here also shows that the first acceptance's digest stayed in force; with the second
  // one the command would be refused as a reuse.
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->front().payload,
            nlohmann::json::parse(R"({"commandId":"cmd-1","state":"committed","epoch":9,"errorClass":null})"));
  EXPECT_EQ(answered->front().turn_id, "4");
  EXPECT_EQ(answered->front().sequence, 4u);

  auto text = kernel::json::value_text(interaction);
  ASSERT_TRUE(text.has_value());
  // The digest is taken over the text that value_text gives for the payload, so a change to that
  // text form would make digests rebuilt from the log differ.
  EXPECT_EQ(gateway->interaction_digest("session-1"), kernel::util::sha256_hex(*text));
  EXPECT_TRUE(gateway->side_chat_message_seen("session-1", "side-1", "m-1"));
  EXPECT_FALSE(gateway->side_chat_message_seen("session-1", "side-1", "m-2"));
  EXPECT_EQ(gateway->controller_version("session-1"), 5u);
  // The log already gave version 5, so the same version is no news. Without this the first report
  // after each restart would queue a duplicate controllerState.
  ASSERT_TRUE(gateway->ingest_controller_state("session-1", {"mobile", "phone-1", 5}).has_value());
  EXPECT_EQ(gateway->last_sequence(), 4u) << "the version known from the log queues nothing";
}

// A complete line that cannot be decoded is treated as damage, unlike an unfinished last line.
// Skipping it could lose an acceptance and let a command run twice, so the start fails and names
// the line.
TEST_F(GatewayLogTest, UnreadableLineRefusesTheStart) {
  append_fact(wire::ProjectionAcknowledged{"projection-1"});
  append_raw("{\"kind\":\"commandAccepted\",\"deviceId\":\"phone-1\"}\n");
  append_fact(wire::ProjectionAcknowledged{"projection-2"});
  auto log = FileMirvakGatewayWal::open(log_path());
  // Opening succeeds because the records are decoded later, in create. The log is opened directly
  // here to get at the error that create returns.
  ASSERT_TRUE(log.has_value());
  auto gateway = MirvakMobileGateway::create(port_, std::move(*log));
  ASSERT_FALSE(gateway.has_value());
  EXPECT_TRUE(gateway.error().message().starts_with("gateway log " + log_path().string() + " line 2: missing field"))
      << gateway.error().message();
}

// A last line without its newline is a write that never completed, so dropping it loses nothing
// that was reported as recorded.
TEST_F(GatewayLogTest, TornLastLineIsSetAsideAndTheLogGoesOn) {
  {
    auto gateway = open_gateway();
    ASSERT_TRUE(gateway);
    ASSERT_TRUE(gateway
                    ->queue_projection("turnStatus", "session-1", std::nullopt, std::nullopt,
                                       nlohmann::json{{"status", "active"}}, true)
                    .has_value());
  }
  const std::string whole = test_support::file_text(log_path());
  append_raw(R"({"kind":"projectionQueued","projection":{"schemaVer)");
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway) << "a crash's unfinished line does not stop the start";
  EXPECT_EQ(sequences_of(gateway->pending_projections()), (std::vector<std::uint64_t>{1}));
  ASSERT_TRUE(gateway->acknowledge("projection-1").has_value());
  const std::string after = test_support::file_text(log_path());
  EXPECT_TRUE(after.starts_with(whole));
  // The file is exactly the old content plus the new record, so the fragment was removed. Left in
  // place, it would run together with the next record into one unreadable line.
  EXPECT_EQ(after.substr(whole.size()), "{\"kind\":\"projectionAcknowledged\",\"projectionId\":\"projection-1\"}\n");
  EXPECT_TRUE(open_gateway()) << "and the log reads whole afterwards";
}

// A record must be on disk before the state in memory changes or the port is called. When the
// append fails, the command, the queued projection and the acknowledgement all fail and leave no
// trace.
TEST_F(GatewayLogTest, FullDiskLeavesNothingRecordedAndNoTornLine) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  ASSERT_TRUE(gateway
                  ->queue_projection("turnStatus", "session-1", std::nullopt, std::nullopt,
                                     nlohmann::json{{"status", "active"}}, true)
                  .has_value());
  const std::string before = test_support::file_text(log_path());
  {
    // Twenty spare bytes let a write begin but not finish, since the digest in an acceptance alone
    // takes 64 characters. The file must therefore be cut back to its old length. The limit ends
    // with this block.
    test_support::FileSizeLimit limit(before.size() + 20);
    ASSERT_TRUE(limit.active());
    auto refused = handle(*gateway, "phone-1", input_json("cmd-1", "hello"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("append gateway log " + log_path().string() + ": write: "))
        << refused.error();
    auto queued = gateway->queue_projection("turnStatus", "session-1", std::nullopt, std::nullopt,
                                            nlohmann::json{{"status", "active"}}, true);
    EXPECT_FALSE(queued.has_value());
    EXPECT_FALSE(gateway->acknowledge("projection-1").has_value());
  }
  EXPECT_EQ(test_support::file_text(log_path()), before);
  EXPECT_TRUE(port_->calls().empty());
  EXPECT_EQ(gateway->last_sequence(), 1u);
  EXPECT_EQ(sequences_of(gateway->pending_projections()), (std::vector<std::uint64_t>{1}));

  // With room again the command was never recorded, so it runs now; a restart reads the log whole.
  auto ran = handle(*gateway, "phone-1", input_json("cmd-1", "hello"));
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // Number 2 follows directly on 1, so the projection refused under the limit used up no sequence
  // number.
  EXPECT_EQ(ran->front().sequence, 2u);
  EXPECT_EQ(port_->count("input"), 1u);
  EXPECT_TRUE(open_gateway());
}

// The counter stops at 2^64 - 1 instead of wrapping to 0, which would place new projections before
// all older ones. From then on sequence and projection id repeat: the new projection has the same
// id as the logged one.
TEST_F(GatewayLogTest, SequenceStaysAtItsLargestValue) {
  constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();
  wire::MirvakAgentProjection last;
  last.projection_id = "projection-" + std::to_string(kLargest);
  last.kind = "turnStatus";
  last.sequence = kLargest;
  last.durable = true;
  last.payload = nlohmann::json::object();
  append_fact(wire::ProjectionQueued{last});
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  auto next =
      gateway->queue_projection("turnStatus", std::nullopt, std::nullopt, std::nullopt, nlohmann::json::object(), true);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->sequence, kLargest);
  EXPECT_EQ(next->projection_id, "projection-18446744073709551615");
}

}  // namespace
}  // namespace mirvak::app::companion::gateway::test
