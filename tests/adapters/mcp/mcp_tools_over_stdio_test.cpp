// The model's MCP tools over the real stdio client and the scripted server.
#include <gtest/gtest.h>

#include "kernel/model/tool_registry.hpp"
#include "kernel/tools/mcp_tools.hpp"
#include "mcp_fixture.hpp"

namespace mirvak::adapters::mcp::testing {
namespace {

// Runs a registered tool as the model would and flattens success or failure into one string. The
// name must be registered, as the pointer is used unchecked.
std::string dispatch(const kernel::model::ToolRegistry& registry, const std::string& name, json arguments) {
  kernel::model::ToolContext context;
  context.session_id = "session-42";
  auto tool = registry.get(name);
  auto result = adapters::testing::run_async(tool->dispatch_json(std::move(arguments), context));
  return result ? *result : "error: " + result.error().to_string();
}

TEST(McpToolsOverStdio, ListCallAndAskTheUser) {
  // Elicitation is allowed here so that the server's question reaches the recording port.
  McpRig rig("normal", true);
  kernel::model::ToolRegistry registry;
  ASSERT_TRUE(kernel::tools::register_mcp_tools(registry, rig.client));

  const std::string listed = dispatch(registry, "mcp_list_tools", {{"server", "srv"}});
  EXPECT_EQ(json::parse(listed)["tools"], json::parse(R"([{"name":"echo"}])"));

  const json form = json::parse(R"({"message":"Token?","requestedSchema":{"type":"object",
      "properties":{"name":{"type":"string"}}}})");
  // While this call is open the server sends its own request, "q-1", with the given form. The
  // client answers it from the port's default, and the server returns the reply it received as the
  // call's result.
  const std::string asked =
      dispatch(registry, "mcp_call", {{"server", "srv"}, {"tool", "ask"}, {"arguments", {{"params", form}}}});
  EXPECT_EQ(asked, R"({"answer":{"id":"q-1","jsonrpc":"2.0","result":{"action":"accept","content":{"name":"Ada"}}}})");
  auto questions = rig.interaction->asked();
  ASSERT_EQ(questions.size(), 1u);
  // The session id set in the tool context has travelled through the client to the port.
  EXPECT_EQ(questions[0].first, "session-42");

  EXPECT_EQ(dispatch(registry, "mcp_call", {{"server", "srv"}, {"tool", "fail"}, {"arguments", json::object()}}),
            "error: tool MCP server error: " + std::string(240, 'e'));
}

}  // namespace
}  // namespace mirvak::adapters::mcp::testing
