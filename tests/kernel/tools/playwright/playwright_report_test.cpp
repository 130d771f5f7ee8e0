// Reading Playwright's JSON report and, without one, the process output.
#include "kernel/tools/playwright/report.hpp"

#include <gtest/gtest.h>

#include "../tool_test_util.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using nlohmann::json;
using testing::Workspace;

// Line and column are fixed, so a failure built from this spec is located at file:4:7.
json spec_of(const std::string& title, const std::string& file, json tests) {
  return {{"title", title}, {"file", file}, {"line", 4}, {"column", 7}, {"tests", std::move(tests)}};
}

// Gives the test two results, as after a retry. The first has no errors, so any failure detail
// found in the summary must come from the last one.
json test_with(const std::string& status, json last_result) {
  return {{"status", status}, {"results", json::array({json{{"errors", json::array()}}, std::move(last_result)})}};
}

class PlaywrightReportTest : public ::testing::Test {
 protected:
  // The project is the app folder inside the workspace: paths in a report start at app, while
  // displayed paths are relative to the workspace root.
  PlaywrightReportSummary summarize(const json& report) const {
    return summarize_report(report, ws_.root().string(), (ws_.root() / "app").string());
  }
  Workspace ws_;
};

TEST_F(PlaywrightReportTest, NestedFailingSuiteIsTheReportedFailure) {
  ws_.write("app/tests/home.spec.ts", "x");
  ws_.write("app/tests/deep.spec.ts", "x");
  // The page context is read from disk, so this file has to exist with the expected text; the
  // report only names its path.
  ws_.write("app/test-results/deep/error-context.md", "# Page snapshot\n- heading \"Oops\"");
  ws_.write("app/test-results/deep/test-failed-1.png", "png");
  // The colour codes are meant to survive: the summary returns the message unchanged and leaves
  // stripping to its user. The matcher values sit one level down, in matcherResult, and keep their
  // JSON types, a number and a string.
  const json failing_error = {{"message", "\x1b[31mError: expect(received).toBe(expected)\x1b[39m"},
                              {"matcherResult", {{"expected", 3}, {"actual", "x"}}}};
  const json failing_attachments =
      json::array({json{{"name", "screenshot"}, {"path", "test-results/deep/test-failed-1.png"}},
                   json{{"name", "Error Context"}, {"path", "test-results/deep/error-context.md"}}});
  // Two specs fail in the nested suite, and the second only has to appear in the list of tests.
  // Both name deep.spec.ts, which must be listed once among the spec files.
  const json inner = {
      {"title", "inner"},
      {"specs", json::array({spec_of("deep fails", "deep.spec.ts",
                                     json::array({test_with("unexpected", {{"errors", json::array({failing_error})},
                                                                           {"attachments", failing_attachments}})})),
                             spec_of("also fails", "deep.spec.ts",
                                     json::array({test_with("unexpected", {{"errors", json::array()}})}))})}};
  // A suite's own specs come before those of its nested suites, hence "home works" first in the
  // expected list.
  const json top = {
      {"title", "top"},
      {"specs", json::array({spec_of(
                    "home works", "home.spec.ts",
                    json::array({test_with("expected", {{"attachments", json::array({json{{"path", "a.png"}}})}})}))})},
      {"suites", json::array({inner})}};
  const json report = {
      {"config", {{"rootDir", "tests"}}},
      {"stats", {{"expected", 2}, {"flaky", 1}, {"unexpected", 2}, {"skipped", 3}, {"duration", 1234.9}}},
      {"suites", json::array({top})}};
  const auto s = summarize(report);
  EXPECT_EQ(s.tests, (std::vector<std::string>{"home works", "deep fails", "also fails"}));
  EXPECT_EQ(s.spec_files, (std::vector<std::string>{"app/tests/home.spec.ts", "app/tests/deep.spec.ts"}));
  EXPECT_EQ(s.root_dir, "app/tests");
  // Flaky tests count as passed: 2 expected plus 1 flaky gives 3.
  EXPECT_EQ(s.passed, 3u);
  EXPECT_EQ(s.unexpected, 2u);
  EXPECT_EQ(s.skipped, 3u);
  EXPECT_EQ(s.flaky, 1u);
  // The fraction is cut off and not rounded: 1234.9 becomes 1234.
  EXPECT_EQ(s.duration_ms, 1234u);
  // Attachments are gathered from passing tests as well, and without checking that they exist:
  // a.png was never written.
  EXPECT_EQ(s.attachment_paths, (std::set<std::string>{"a.png", "test-results/deep/error-context.md",
                                                       "test-results/deep/test-failed-1.png"}));
  ASSERT_EQ(s.failures.size(), 1u);
  const json& f = s.failures[0];
  EXPECT_EQ(f["test"], "deep fails");
  EXPECT_EQ(f["location"], "deep.spec.ts:4:7");
  EXPECT_EQ(f["message"], "\x1b[31mError: expect(received).toBe(expected)\x1b[39m");
  EXPECT_EQ(f["expected"], 3);
  EXPECT_EQ(f["actual"], "x");
  EXPECT_EQ(f["page_context"], "# Page snapshot\n- heading \"Oops\"");
}

