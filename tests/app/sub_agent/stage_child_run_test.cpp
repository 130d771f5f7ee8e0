// A workflow stage child run end to end: the child kernel, the scoped registry and the test model
// server; a write outside the workset is refused with its allowance and a declared scope then writes.
#include "app/sub_agent/sub_agent_runner.hpp"

#include <gtest/gtest.h>

#include "app/sub_agent/browser_action_state.hpp"
#include "app/sub_agent/project_tool_registry.hpp"
#include "sub_agent_fixture.hpp"
#include "support/expected/tool_texts.hpp"
#include "support/file_state.hpp"

namespace mirvak::app::sub_agent {
namespace {

using testing::ParentRig;
using testing::run_for;

SubAgentRunOptions scoped_stage_options(ParentRig& rig, kernel::model::workflow::StageToolPolicy policy) {
  SubAgentRunOptions options;
  options.req_id = "REQ-S";
  options.prompt = "write the api entry point";
  options.home = rig.home;
  options.workspace = rig.workspace;
  options.model = "test-model";
  auto client =
      adapters::openai_compat::OpenAiCompatProvider::create(rig.server.base_url(), "", std::chrono::milliseconds(0));
  EXPECT_TRUE(client);
  options.provider = *client;
  options.parent_session_id = "parent-1";
  options.stage_id = "implement";
  options.stage_tool_policy = policy;
  auto scope = ProjectToolScope::try_new_with_outputs(
      kernel::model::scaffold::ScaffoldWorkset{"ws-apps", {"apps/**"}, {"apps/**"}}, {"apps/api/main.ts"});
  EXPECT_TRUE(scope);
  options.project_tool_inputs = SubAgentProjectToolInputs{*scope, std::nullopt, std::nullopt};
  return options;
}

TEST(StageChildRun, AWriteOutsideTheWorksetIsRefusedAndTheDeclaredScopeWrites) {
  ParentRig rig;
  rig.server.push(test_support::streamed_tool_call(
      "write_file", R"({"scope":"lib/**","relative":"main.ts","content":"outside\n"})", "call_out"));
  rig.server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"apps/**","relative":"api/main.ts","content":"export {};\n"})", "written"));

  auto ran = run_for(run_sub_agent(scoped_stage_options(rig, kernel::model::workflow::StageToolPolicy::Workspace)));
  ASSERT_TRUE(ran && *ran) << (ran ? (*ran).error().to_string() : "timed out");
  EXPECT_EQ((*ran)->final_response, "written");
  EXPECT_EQ(test_support::file_text(rig.workspace / "apps/api/main.ts"), "export {};\n");
  EXPECT_FALSE(std::filesystem::exists(rig.workspace / "lib"));

  const auto sent = rig.server.chat_requests();
  ASSERT_EQ(sent.size(), 3u);
  // The child is offered the scoped write: a declared scope, no free path.
  const auto& tools = (*sent[0].json)["tools"];
  ASSERT_EQ(tools.size(), 6u);
  bool saw_write = false;
  for (const auto& tool : tools) {
    if (tool["function"]["name"] != "write_file") continue;
    saw_write = true;
    const auto& properties = tool["function"]["parameters"]["properties"];
    EXPECT_FALSE(properties.contains("path"));
    EXPECT_EQ(properties["scope"]["enum"], nlohmann::json::array({"apps/**"}));
  }
  EXPECT_TRUE(saw_write);
  // The refusal the model read names the code and the write patterns it may use instead.
  std::string refusal;
  for (const auto& message : (*sent[1].json)["messages"]) {
    if (message["role"] == "tool") refusal = message["content"];
  }
  EXPECT_NE(refusal.find("unknown_scope_ref"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("apps/**"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("ws-apps"), std::string::npos) << refusal;
}

TEST(StageChildRun, ABrowserStageNarrowsTheRequestAfterAFailedRun) {
  ParentRig rig;
  // No local Playwright: the run's result is not a passing one, so a repair write is required next.
  rig.server.push(test_support::streamed_tool_call("playwright_test", R"({"working_directory":"."})", "call_run"));
  rig.server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"apps/**","relative":"api/main.ts","content":"fixed\n"})", "repaired"));

  auto ran = run_for(run_sub_agent(scoped_stage_options(rig, kernel::model::workflow::StageToolPolicy::Browser)));
  ASSERT_TRUE(ran && *ran) << (ran ? (*ran).error().to_string() : "timed out");
  EXPECT_EQ(test_support::file_text(rig.workspace / "apps/api/main.ts"), "fixed\n");

  const auto sent = rig.server.chat_requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ((*sent[0].json)["tools"].size(), 7u);
  const auto& repair = *sent[1].json;
  ASSERT_TRUE(repair.contains("tools")) << sent[1].body;
  ASSERT_EQ(repair["tools"].size(), 2u);
  EXPECT_EQ(repair["tools"][0]["function"]["name"], "edit");
  EXPECT_EQ(repair["tools"][1]["function"]["name"], "write_file");
  EXPECT_EQ(repair["tool_choice"], "required");
  EXPECT_LE(repair["max_tokens"].get<int>(), 1024);
  EXPECT_EQ(repair["messages"].back()["role"], "user");
  EXPECT_EQ(repair["messages"].back()["content"], std::string(test_support::expected::kBrowserBoundaryMessage));
  // After the repair write the child is idle again: the last request is not narrowed.
  EXPECT_EQ((*sent[2].json)["tools"].size(), 7u);
}

}  // namespace
}  // namespace mirvak::app::sub_agent
