// mcp_list_tools and mcp_call over a scripted MCP client port.
#include "kernel/tools/mcp_tools.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/model/tool_registry.hpp"
#include "kernel/ports/mcp_client.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;
using nlohmann::json;
using testing::run_async;

// Runs the two MCP tools against a fake client port that records each request and returns one
// canned answer. Both tools are built through their create factories from the same shared client,
// which fixes the servers they may address. A dispatch then goes from JSON arguments through the
// tool to the port, and the tests compare the returned text or error with a literal. Afterwards
// they read the port's record to see what was forwarded, or that nothing was. The canned answer
// serves both port methods, so a test that needs another one must set it before it dispatches.
struct PortCall {
  std::string method;
  std::string session_id;
  std::string server_id;
  std::string tool;
  json arguments;
};

// Recording comes before answering, so a request that is answered with an error still shows up in
// the record. As the port methods are coroutines, nothing is recorded until the returned awaitable
// is actually run.
class ScriptedMcpClient final : public ports::McpClientPort {
 public:
  explicit ScriptedMcpClient(std::vector<std::string> ids) : ids_(std::move(ids)) {}

  std::vector<std::string> server_ids() const override { return ids_; }
  boost::asio::awaitable<ports::McpResult> list_tools(std::string session_id, std::string server_id) override {
    // Listing has neither a tool name nor arguments, so the record holds an empty name and a JSON
    // null in their places.
    record({"tools/list", std::move(session_id), std::move(server_id), "", nullptr});
    co_return answer_;
  }
  boost::asio::awaitable<ports::McpResult> call_tool(std::string session_id, std::string server_id, std::string tool,
                                                     json arguments) override {
    record({"tools/call", std::move(session_id), std::move(server_id), std::move(tool), std::move(arguments)});
    co_return answer_;
  }

  // Takes no lock, unlike the record, so call it between dispatches and not while one is running.
  // The answer stays in force for later calls until it is replaced.
  void answer_with(ports::McpResult answer) { answer_ = std::move(answer); }
  // Hands out a copy made under the lock, so a test can index into it freely; calls made later do
  // not appear in a copy taken earlier.
  std::vector<PortCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(PortCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> ids_;
  std::mutex mutex_;
  std::vector<PortCall> calls_;
  // The text has "name" before "inputSchema", but the JSON library keeps object keys sorted.
  // Dumping this value therefore puts "inputSchema" first, which is what the list test expects.
  ports::McpResult answer_ = json::parse(R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})");
};

// The ids are distinct and start at zero: a count of 32 gives s0 to s31. The duplicate case relies
// on s0 being among them.
std::vector<std::string> numbered_ids(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back("s" + std::to_string(i));
  return ids;
}

// Folds success and failure into one string, so a single table column can hold either outcome. It
// builds both tools from the same client and expects them to agree, which means each table row
// checks the two factories at once.
std::string build_error(std::vector<std::string> ids) {
  auto client = std::make_shared<ScriptedMcpClient>(std::move(ids));
  auto list = McpListToolsTool::create(client);
  auto call = McpCallTool::create(client);
  // Both tools follow the same rules.
  EXPECT_EQ(list.has_value(), call.has_value());
  if (!list) {
    EXPECT_EQ(list.error(), call.error());
    return list.error().to_string();
  }
  return "built";
}

