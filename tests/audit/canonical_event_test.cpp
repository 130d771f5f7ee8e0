// The canonical event form: exact bytes per kind, and stability across the log's own round trip.
#include "audit/canonical_event.hpp"

#include <gtest/gtest.h>

#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::audit {
namespace {

namespace ev = kernel::model::events;
using kernel::model::CoreEvent;

nlohmann::json value(std::string_view text) { return *kernel::json::parse_value(text); }

TEST(CanonicalEvent, ExactFormsOfRepresentativeKinds) {
  ev::LlmRequest bare;
  bare.turn = 1;
  bare.model = "m";
  bare.messages = 2;
  bare.tool_defs = 3;
  ev::LlmRequest full = bare;
  full.request_id = "r";
  full.attempt_index = 0;
  full.max_output_tokens = 9;
  ev::LlmResponse response;
  response.turn = 2;
  response.tool_calls = 1;
  response.content_chars = 5;
  ev::LlmError error;
  error.turn = 3;
  error.error = "boom";
  ev::LlmError terminal = error;
  terminal.status = 503;
  terminal.terminal = false;
  ev::ToolCall call;
  call.turn = 4;
  call.name = "bash";
  call.call_id = "c1";
  call.args = value(R"({"b":1,"a":{"z":[3,{"y":1,"x":2}],"c":null}})");
  ev::ToolError tool_error;
  tool_error.turn = 1;
  tool_error.name = "edit";
  tool_error.error = "bad";
  tool_error.latency_ms = 7;
  ev::GoalUpdated goal;
  goal.goal_id = "g";
  goal.status = kernel::model::GoalStatus::BudgetLimited;
  goal.tokens_used = 10;
  ev::TurnSteerRejected steer;
  steer.steer_id = "s";
  steer.expected_turn = 2;
  steer.reason = "late";
  ev::TurnFinished finished;
  finished.turn = 1;
  finished.status = kernel::model::TurnStatus::ToolError;
  finished.elapsed_ms = 5;
  ev::ToolApprovalDecided decided;
  decided.turn = 1;
  decided.correlation_id = "0190b3d2-0000-7000-8000-000000000001";
  decided.name = "bash";
  decided.approved = true;
  decided.by = kernel::model::DenialSource::Approval;
  ev::TurnInput text;
  text.turn = 1;
  text.content_preview = "line\nquote\" caf\xC3\xA9 / tab\t\x01";

  struct Case {
    CoreEvent event;
    const char* json;
  } cases[] = {
      {bare, R"({"type":"llm_request","turn":1,"model":"m","messages":2,"tool_defs":3})"},
      {full,
       R"({"type":"llm_request","turn":1,"request_id":"r","attempt_index":0,"model":"m","messages":2,"tool_defs":3,"max_output_tokens":9})"},
      {response, R"({"type":"llm_response","turn":2,"content_preview":null,"tool_calls":1,"content_chars":5})"},
      {error, R"({"type":"llm_error","turn":3,"error":"boom","status":null})"},
      {terminal, R"({"type":"llm_error","turn":3,"error":"boom","status":503,"terminal":false})"},
      {call,
       R"({"type":"tool_call","turn":4,"name":"bash","call_id":"c1","args":{"a":{"c":null,"z":[3,{"x":2,"y":1}]},"b":1}})"},
      {tool_error,
       R"({"type":"tool_error","turn":1,"name":"edit","error":"bad","hint":null,"schema":null,"latency_ms":7})"},
      {goal, R"({"type":"goal_updated","goal_id":"g","status":"budget_limited","tokens_used":10,"token_budget":null})"},
      {ev::GoalCleared{"g"}, R"({"type":"goal_cleared","goal_id":"g"})"},
      {steer, R"({"type":"turn_steer_rejected","steer_id":"s","expected_turn":2,"actual_turn":null,"reason":"late"})"},
      {finished,
       R"({"type":"turn_finished","turn":1,"status":"tool_error","elapsed_ms":5,"tokens_in":0,"tokens_out":0})"},
      {decided,
       R"({"type":"tool_approval_decided","turn":1,"correlation_id":"0190b3d2-0000-7000-8000-000000000001","name":"bash","approved":true,"reason":null,"by":"approval"})"},
      {ev::SideChatOpened{"sc"}, R"({"type":"side_chat_opened","side_chat_id":"sc"})"},
      {ev::TurnStarted{5, std::nullopt}, R"({"type":"turn_started","turn":5})"},
      {text,
       "{\"type\":\"turn_input\",\"turn\":1,\"content_preview\":\"line\\nquote\\\" caf\xC3\xA9 / tab\\t\\u0001\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_event_json(c.event), c.json);
}

TEST(CanonicalEvent, SameBytesAfterTheLogRoundTrip) {
  ev::ToolCall call;
  call.turn = 4;
  call.name = "bash";
  call.call_id = "c1";
  call.args = value(R"({"cmd":"ls","n":1.5,"deep":{"b":[1e20,-0.0],"a":"\u00e9"}})");
  ev::ContextBudgetUpdated budget;
  budget.turn = 2;
  budget.used_tokens = 100;
  budget.max_tokens = 200;
  budget.dropped_group_ids = std::vector<std::string>{"g1", "g2"};
  ev::LlmResponse response;
  response.turn = 2;
  response.request_id = "r";
  response.content_preview = "hi";
  response.elapsed_ms = 12;
  for (const CoreEvent& event : {CoreEvent(call), CoreEvent(budget), CoreEvent(response)}) {
    auto line = kernel::json::to_json(event);
    ASSERT_TRUE(line);
    auto back = kernel::json::from_json<CoreEvent>(*line);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(canonical_event_json(*back), canonical_event_json(event)) << *line;
  }
}

}  // namespace
}  // namespace mirvak::audit
