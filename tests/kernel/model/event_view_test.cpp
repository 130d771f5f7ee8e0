// Event views: conversion from core events, their JSON form and the tool action summaries.
#include "kernel/model/event_view.hpp"

#include <gtest/gtest.h>

#include "kernel/json/value_tree.hpp"
#include "kernel/model/tool_action_summary.hpp"
#include "kernel/model/value_preview.hpp"

namespace mirvak::kernel::model {
namespace {

nlohmann::json parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : nlohmann::json();
}

TEST(SummarizeToolAction, ChoosesTheMainArgument) {
  struct Case {
    const char* tool;
    const char* args;
    std::string action;
  };
  const Case cases[] = {
      {"bash", R"({"cmd":"ls -la","timeout":5})", "cmd=\"ls -la\""},
      {"bash", R"({"command":"pwd"})", "command=\"pwd\""},
      {"bash", R"({"command":"pwd","cmd":"ls"})", "cmd=\"ls\""},
      {"grep", R"({"path":"src","pattern":"TODO"})", "pattern=\"TODO\""},
      {"write_file", R"({"path":null,"content":"x"})", "path=null"},
      {"write_file", R"({"path":7})", "path=7"},
      {"task_update", R"({"id":3,"task_id":"t2"})", "task_id=\"t2\""},
      {"mcp_call", R"({"tool":"t","server":"s","arguments":{}})", "arguments={} server=\"s\""},
      {"mcp_call", R"({"zeta":[1,2]})", "zeta=[1,2]"},
      {"anything", R"({"title":"Write docs","path":"README"})", "path=\"README\""},
      {"edit", R"({})", "tool=edit"},
      {"edit", R"([1,"a"])", "args=[1,\"a\"]"},
      {"edit", R"("raw")", "args=\"raw\""},
      {"edit", R"(null)", "args=null"},
      {"bash", R"({"cmd":"echo a\nb\t\"q\" \\ \u0000 \u001b[2J \u0085"})",
       "cmd=\"echo a\\nb\\t\\\"q\\\" \\\\ \\0 \\u{1b}[2J \\u{85}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_tool_action(c.tool, parse(c.args)), c.action) << c.args;
}

TEST(SummarizeToolAction, PreviewWidths) {
  const std::string long_text(200, 'x');
  const std::string action = summarize_tool_action("bash", nlohmann::json{{"cmd", long_text}});
  EXPECT_EQ(action, "cmd=\"" + std::string(92, 'x') + "...");
  EXPECT_EQ(value_preview(nlohmann::json(std::string(94, 'y')), 96), "\"" + std::string(94, 'y') + "\"");
  EXPECT_EQ(value_preview(nlohmann::json(std::string(95, 'y')), 96), "\"" + std::string(92, 'y') + "...");
  // Members beyond the preferred keys are shortened to 40 characters each.
  EXPECT_EQ(summarize_tool_action("other", nlohmann::json{{"a", std::string(50, 'z')}}),
            "a=\"" + std::string(36, 'z') + "...");
  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  const std::string preview = value_preview(nlohmann::json(accents), 96);
  EXPECT_EQ(preview, "\"" + accents.substr(0, 92 * 2) + "...");
  EXPECT_EQ(quote_preview_text("a\xE2\x80\xAE"
                               "b\xCC\x81"),
            "\"a\\u{202e}b\\u{301}\"");
}

TEST(SummarizeToolObservation, FirstNonBlankLine) {
  EXPECT_EQ(summarize_tool_observation("\n   \r\n  first line  \nsecond"), "first line");
  EXPECT_EQ(summarize_tool_observation(""), "ok");
  EXPECT_EQ(summarize_tool_observation(" \n\t\n\xE3\x80\x80"), "ok");
  EXPECT_EQ(summarize_tool_observation(std::string(120, 'r')), std::string(93, 'r') + "...");
  EXPECT_EQ(summarize_tool_observation("done\r\n"), "done");
}

TEST(EventView, JsonWritesEveryFieldWithNullForAbsent) {
  EXPECT_EQ(EventView(EventView::Other{"goal_cleared", std::nullopt}).to_json_text(),
            R"({"type":"other","kind":"goal_cleared","turn":null})");
  EXPECT_EQ(
      EventView(EventView::LlmRequest{1, "m", 2, 3, std::nullopt, std::nullopt, std::nullopt}).to_json_text(),
      R"({"type":"llm_request","turn":1,"model":"m","messages":2,"tool_defs":3,"context_tokens":null,"context_window":null,"max_output_tokens":null})");
  EXPECT_EQ(EventView(EventView::ToolResultSummary{1, "grep", "3 matches", 9}).to_json_text(),
            R"({"type":"tool_result_summary","turn":1,"name":"grep","observation":"3 matches","latency_ms":9})");
  EXPECT_EQ(
      EventView(EventView::ToolPlanBatch{1, {{"a", "x=1"}, {"b", "tool=b"}}}).to_json_text(),
      R"({"type":"tool_plan_batch","turn":1,"plans":[{"name":"a","action":"x=1"},{"name":"b","action":"tool=b"}]})");
  EXPECT_EQ(EventView(EventView::TurnFinished{1, TurnStatus::ToolError, 5, 6, 7}).to_json_text(),
            R"({"type":"turn_finished","turn":1,"status":"tool_error","elapsed_ms":5,"tokens_in":6,"tokens_out":7})");
  EXPECT_EQ(EventView(EventView::ToolFinished{1, "b", 5, ToolOutcomeKind::TimedOut}).to_json_text(),
            R"({"type":"tool_finished","turn":1,"name":"b","latency_ms":5,"outcome":"timed_out"})");
  EXPECT_EQ(EventView(EventView::ToolApprovalDecided{1, "b", false}).to_json_text(),
            R"({"type":"tool_approval_decided","turn":1,"name":"b","approved":false})");
}

}  // namespace
}  // namespace mirvak::kernel::model
