// The failure record: "diagnostics.json" in the run folder and the compact result.
#include "kernel/tools/playwright/diagnostics/failure_record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../../tool_test_util.hpp"
#include "adapters/process_runner.hpp"
#include "kernel/tools/playwright/result.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"
#include "trace_zip_fixture.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Gives each test a workspace with one configuration under app and a run folder named r1. A test
// adjusts the evidence from input(), hands it to run(), which returns the parsed compact result,
// and then calls record() to read the diagnostics.json that the same call wrote. The two views are
// compared because the compact result shortens or drops what the file keeps in full.
class FailureRecordFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file sits in app rather than at the root, so a path reported relative to the workspace
    // differs from one relative to the working directory. Its URL is the one the record must list
    // under configured_urls.
    ws_.write("app/playwright.config.ts", "export default { webServer: { url: 'http://localhost:3000' } };\n");
    auto made = RunFolder::create(ws_.root().string(), ws_.root().string(), "r1");
    ASSERT_TRUE(made) << made.error().to_string();
    folder_ = std::move(*made);
  }

  FailureDiagnosticsInput input(const std::string& phase) const {
    FailureDiagnosticsInput in;
    in.phase = phase;
    in.workspace = ws_.root().string();
    in.working_directory = ws_.at("app").string();
    in.config = ws_.at("app/playwright.config.ts").string();
    in.run_folder = folder_;
    // Tests write their files before they call input(), so a plain now() would be later than those
    // files' modification times. Thirty seconds back puts the files after the reference.
    in.reference_time = std::chrono::system_clock::now() - std::chrono::seconds(30);
    in.program = ws_.at("app/node_modules/.bin/playwright").string();
    in.arguments = {"test", "--reporter=json"};
    return in;
  }

  // EXPECT is used because ASSERT cannot return from a function with a result. After an error the
  // caller gets a null json, and its first lookup by key on that const value throws, which ends
  // the test.
  json run(FailureDiagnosticsInput in) {
    auto text = testing::run_async(failure_diagnostics(std::move(in), ws_.context()));
    EXPECT_TRUE(text) << text.error().to_string();
    return text ? json::parse(*text) : json();
  }

  // Reads the file anew at each call, so it shows the latest run and has to come after one.
  json record() const {
    return json::parse(test_support::file_text(ws_.at(".mirvak/playwright-runs/r1/diagnostics.json")));
  }

  // Unqualified testing is the project's helper namespace here, which hides GoogleTest's; hence
  // the leading colons on the base class.
  testing::Workspace ws_;
  std::shared_ptr<const RunFolder> folder_;
};

