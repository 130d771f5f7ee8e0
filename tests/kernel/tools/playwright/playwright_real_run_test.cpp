// Real Playwright runs of a small fixture project (one passing test, one failing on purpose) with
// the system's chromium, through the managed process and read back into a summary.
#include <gtest/gtest.h>

#include "../tool_test_util.hpp"
#include "adapters/process_runner.hpp"
#include "kernel/tools/playwright/managed_process.hpp"
#include "kernel/tools/playwright/report.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

namespace fs = std::filesystem;
using testing::run_async;
using testing::Workspace;

// Serves both as the precondition checked in SetUp and as the value handed to the run in
// MIRVAK_TEST_CHROMIUM.
constexpr const char* kSystemChromium = "/usr/bin/chromium";

class PlaywrightFixtureBrowser : public ::testing::Test {
 protected:
  // The recursive copy creates app, so it must come before the link inside it. The installed
  // modules are linked and not copied, and the browsers folder stays empty on purpose.
  void SetUp() override {
    const fs::path modules = MIRVAK_PLAYWRIGHT_MODULES_DIR;
    ASSERT_TRUE(fs::exists(modules / ".bin/playwright")) << "run scripts/setup.sh: " << modules << " is missing";
    ASSERT_TRUE(fs::exists(kSystemChromium)) << "run scripts/setup.sh: chromium is not installed";
    fs::copy(fs::path(MIRVAK_TEST_DATA_DIR) / "playwright/fixture", ws_.at("app"), fs::copy_options::recursive);
    fs::create_directory_symlink(modules, ws_.at("app/node_modules"));
    auto made = RunFolder::create(ws_.root().string(), ws_.root().string(), "r1");
    ASSERT_TRUE(made) << made.error().to_string();
    folder_ = std::move(*made);
    fs::create_directories(ws_.at("browsers"));
  }

  // A function that returns a value cannot use ASSERT, so each failed step is recorded with EXPECT
  // and an empty summary is returned; this keeps the code from reading a missing result.
  PlaywrightReportSummary run_suite(const std::string& config) {
    auto ctx = ws_.context();
    ctx.subprocess_runner = std::make_shared<adapters::AsyncProcessRunner>();
    const std::string report = folder_->file("report.json");
    // The limit of 240 seconds equals the four minutes of the outer wait.
    auto out = run_async(run_managed_playwright_process(ws_.at("app/node_modules/.bin/playwright").string(),
                                                        {"test", "--config", config, "--reporter=json"},
                                                        ws_.at("app").string(), report, 240, ctx),
                         // A real browser on a loaded machine: bounded by the run's own limit, not the default.
                         std::chrono::minutes(4));
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return {};
    // Both configurations contain a test that fails, so 1 is the right exit code for either; 0
    // would mean that the failure was lost.
    EXPECT_EQ(out->exit_code, 1) << out->stderr_bytes;
    const auto value = read_report_json(*folder_, "report.json", out->stdout_bytes);
    EXPECT_TRUE(value) << "no report: " << out->stdout_bytes << out->stderr_bytes;
    if (!value) return {};
    return summarize_report(*value, ws_.root().string(), ws_.at("app").string());
  }

  // The order of the members matters. ws_ must be built before browsers_, which takes its path
  // from it, and destruction runs backwards, so the environment is restored before the workspace
  // goes away.
  Workspace ws_;
  std::shared_ptr<const RunFolder> folder_;
  // No browser of Playwright's own can be found, whatever the machine's cache holds.
  test_support::ScopedEnv browsers_{"PLAYWRIGHT_BROWSERS_PATH", (ws_.at("browsers")).c_str()};
  test_support::ScopedEnv chromium_{"MIRVAK_TEST_CHROMIUM", kSystemChromium};
};

TEST_F(PlaywrightFixtureBrowser, FailingTestIsSummarisedWithoutColourCodes) {
  const auto s = run_suite("playwright.config.ts");
  EXPECT_EQ(s.tests, (std::vector<std::string>{"greets the visitor", "fails on purpose"}));
  EXPECT_EQ(s.passed, 1u);
  EXPECT_EQ(s.unexpected, 1u);
  EXPECT_EQ(s.spec_files, std::vector<std::string>{"app/tests/page.spec.ts"});
  EXPECT_EQ(s.root_dir, "app/tests");
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_EQ(s.failures[0]["test"], "fails on purpose");
  EXPECT_EQ(s.failures[0]["location"], "page.spec.ts:8:1");
  // The summary may carry the message with its colour codes, so they are stripped here before the
  // text is searched; a code in the middle of a phrase would break the match.
  const std::string message = strip_ansi(s.failures[0]["message"].get<std::string>());
  EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
  EXPECT_NE(message.find("toHaveText(expected) failed"), std::string::npos) << message;
  EXPECT_NE(message.find("Expected: \"Goodbye\""), std::string::npos) << message;
}

TEST_F(PlaywrightFixtureBrowser, WithoutABrowserPathPlaywrightFindsNoBrowser) {
  const auto s = run_suite("playwright.browserless.config.ts");
  // Both tests fail, but the summary describes only the first of them, so the count is 2 and the
  // list has one entry.
  EXPECT_EQ(s.unexpected, 2u);
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_EQ(s.failures[0]["test"], "greets the visitor");
  const std::string message = strip_ansi(s.failures[0]["message"].get<std::string>());
  // The path in the message must start in the empty browsers folder, which proves that
  // PLAYWRIGHT_BROWSERS_PATH reached the process and that no browser cache of the machine was
  // used.
  EXPECT_TRUE(
      message.starts_with("Error: browserType.launch: Executable doesn't exist at " + ws_.at("browsers").string()))
      << message;
  EXPECT_NE(message.find("npx playwright install"), std::string::npos) << message;
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright
