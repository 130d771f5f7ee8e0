// Core events: exact JSON forms, reading rules and the turn of each kind.
#include "kernel/model/event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/json/json.hpp"
#include "kernel/model/event_view.hpp"

namespace mirvak::kernel::model {
namespace {

using ::testing::HasSubstr;

constexpr const char* kEventUuid = "6f1c2b8e-4d3a-4f5b-9c7d-0123456789ab";

model::ContextDecision sample_decision() {
  model::ContextDecision d;
  d.request_id = "req-1";
  d.estimator_id = "mirvak-char-estimator-v1";
  d.estimator_digest = std::string(64, 'a');
  d.external_interaction_index = 2;
  d.folded_interaction_ids = {"i1"};
  d.projection_digest = std::string(64, 'b');
  d.history_complete = true;
  d.context_history_message_count = 9;
  d.epoch_replacement_target_tokens = 1000;
  return d;
}

// One event of every kind, each with its optional fields filled in.
std::vector<CoreEvent> every_kind() {
  using E = CoreEvent;
  return {
      E::SessionStart{"s-1", "2026-12-12T10:00:00Z"},
      E::TurnStart{1},
      E::TurnInput{1, "hello"},
      E::LlmRequest{1, "r", "lr", "a", 0, "m", 3, 16, 100, 65536, 4096},
      E::ModelContextProfileResolved{1, "m", "legacy", "structured_fields", "declared", 1},
      E::LlmResponse{1, "r", "hi", 0, 2, 40},
      E::LlmError{1, "r", "status 503", 503, true},
      E::LlmRetryScheduled{1, 1, 2, 5, 250, "transient"},
      E::ToolCall{1, "read_file", "call-1", nlohmann::json{{"path", "a"}, {"limit", 5}}},
      E::ToolResult{1, "read_file", "line", 12},
      E::ToolError{1, "edit", "no match", "check", nlohmann::json{{"type", "object"}}, 3},
      E::ToolConsistencyDrop{1, "call-2", "duplicate"},
      E::SessionEnd{2, 3, 1, 0, "2026-12-12T10:05:00Z"},
      E::Feedback{1, FeedbackKind::Bad, "slow"},
      E::ToolApprovalRequested{1, kEventUuid, "bash", nlohmann::json{{"cmd", "ls"}}, "needs approval"},
      E::ToolApprovalDecided{1, kEventUuid, "bash", false, "no", model::DenialSource::Approval},
      E::ToolStarted{1, kEventUuid, "bash", nlohmann::json::array({1, "x"})},
      E::ToolProgress{1, kEventUuid, "bash", 5000},
      E::ToolFinished{1, kEventUuid, "bash", ToolOutcomeKind::TimedOut, 9, true, 10, 20},
      E::ToolCancelled{1, kEventUuid, "bash", 7},
      E::ToolTimedOut{1, kEventUuid, "bash", 30000},
      E::TurnStarted{1, "2026-12-12T10:00:01Z"},
      E::TurnFinished{1, TurnStatus::ToolError, 100, 10, 20},
      E::ContextBudgetUpdated{1, 10, 20, "success-64k-v1", std::string(64, 'c'), 1, 2, 3, 4, 5, 6,
                              std::vector<std::string>{"g1", "g2"}, sample_decision()},
      E::AssistantTextDelta{1, "he", 0},
      E::FinalResult{1, FinalStatus::Incomplete, "partial"},
      E::GoalUpdated{"goal-1", GoalStatus::Paused, 10, 100},
      E::GoalCleared{"goal-1"},
      E::TurnSteerAccepted{2, "st-1"},
      E::TurnSteerApplied{2, "st-1"},
      E::TurnSteerRejected{"st-2", 4, 5, "turn over"},
      E::SideChatOpened{"sc-1"},
      E::SideChatMessage{"sc-1", SideChatRole::Assistant, "answer"},
      E::SideChatFailed{"sc-1", "boom"},
      E::SideChatClosed{"sc-1"},
  };
}

TEST(CoreEvent, EveryKindRoundTripsAndWritesItsTagFirst) {
  const auto events = every_kind();
  ASSERT_EQ(events.size(), 35u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].index(), i);
    const std::string text = to_json_text(events[i]);
    EXPECT_TRUE(text.starts_with(std::string("{\"type\":\"") + std::string(event_tag_name(events[i])) + "\"")) << text;
    const auto back = core_event_from_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, events[i]) << text;
    EXPECT_EQ(to_json_text(*back), text);
  }
}

