// playwright_test's whole run with the real Playwright, the system's chromium and the real bun, on
// a small served project: Playwright starts its page server, the bun acceptance file runs first.
// Each test launches chromium, so they are few and generously bounded.
#include <unistd.h>

#include <gtest/gtest.h>

#include "../tool_test_util.hpp"
#include "adapters/process_runner.hpp"
#include "kernel/tools/playwright/playwright_test_tool.hpp"
#include "support/build_paths.hpp"
#include "support/file_state.hpp"
#include "support/loopback_port.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_async;
using testing::Workspace;

constexpr const char* kServedChromium = "/usr/bin/chromium";

class PlaywrightServedRunBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path modules = MIRVAK_PLAYWRIGHT_MODULES_DIR;
    const fs::path bun = fs::path(MIRVAK_BUN_BIN_DIR) / "bun";
    ASSERT_TRUE(test_support::peer_installed("Playwright", modules / ".bin/playwright"));
    ASSERT_TRUE(test_support::peer_installed("bun", bun));
    ASSERT_TRUE(test_support::peer_installed("chromium", kServedChromium));
    fs::copy(fs::path(MIRVAK_TEST_DATA_DIR) / "playwright/served", ws_.at("app"), fs::copy_options::recursive);
    // A copy, not a link: the executable must lie inside the workspace to be the project's own.
    fs::copy(modules, ws_.at("app/node_modules"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(ws_.at("browsers"));
    ASSERT_NE(port_, 0);
    path_.emplace("PATH", (std::string(MIRVAK_BUN_BIN_DIR) + ":" + std::getenv("PATH")).c_str());
  }

  json call(const json& args) {
    auto ctx = ws_.context();
    ctx.subprocess_runner = std::make_shared<adapters::AsyncProcessRunner>();
    // Two browser runs and a page server: each call ends itself after its 240 s; the three calls'
    // bounds stay inside the browser suite's time limit (cmake/SuiteTests.cmake).
    auto result = run_async(tool_.dispatch_json(args, ctx), std::chrono::minutes(5));
    EXPECT_TRUE(result) << result.error().to_string();
    if (!result) return json();
    auto value = json::parse(*result, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(value.is_object()) << *result;
    return value;
  }

  Workspace ws_;
  PlaywrightTestTool tool_;
  int port_ = test_support::unused_loopback_port();
  test_support::ScopedEnv port_env_{"MIRVAK_TEST_PORT", std::to_string(port_).c_str()};
  test_support::ScopedEnv chromium_{"MIRVAK_TEST_CHROMIUM", kServedChromium};
  // No browser of Playwright's own can be found, whatever the machine's cache holds.
  test_support::ScopedEnv browsers_{"PLAYWRIGHT_BROWSERS_PATH", ws_.at("browsers").c_str()};
  std::optional<test_support::ScopedEnv> path_;
};

TEST_F(PlaywrightServedRunBrowser, TheServedFixturePassesTwiceAfterItsBunAcceptanceFile) {
  const json result = call({{"working_directory", "app"}, {"timeout_secs", 240}});
  ASSERT_EQ(result["status"], "passed") << result.dump();
  EXPECT_EQ(result["repeatability"]["executions"], 2);
  EXPECT_EQ(result["tests"], json::array({"shows the greeting"}));
  EXPECT_EQ(result["summary"]["passed"], 1);

  const auto& adjacent = result["adjacent_validation"];
  EXPECT_EQ(adjacent["framework"], "bun:test") << result.dump();
  EXPECT_EQ(adjacent["files"], json::array({"acceptance/greeting.test.ts"}));
  ASSERT_EQ(adjacent["process_logs"].size(), 1u);
  const std::string bun_log = test_support::file_text(ws_.at(adjacent["process_logs"][0].get<std::string>()));
  EXPECT_NE(bun_log.find("1 pass"), std::string::npos) << bun_log;

  bool screenshot = false;
  for (const auto& copy : result["evidence"]["first_execution"]["artifacts"]) {
    const std::string path = copy["path"];
    EXPECT_NE(path.find("/first-execution/"), std::string::npos) << path;
    EXPECT_TRUE(fs::is_regular_file(ws_.at(path))) << path;
    screenshot = screenshot || copy["kind"] == "png";
  }
  EXPECT_TRUE(screenshot) << result["evidence"].dump();
  EXPECT_EQ(result["runtime_boundary"]["trace_evidence_available"], true) << result["runtime_boundary"].dump();
}

TEST_F(PlaywrightServedRunBrowser, AFailingExpectationIsATestFailureNamingTheAssertion) {
  std::string spec = test_support::file_text(ws_.at("app/e2e/greeting.spec.ts"));
  spec.replace(spec.find("toHaveText('Hello')"), 19, "toHaveText('Goodbye')");
  ws_.write("app/e2e/greeting.spec.ts", spec);
  const json result = call({{"working_directory", "app"}, {"timeout_secs", 240}});
  ASSERT_EQ(result["status"], "test_failed") << result.dump();
  EXPECT_EQ(result["phase"], "execution");
  const std::string message = result["primary_diagnostic"]["message"];
  EXPECT_NE(message.find("toHaveText"), std::string::npos) << message;
  EXPECT_NE(message.find("Goodbye"), std::string::npos) << message;
  EXPECT_EQ(result["summary"]["failed"], 1);
}

TEST_F(PlaywrightServedRunBrowser, WithoutABrowserPathTheProjectIsNotConfigured) {
  const json result =
      call({{"working_directory", "app"}, {"config", "playwright.browserless.config.ts"}, {"timeout_secs", 240}});
  EXPECT_EQ(result["status"], "not_configured") << result.dump();
  EXPECT_EQ(result["category"], "browser_missing");
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright
