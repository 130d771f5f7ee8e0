// `mirvak run` end to end with playwright_test in the default tool set: a bash call that runs
// Playwright is blocked and routed to it, and a project without a local Playwright gets the
// not_configured document.
#include "e2e/configured_run.hpp"
#include "e2e/run_program.hpp"
#include "support/expected/tool_texts.hpp"
#include "support/model_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

class PlaywrightRouteRun : public ConfiguredRun {
 protected:
  /// The content of the tool message of chat request `index` (the last one it holds).
  std::string last_tool_message(std::size_t index) {
    const auto sent = server.chat_requests();
    if (sent.size() <= index || !sent[index].json) return "<no request " + std::to_string(index) + ">";
    std::string content = "<no tool message>";
    for (const auto& m : (*sent[index].json)["messages"]) {
      if (m.value("role", "") == "tool") content = m.value("content", "");
    }
    return content;
  }
};

TEST_F(PlaywrightRouteRun, BashPlaywrightIsRoutedAndAnUnconfiguredProjectIsReported) {
  root.write("ws/package.json", R"({"scripts":{"e2e":"playwright test"}})");
  server.push(test_support::streamed_tool_call("bash", R"({"command":"touch ran && npx playwright test"})", "call_0"));
  server.push(test_support::streamed_tool_call("bash", R"({"command":"touch ran2; npm run e2e"})", "call_1"));
  server.push(test_support::streamed_tool_call("playwright_test", R"({"working_directory":"."})", "call_2"));
  server.push(
      test_support::streamed_tool_call("playwright_test", R"({"working_directory":".","timeout_secs":0})", "call_3"));
  server.push(test_support::streamed_text_answer("Understood."));

  auto r = run("run the browser tests", ProgramOptions{.timeout_seconds = 120});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 5u);
  std::vector<std::string> offered;
  for (const auto& t : (*sent[0].json)["tools"]) offered.push_back(t["function"]["name"]);
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, test_support::expected::default_tool_names_in_byte_order());

  for (std::size_t i : {1u, 2u}) {
    const std::string blocked = last_tool_message(i);
    EXPECT_NE(blocked.find("tool_route_required"), std::string::npos) << blocked;
    EXPECT_NE(blocked.find("exclusive_tool_required"), std::string::npos) << blocked;
    EXPECT_NE(blocked.find(i == 1 ? "explicit_playwright_command" : "playwright_package_script"), std::string::npos)
        << blocked;
  }
  EXPECT_FALSE(fs::exists(workspace / "ran")) << "a routed command never runs";
  EXPECT_FALSE(fs::exists(workspace / "ran2"));

  const auto document = nlohmann::json::parse(last_tool_message(3), nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(document.is_object()) << last_tool_message(3);
  EXPECT_EQ(document["status"], "not_configured");
  EXPECT_EQ(document["primary_diagnostic"]["observed_facts"]["network_install_attempted"], false);
  EXPECT_EQ(document["primary_diagnostic"]["observed_facts"]["searched"], "node_modules/.bin/playwright");
  EXPECT_FALSE(fs::exists(workspace / ".mirvak" / "playwright-runs"));

  EXPECT_NE(last_tool_message(4).find("playwright_test timeout_secs must be between 1 and 530"), std::string::npos)
      << last_tool_message(4);
}

}  // namespace
}  // namespace mirvak::e2e