TEST_F(PlaywrightReportTest, FailureDetailsAndTheirFallbacks) {
  const std::string outside = (ws_.base() / "outside.md").string();
  // One byte more than 1 MiB (1,048,576), the largest page context that is read.
  ws_.write("app/big.md", std::string(1'048'577, 'b'));
  std::filesystem::create_directories(ws_.base());
  { std::ofstream(outside) << "secret"; }
  // There is no message, so the stack takes its place. Here expected and actual stand directly on
  // the error; the object is left out, and the string of 600 characters is cut to 500 plus the
  // marker.
  const json error = {{"stack", "at x"}, {"expected", {{"a", 1}}}, {"actual", std::string(600, 'q')}};
  // The first attachment qualifies by its content type and the second by its name, so both are
  // tried as page context and each is refused for its own reason.
  const json attachments = json::array(
      {json{{"contentType", "text/markdown"}, {"path", outside}}, json{{"name", "error context"}, {"path", "big.md"}}});
  // The spec has no title, file, line or column, which brings out the defaults "unnamed test" and
  // "unknown:0:0".
  const json spec = {{"tests", json::array({test_with(
                                   "unexpected", {{"errors", json::array({error})}, {"attachments", attachments}})})}};
  const json report = {{"suites", json::array({json{{"specs", json::array({spec})}}})}};
  const auto s = summarize(report);
  ASSERT_EQ(s.failures.size(), 1u);
  const json& f = s.failures[0];
  EXPECT_EQ(f["test"], "unnamed test");
  EXPECT_EQ(f["location"], "unknown:0:0");
  EXPECT_EQ(f["message"], "at x");
  EXPECT_FALSE(f.contains("expected")) << "an object is no matcher value";
  EXPECT_EQ(text::scalar_count(f["actual"].get<std::string>()), 500u + text::scalar_count(kTruncatedMarker));
  // The key is present with a null value, unlike expected, which is missing when it has no usable
  // value.
  EXPECT_EQ(f["page_context"], nullptr) << "outside the workspace, then over 1 MiB";

  // An unexpected test whose last result is an empty object is still reported, with a general
  // message and the location of its spec.
  const json no_errors = {
      {"suites",
       json::array({json{{"specs", json::array({spec_of("t", "a.spec.ts",
                                                        json::array({test_with("unexpected", json::object())}))})}}})}};
  const auto plain = summarize(no_errors);
  ASSERT_EQ(plain.failures.size(), 1u);
  EXPECT_EQ(plain.failures[0]["message"], "Playwright test failed");
  EXPECT_EQ(plain.failures[0]["location"], "a.spec.ts:4:7");
  EXPECT_FALSE(plain.failures[0].contains("expected"));
}

