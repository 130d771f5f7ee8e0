// `mirvak run` end to end with playwright_test in the default tool set: a bash call that runs
// Playwright is blocked and routed to it, and a project without a local Playwright gets the
// not_configured document; a stand-in Playwright shows how the call's time-out bounds both executions.
#include "e2e/configured_run.hpp"
#include "e2e/run_program.hpp"
#include "support/expected/tool_texts.hpp"
#include "support/file_state.hpp"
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

// A project-local stand-in for Playwright: each execution takes the next line of ws/ctl/plan ("green" with
// a screenshot, or "hang"), outside the working directory so that the plan never changes the project.
void write_stand_in_playwright(const test_support::TempDir& root) {
  const std::string ctl = (root.path() / "ws" / "ctl").string();
  const std::string list_report =
      R"J({"config":{"rootDir":"tests"},"stats":{"expected":0,"unexpected":0,"skipped":1,"flaky":0,"duration":5},)J"
      R"J("suites":[{"title":"app.spec.ts","specs":[{"title":"shows the page","file":"app.spec.ts","line":3,)J"
      R"J("column":5,"tests":[{"status":"skipped","results":[]}]}]}],"errors":[]})J";
  const std::string green_report =
      R"J({"config":{"rootDir":"tests"},"stats":{"expected":1,"unexpected":0,"skipped":0,"flaky":0,"duration":40},)J"
      R"J("suites":[{"title":"app.spec.ts","specs":[{"title":"shows the page","file":"app.spec.ts","line":3,)J"
      R"J("column":5,"tests":[{"status":"expected","results":[{"attachments":[{"name":"screenshot",)J"
      R"J("contentType":"image/png","path":"test-results/shot.png"}]}]}]}]}],"errors":[]})J";
  std::string script = "#!/bin/sh\n";
  script += "case \" $* \" in *' --list '*)\n  cat > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\" <<'EOF'\n" + list_report +
            "\nEOF\n  exit 0;;\nesac\n";
  script += "n=$(( $(cat '" + ctl + "/count' 2>/dev/null || echo 0) + 1 )); echo $n > '" + ctl + "/count'\n";
  script += "case \"$(sed -n \"${n}p\" '" + ctl + "/plan')\" in\n";
  script += "green) mkdir -p test-results; printf '\\211PNG\\r\\n' > test-results/shot.png\n";
  script += "  cat > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\" <<'EOF'\n" + green_report + "\nEOF\n  exit 0;;\n";
  script += "*) exec sleep 120;;\nesac\n";
  root.write("ws/app/node_modules/.bin/playwright", script, 0755);
  root.write("ws/app/package.json", R"({"name":"app"})");
  root.write("ws/app/playwright.config.ts", "export default { use: { screenshot: 'on' } };\n");
  root.write("ws/app/tests/app.spec.ts",
             "import { test } from '@playwright/test';\ntest('shows the page', async ({ page }) => {});\n");
}

// A suite green once whose repetition runs out of the call's time is a time-out, and the next call with
// more time runs it again rather than returning a remembered failure.
TEST_F(PlaywrightRouteRun, ARepetitionOutOfTimeIsATimeOutAndALongerCallRunsAgain) {
  write_stand_in_playwright(root);
  root.write("ws/ctl/plan", "green\nhang\ngreen\ngreen\n");
  // The first green run must end well inside the call's time, however loaded the machine; the hanging
  // repetition then takes the rest of it.
  server.push(test_support::streamed_tool_call("playwright_test", R"({"working_directory":"app","timeout_secs":30})",
                                               "call_0"));
  server.push(test_support::streamed_tool_call("playwright_test", R"({"working_directory":"app","timeout_secs":60})",
                                               "call_1"));
  server.push(test_support::streamed_text_answer("Done."));

  auto r = run("run the browser tests", ProgramOptions{.timeout_seconds = 180});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  ASSERT_EQ(server.chat_requests().size(), 3u);
  const auto cut = nlohmann::json::parse(last_tool_message(1), nullptr, false);
  ASSERT_TRUE(cut.is_object()) << last_tool_message(1);
  EXPECT_EQ(cut["status"], "timed_out") << cut.dump();
  EXPECT_EQ(cut["phase"], "repeatability");
  EXPECT_EQ(cut["primary_diagnostic"]["code"], "playwright_command_timeout");
  const auto longer = nlohmann::json::parse(last_tool_message(2), nullptr, false);
  ASSERT_TRUE(longer.is_object()) << last_tool_message(2);
  EXPECT_EQ(longer["status"], "passed") << longer.dump();
  EXPECT_EQ(test_support::file_text(workspace / "ctl" / "count"), "4\n") << "both calls ran the suite";
}

}  // namespace
}  // namespace mirvak::e2e
