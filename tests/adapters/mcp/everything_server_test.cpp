// The stdio client and the model's MCP tools against the reference "everything" server.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_servers.hpp"

namespace mirvak::adapters::mcp::testing {
namespace {

class EverythingServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.configure("server-everything", {"stdio"}, rig.dir.path())); }
  ReferenceRig rig;
};

// The text of a tools/call result's first content item.
std::string first_text(const std::string& result) {
  auto value = json::parse(result, nullptr, false);
  if (value.is_discarded() || !value.contains("content") || value["content"].empty()) return "<" + result + ">";
  return value["content"][0].value("text", "<no text>");
}

TEST_F(EverythingServer, ListsItsTools) {
  // Its first line is a notification that comes before the initialize result.
  const std::string listed = rig.dispatch("mcp_list_tools", {{"server", "ref"}});
  auto value = json::parse(listed, nullptr, false);
  ASSERT_TRUE(value.is_object() && value.contains("tools")) << listed;
  std::vector<std::string> names;
  for (const auto& tool : value["tools"]) names.push_back(tool.value("name", ""));
  for (const char* expected : {"echo", "get-sum"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " in " << listed;
  }
  // Passed through as the server wrote it: each tool keeps its input schema.
  EXPECT_TRUE(value["tools"][0].contains("inputSchema")) << listed;
}

TEST_F(EverythingServer, CallsEchoAndGetSumOnOneServer) {
  EXPECT_EQ(first_text(rig.call("echo", {{"message", "hi there"}})), "Echo: hi there");
  const pid_t server = rig.server_pid();
  ASSERT_GT(server, 0);
  EXPECT_EQ(first_text(rig.call("get-sum", {{"a", 2}, {"b", 3}})), "The sum of 2 and 3 is 5.");
  EXPECT_EQ(rig.server_pid(), server) << "a successful call keeps its server";
}

TEST_F(EverythingServer, UnknownToolIsErrorResultPassedThroughAndKeepsTheServer) {
  ASSERT_EQ(first_text(rig.call("echo", {{"message", "first"}})), "Echo: first");
  const pid_t server = rig.server_pid();
  // A result, not a JSON-RPC error: the model sees it as the server wrote it.
  EXPECT_EQ(rig.call("no-such-tool", json::object()),
            R"({"content":[{"text":"MCP error -32602: Tool no-such-tool not found","type":"text"}],"isError":true})");
  EXPECT_EQ(first_text(rig.call("echo", {{"message", "after"}})), "Echo: after");
  EXPECT_EQ(rig.server_pid(), server);
}

TEST_F(EverythingServer, DroppingTheClientLeavesNoServerProcess) {
  ASSERT_EQ(first_text(rig.call("echo", {{"message", "up"}})), "Echo: up");
  const pid_t server = rig.server_pid();
  ASSERT_GT(server, 0);
  ASSERT_FALSE(process_gone(server));
  rig.drop();
  EXPECT_TRUE(process_gone(server));
}

}  // namespace
}  // namespace mirvak::adapters::mcp::testing
