// Top-level argument checks and follow-up routes from the current exchange.
#include "kernel/engine/tool_runtime/tool_follow_up.hpp"

#include <gtest/gtest.h>

#include <random>

#include "kernel/engine/session/session.hpp"

#include "kernel/engine/tool_runtime/fakes.hpp"

namespace mirvak::kernel::engine::tool_runtime {
namespace {

using tool_fakes::ScriptedTool;

TEST(ValidateArgsShape, TopLevelChecksOnly) {
  ScriptedTool tool("t");
  struct Case {
    nlohmann::json schema;
    nlohmann::json args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{{"type", "array"}}, "anything", ""},
      {{{"type", "object"}}, nlohmann::json::array(), "tool tool arguments must be a JSON object"},
      {{{"type", "object"}, {"required", {"path"}}},
       nlohmann::json::object(),
       "tool missing required tool argument: path"},
      {{{"type", "object"}, {"required", {1, "b", "a"}}}, {{"a", 1}}, "tool missing required tool argument: b"},
      {{{"type", "object"}, {"additionalProperties", false}},
       {{"zeta", 1}, {"beta", 2}},
       "tool unknown tool argument: beta"},
      {{{"type", "object"}, {"additionalProperties", false}, {"properties", {{"a", {}}}}},
       {{"a", 1}, {"b", 1}},
       "tool unknown tool argument: b"},
      {{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}}, {{"a", 5}}, ""},  // types unchecked
  };
  for (const auto& c : cases) {
    tool.schema = c.schema;
    const auto result = validate_args_shape(tool, c.args);
    EXPECT_EQ(result ? std::string() : result.error().to_string(), c.error) << c.schema.dump();
    if (!result) {
      EXPECT_EQ(result.error().kind(), error::ErrorKind::Tool);
    }
  }
}

class RouteTest : public ::testing::Test {
 protected:
  RouteTest() {
    for (const char* name : {"playwright_test", "bash", "edit"})
      registry_.register_tool(std::make_shared<ScriptedTool>(name));
  }
  static RouteHistoryEntry user(std::string id) { return {std::move(id), model::Message::user("go")}; }
  static RouteHistoryEntry tool(std::string id, std::string name, std::string content) {
    return {std::move(id), model::Message::tool("call-" + id, name, std::move(content))};
  }
  static std::string demand(const std::string& tool, const std::string& forbidden = "") {
    const std::string f = forbidden.empty() ? tool : forbidden;
    return R"({"category":"tool_route_required","rejected_tool":")" + tool + R"(","forbidden_tool":")" + f +
           R"(","code":"use_owner","owner_tool":"playwright_test","required_tool":"playwright_test",)"
           R"("rejected_action":"shell_playwright","instruction":"Run playwright_test instead."})";
  }
  model::ToolRegistry registry_;
};

TEST_F(RouteTest, RouteDemandedByAResultHoldsUntilTheRequiredToolRuns) {
  std::vector<RouteHistoryEntry> history{user("u1"), tool("t1", "bash", demand("bash"))};
  const auto route = active_tool_route_in(history, std::nullopt, registry_);
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (ActiveToolRoute{"use_owner", "playwright_test", "playwright_test", "bash", "shell_playwright",
                                     "Run playwright_test instead."}));
  EXPECT_TRUE(route->rejects("bash"));
  EXPECT_FALSE(route->rejects("edit"));
  // A later result of the required tool clears it, even when that result is not JSON.
  history.push_back(tool("t2", "playwright_test", "plain text"));
  EXPECT_FALSE(active_tool_route_in(history, std::nullopt, registry_));
  // Blank space around the object is still the object; other JSON values demand nothing.
  history.push_back(tool("t3", "bash", " \r\n\t" + demand("bash") + "\n"));
  EXPECT_TRUE(active_tool_route_in(history, std::nullopt, registry_));
  for (const char* content : {"[{}]", " 42", "\"{\"", ""}) {
    EXPECT_FALSE(active_tool_route_in({user("u1"), tool("t1", "bash", content)}, std::nullopt, registry_)) << content;
  }
}

// Objects whose text names no route are passed over unread; a route's words behind escapes still count.
TEST_F(RouteTest, ARouteIsFoundWhateverItsTextEscapes) {
  std::string escaped = demand("bash");
  escaped.replace(escaped.find("tool_route_required"), 19, R"(tool\u005froute_required)");
  std::string escaped_policy =
      R"({"status":"failed","executor\u005fpolicy":{"tool":"playwright_test","required_tool":"edit",)"
      R"("forbidden_tool":"bash","instruction":"Fix the test file."}})";
  EXPECT_TRUE(active_tool_route_in({user("u1"), tool("t1", "bash", escaped)}, std::nullopt, registry_));
  EXPECT_TRUE(
      active_tool_route_in({user("u1"), tool("t1", "playwright_test", escaped_policy)}, std::nullopt, registry_));
  const std::string projection = R"({"blob":{"bytes":20000},"prefix":{"bytes":"line 1"},"omitted_bytes":11808})";
  EXPECT_FALSE(active_tool_route_in({user("u1"), tool("t1", "grep", projection)}, std::nullopt, registry_));
}

