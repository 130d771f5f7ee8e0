// The event log envelope: its exact line and its reading.
#include "kernel/model/envelope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mirvak::kernel::model {
namespace {

TEST(Envelope, ExactLineAndRoundTrip) {
  Envelope envelope;
  envelope.offset = 4;
  envelope.ts = "2026-12-12T10:00:00.123Z";
  envelope.event = CoreEvent::GoalUpdated{"g", kernel::model::GoalStatus::BudgetLimited, 5, std::nullopt};
  envelope.prev_hash = std::string(64, '0');
  envelope.hash = std::string(64, 'f');
  const std::string line = to_json_text(envelope);
  EXPECT_EQ(line, R"({"offset":4,"ts":"2026-12-12T10:00:00.123Z","event":{"type":"goal_updated","goal_id":"g",)"
                  R"("status":"budget_limited","tokens_used":5,"token_budget":null},"prev_hash":")" +
                      std::string(64, '0') + R"(","hash":")" + std::string(64, 'f') + R"("})");
  const auto back = envelope_from_json(line);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, envelope);
}

TEST(Envelope, EveryKeyIsRequiredAndTheEventIsChecked) {
  const auto no_hash =
      envelope_from_json(R"({"offset":0,"ts":"t","event":{"type":"turn_start","turn":1},"prev_hash":""})");
  ASSERT_FALSE(no_hash);
  EXPECT_THAT(no_hash.error().message, ::testing::HasSubstr("missing field `hash`"));
  const auto bad_event =
      envelope_from_json(R"({"offset":0,"ts":"t","event":{"type":"turn_start"},"prev_hash":"","hash":""})");
  ASSERT_FALSE(bad_event);
  EXPECT_THAT(bad_event.error().message, ::testing::HasSubstr("missing field `turn`"));
}

}  // namespace
}  // namespace mirvak::kernel::model
