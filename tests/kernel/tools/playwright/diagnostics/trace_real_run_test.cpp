// The trace archive of a real failing Playwright run of the fixture project, with the system's
// chromium, condensed by the diagnostics.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../tool_test_util.hpp"
#include "adapters/process_runner.hpp"
#include "kernel/tools/playwright/diagnostics/failure_record.hpp"
#include "kernel/tools/playwright/diagnostics/trace_diagnostics.hpp"
#include "kernel/tools/playwright/managed_process.hpp"
#include "support/bounded_run.hpp"
#include "support/build_paths.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kTraceChromium = "/usr/bin/chromium";

/// A real browser run takes seconds, and far more on a loaded machine: the deadline is the run's own.
template <class T>
T trace_run_long(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  return test_support::run_bounded(ctx, std::move(task), /*threads=*/2, std::chrono::minutes(5));
}

class PlaywrightTraceDiagnosticsBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path modules = MIRVAK_PLAYWRIGHT_MODULES_DIR;
    ASSERT_TRUE(fs::exists(modules / ".bin/playwright")) << "run scripts/setup.sh: " << modules << " is missing";
    ASSERT_TRUE(fs::exists(kTraceChromium)) << "run scripts/setup.sh: chromium is not installed";
    fs::copy(fs::path(MIRVAK_TEST_DATA_DIR) / "playwright/fixture", ws_.at("app"), fs::copy_options::recursive);
    fs::create_directory_symlink(modules, ws_.at("app/node_modules"));
    auto made = RunFolder::create(ws_.root().string(), ws_.root().string(), "r1");
    ASSERT_TRUE(made) << made.error().to_string();
    folder_ = std::move(*made);
    fs::create_directories(ws_.at("browsers"));
  }

  testing::Workspace ws_;
  std::shared_ptr<const RunFolder> folder_;
  test_support::ScopedEnv browsers_{"PLAYWRIGHT_BROWSERS_PATH", (ws_.at("browsers")).c_str()};
  test_support::ScopedEnv chromium_{"MIRVAK_TEST_CHROMIUM", kTraceChromium};
};

TEST_F(PlaywrightTraceDiagnosticsBrowser, FailingRunYieldsItsFailedActionAndPage) {
  auto ctx = ws_.context();
  ctx.subprocess_runner = std::make_shared<adapters::AsyncProcessRunner>();
  const std::string root = ws_.root().string();
  const std::string app = ws_.at("app").string();
  const std::string report = folder_->file("report.json");
  const std::string program = ws_.at("app/node_modules/.bin/playwright").string();
  const std::vector<std::string> args{"test", "--config", "playwright.config.ts", "--reporter=json", "--trace=on"};
  const auto started = std::chrono::system_clock::now();
  auto out = trace_run_long(run_managed_playwright_process(program, args, app, report, 240, ctx));
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->exit_code, 1) << out->stderr_bytes;
  const auto value = read_report_json(*folder_, "report.json", out->stdout_bytes);
  ASSERT_TRUE(value) << out->stdout_bytes << out->stderr_bytes;
  const auto summary = summarize_report(*value, root, app);
  ASSERT_FALSE(summary.attachment_paths.empty());

  // The failing test's expectation: the runner's step with its source line, and the browser's call
  // on the selector "h1", which the last page snapshot holds.
  const auto page = page_diagnostics_from_attachments(root, app, summary.attachment_paths);
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["body_elements"], json::array({"h1"})) << page->dump();
  EXPECT_EQ((*page)["url"], "about:[redacted]");
  json actions = action_diagnostics_from_attachments(root, app, summary.attachment_paths);
  correlate_action_selectors(actions, page);
  ASSERT_FALSE(actions.empty());
  bool located = false;
  bool on_selector = false;
  for (const auto& action : actions) {
    EXPECT_EQ(action["action"], "expect") << action.dump();
    if (action.value("location", "") == "app/tests/page.spec.ts:10:36") located = true;
    if (action.value("selector", "") == "h1") {
      on_selector = true;
      EXPECT_EQ(action["selector_observed_in_page"], true);
      EXPECT_EQ(action["last_successful_action"]["action"], "setcontent");
    }
  }
  EXPECT_TRUE(located) << actions.dump();
  EXPECT_TRUE(on_selector) << actions.dump();
  const json network = network_diagnostics_from_attachments(root, app, summary.attachment_paths);
  EXPECT_GE(network["trace_archives_scanned"], 2u);
  EXPECT_TRUE(browser_diagnostics_from_attachments(root, app, summary.attachment_paths).empty());

  // The whole record of the run.
  FailureDiagnosticsInput in;
  in.phase = "execution";
  in.output = *out;
  in.summary = summary;
  in.workspace = root;
  in.working_directory = app;
  in.config = ws_.at("app/playwright.config.ts").string();
  in.run_folder = folder_;
  in.reference_time = started;
  in.program = program;
  in.arguments = args;
  auto text = trace_run_long(failure_diagnostics(std::move(in), ctx));
  ASSERT_TRUE(text) << text.error().to_string();
  const json result = json::parse(*text);
  EXPECT_EQ(result["status"], "test_failed");
  EXPECT_TRUE(result["primary_diagnostic"]["code"] == "playwright_action_timeout" ||
              result["primary_diagnostic"]["code"] == "playwright_action_failed")
      << result["primary_diagnostic"].dump();
  EXPECT_EQ(result["primary_diagnostic"]["message"].get<std::string>().find('\x1b'), std::string::npos);
  const json record = json::parse(test_support::file_text(ws_.at(".mirvak/playwright-runs/r1/diagnostics.json")));
  EXPECT_EQ(record["action_diagnostics"], actions);
  EXPECT_GE(record["artifacts"].size(), 2u);
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright::diagnostics
