// `mirvak run` end to end with a real browser run: the scripted model calls playwright_test on a
// small served project (real Playwright, the system's chromium, the real bun for its acceptance
// file), then answers; the journal keeps the passed result.
#include "adapters/fs_wal.hpp"
#include "e2e/configured_run.hpp"
#include "e2e/run_program.hpp"
#include "support/build_paths.hpp"
#include "support/loopback_port.hpp"
#include "support/model_server.hpp"
#include "support/peers.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

// "Browser": the test command runs one browser suite at a time (cmake/SuiteTests.cmake).
class PlaywrightRealRunBrowser : public ConfiguredRun {
 protected:
  /// The served fixture in the workspace's "app" with the real Playwright, and the options that run it
  /// with the system's chromium and the real bun, inside the test's own 300 s.
  void serve_fixture(ProgramOptions& opts) {
    const fs::path modules = MIRVAK_PLAYWRIGHT_MODULES_DIR;
    const fs::path bun_dir = MIRVAK_BUN_BIN_DIR;
    ASSERT_TRUE(test_support::peer_installed("Playwright", modules / ".bin/playwright"));
    ASSERT_TRUE(test_support::peer_installed("bun", bun_dir / "bun"));
    ASSERT_TRUE(test_support::peer_installed("chromium", "/usr/bin/chromium"));
    fs::copy(fs::path(MIRVAK_TEST_DATA_DIR) / "playwright/served", workspace / "app", fs::copy_options::recursive);
    fs::copy(modules, workspace / "app/node_modules", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(root.path() / "browsers");
    opts.timeout_seconds = 280;
    opts.env_overrides["MIRVAK_TEST_PORT"] = std::to_string(test_support::unused_loopback_port());
    opts.env_overrides["MIRVAK_TEST_CHROMIUM"] = "/usr/bin/chromium";
    opts.env_overrides["PLAYWRIGHT_BROWSERS_PATH"] = (root.path() / "browsers").string();
    opts.env_overrides["PATH"] = bun_dir.string() + ":" + std::getenv("PATH");
  }

  /// The one playwright_test result the model was sent.
  [[nodiscard]] nlohmann::json sent_result() const {
    std::string result;
    for (const auto& request : server.chat_requests()) {
      if (!request.json) continue;
      for (const auto& m : (*request.json)["messages"]) {
        if (m.value("role", "") == "tool") result = m.value("content", "");
      }
    }
    return nlohmann::json::parse(result, nullptr, /*allow_exceptions=*/false);
  }
};

TEST_F(PlaywrightRealRunBrowser, TheServedFixturePassesAndTheJournalKeepsTheResult) {
  ProgramOptions opts;
  serve_fixture(opts);
  ASSERT_FALSE(HasFatalFailure());
  // The tool call has 240 s of the program's 280.
  server.push(test_support::streamed_tool_call("playwright_test", R"({"working_directory":"app","timeout_secs":240})",
                                               "call_0"));
  server.push(test_support::streamed_text_answer("The browser tests pass."));
  auto r = run("run the browser tests", opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("The browser tests pass."), std::string::npos) << r.out;

  std::vector<fs::path> sessions;
  for (const auto& e : fs::directory_iterator(home / "sessions")) sessions.push_back(e.path());
  ASSERT_EQ(sessions.size(), 1u);
  auto entries = adapters::FsWal::load_entries(sessions.front());
  ASSERT_TRUE(entries) << entries.error().to_string();
  std::optional<std::string> result;
  for (const auto& entry : *entries) {
    const auto* call = std::get_if<kernel::model::AssistantToolCalls>(&entry.payload);
    if (call && call->name == "playwright_test" && call->result) result = call->result;
  }
  ASSERT_TRUE(result) << "no playwright_test result in the journal";
  const auto document = nlohmann::json::parse(*result, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(document.is_object()) << *result;
  EXPECT_EQ(document["status"], "passed") << *result;
  EXPECT_EQ(document["repeatability"]["executions"], 2);
  EXPECT_EQ(document["adjacent_validation"]["framework"], "bun:test");
}

TEST_F(PlaywrightRealRunBrowser, ASuiteOfThirtySecondsARunPassesWithinTheDefaultTimeOutConfined) {
  ProgramOptions opts;
  serve_fixture(opts);
  ASSERT_FALSE(HasFatalFailure());
  // Each run of the suite takes about 30 s; the call's 120 s hold the listing, the acceptance file and
  // both runs. The rest is the margin a cold start on two busy processors takes (the browser's start,
  // the confinement, the listing: about 55 s of it there).
  {
    std::ofstream spec(workspace / "app/e2e/greeting.spec.ts", std::ios::trunc);
    spec << "import { test, expect } from '@playwright/test';\n\n"
            "test('shows the greeting after a while', async ({ page }) => {\n"
            "  test.setTimeout(90000);\n"
            "  await page.goto('/');\n"
            "  await page.waitForTimeout(20000);\n"
            "  await expect(page.locator('h1')).toHaveText('Hello');\n"
            "});\n";
  }

  server.push(test_support::streamed_tool_call("playwright_test", R"({"working_directory":"app"})", "call_0"));
  server.push(test_support::streamed_text_answer("The slow suite passes."));
  // Every process of the run is confined, the browser and the project's server included.
  opts.env_overrides["MIRVAK_PROTECTED_ACCEPTANCE"] = "1";
  auto r = run("run the slow browser tests", opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  ASSERT_EQ(server.chat_requests().size(), 2u);
  const auto document = sent_result();
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["status"], "passed") << document;
  EXPECT_EQ(document["repeatability"]["executions"], 2) << document;
  EXPECT_GE(document["repeatability"]["first_process_duration_ms"].get<std::uint64_t>(), 20000u) << document;
}

TEST_F(PlaywrightRealRunBrowser, AConfinedSuitePassesWithAHomeOfAHundredCharacters) {
  ProgramOptions opts;
  serve_fixture(opts);
  ASSERT_FALSE(HasFatalFailure());
  // The browser's sockets live in the room's temporary folder, whatever the length of the home's path.
  const std::string lead = (root.path() / "h").string();
  const fs::path long_home = lead + std::string(100 - lead.size(), 'h');
  ASSERT_EQ(long_home.string().size(), 100u);
  fs::create_directories(long_home);
  fs::copy_file(home / "config.toml", long_home / "config.toml");
  home = long_home;
  server.push(test_support::streamed_tool_call("playwright_test", R"({"working_directory":"app","timeout_secs":240})",
                                               "call_0"));
  server.push(test_support::streamed_text_answer("The browser tests pass."));
  opts.env_overrides["MIRVAK_PROTECTED_ACCEPTANCE"] = "1";
  auto r = run("run the browser tests", opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  const auto document = sent_result();
  ASSERT_TRUE(document.is_object());
  ASSERT_EQ(document["status"], "passed") << document;
  EXPECT_EQ(document["repeatability"]["executions"], 2) << document;
}

}  // namespace
}  // namespace mirvak::e2e
