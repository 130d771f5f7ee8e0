// Failure categories, the fallback message, confirmed facts and the test-discovery diagnostic.
#include "kernel/tools/playwright/diagnostics/failure_classification.hpp"

#include <gtest/gtest.h>

#include "../../tool_test_util.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

using json = nlohmann::json;

// Checks how a failed Playwright run is reduced to a category, a one-line message and structured
// JSON diagnostics. The inputs are the run's output text, a time-out flag and an optional report
// summary, which a small helper fills from four counters and which some tests extend with failure
// records. The category rules depend on their order, so the table pairs clues that compete. The
// discovery and module tests use a real temporary workspace, because they take absolute paths and
// expect locations relative to its root.
PlaywrightReportSummary classify_summary(std::uint64_t passed, std::uint64_t unexpected, std::uint64_t skipped,
                                         std::uint64_t flaky) {
  PlaywrightReportSummary s;
  s.passed = passed;
  s.unexpected = unexpected;
  s.skipped = skipped;
  s.flaky = flaky;
  return s;
}

TEST(PlaywrightFailureCategory, RulesApplyInOrder) {
  struct CategoryRow {
    const char* name;
    bool timed_out;
    std::string output;
    std::optional<PlaywrightReportSummary> summary;
    std::vector<std::string> configured;
    std::vector<std::string> observed;
    std::string want;
  };
  // Shared by rows whose output also holds another clue. With it, the missing browser and the
  // occupied port must still win over "test_failed".
  const auto failed = classify_summary(0, 1, 0, 0);
  // The same output leads to different categories depending on the URLs: port 3000 configured and
  // 5173 observed is a mismatch, but with no configured URL, or with the same port on both sides,
  // it is a plain server error.
  const std::string start = "Error: Process from config.webServer was not able to start. Exit code: 1";
  // Text clues are matched without regard to case, as the upper-case rows show. The reuse hint
  // needs all three of its markers; with two, the row falls through to "invalid_configuration". A
  // report with all counters at zero means "no_tests" even after a time-out, while one passed test
  // turns the same time-out into "tool_timeout". Two skipped tests are not "no_tests", since
  // something was found.
  const std::vector<CategoryRow> rows{
      {"missing browser beats failed tests",
       false,
       "browserType.launch: EXECUTABLE DOESN'T EXIST at /x",
       failed,
       {},
       {},
       "browser_missing"},
      {"install hint", false, "run npx playwright install", std::nullopt, {}, {}, "browser_missing"},
      {"address in use",
       false,
       "Error: listen EADDRINUSE: address already in use :::3000",
       failed,
       {},
       {},
       "port_in_use"},
      {"all three reuse markers",
       false,
       "http://localhost:3000 IS ALREADY USED, make sure that nothing is running on the port/url or set "
       "reuseExistingServer:true in config.webServer.",
       std::nullopt,
       {},
       {},
       "port_in_use"},
      {"two reuse markers only",
       false,
       "http://localhost:3000 is already used; set reuseExistingServer",
       std::nullopt,
       {},
       {},
       "invalid_configuration"},
      {"failed test", false, "1 failed", failed, {}, {}, "test_failed"},
      {"announced on another port",
       false,
       start,
       std::nullopt,
       {"http://localhost:3000"},
       {"http://localhost:5173/"},
       "port_mismatch"},
      {"no configured URL", false, start, std::nullopt, {}, {"http://localhost:5173/"}, "web_server_error"},
      {"differs in path and case only",
       false,
       start,
       std::nullopt,
       {"http://localhost:3000/app"},
       {"HTTP://LOCALHOST:3000/other"},
       "web_server_error"},
      {"start time-out",
       false,
       "Error: Timed out waiting 60000ms from config.webServer.",
       std::nullopt,
       {"http://localhost:3000"},
       {},
       "web_server_timeout"},
      {"no tests found", false, "Error: No tests found", std::nullopt, {}, {}, "no_tests"},
      {"two skipped", false, "", classify_summary(0, 0, 2, 0), {}, {}, "invalid_configuration"},
      {"all zero", false, "", classify_summary(0, 0, 0, 0), {}, {}, "no_tests"},
      {"timed out, all zero", true, "", classify_summary(0, 0, 0, 0), {}, {}, "no_tests"},
      {"timed out with a pass", true, "", classify_summary(1, 0, 0, 0), {}, {}, "tool_timeout"},
      {"timed out, no report", true, "", std::nullopt, {}, {}, "tool_timeout"},
      {"nothing known", false, "weird", std::nullopt, {}, {}, "invalid_configuration"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(failure_category(row.timed_out, row.output, row.summary, row.configured, row.observed), row.want)
        << row.name;
  }
}

TEST(PlaywrightPrimaryMessage, FailureThenTimeoutThenFirstLine) {
  auto s = classify_summary(0, 1, 0, 0);
  // The time-out flag is also set in the first check, so a reported failure must win over the
  // time-out message. The text of 1300 characters is cut with a limit of 1200.
  s.failures.push_back(json{{"message", std::string(1300, 'm')}});
  EXPECT_EQ(primary_message("x", s, true), truncate(std::string(1300, 'm'), 1200));
  // Blank lines are passed over and the first line with text is trimmed, so the second line never
  // appears.
  EXPECT_EQ(primary_message("  \n\t\n  first words  \nsecond", std::nullopt, false), "first words");
  EXPECT_EQ(primary_message("anything", std::nullopt, true), "Playwright command exceeded the configured timeout");
  EXPECT_EQ(primary_message(" \n ", std::nullopt, false), "Playwright command failed without a diagnostic message");
  auto no_text = classify_summary(0, 1, 0, 0);
  // A message that is not a string cannot be used, so the output text takes over, although the
  // summary does hold a failure.
  no_text.failures.push_back(json{{"message", 7}});
  EXPECT_EQ(primary_message("line", no_text, false), "line");
}

TEST(PlaywrightConfirmedFailureFacts, CompletesOnceAndKeepsWhatExists) {
  // The code passed in decides whether the cause counts as confirmed. This one does, so the
  // builder itself fills in the facts, boundary and cause, and sets the hypothesis to null.
  const json confirmed = build_primary_diagnostic("document_http_error", "navigation", "The page failed.", nullptr,
                                                  {{"status", 404}}, "scope", "Look.");
  EXPECT_EQ(confirmed["confirmed_facts"], json({{"status", 404}}));
  EXPECT_EQ(confirmed["boundary"], json({{"status", "confirmed"},
                                         {"meaning", "current_primary_failure_boundary"},
                                         {"final_root_cause_claimed", false}}));
  EXPECT_EQ(confirmed["cause"],
            json({{"status", "confirmed"}, {"scope", "execution_boundary"}, {"summary", "The page failed."}}));
  EXPECT_EQ(confirmed["hypothesis"], nullptr);
  // Completing a diagnostic that is already complete must change nothing, so it does no harm to
  // apply this step twice.
  EXPECT_EQ(confirmed_failure_facts(confirmed), confirmed);

  const json open = build_primary_diagnostic("playwright_assertion_failed", "assertion", "m", nullptr, json::object(),
                                             "scope", "Look.");
  // For an assertion failure the cause stays open, and the hypothesis says explicitly that nothing
  // is asserted.
  EXPECT_EQ(open["cause"]["status"], "undetermined");
  EXPECT_EQ(open["hypothesis"], json({{"status", "undetermined"}, {"asserted", false}}));

  // The existing values have unusual types on purpose: they must be kept because the keys are
  // present, whatever they hold. No hypothesis may be added to such an object either.
  const json own{{"code", "browser_missing"}, {"cause", "kept"}, {"boundary", 1}, {"confirmed_facts", 2}};
  const json kept = confirmed_failure_facts(own);
  EXPECT_EQ(kept["cause"], "kept");
  EXPECT_EQ(kept["boundary"], 1);
  EXPECT_EQ(kept["confirmed_facts"], 2);
  EXPECT_FALSE(kept.contains("hypothesis"));
  // A value that is not an object comes back as it was.
  EXPECT_EQ(confirmed_failure_facts(json::array({1})), json::array({1}));
}

TEST(PlaywrightTestDiscoveryDiagnostic, BunUnitTestDiscoveryFailureAndEmptySelection) {
  testing::Workspace ws;
  ws.write("app/tests/db.test.ts", "import { test } from \"bun:test\";\n");
  ws.write("app/tests/ui.spec.ts", "import { test } from \"@playwright/test\";\n");
  ws.write("app/playwright.config.ts", "export default {};\n");
  const std::string root = ws.root().string();
  const std::string app = ws.at("app").string();
  const std::optional<std::string> config = ws.at("app/playwright.config.ts").string();
  const std::string message = "Error: Cannot find package 'bun:test' imported from tests/db.test.ts";

  // The category acts as a gate: the same message that gives a diagnostic under "no_tests" below
  // gives none under "test_failed".
  EXPECT_FALSE(test_discovery_diagnostic("test_failed", message, root, app, config, {}, std::nullopt));

  auto failing = classify_summary(0, 0, 0, 0);
  // All counters are zero, yet a failure is recorded, which is how a file that could not be loaded
  // looks here. With a null location, the offending file has to be found by other means.
  failing.failures.push_back(json{{"message", message}, {"location", nullptr}});
  // In the first round the Bun file comes second, so picking the first requested file would be
  // wrong. In the second round no files were requested, and the same file must still be found.
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{ws.at("app/tests/ui.spec.ts").string(), ws.at("app/tests/db.test.ts").string()},
        std::vector<std::string>{}}) {
    const auto d = test_discovery_diagnostic("no_tests", message, root, app, config, files, failing);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["code"], "playwright_bun_unit_test_selected");
    // The message names the file relative to the app folder, but the result is relative to the
    // workspace root, hence the "app/" in front.
    EXPECT_EQ((*d)["location"], "app/tests/db.test.ts");
    EXPECT_EQ((*d)["observed_facts"]["incompatible_test_file"], "app/tests/db.test.ts");
    EXPECT_EQ((*d)["observed_facts"]["unsupported_protocol"], "bun:");
    EXPECT_EQ((*d)["observed_facts"]["effective_test_root"], "app");
    EXPECT_EQ((*d)["cause"]["status"], "confirmed");
  }

  // Without a reported failure the selection is merely empty.
  const auto empty = test_discovery_diagnostic("no_tests", message, root, app, config,
                                               {ws.at("app/tests/db.test.ts").string()}, classify_summary(0, 0, 0, 0));
  // The output text still mentions the Bun import, so it is the missing failure record that
  // changes the code. With no failure to point at, the location falls back to the config file.
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["code"], "playwright_test_selection_empty");
  EXPECT_EQ((*empty)["location"], "app/playwright.config.ts");
  EXPECT_EQ((*empty)["observed_facts"]["requested_test_files"], json::array({"app/tests/db.test.ts"}));

  // A load failure that names no Bun protocol, with the failure's own location.
  auto load = classify_summary(0, 0, 0, 0);
  load.failures.push_back(json{{"message", "SyntaxError: bad"}, {"location", "tests/ui.spec.ts:1:1"}});
  // The root folder from the report takes the place of the app folder as the effective test root,
  // as the last checks show.
  load.root_dir = "app/tests";
  const auto loading = test_discovery_diagnostic("no_tests", "SyntaxError: bad", root, app, std::nullopt, {}, load);
  ASSERT_TRUE(loading);
  EXPECT_EQ((*loading)["code"], "playwright_test_discovery_load_failed");
  EXPECT_EQ((*loading)["message"], "SyntaxError: bad");
  // The failure's own location is passed on unchanged, without the "app/" prefix that a derived
  // location gets.
  EXPECT_EQ((*loading)["location"], "tests/ui.spec.ts:1:1");
  EXPECT_EQ((*loading)["observed_facts"]["effective_test_root"], "app/tests");
  EXPECT_FALSE((*loading)["observed_facts"].contains("unsupported_protocol"));
}