TEST(McpTools, ConfiguredServersRules) {
  // Gives 33 entries but only 32 different ids. It must be accepted while 33 different ids are
  // refused, which shows that the limit applies after duplicates are dropped.
  std::vector<std::string> with_duplicate = numbered_ids(32);
  with_duplicate.push_back("s0");
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    std::string result;
  };
  // The rows sit on both sides of each limit: 0, 1, 32 and 33 servers, and ids of 128 and 129
  // bytes. In the "empty" row one valid id stands beside the bad one, so a single invalid id is
  // enough to refuse the whole set.
  const std::vector<Case> cases = {
      {"none", {}, "config: MCP tool requires one to thirty-two configured servers"},
      {"one", {"a"}, "built"},
      {"thirty-two", numbered_ids(32), "built"},
      {"thirty-three", numbered_ids(33), "config: MCP tool requires one to thirty-two configured servers"},
      {"a duplicate counts once", with_duplicate, "built"},
      {"128 bytes", {std::string(128, 'a')}, "built"},
      {"129 bytes", {std::string(129, 'a')}, "config: MCP server identity is invalid"},
      {"empty", {"ok", ""}, "config: MCP server identity is invalid"},
      {"blank inside", {"my server"}, "config: MCP server identity is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(c.ids), c.result) << c.what;
  // A null client must come back as an ordinary error, with the same text as a client that has no
  // servers.
  EXPECT_EQ(McpListToolsTool::create(nullptr).error().to_string(),
            "config: MCP tool requires one to thirty-two configured servers");
}

TEST(McpTools, Definitions) {
  // The ids are unsorted and "zeta" is repeated on purpose: the schemas below must list each
  // server once, in sorted order.
  auto client = std::make_shared<ScriptedMcpClient>(std::vector<std::string>{"zeta", "alpha", "zeta"});
  auto list = McpListToolsTool::create(client).value();
  auto call = McpCallTool::create(client).value();

  EXPECT_EQ(list->name(), "mcp_list_tools");
  EXPECT_EQ(list->description(), "List tools exposed by one configured MCP server.");
  EXPECT_EQ(list->effect_class(), model::EffectClass::observation);
  // Key order in the literal does not matter to this comparison, but array order does. The order
  // inside "enum" and "required" is therefore part of what is checked.
  EXPECT_EQ(list->parameters_schema(), json::parse(R"({"type":"object","additionalProperties":false,
      "properties":{"server":{"type":"string","enum":["alpha","zeta"]}},"required":["server"]})"));

  EXPECT_EQ(call->name(), "mcp_call");
  EXPECT_EQ(call->description(),
            "Call a tool on one configured MCP server. The server may request a mobile form response.");
  EXPECT_EQ(call->effect_class(), model::EffectClass::non_observation);
  EXPECT_EQ(call->parameters_schema(), json::parse(R"({"type":"object","additionalProperties":false,
      "properties":{"server":{"type":"string","enum":["alpha","zeta"]},"tool":{"type":"string"},
      "arguments":{"type":"object"}},"required":["server","tool","arguments"]})"));

  // The casts give both pointers the common base type, which the braced list needs in order to
  // have one element type.
  for (const model::Tool* tool :
       {static_cast<const model::Tool*>(list.get()), static_cast<const model::Tool*>(call.get())}) {
    EXPECT_EQ(tool->default_tool_timeout(), std::chrono::seconds(1800)) << tool->name();
    EXPECT_EQ(tool->runtime_timeout_headroom(), std::chrono::nanoseconds(0)) << tool->name();
    EXPECT_EQ(tool->effect_evidence_contract(), "opaque") << tool->name();
    EXPECT_EQ(tool->selection_priority(), 0) << tool->name();
    EXPECT_TRUE(tool->recovery_affordances().empty()) << tool->name();
  }
}

class McpToolsDispatch : public ::testing::Test {
 protected:
  // Turns either outcome into text, with "error: " in front of a failure. Tool errors print their
  // kind without a colon and config or json errors print it with one, so the expected strings
  // differ in that detail. The fixed session id lets tests confirm that it travels from the
  // context to the port.
  std::string run(const model::Tool& tool, json arguments) {
    model::ToolContext context;
    context.session_id = "session-7";
    auto result = run_async(tool.dispatch_json(std::move(arguments), context));
    return result ? *result : "error: " + result.error().to_string();
  }

  // Must stay declared before the two tools: members are initialised in declaration order, and
  // both tools are built from this client.
  std::shared_ptr<ScriptedMcpClient> client =
      std::make_shared<ScriptedMcpClient>(std::vector<std::string>{"docs", "files"});
  std::shared_ptr<McpListToolsTool> list = McpListToolsTool::create(client).value();
  std::shared_ptr<McpCallTool> call = McpCallTool::create(client).value();
};

TEST_F(McpToolsDispatch, ListReturnsTheAnswerAsCompactText) {
  EXPECT_EQ(run(*list, {{"server", "docs"}}), R"({"tools":[{"inputSchema":{"type":"object"},"name":"echo"}]})");
  auto calls = client->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "tools/list");
  EXPECT_EQ(calls[0].session_id, "session-7");
  EXPECT_EQ(calls[0].server_id, "docs");
}

TEST_F(McpToolsDispatch, CallPassesToolAndArgumentsAndReturnsCompactText) {
  client->answer_with(json::parse(R"({"content":[{"type":"text","text":"ok"}],"isError":false})"));
  // The tool name mixes a dot, an underscore, a hyphen and a digit to show that all of these are
  // allowed.
  EXPECT_EQ(run(*call, {{"server", "files"}, {"tool", "read.v2_x-y"}, {"arguments", {{"path", "a"}}}}),
            R"({"content":[{"text":"ok","type":"text"}],"isError":false})");
  auto calls = client->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "tools/call");
  EXPECT_EQ(calls[0].session_id, "session-7");
  EXPECT_EQ(calls[0].server_id, "files");
  EXPECT_EQ(calls[0].tool, "read.v2_x-y");
  // The doubled braces matter: a list of pairs that start with a string becomes a JSON object,
  // here {"path":"a"}.
  EXPECT_EQ(calls[0].arguments, json({{"path", "a"}}));
  // A null answer is the text "null".
  client->answer_with(json(nullptr));
  EXPECT_EQ(run(*call, {{"server", "files"}, {"tool", "t"}, {"arguments", json::object()}}), "null");
}