TEST_F(RouteTest, RoutesThatCannotBeBuiltOrBelongToAnEarlierExchange) {
  // "forbidden_tool" names another tool than the message's own.
  EXPECT_FALSE(active_tool_route_in({user("u1"), tool("t1", "bash", demand("bash", "edit"))}, std::nullopt, registry_));
  // The required and forbidden tools are the same.
  EXPECT_FALSE(active_tool_route_in({user("u1"), tool("t1", "playwright_test", demand("playwright_test"))},
                                    std::nullopt, registry_));
  // An unregistered tool.
  model::ToolRegistry small;
  small.register_tool(std::make_shared<ScriptedTool>("bash"));
  EXPECT_FALSE(active_tool_route_in({user("u1"), tool("t1", "bash", demand("bash"))}, std::nullopt, small));
  // A new user message starts a new exchange.
  EXPECT_FALSE(active_tool_route_in({tool("t1", "bash", demand("bash")), user("u2")}, std::nullopt, registry_));
  // The last external interaction's user message starts the exchange, not a later user message.
  EXPECT_TRUE(
      active_tool_route_in({user("u1"), tool("t1", "bash", demand("bash")), user("u2")}, std::string("u1"), registry_));
}

TEST_F(RouteTest, RouteDemandedByAnExecutorPolicy) {
  const std::string failed =
      R"({"status":"failed","executor_policy":{"tool":"playwright_test","required_tool":"edit","forbidden_tool":"bash",)"
      R"("instruction":"Fix the test file."},"primary_diagnostic":{"code":"  selector_missing "}})";
  auto route = active_tool_route_in({user("u1"), tool("t1", "playwright_test", failed)}, std::nullopt, registry_);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->kind, "exclusive_tool_required");
  EXPECT_EQ(route->rejected_action, "selector_missing");
  EXPECT_EQ(route->forbidden_tool, "bash");
  // Without a diagnostic code the action is "owner_tool_follow_up"; a passing run demands nothing.
  std::string no_code = failed.substr(0, failed.find(R"(,"primary_diagnostic")")) + "}";
  EXPECT_EQ(active_tool_route_in({user("u1"), tool("t1", "playwright_test", no_code)}, std::nullopt, registry_)
                ->rejected_action,
            "owner_tool_follow_up");
  std::string passed = failed;
  passed.replace(passed.find("failed"), 6, "passed");
  EXPECT_FALSE(active_tool_route_in({user("u1"), tool("t1", "playwright_test", passed)}, std::nullopt, registry_));
}

// A session finds the route by its history's index as a scan of the same history finds it: sessions of
// user messages, results that demand a route, results of other tools and of the required tool, an
// interaction's user message, and a history past its cap, so that the oldest exchanges are evicted.
TEST_F(RouteTest, ASessionFindsTheRouteAScanOfItsHistoryFinds) {
  std::mt19937 random(7);
  const std::string executor =
      R"({"status":"failed","executor_policy":{"tool":"playwright_test","required_tool":"edit","forbidden_tool":"bash",)"
      R"("instruction":"Fix the test file."}})";
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Session session = Session::new_session("s", "/tmp", model::TaskStoreSchema{}, false);
    std::vector<RouteHistoryEntry> history;
    const int length = round < 50 ? 1 + static_cast<int>(random() % 40) : 4200;
    for (int i = 0; i < length; ++i) {
      const std::string id = "e" + std::to_string(i);
      const std::string call = "c" + std::to_string(i);
      std::vector<RouteHistoryEntry> unit;
      switch (random() % (round < 50 ? 7 : 3)) {
        case 0:
          unit.push_back(user(id));
          break;
        case 1:
          unit.push_back({id, model::Message::assistant("", {{call, "function", {"bash", "{}"}}})});
          unit.push_back({id + "r", model::Message::tool(call, "bash", demand("bash"))});
          break;
        case 2:
          unit.push_back({id, model::Message::assistant("", {{call, "function", {"grep", "{}"}}})});
          unit.push_back({id + "r", model::Message::tool(call, "grep", R"({"lines":"[1m"})")});
          break;
        case 3:
          unit.push_back({id, model::Message::assistant("", {{call, "function", {"playwright_test", "{}"}}})});
          unit.push_back({id + "r", model::Message::tool(call, "playwright_test", "ran")});
          break;
        case 4:
          unit.push_back({id, model::Message::assistant("", {{call, "function", {"playwright_test", "{}"}}})});
          unit.push_back({id + "r", model::Message::tool(call, "playwright_test", executor)});
          break;
        case 5:
          unit.push_back({id, model::Message::assistant("", {{call, "function", {"edit", "{}"}}})});
          unit.push_back({id + "r", model::Message::tool(call, "edit", "done")});
          break;
        default:
          unit.push_back({id, model::Message::assistant("thinking", {})});
      }
      for (auto& entry : unit) {
        session.push_message_with_id(entry.message, entry.id);
        history.push_back(std::move(entry));
      }
    }
    // The session's history after its evictions is what the scan reads.
    std::vector<RouteHistoryEntry> kept;
    for (const auto& entry : session.snapshot_context_history().history) kept.push_back({entry.id, entry.message});
    if (round >= 50) {
      ASSERT_LT(kept.size(), history.size());
    }
    EXPECT_EQ(active_tool_route(session, registry_), active_tool_route_in(kept, std::nullopt, registry_));
  }
}

}  // namespace
}  // namespace mirvak::kernel::engine::tool_runtime