TEST(PlaywrightManagedValidation, MissingModuleAndSourceLocation) {
  testing::Workspace ws;
  // This file has to exist, because a source location is only reported for a file that is really
  // there; src/missing.ts below gives nothing.
  ws.write("app/src/server.ts", "export {};\n");
  const std::string root = ws.root().string();
  const std::string app = ws.at("app").string();
  // Never written to disk: only its folder matters, as the base for relative module names.
  const std::string file = ws.at("app/tests/unit.test.ts").string();
  // From app/tests, "../src/db" leads to app/src/db. The module is reported without an extension
  // and need not exist, since being missing is the point.
  EXPECT_EQ(managed_validation_missing_module("error: Cannot find module '../src/db' from 'x'", file, root, app),
            "Cannot find the project module app/src/db.");
  EXPECT_EQ(managed_validation_missing_module("Cannot find module \"./helpers/a.ts\"", file, root, app),
            "Cannot find the project module app/tests/helpers/a.ts.");
  EXPECT_FALSE(managed_validation_missing_module("Cannot find module '../../../../../../../../../x'", file, root, app));
  // From app/tests this leads to other/x, which is still inside the workspace but outside the app
  // folder, and that is enough to give no result.
  EXPECT_FALSE(managed_validation_missing_module("Cannot find module '../../other/x'", file, root, app));
  // A bare package name is not a relative path, so it does not count as a project module.
  EXPECT_FALSE(managed_validation_missing_module("Cannot find module 'react'", file, root, app));

  // The brackets and the comma around the location are stripped, and the path is taken relative to
  // the app folder. The absolute form in the next check must give the same workspace-relative
  // style.
  EXPECT_EQ(managed_validation_source_location("at (src/server.ts:12:4),", root, app), "app/src/server.ts:12:4");
  EXPECT_EQ(managed_validation_source_location("  at " + ws.at("app/src/server.ts").string() + ":3:9", root, app),
            "app/src/server.ts:3:9");
  // The first candidate does not exist and the second climbs out of the workspace, so neither may
  // be reported.
  EXPECT_FALSE(managed_validation_source_location("at src/missing.ts:1:1 and ../../etc/passwd:1:1", root, app));
  // The file exists, but "x" is not a line number.
  EXPECT_FALSE(managed_validation_source_location("at src/server.ts:x:1", root, app));
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright::diagnostics
