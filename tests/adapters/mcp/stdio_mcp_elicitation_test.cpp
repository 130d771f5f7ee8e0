// Questions a server asks while a request runs: relayed to the user when the server may ask, or
// answered with an error; either way the request goes on to its own response.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_fixture.hpp"

namespace mirvak::adapters::mcp::testing {
namespace {

using kernel::ports::McpElicitationAccept;
using kernel::ports::McpElicitationCancel;
using kernel::ports::McpElicitationDecline;

// Makes a test server ask a question in the middle of a tool call and checks the JSON-RPC answer
// it gets back. A test sets the user's reply on the rig's interaction port, calls the ask tool
// through answer_to and compares the answer that the tool's result carries. The port also records
// the questions that reached it, which tells a relayed question from one refused beforehand.
// Refusals and port failures both come back as an error object with code -32000.
json form_params() {
  return json::parse(R"({"message":"Your name?","requestedSchema":{"type":"object",
      "properties":{"name":{"type":"string","title":"Name"}},"required":["name"]}})");
}

// The client's answer, as the server received it.
json answer_to(McpRig& rig, json arguments, std::string tool = "ask") {
  auto called = rig.call(std::move(tool), std::move(arguments));
  EXPECT_TRUE(called) << called.error().to_string();
  // A failed call yields a null value, so the comparison in the test fails too, without reading a
  // result that is not there.
  return called ? (*called)["answer"] : json();
}

TEST(StdioMcpElicitation, AcceptedFormRoundTrip) {
  McpRig rig("normal", true);
  // The question carries the numeric id 7, and the answer must repeat it as a number, not as text.
  json answer = answer_to(rig, {{"params", form_params()}, {"request_id", 7}});
  EXPECT_EQ(answer, json::parse(R"({"id":7,"jsonrpc":"2.0","result":{"action":"accept","content":{"name":"Ada"}}})"));
  auto asked = rig.interaction->asked();
  // The size is asserted first because the lines below index the first entry.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "session-1");
  EXPECT_EQ(asked[0].second.server_name, "srv");
  // The parameters name no mode, so a question without one counts as a form.
  EXPECT_EQ(asked[0].second.mode, "form");
  EXPECT_EQ(asked[0].second.message, "Your name?");
  EXPECT_EQ(asked[0].second.requested_schema, form_params()["requestedSchema"]);
}

TEST(StdioMcpElicitation, DeclineAndCancel) {
  McpRig rig("normal", true);
  rig.interaction->answer_with(McpElicitationDecline{});
  // Without a request_id the test server asks under the id "q-1", which the answer repeats.
  EXPECT_EQ(answer_to(rig, {{"params", form_params()}}),
            json::parse(R"({"id":"q-1","jsonrpc":"2.0","result":{"action":"decline"}})"));
  rig.interaction->answer_with(McpElicitationCancel{});
  // A null id is still answered, with null in its place. Neither decline nor cancel carries a
  // content member.
  EXPECT_EQ(answer_to(rig, {{"params", form_params()}, {"request_id", nullptr}}),
            json::parse(R"({"id":null,"jsonrpc":"2.0","result":{"action":"cancel"}})"));
}

TEST(StdioMcpElicitation, RefusedQuestionsAreAnsweredWithAnError) {
  // Takes one member out of otherwise valid parameters, so the refusal can come from that member
  // alone.
  auto without = [](const char* member) {
    json params = form_params();
    params.erase(member);
    return params;
  };
  json url_mode = form_params();
  url_mode["mode"] = "url";
  json not_text = form_params();
  not_text["message"] = 5;
  // The schema still requires "name" while offering no properties; the expected message shows that
  // the property count is what gets reported.
  json no_properties = form_params();
  no_properties["requestedSchema"]["properties"] = json::object();

  struct Case {
    const char* what;
    bool allowed;
    std::string tool;
    json arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"server not selected",
       false,
       "ask",
       {{"params", form_params()}},
       "tool MCP server is not selected for mobile elicitation"},
      {"other client method",
       true,
       "ask_other",
       {{"params", form_params()}},
       "tool MCP server requested an unsupported client method"},
      {"no params", true, "ask", json::object(), "tool MCP elicitation params are invalid"},
      {"params not an object", true, "ask", {{"params", json::array()}}, "tool MCP elicitation params are invalid"},
      {"no message", true, "ask", {{"params", without("message")}}, "tool MCP elicitation message is missing"},
      {"message not text", true, "ask", {{"params", not_text}}, "tool MCP elicitation message is missing"},
      {"no schema", true, "ask", {{"params", without("requestedSchema")}}, "tool MCP elicitation schema is missing"},
      {"url mode", true, "ask", {{"params", url_mode}}, "tool only MCP form elicitation is mobile actionable"},
      {"empty form", true, "ask", {{"params", no_properties}}, "tool MCP elicitation schema property count is invalid"},
  };
  for (const auto& c : cases) {
    // Whether the server may ask is fixed when the rig is built, and a fresh rig also starts with
    // no recorded questions.
    McpRig rig("normal", c.allowed);
    json answer = answer_to(rig, c.arguments, c.tool);
    json expected = {{"error", {{"code", -32000}, {"message", c.message}}}, {"id", "q-1"}, {"jsonrpc", "2.0"}};
    EXPECT_EQ(answer, expected) << c.what;
    // The port saw nothing, so the refusal came before the user could be bothered.
    EXPECT_TRUE(rig.interaction->asked().empty()) << c.what;
  }
}

TEST(StdioMcpElicitation, PortFailureIsSentToTheServerCutTo240Characters) {
  McpRig rig("normal", true);
  rig.interaction->answer_with(std::unexpected(Error::session(std::string(300, 'z'))));
  json answer = answer_to(rig, {{"params", form_params()}});
  // The limit of 240 covers the prefix as well: "session: " takes 9 characters, which leaves 231
  // of the 300 letters.
  EXPECT_EQ(answer["error"]["message"], "session: " + std::string(240 - 9, 'z'));
  EXPECT_EQ(answer["error"]["code"], -32000);
  // The request itself succeeded: the server keeps running.
  auto listed = rig.list();
  EXPECT_TRUE(listed) << listed.error().to_string();
}

}  // namespace
}  // namespace mirvak::adapters::mcp::testing