TEST(CoreEvent, ExactJsonWithoutOptionalFields) {
  const CoreEvent request = CoreEvent::LlmRequest{3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "qwen",
                                                  4, 16,           std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(request), R"({"type":"llm_request","turn":3,"model":"qwen","messages":4,"tool_defs":16})");
  EXPECT_EQ(to_json_text(CoreEvent::GoalUpdated{"g", GoalStatus::Active, 0, std::nullopt}),
            R"({"type":"goal_updated","goal_id":"g","status":"active","tokens_used":0,"token_budget":null})");
  EXPECT_EQ(to_json_text(CoreEvent::TurnSteerRejected{"s", 4, std::nullopt, "late"}),
            R"({"type":"turn_steer_rejected","steer_id":"s","expected_turn":4,"actual_turn":null,"reason":"late"})");
  EXPECT_EQ(
      to_json_text(CoreEvent::ToolFinished{2, kEventUuid, "bash", ToolOutcomeKind::Ok, 5, false, 1, 2}),
      std::string(R"({"type":"tool_finished","turn":2,"correlation_id":")") + kEventUuid +
          R"(","name":"bash","outcome":"ok","latency_ms":5,"compressed":false,"kept_bytes":1,"original_bytes":2})");
  EXPECT_EQ(to_json_text(CoreEvent::LlmError{1, std::nullopt, "e\x1b\n", std::nullopt, std::nullopt}),
            R"({"type":"llm_error","turn":1,"error":"e\u001b\n"})");
}

TEST(CoreEvent, FullLlmRequestFollowsTheTableOrder) {
  EXPECT_EQ(to_json_text(every_kind()[3]),
            R"({"type":"llm_request","turn":1,"request_id":"r","logical_request_id":"lr","attempt_id":"a",)"
            R"("attempt_index":0,"model":"m","messages":3,"tool_defs":16,"context_tokens":100,)"
            R"("context_window":65536,"max_output_tokens":4096})");
}

TEST(CoreEvent, ArgsAreWrittenWithSortedKeys) {
  const auto read = core_event_from_json(
      R"({"type":"tool_call","turn":1,"name":"read_file","call_id":"c","args":{"path":"a","limit":5}})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(to_json_text(*read),
            R"({"type":"tool_call","turn":1,"name":"read_file","call_id":"c","args":{"limit":5,"path":"a"}})");
}

TEST(CoreEvent, ReadingIsTolerantOfOrderUnknownKeysAndNull) {
  const auto reordered = core_event_from_json(R"({"turn":7,"extra":1,"latency_ms":3,"type":"turn_start"})");
  ASSERT_TRUE(reordered) << reordered.error().message;
  EXPECT_EQ(*reordered, CoreEvent(CoreEvent::TurnStart{7}));

  const auto null_status = core_event_from_json(R"({"type":"llm_error","turn":1,"error":"x","status":null})");
  ASSERT_TRUE(null_status);
  EXPECT_EQ(to_json_text(*null_status), R"({"type":"llm_error","turn":1,"error":"x"})");

  const auto no_chars = core_event_from_json(R"({"type":"llm_response","turn":1,"tool_calls":0})");
  ASSERT_TRUE(no_chars);
  EXPECT_EQ(std::get<CoreEvent::LlmResponse>(*no_chars).content_chars, 0u);

  const auto null_schema =
      core_event_from_json(R"({"type":"tool_error","turn":1,"name":"n","error":"e","schema":null,"latency_ms":1})");
  ASSERT_TRUE(null_schema);
  EXPECT_FALSE(std::get<CoreEvent::ToolError>(*null_schema).schema.has_value());

  // A correlation id in another accepted form is written back canonically.
  const auto upper = core_event_from_json(
      R"({"type":"tool_progress","turn":1,"correlation_id":"6F1C2B8E-4D3A-4F5B-9C7D-0123456789AB","name":"b","elapsed_ms":1})");
  ASSERT_TRUE(upper) << upper.error().message;
  EXPECT_EQ(std::get<CoreEvent::ToolProgress>(*upper).correlation_id, kEventUuid);

  const auto positional = core_event_from_json(R"(["llm_response",1,null,null,2])");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(*positional, CoreEvent(CoreEvent::LlmResponse{1, std::nullopt, std::nullopt, 2, 0, std::nullopt}));
}

