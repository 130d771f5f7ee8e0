// Which tool results are read for a route, and what they name.
#include "kernel/engine/session/named_route.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::engine {
namespace {

using model::Message;

TEST(NamedRoute, OnlyResultsWhoseTextMayHoldARouteAreRead) {
  const std::string demand =
      R"({"category":"tool_route_required","rejected_tool":"bash","forbidden_tool":"bash","code":"use_owner",)"
      R"("owner_tool":"playwright_test","required_tool":"playwright_test","rejected_action":"shell_playwright",)"
      R"("instruction":"Run playwright_test instead."})";
  auto escaped = [&](std::string_view word, std::string_view as) {
    std::string text = demand;
    text.replace(text.find(word), word.size(), as);
    return text;
  };
  struct Case {
    std::string content;
    bool read;
    bool names;
  };
  const Case cases[] = {
      {demand, true, true},
      {escaped("tool_route_required", R"(tool\u005Froute_required)"), true, true},
      {escaped("tool_route_required", R"(\u0074ool_route_required)"), true, true},
      // A blob's projection of a text with ESC and BEL, or of a JSON file with escaped accents.
      {R"({"blob":{"bytes":20000},"prefix":{"bytes":"\u001b[1mbold\u001b[0m\u0007"},"omitted_bytes":1})", false, false},
      {R"({"name":"caf\u00e9","note":"\ud83d\ude00"})", false, false},
      // An escape of another letter than the words' is no route either, but costs a read.
      {R"({"category":"\u0041"})", false, false},
      {R"({"category":"\u006f"})", true, false},
      {"plain text holding tool_route_required", false, false},
      {R"(["tool_route_required"])", false, false},
      {R"({"category":"tool_route_required"})", true, false},  // its texts are missing
      {R"({"status":"failed","executor_policy":{"tool":"bash","required_tool":"edit","forbidden_tool":"bash",)"
       R"("instruction":"Fix it."}})",
       true, true},
      {R"({"status":"passed","executor_policy":{"tool":"bash","required_tool":"edit","forbidden_tool":"bash",)"
       R"("instruction":"Fix it."}})",
       true, false},
      {R"({"truncated":"\u00)", false, false},  // an escape cut short
  };
  for (const auto& c : cases) {
    const Message message = Message::tool("c1", "bash", c.content);
    EXPECT_EQ(may_name_route(message), c.read) << c.content;
    EXPECT_EQ(named_route(message).has_value(), c.names) << c.content;
  }
  EXPECT_EQ(named_route(Message::tool("c1", "bash", demand)),
            (NamedRoute{"use_owner", "playwright_test", "playwright_test", "bash", "shell_playwright",
                        "Run playwright_test instead."}));
  // Only a tool's result names a route, and only one of the tool it rejects.
  EXPECT_FALSE(named_route(Message::user(demand)));
  EXPECT_FALSE(named_route(Message::tool("c1", "edit", demand)));
}

}  // namespace
}  // namespace mirvak::kernel::engine