TEST_F(FailureRecordFixture, RedExecutionWithAReport) {
  ws_.write(".mirvak/playwright-runs/r1/report.json", "{}");
  std::set<std::string> attachments;
  // Seven attachments exceed the four that the compact result lists, while the record must keep
  // all seven.
  for (int i = 0; i < 7; ++i) {
    // Attachment paths are relative to the working directory; the record gives them relative to
    // the workspace, so test-results/t0/shot.png becomes app/test-results/t0/shot.png.
    const std::string rel = "test-results/t" + std::to_string(i) + "/shot.png";
    ws_.write("app/" + rel, "png");
    attachments.insert(rel);
  }
  const json failure{{"test", "shows the button"},
                     {"message", "expect(locator).toBeVisible() failed"},
                     {"location", "tests/a.spec.ts:5:1"}};
  PlaywrightReportSummary summary;
  summary.passed = 1;
  summary.unexpected = 1;
  summary.duration_ms = 900;
  summary.failures = {failure};
  summary.attachment_paths = attachments;
  auto in = input("execution");
  in.summary = summary;
  in.output.stdout_bytes = "Running 2 tests\n";
  // The record is expected to hold null for this text; StatusesAndTheStandardErrorExcerpt covers
  // the run with standard error alone, where it is kept.
  in.output.stderr_bytes = "some noise";
  in.output.exit_code = 1;
  in.output.duration_ms = 1234;
  const json result = run(std::move(in));

  EXPECT_EQ(result["status"], "test_failed");
  EXPECT_EQ(result["category"], "test_failed");
  EXPECT_EQ(result["phase"], "execution");
  EXPECT_EQ(result["config"], "app/playwright.config.ts");
  EXPECT_EQ(result["working_directory"], "app");
  EXPECT_EQ(result["summary"], json({{"passed", 1},
                                     {"failed", 1},
                                     {"skipped", 0},
                                     {"flaky", 0},
                                     {"duration_ms", 900},
                                     {"process_duration_ms", 1234}}));
  EXPECT_EQ(result["primary_diagnostic"]["code"], "playwright_assertion_failed");
  EXPECT_EQ(result["primary_diagnostic"]["location"], "tests/a.spec.ts:5:1");
  EXPECT_EQ(result["evidence"]["report"], ".mirvak/playwright-runs/r1/report.json");
  EXPECT_EQ(result["evidence"]["process_log"], ".mirvak/playwright-runs/r1/process.log");
  EXPECT_EQ(result["evidence"]["diagnostics"], ".mirvak/playwright-runs/r1/diagnostics.json");
  EXPECT_EQ(result["evidence"]["artifacts"].size(), 4u);
  EXPECT_EQ(result["preflight"], json({{"cache_hit", false}}));
  // The execution block with argv and exit code belongs to the record only.
  EXPECT_FALSE(result.contains("execution"));

  const json full = record();
  EXPECT_EQ(full["schema_version"], 2);
  EXPECT_EQ(full["artifacts"].size(), 7u);
  EXPECT_EQ(full["artifacts"][0]["path"], "app/test-results/t0/shot.png");
  EXPECT_EQ(full["execution"]["argv"][0], ws_.at("app/node_modules/.bin/playwright").string());
  EXPECT_EQ(full["execution"]["exit_code"], 1);
  EXPECT_EQ(full["execution"]["timed_out"], false);
  EXPECT_EQ(full["failures"], json::array({failure}));
  EXPECT_EQ(full["configured_urls"], json::array({"http://localhost:3000"}));
  EXPECT_EQ(full["stderr"], nullptr);
  EXPECT_EQ(full["page_diagnostics"], nullptr);
  EXPECT_EQ(full["network_diagnostics"]["trace_archives_scanned"], 0);
  EXPECT_EQ(full["document_diagnostics"], json::array());
  EXPECT_EQ(full["primary_diagnostic"], result["primary_diagnostic"]);
  EXPECT_EQ(full["diagnostic_guidance"]["configured_server_failure_already_captured"], false);
  EXPECT_EQ(full["message"], "expect(locator).toBeVisible() failed");
  // Written compact with its keys in order.
  const std::string text = test_support::file_text(ws_.at(".mirvak/playwright-runs/r1/diagnostics.json"));
  // full was parsed from these same bytes and json objects sort their keys, so indentation,
  // another key order or a trailing newline would break the equality.
  EXPECT_EQ(text, full.dump());
}

TEST_F(FailureRecordFixture, TimedOutPreflightWithoutAReport) {
  auto in = input("preflight");
  in.cache_hit = false;
  in.output.stdout_bytes = "Listing tests:\n";
  // No exit code is set, and the record must say null for it rather than a number that looks like
  // a real exit.
  in.output.timed_out = true;
  const json result = run(std::move(in));
  EXPECT_EQ(result["status"], "timed_out");
  EXPECT_EQ(result["category"], "tool_timeout");
  EXPECT_EQ(result["phase"], "preflight");
  EXPECT_EQ(result["summary"], nullptr);
  EXPECT_EQ(result["evidence"]["report"], nullptr);
  EXPECT_EQ(result["evidence"]["process_log"], ".mirvak/playwright-runs/r1/preflight.log");
  EXPECT_EQ(result["primary_diagnostic"]["code"], "playwright_command_timeout");
  EXPECT_EQ(result["primary_diagnostic"]["phase"], "preflight");
  EXPECT_EQ(result["primary_diagnostic"]["message"], "Playwright command exceeded the configured timeout");
  EXPECT_EQ(record()["execution"]["exit_code"], nullptr);
  EXPECT_EQ(record()["execution"]["timed_out"], true);
}