TEST_F(PlaywrightReportTest, TopLevelErrorsSkipTheStopEarlyNotice) {
  // The notice is wrapped in colour codes, leading blanks and a trailing newline, so it is
  // recognised only after these are removed.
  const json notice_only = {
      {"errors", json::array({json{
                     {"message", "\x1b[2m  Testing stopped early after 1 maximum allowed failures.\x1b[22m \n"}}})}};
  EXPECT_TRUE(summarize(notice_only).failures.empty());

  // The notice is passed over, the second error is reported and "later" is dropped. The location
  // has no column, so it ends in 0.
  const json with_real = {
      {"errors", json::array({json{{"message", "Testing stopped early after 1 maximum allowed failures."}},
                              json{{"message", "Error: Cannot find module 'x'"},
                                   {"location", {{"file", "/w/a.ts"}, {"line", 2}}}},
                              json{{"message", "later"}}})}};
  const auto s = summarize(with_real);
  ASSERT_EQ(s.failures.size(), 1u);
  // Comparing the whole object also shows that a global error carries no other keys, such as
  // page_context.
  EXPECT_EQ(s.failures[0], json({{"test", "global Playwright error"},
                                 {"location", "/w/a.ts:2:0"},
                                 {"message", "Error: Cannot find module 'x'"}}));
  // An error may be a bare string; it then serves as the message, and the location is null.
  const auto bare = summarize({{"errors", json::array({"plain text"})}});
  ASSERT_EQ(bare.failures.size(), 1u);
  EXPECT_EQ(bare.failures[0]["location"], nullptr);
  EXPECT_EQ(bare.failures[0]["message"], "plain text");
}

TEST_F(PlaywrightReportTest, ListsAreCappedAndOddValuesDefault) {
  json specs = json::array();
  // From app, ../../ leads above the workspace, so none of these files is listed. Without test
  // entries these specs add names only and cannot fail.
  for (int i = 0; i < 25; ++i) specs.push_back(spec_of("t" + std::to_string(i), "../../escape.spec.ts", json::array()));
  specs.push_back(spec_of("t25", "x.spec.ts", json::array({test_with("unexpected", json::object())})));
  // A negative number, a string and a fraction are not valid counts, and each is read as 0 without
  // rejecting the rest of the report.
  const json report = {{"stats", {{"expected", -1}, {"duration", "slow"}, {"unexpected", 1.5}}},
                       {"suites", json::array({json{{"specs", specs}}})}};
  const auto s = summarize(report);
  EXPECT_EQ(s.tests.size(), 20u);
  EXPECT_TRUE(s.spec_files.empty()) << "outside the workspace";
  // The cap of 20 limits the list of names, not the walk through the specs: the only failure is in
  // the 26th.
  EXPECT_EQ(s.failures.size(), 1u) << "a 26th spec still counts for failures";
  EXPECT_EQ(s.passed, 0u);
  EXPECT_EQ(s.unexpected, 0u);
  EXPECT_EQ(s.duration_ms, 0u);
  // A report that is not an object gives an empty summary, not an exception.
  const auto empty = summarize(json::array({1, 2}));
  EXPECT_TRUE(empty.tests.empty());
  EXPECT_TRUE(empty.failures.empty());
}

