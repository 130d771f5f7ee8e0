// The gateway's projection queue: sequences, encoding refusals, pending and sent projections,
// acknowledgement and replay windows.
#include "app/companion/gateway/mobile_gateway.hpp"

#include "app/companion/gateway/gateway_test_util.hpp"
#include "support/value_of.hpp"

#include <gtest/gtest.h>

namespace mirvak::app::companion::gateway::test {
namespace {

using test_support::value_of;

// Drives a real gateway over a log in a temporary home, so that what callers see and what reaches
// the log can be compared. Durable and non-durable projections draw on one sequence counter
// starting at 1, and the id of sequence N is "projection-N"; the tests count on both. A projection
// is queued, then pending, then leaves by being sent or acknowledged, while replay reads durable
// ones back by sequence. Expected numbers follow from the order of the queueing calls, so adding
// or moving one shifts those after it.
class ProjectionQueueTest : public GatewayFixture {
 protected:
  /// Queues `count` durable projections for the session; their sequences follow the last one.
  void queue_durable(MirvakMobileGateway& gateway, int count, const std::string& session = "session-1") {
    for (int i = 0; i < count; ++i) {
      auto queued = gateway.queue_projection("turnStatus", session, std::nullopt, std::nullopt,
                                             nlohmann::json{{"status", "active"}}, /*durable=*/true);
      // A failed ASSERT leaves only this helper; the test that called it runs on with fewer
      // projections queued.
      ASSERT_TRUE(queued.has_value()) << queued.error().message();
    }
  }
};

TEST_F(ProjectionQueueTest, NumbersEncodesAndLogsOnlyDurableProjections) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  auto durable = gateway->queue_projection("turnStatus", "session-1", "7", std::nullopt,
                                           nlohmann::json{{"status", "active"}}, /*durable=*/true);
  ASSERT_TRUE(durable.has_value()) << durable.error().message();
  EXPECT_EQ(durable->projection_id, "projection-1");
  EXPECT_EQ(durable->schema_version, 2);
  // The delta takes sequence 2 from the same counter although it is not logged, so sequences in
  // the log can have gaps.
  auto delta = gateway->queue_projection("assistantTextDelta", "session-1", "turn-7", "assistant-7",
                                         nlohmann::json{{"delta", "hi"}, {"deltaSeq", 1}}, /*durable=*/false);
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->sequence, 2u);
  auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  // Both sides are compared as parsed JSON, so key order in the logged text does not matter.
  EXPECT_EQ(records[0]["projection"], nlohmann::json::parse(value_of(durable->encode())));

  // Refused projections change nothing: no sequence used, nothing logged.
  auto forbidden = gateway->queue_projection("diagnostic", "session-1", std::nullopt, std::nullopt,
                                             nlohmann::json{{"detail", {{"rawToolResult", "x"}}}}, true);
  // The forbidden key sits one level down, under "detail", so the check has to look inside nested
  // objects and not just at the payload's own keys.
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().message(), "projection contains a forbidden field");
  auto huge = gateway->queue_projection("diagnostic", "session-1", std::nullopt, std::nullopt,
                                        nlohmann::json{{"text", std::string(70000, 'x')}}, true);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "Mirvak Agent mobile projection exceeds its size limit");
  // Had a refused call taken a number, this would be 3 or 4.
  EXPECT_EQ(gateway->last_sequence(), 2u);
  EXPECT_EQ(log_records().size(), 1u);

  // Pending: both, by sequence; a sent delta leaves, a sent durable projection stays until acknowledged.
  EXPECT_EQ(sequences_of(gateway->pending_projections()), (std::vector<std::uint64_t>{1, 2}));
  gateway->mark_projection_sent(*delta);
  gateway->mark_projection_sent(*durable);
  EXPECT_EQ(sequences_of(gateway->pending_projections()), (std::vector<std::uint64_t>{1}));
}