// The three blocks share one run folder, and each run replaces the record of the one before. Exit
// code 1 leads to two different categories, so the category has to come from the text of standard
// error.
TEST_F(FailureRecordFixture, StatusesAndTheStandardErrorExcerpt) {
  {
    auto in = input("execution");
    in.output.stderr_bytes = "browserType.launch: Executable doesn't exist at /x/chrome";
    in.output.exit_code = 1;
    const json result = run(std::move(in));
    EXPECT_EQ(result["status"], "not_configured");
    EXPECT_EQ(result["category"], "browser_missing");
  }
  {
    // Standard error only: kept in the record, cut to 1200 characters.
    auto in = input("execution");
    in.output.stderr_bytes = std::string(1500, 'e');
    in.output.exit_code = 2;
    const json result = run(std::move(in));
    EXPECT_EQ(result["status"], "configuration_error");
    // The expected value comes from the same truncate(), so this pins the limit of 1200 and not
    // how a cut is marked.
    EXPECT_EQ(record()["stderr"], playwright::truncate(std::string(1500, 'e'), 1200));
  }
  {
    // A web server that failed: its message leads, the standard error is not repeated.
    auto in = input("execution");
    // The [WebServer] prefix is stripped from the message, and with no source position in the text
    // the location falls back to the configuration file.
    in.output.stderr_bytes =
        "Error: Process from config.webServer was not able to start. Exit code: 1\n[WebServer] error: Cannot find "
        "module './routes'\n";
    in.output.exit_code = 1;
    const json result = run(std::move(in));
    EXPECT_EQ(result["status"], "configuration_error");
    EXPECT_EQ(result["category"], "web_server_error");
    EXPECT_EQ(result["primary_diagnostic"]["code"], "startup_process_exit");
    EXPECT_EQ(result["primary_diagnostic"]["message"], "error: Cannot find module './routes'");
    EXPECT_EQ(result["primary_diagnostic"]["location"], "app/playwright.config.ts");
    const json full = record();
    EXPECT_EQ(full["stderr"], nullptr);
    EXPECT_EQ(full["diagnostic_guidance"]["configured_server_failure_already_captured"], true);
    EXPECT_EQ(full["runtime_binding_diagnostic"], nullptr);
  }
}

TEST_F(FailureRecordFixture, AFailedBunBindingIsProbedAndLeads) {
  test_support::TempDir bin;
  bin.write("bun", "#!/bin/sh\necho '{\"binding_type\":\"undefined\",\"matching_exports\":[]}'\n", 0755);
  const test_support::ScopedEnv path{"PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str()};
  ws_.write("app/server.ts", "import { serve } from \"bun\";\nserve({});\n");
  auto in = input("execution");
  in.output.stderr_bytes =
      "Error: Process from config.webServer was not able to start. Exit code: 1\n"
      "[WebServer] TypeError: serve is not a function\n[WebServer]   at " +
      ws_.at("app/server.ts").string() + ":2:1\n";
  in.output.exit_code = 1;
  auto ctx = ws_.context();
  // run() passes the plain workspace context, so this test builds its own with a runner that can
  // start the fake bun.
  ctx.subprocess_runner = std::make_shared<adapters::AsyncProcessRunner>();
  auto text = testing::run_async(failure_diagnostics(std::move(in), ctx));
  ASSERT_TRUE(text) << text.error().to_string();
  const json result = json::parse(*text);
  EXPECT_EQ(result["category"], "web_server_error");
  EXPECT_EQ(result["primary_diagnostic"]["code"], "runtime_binding_not_callable");
  EXPECT_EQ(result["primary_diagnostic"]["message"], "Observed `serve` as undefined, not callable.");
  EXPECT_EQ(result["primary_diagnostic"]["location"], "app/server.ts:2:1");
  const json full = record();
  EXPECT_EQ(full["message"], "Observed `serve` as undefined, not callable.");
  EXPECT_EQ(full["runtime_binding_diagnostic"]["imported_name"], "serve");
  EXPECT_EQ(full["web_server_diagnostic"]["failure_kind"], "runtime_type_error");
}

TEST_F(FailureRecordFixture, AWriteFailureIsReturned) {
  auto in = input("execution");
  // Removed after input() has copied folder_, so the input still names a folder that is gone and
  // writing the record fails.
  fs::remove_all(folder_->path());
  in.output.exit_code = 1;
  auto text = testing::run_async(failure_diagnostics(std::move(in), ws_.context()));
  EXPECT_FALSE(text);
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright::diagnostics
