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
class PlaywrightRealRunBrowser : public ConfiguredRun {};

TEST_F(PlaywrightRealRunBrowser, TheServedFixturePassesAndTheJournalKeepsTheResult) {
  const fs::path modules = MIRVAK_PLAYWRIGHT_MODULES_DIR;
  const fs::path bun_dir = MIRVAK_BUN_BIN_DIR;
  ASSERT_TRUE(test_support::peer_installed("Playwright", modules / ".bin/playwright"));
  ASSERT_TRUE(test_support::peer_installed("bun", bun_dir / "bun"));
  ASSERT_TRUE(test_support::peer_installed("chromium", "/usr/bin/chromium"));
  fs::copy(fs::path(MIRVAK_TEST_DATA_DIR) / "playwright/served", workspace / "app", fs::copy_options::recursive);
  fs::copy(modules, workspace / "app/node_modules", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(root.path() / "browsers");

  server.push(test_support::streamed_tool_call("playwright_test", R"({"working_directory":"app","timeout_secs":240})",
                                               "call_0"));
  server.push(test_support::streamed_text_answer("The browser tests pass."));

  // Inside the test's own 300 s; the tool call has 240 s of them.
  ProgramOptions opts{.timeout_seconds = 280};
  opts.env_overrides["MIRVAK_TEST_PORT"] = std::to_string(test_support::unused_loopback_port());
  opts.env_overrides["MIRVAK_TEST_CHROMIUM"] = "/usr/bin/chromium";
  opts.env_overrides["PLAYWRIGHT_BROWSERS_PATH"] = (root.path() / "browsers").string();
  opts.env_overrides["PATH"] = bun_dir.string() + ":" + std::getenv("PATH");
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

TEST_F(PlaywrightRealRunBrowser, ASuiteOfFortySecondsARunPassesWithinTheDefaultTimeOutConfined) {
  const fs::path modules = MIRVAK_PLAYWRIGHT_MODULES_DIR;
  const fs::path bun_dir = MIRVAK_BUN_BIN_DIR;
  ASSERT_TRUE(test_support::peer_installed("Playwright", modules / ".bin/playwright"));
  ASSERT_TRUE(test_support::peer_installed("bun", bun_dir / "bun"));
  ASSERT_TRUE(test_support::peer_installed("chromium", "/usr/bin/chromium"));
  fs::copy(fs::path(MIRVAK_TEST_DATA_DIR) / "playwright/served", workspace / "app", fs::copy_options::recursive);
  fs::copy(modules, workspace / "app/node_modules", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(root.path() / "browsers");
  // Each run of the suite takes about 40 s; the call's 120 s hold the listing, the acceptance file and
  // both runs.
  {
    std::ofstream spec(workspace / "app/e2e/greeting.spec.ts", std::ios::trunc);
    spec << "import { test, expect } from '@playwright/test';\n\n"
            "test('shows the greeting after a while', async ({ page }) => {\n"
            "  test.setTimeout(90000);\n"
            "  await page.goto('/');\n"
            "  await page.waitForTimeout(34000);\n"
            "  await expect(page.locator('h1')).toHaveText('Hello');\n"
            "});\n";
  }

  server.push(test_support::streamed_tool_call("playwright_test", R"({"working_directory":"app"})", "call_0"));
  server.push(test_support::streamed_text_answer("The slow suite passes."));

  ProgramOptions opts{.timeout_seconds = 280};
  opts.env_overrides["MIRVAK_TEST_PORT"] = std::to_string(test_support::unused_loopback_port());
  opts.env_overrides["MIRVAK_TEST_CHROMIUM"] = "/usr/bin/chromium";
  opts.env_overrides["PLAYWRIGHT_BROWSERS_PATH"] = (root.path() / "browsers").string();
  opts.env_overrides["PATH"] = bun_dir.string() + ":" + std::getenv("PATH");
  // Every process of the run is confined, the browser and the project's server included.
  opts.env_overrides["MIRVAK_PROTECTED_ACCEPTANCE"] = "1";
  auto r = run("run the slow browser tests", opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  std::string result;
  for (const auto& m : (*sent.back().json)["messages"]) {
    if (m.value("role", "") == "tool") result = m.value("content", "");
  }
  const auto document = nlohmann::json::parse(result, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(document.is_object()) << result;
  EXPECT_EQ(document["status"], "passed") << result;
  EXPECT_EQ(document["repeatability"]["executions"], 2) << result;
  EXPECT_GE(document["repeatability"]["first_process_duration_ms"].get<std::uint64_t>(), 34000u) << result;
}

}  // namespace
}  // namespace mirvak::e2e