TEST_F(ProjectionQueueTest, AcknowledgementIsWrittenOnceAndKnowsOnlyDurableProjections) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  // These take sequences 1 and 2, and the delta queued next takes 3.
  queue_durable(*gateway, 2);
  auto delta = gateway->queue_projection("assistantTextDelta", "session-1", std::nullopt, std::nullopt,
                                         nlohmann::json{{"delta", "hi"}}, /*durable=*/false);
  ASSERT_TRUE(delta.has_value());

  auto ack = decoded_command(R"({"kind":"projectionAck","projectionId":"projection-1"})");
  // The second round repeats the same acknowledgement: it must succeed like the first, yet the
  // count below finds a single record.
  for (int i = 0; i < 2; ++i) {
    auto handled = test_support::run_bounded(ctx_, gateway->handle_command("phone-1", ack));
    ASSERT_TRUE(handled.has_value()) << handled.error().message();
    EXPECT_TRUE(handled->empty());
  }
  std::size_t acknowledgements = 0;
  // The record is const, and nlohmann's const operator[] requires the key to exist, so this relies
  // on each log record having a "kind".
  for (const auto& record : log_records()) acknowledgements += record["kind"] == "projectionAcknowledged" ? 1 : 0;
  EXPECT_EQ(acknowledgements, 1u);
  // Projection 1 left through its acknowledgement without ever being marked sent; 3 is the delta,
  // still unsent.
  EXPECT_EQ(sequences_of(gateway->pending_projections()), (std::vector<std::uint64_t>{2, 3}));

  // The delta's id was really issued and is still pending, but it gets the same refusal as an id
  // that never existed.
  for (const std::string& id : {delta->projection_id, std::string("projection-99")}) {
    auto unknown = gateway->acknowledge(id);
    ASSERT_FALSE(unknown.has_value()) << id;
    EXPECT_EQ(unknown.error().message(), "projection acknowledgement is unknown");
  }
}

TEST_F(ProjectionQueueTest, ReplayWindows) {
  auto gateway = open_gateway();
  ASSERT_TRUE(gateway);
  queue_durable(*gateway, 50);
  queue_durable(*gateway, 3, "session-2");  // 51 to 53
  // Acknowledging 12 takes it out of the pending list only: the first case below still expects 12
  // in its window.
  ASSERT_TRUE(gateway->acknowledge("projection-12").has_value());
  ASSERT_TRUE(gateway
                  ->queue_projection("assistantTextDelta", "session-1", std::nullopt, std::nullopt,
                                     nlohmann::json{{"delta", "x"}}, /*durable=*/false)
                  .has_value());  // 54, never replayed

  // Both bounds are exclusive: after 36 and before 40 gives 37 to 39. With `before` set and more
  // matches than the limit, the window keeps those nearest to it, so below 40 with limit 5 gives
  // 35 to 39; without it, the lowest sequences win.
  struct ReplayCase {
    const char* name;
    const char* session;  // null: every session
    std::uint64_t after;
    std::optional<std::uint64_t> before;
    std::uint16_t limit;
    bool full;
    std::vector<std::uint64_t> sequences;
  };
  const ReplayCase cases[] = {
      {"after 10, first five", "session-1", 10, std::nullopt, 5, false, {11, 12, 13, 14, 15}},
      {"below 40, last five", "session-1", 0, 40, 5, false, {35, 36, 37, 38, 39}},
      {"between, fewer than the limit", "session-1", 36, 40, 5, false, {37, 38, 39}},
      {"full snapshot ignores after", "session-1", 45, std::nullopt, 3, true, {1, 2, 3}},
      {"other session", "session-2", 0, std::nullopt, 10, false, {51, 52, 53}},
      {"every session", nullptr, 49, std::nullopt, 10, false, {50, 51, 52, 53}},
      {"nothing after the end", "session-1", 60, std::nullopt, 10, false, {}},
  };
  for (const auto& c : cases) {
    ReplayWindow window;
    // A null name must not be assigned to a string, so the session stays unset, which selects all
    // sessions.
    if (c.session) window.session_id = c.session;
    window.after_sequence = c.after;
    window.before_sequence = c.before;
    window.limit = c.limit;
    window.full_snapshot = c.full;
    // The order is checked too: sequences ascend even when the window was cut from its upper end.
    EXPECT_EQ(sequences_of(gateway->replay(window)), c.sequences) << c.name;
  }

  // As a command: the same window, the projections unchanged, nothing written.
  const auto lines_before = log_records().size();
  auto handled = test_support::run_bounded(
      ctx_,
      gateway->handle_command(
          "phone-1",
          decoded_command(
              R"({"kind":"projectionReplayRequest","sessionId":"session-1","afterSequence":10,"beforeSequence":null,"limit":5,"fullSnapshot":false})")));
  ASSERT_TRUE(handled.has_value()) << handled.error().message();
  EXPECT_EQ(sequences_of(*handled), (std::vector<std::uint64_t>{11, 12, 13, 14, 15}));
  EXPECT_EQ(handled->front().projection_id, "projection-11");
  // Replay is a pure read, so the log must not have grown.
  EXPECT_EQ(log_records().size(), lines_before);
}

}  // namespace
}  // namespace mirvak::app::companion::gateway::test