TEST_F(PlaywrightReportTest, ReportFileThenStandardOutput) {
  auto made = RunFolder::create(ws_.root().string(), ws_.root().string(), "r1");
  ASSERT_TRUE(made) << made.error().to_string();
  const RunFolder& folder = **made;
  const std::string path = folder.file("report.json");
  // There is no report file yet and the output is not JSON, so there is nothing to return. The
  // next call shows that valid JSON on standard output is enough.
  EXPECT_FALSE(read_report_json(folder, "report.json", "not json"));
  EXPECT_EQ(read_report_json(folder, "report.json", R"({"from":"stdout"})"), json({{"from", "stdout"}}));
  ws_.write("elsewhere.json", R"({"from":"elsewhere"})");
  // What the run left at the name is read only when it is a regular file with one link.
  std::filesystem::create_symlink(ws_.at("elsewhere.json"), path);
  EXPECT_EQ(read_report_json(folder, "report.json", R"({"from":"stdout"})"), json({{"from", "stdout"}}));
  std::filesystem::remove(path);
  // A hard link looks like any regular file, so only its link count of two gives it away. The
  // symbolic link had to be removed first, because creating a link fails when the name is taken.
  std::filesystem::create_hard_link(ws_.at("elsewhere.json"), path);
  EXPECT_EQ(read_report_json(folder, "report.json", R"({"from":"stdout"})"), json({{"from", "stdout"}}));
  std::filesystem::remove(path);
  ASSERT_TRUE(folder.write("report.json", R"({"from":"file"})"));
  EXPECT_EQ(read_report_json(folder, "report.json", R"({"from":"stdout"})"), json({{"from", "file"}}));
  // A file cut off in the middle of its JSON counts as no report, and standard output is used in
  // its place.
  ASSERT_TRUE(folder.write("report.json", R"({"truncated":)"));
  EXPECT_EQ(read_report_json(folder, "report.json", R"({"from":"stdout"})"), json({{"from", "stdout"}}));
}

TEST_F(PlaywrightReportTest, PartialOutputWhenTheReportIsMissing) {
  ws_.write("app/test-results/login-chromium/error-context.md", "- button \"Sign in\"");
  ws_.write("app/test-results/login-chromium/trace.zip", "zip");
  // The test name must lose its colour codes, the "1)" and the trailing blanks. The paths end in a
  // full stop, a colon or a bracket that is not part of them, and the shot.png path names a file
  // that does not exist.
  const std::string output =
      "Running 1 test using 1 worker\n"
      "\x1b[31m  1) [chromium] › login.spec.ts:3:5 › signs in   \x1b[39m\n"
      "    Test timeout of 30000ms exceeded.\n"
      "    Error: locator.click: Test timeout of 30000ms exceeded.\n"
      "    Error Context: test-results/login-chromium/error-context.md.\n"
      "    attachment: test-results/login-chromium/trace.zip:\n"
      "    missing: test-results/none/shot.png\n"
      "    at " +
      ws_.root().string() + "/app/login.spec.ts:7:9)\n";
  const auto s = partial_output_summary(output, ws_.root().string(), (ws_.root() / "app").string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tests, std::vector<std::string>{"[chromium] › login.spec.ts:3:5 › signs in"});
  EXPECT_EQ(s->unexpected, 1u);
  EXPECT_EQ(s->passed, 0u);
  EXPECT_FALSE(s->root_dir);
  ASSERT_EQ(s->failures.size(), 1u);
  // The location comes from the "at" line, 7:9, and not from the heading, 3:5. The message is the
  // "Error:" line, although a plain time-out line stands before it.
  EXPECT_EQ(s->failures[0], json({{"test", "[chromium] › login.spec.ts:3:5 › signs in"},
                                  {"location", "app/login.spec.ts:7:9"},
                                  {"message", "Error: locator.click: Test timeout of 30000ms exceeded."},
                                  {"page_context", "- button \"Sign in\""}}));
  const std::string app = (ws_.root() / "app").string();
  // Paths found in the output are returned as absolute paths, and only those whose file exists.
  EXPECT_EQ(s->attachment_paths, (std::set<std::string>{app + "/test-results/login-chromium/error-context.md",
                                                        app + "/test-results/login-chromium/trace.zip"}));

  // An expect call alone is enough to recognise a test failure; the test name, message and
  // location then take their defaults.
  const auto defaults = partial_output_summary("expect(page).toHaveTitle", ws_.root().string(), app);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->failures[0]["test"], "partial Playwright failure");
  EXPECT_EQ(defaults->failures[0]["message"], "Playwright test timed out before the full report was written");
  EXPECT_EQ(defaults->failures[0]["location"], nullptr);
  // An error that shows no sign of a test, such as a missing configuration, gives no summary, so
  // it is not mistaken for a failed test.
  EXPECT_FALSE(partial_output_summary("Error: config not found\n", ws_.root().string(), app));
}