TEST_F(McpToolsDispatch, PortErrorsPassUnchanged) {
  // One config error goes through the list tool and one tool error through the call tool, so both
  // the kind and the message can be seen to survive without added text.
  client->answer_with(std::unexpected(Error::config("MCP tool identity is invalid")));
  EXPECT_EQ(run(*list, {{"server", "docs"}}), "error: config: MCP tool identity is invalid");
  client->answer_with(std::unexpected(Error::tool("MCP server exited")));
  EXPECT_EQ(run(*call, {{"server", "docs"}, {"tool", "t"}, {"arguments", json::object()}}),
            "error: tool MCP server exited");
}

TEST_F(McpToolsDispatch, RefusedCallsNeverReachThePort) {
  struct Case {
    const model::Tool* tool;
    json arguments;
    std::string result;
  };
  // Each parameter is a JSON value and not a string, so rows can pass a wrong type such as an
  // array, a string or null for the arguments.
  auto call_args = [](json server, json tool, json arguments) {
    return json{{"server", std::move(server)}, {"tool", std::move(tool)}, {"arguments", std::move(arguments)}};
  };
  // A malformed argument object gives a json error from the list tool, but a tool error with its
  // own prefix from the call tool. Server names are matched with case, so "Docs" and "DOCS" are
  // refused although "docs" is configured.
  const std::vector<Case> cases = {
      {list.get(), json::object(), "error: json: missing field `server`"},
      {list.get(), {{"server", "docs"}, {"extra", 1}}, "error: json: unknown field `extra`, expected `server`"},
      {list.get(), {{"server", 5}}, "error: json: invalid type: integer `5`, expected a string"},
      {list.get(), {{"server", "Docs"}}, "error: tool MCP server is not configured"},
      {list.get(), {{"server", "other"}}, "error: tool MCP server is not configured"},
      // The call tool's refusals are not-executed errors: the session goes on after them.
      {call.get(),
       {{"server", "docs"}, {"tool", "t"}},
       "error: tool invalid mcp_call arguments: missing field `arguments`"},
      {call.get(),
       {{"server", "docs"}, {"arguments", json::object()}},
       "error: tool invalid mcp_call arguments: missing field `tool`"},
      {call.get(), call_args("DOCS", "t", json::object()), "error: tool MCP server is not configured"},
      // The server is checked before the call itself.
      {call.get(), call_args("nope", "", json::array()), "error: tool MCP server is not configured"},
      {call.get(), call_args("docs", std::string(129, 'a'), json::object()), "error: tool MCP tool call is invalid"},
      {call.get(), call_args("docs", "", json::object()), "error: tool MCP tool call is invalid"},
      {call.get(), call_args("docs", "a/b", json::object()), "error: tool MCP tool call is invalid"},
      {call.get(), call_args("docs", "a b", json::object()), "error: tool MCP tool call is invalid"},
      {call.get(), call_args("docs", "t", json::array()), "error: tool MCP tool call is invalid"},
      {call.get(), call_args("docs", "t", "text"), "error: tool MCP tool call is invalid"},
      {call.get(), call_args("docs", "t", nullptr), "error: tool MCP tool call is invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(*c.tool, c.arguments), c.result) << c.arguments.dump();
    if (c.tool == call.get()) {
      model::ToolContext context;
      // Dispatches the same arguments a second time because run() returns only text, and the error
      // kind cannot be read back from that.
      auto refused = run_async(call->dispatch_json(c.arguments, context));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), error::ErrorKind::ToolNotExecuted) << c.arguments.dump();
    }
  }
  // Has to come before the accepted call below, which does reach the port and would leave a
  // record.
  EXPECT_TRUE(client->calls().empty());
  // A name of exactly 128 allowed characters goes through.
  EXPECT_NE(run(*call, call_args("docs", std::string(128, 'a'), json::object())).rfind("error", 0), 0u);
}

TEST(McpTools, RegisterFilesBothToolsOrNone) {
  model::ToolRegistry registry;
  // With no servers the tools cannot be built, and the registry must then stay empty. The same
  // registry is used again for the successful attempt, so a failed one must not spoil it.
  auto failed = register_mcp_tools(registry, std::make_shared<ScriptedMcpClient>(std::vector<std::string>{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(registry.size(), 0u);
  auto filed = register_mcp_tools(registry, std::make_shared<ScriptedMcpClient>(std::vector<std::string>{"a"}));
  ASSERT_TRUE(filed) << filed.error().to_string();
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"mcp_call", "mcp_list_tools"}));
}

}  // namespace
}  // namespace mirvak::kernel::tools