TEST(CoreEvent, ReadingRefusals) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  const Case cases[] = {
      {R"({"type":"turn_start","turn":4294967296})", "4294967296"},
      {R"({"type":"turn_start","turn":-1})", "-1"},
      {R"({"type":"turn_start","turn":1.0})", "1"},
      {R"({"turn":1})", "missing field `type`"},
      {R"({"type":5,"turn":1})", "invalid type"},
      {R"({"type":"Turn_Start","turn":1})", "unknown variant `Turn_Start`, expected one of `session_start`"},
      {R"({"type":"tool_finished","turn":1,"correlation_id":"6f1c2b8e-4d3a-4f5b-9c7d-0123456789ab","name":"b","outcome":"ok","latency_ms":1,"compressed":false,"original_bytes":2})",
       "missing field `kept_bytes`"},
      {R"({"type":"llm_response","turn":1})", "missing field `tool_calls`"},
      {R"({"type":"turn_start","turn":1,"turn":2})", "duplicate field `turn`"},
      {R"({"type":"turn_start","type":"turn_start","turn":1})", "duplicate field `type`"},
      {R"({"type":"tool_started","turn":1,"correlation_id":"nope","name":"b","args":{}})", "UUID"},
      {R"({"type":"turn_finished","turn":1,"status":"ok","elapsed_ms":1,"tokens_in":1,"tokens_out":1})",
       "unknown variant `ok`, expected one of `success`, `llm_error`, `tool_error`, `cancelled`"},
      {R"(["tool_finished",1,"6f1c2b8e-4d3a-4f5b-9c7d-0123456789ab","b","ok",1,false])",
       "struct variant CoreEvent::ToolFinished with 8 elements"},
      {R"(["side_chat_closed"])", "struct variant CoreEvent::SideChatClosed with 1 element"},
      {R"(["side_chat_closed","a","b"])", "invalid length"},
      {R"(["goal_updated","g","active",1])", "invalid length"},
      {R"("turn_start")", "internally tagged enum CoreEvent"},
  };
  for (const auto& c : cases) {
    const auto read = core_event_from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error().message, HasSubstr(c.message_part)) << c.text;
  }
  const auto unknown = core_event_from_json(R"({"type":"nope"})");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message, HasSubstr("`side_chat_failed`, `side_chat_closed`"));
}

TEST(CoreEvent, TurnOfEachKind) {
  const auto events = every_kind();
  for (const auto& event : events) {
    const std::string tag(event_tag_name(event));
    const bool none =
        tag == "session_start" || tag == "session_end" || tag.starts_with("goal_") || tag.starts_with("side_chat_");
    if (none) {
      EXPECT_EQ(event.turn(), std::nullopt) << tag;
    } else if (tag == "turn_steer_rejected") {
      EXPECT_EQ(event.turn(), 5u);
    } else {
      EXPECT_EQ(event.turn(), tag.starts_with("turn_steer_") ? 2u : 1u) << tag;
    }
  }
  EXPECT_EQ(CoreEvent(CoreEvent::TurnSteerRejected{"s", 4, std::nullopt, "r"}).turn(), 4u);
}

TEST(CoreEvent, EnumerationsAsJsonValues) {
  EXPECT_EQ(to_json_value(TurnStatus::LlmError), nlohmann::json("llm_error"));
  EXPECT_EQ(to_json_value(FinalStatus::Incomplete), nlohmann::json("incomplete"));
  EXPECT_EQ(to_json_value(ToolOutcomeKind::TimedOut), nlohmann::json("timed_out"));
}

TEST(EventView, FromEvent) {
  using E = CoreEvent;
  using V = EventView;
  struct Case {
    CoreEvent event;
    EventView view;
  };
  const std::string uuid = "6f1c2b8e-4d3a-4f5b-9c7d-0123456789ab";
  const Case cases[] = {
      {E::LlmRequest{2, "r", "l", "a", 1, "m", 3, 4, 5, 6, 7}, V::LlmRequest{2, "m", 3, 4, 5, 6, 7}},
      {E::LlmResponse{2, "r", "p", 1, 9, 10}, V::LlmResponse{2, "p", 1, 9, 10}},
      {E::LlmError{2, "r", "bad", 500, true}, V::LlmError{2, "bad"}},
      {E::ToolCall{2, "bash", "c1", nlohmann::json{{"cmd", "ls"}}}, V::ToolCallSummary{2, "bash", "cmd=\"ls\""}},
      {E::ToolResult{2, "bash", "\n  out  \n", 8}, V::ToolResultSummary{2, "bash", "out", 8}},
      {E::ToolError{2, "bash", "e", "h", std::nullopt, 3}, V::ToolError{2, "bash", "e"}},
      {E::SessionEnd{1, 2, 3, 4, "t"}, V::SessionEnd{1, 2, 3, 4}},
      {E::ToolApprovalDecided{2, uuid, "bash", true, std::nullopt, model::DenialSource::Policy},
       V::ToolApprovalDecided{2, "bash", true}},
      {E::ToolFinished{2, uuid, "bash", ToolOutcomeKind::Errored, 4, false, 1, 1},
       V::ToolFinished{2, "bash", 4, ToolOutcomeKind::Errored}},
      {E::TurnFinished{2, TurnStatus::Cancelled, 1, 2, 3}, V::TurnFinished{2, TurnStatus::Cancelled, 1, 2, 3}},
      {E::FinalResult{2, FinalStatus::Completed, "c"}, V::FinalResult{2, FinalStatus::Completed, "c"}},
      {E::GoalCleared{"g"}, V::Other{"goal_cleared", std::nullopt}},
      {E::ContextBudgetUpdated{4, 1, 2}, V::Other{"context_budget_updated", 4}},
      {E::TurnSteerRejected{"s", 3, std::nullopt, "r"}, V::Other{"turn_steer_rejected", 3}},
      {E::AssistantTextDelta{5, "d", 1}, V::Other{"assistant_text_delta", 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(EventView::from_event(c.event), c.view) << c.view.tag();
}

}  // namespace
}  // namespace mirvak::kernel::model