TEST(PlaywrightReportText, StripAnsiAndDiagnosticText) {
  // Every CSI sequence goes, not just colours: the last one, ending in K, erases a line. The next
  // check shows that an ESC followed by another character stays.
  EXPECT_EQ(strip_ansi("\x1b[31mred\x1b[39m \x1b[1;2mbold\x1b[0m\x1b[2K"), "red bold");
  EXPECT_EQ(strip_ansi("plain \x1b]not csi"), "plain \x1b]not csi");
  // A message that is not a string is ignored and the stack is used; a value with neither gets the
  // general text.
  EXPECT_EQ(diagnostic_text(json{{"message", 5}, {"stack", "s"}}), "s");
  EXPECT_EQ(diagnostic_text(json(5)), "Playwright failed");
  // The limit counts characters, not the marker: 1,300 are cut to 1,200 and the marker is added
  // after them.
  EXPECT_EQ(text::scalar_count(diagnostic_text(json(std::string(1300, 'e')))),
            1200u + text::scalar_count(kTruncatedMarker));
}

TEST(PlaywrightReportText, RelativeDisplay) {
  Workspace ws;
  ws.write("app/a.ts", "");
  const std::string root = ws.root().string();
  EXPECT_EQ(relative_display(root, root + "/app/a.ts"), "app/a.ts");
  // The root itself is shown as an empty string, so callers must not expect a dot.
  EXPECT_EQ(relative_display(root, root), "");
  // The path need not exist, and its "." part is removed.
  EXPECT_EQ(relative_display(root, root + "/app/missing/./b.ts"), "app/missing/b.ts");
  // A path outside the root stays absolute, but backslashes become slashes.
  EXPECT_EQ(relative_display(root + "/app", "/elsewhere\\dir/x"), "/elsewhere/dir/x");
  EXPECT_EQ(relative_display(root, ws.base().string() + "/other"), ws.base().string() + "/other");
}

TEST(PlaywrightReportText, BoundedFileChecks) {
  Workspace ws;
  ws.write("small.txt", "ok");
  ws.write("bad.txt", "\xFF\xFE");
  // One byte more than 16 MiB (16,777,216), so it fails by the smallest possible margin.
  ws.write("large.bin", std::string(16'777'217, 'x'));
  // The link leads to the parent of the workspace, so link-out/ws is the workspace again, reached
  // by a detour through the outside.
  std::filesystem::create_symlink(ws.base(), ws.at("link-out"));
  std::filesystem::create_symlink("small.txt", ws.at("link-in.txt"));
  std::filesystem::create_directory_symlink(ws.root(), ws.at("folder-in"));
  const std::string root = ws.root().string();
  EXPECT_TRUE(is_contained_bounded_file(root, root + "/small.txt"));
  EXPECT_FALSE(is_contained_bounded_file(root, root + "/large.bin"));
  // The root is contained in itself but is a directory, and only regular files pass.
  EXPECT_FALSE(is_contained_bounded_file(root, root));
  // By its text alone this path stays below the root; followed through the link it ends at
  // "outside", next to the workspace.
  EXPECT_FALSE(is_contained_bounded_file(root, root + "/link-out/ws/../outside"));
  EXPECT_EQ(read_bounded_text(root, root, "small.txt"), "ok");
  // Text that is not valid UTF-8 is refused as a whole and not repaired, unlike in the process
  // log.
  EXPECT_EQ(read_bounded_text(root, root, "bad.txt"), std::nullopt);
  // A run may have turned any name into a link: none is followed, even one that leads back inside.
  for (const char* linked : {"link-out/ws/small.txt", "link-in.txt", "folder-in/small.txt"}) {
    EXPECT_EQ(read_bounded_text(root, root, linked), std::nullopt) << linked;
  }
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright
