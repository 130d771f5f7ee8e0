// Managed Playwright processes through the real process runner, with a fake project-local
// Playwright that writes a canned report; and the evidence-file routines on real files.
#include "kernel/tools/playwright/managed_process.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "../tool_test_util.hpp"
#include "adapters/process_runner.hpp"
#include "kernel/tools/playwright/report.hpp"
#include "support/file_state.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_async;
using testing::Workspace;

// One passing and one deliberately failing test, as a single JSON line. The J delimiter is needed
// because the text itself contains a parenthesis followed by a quote, in toBe(expected)", which
// would end a plain raw string early.
constexpr const char* kCannedReport =
    R"J({"config":{"rootDir":"tests"},"stats":{"expected":1,"unexpected":1,"skipped":0,"flaky":0,"duration":42},)J"
    R"J("suites":[{"title":"app.spec.ts","specs":[{"title":"passes","file":"app.spec.ts","line":3,"column":5,)J"
    R"J("tests":[{"status":"expected","results":[{"attachments":[{"name":"screenshot","path":"test-results/ok.png"}]}]}]},)J"
    R"J({"title":"fails on purpose","file":"app.spec.ts","line":8,"column":5,"tests":[{"status":"unexpected",)J"
    R"J("results":[{"errors":[{"message":"Error: expect(received).toBe(expected)"}],"attachments":[]}]}]}]}],"errors":[]})J";

/// Sets the modification time of a file `seconds_ago` seconds in the past.
void age_file(const fs::path& path, int seconds_ago) {
  // utimes takes the access time first and the modification time second; both get the same whole
  // second, with the microseconds set to zero.
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  const struct timeval times[2] = {{now.tv_sec - seconds_ago, 0}, {now.tv_sec - seconds_ago, 0}};
  // A failed ASSERT here returns only from this helper and marks the test as failed; the calling
  // test still runs on.
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class PlaywrightManagedProcess : public ::testing::Test {
 protected:
  // The spec file lies where the canned report points: rootDir "tests" joined with file
  // "app.spec.ts", inside the project folder app.
  void SetUp() override {
    ws_.write("app/package.json", "{}");
    ws_.write("app/tests/app.spec.ts", "x");
  }
  /// The fake Playwright: records its arguments and environment, writes the canned report, then
  /// runs `tail` (shell text) and exits with `status`.
  void install(const std::string& tail, int status = 1) const {
    // args.txt and env.txt are relative, so they land in app, the working directory that run()
    // passes. The quoted 'EOF' keeps the shell from expanding anything inside the report. The
    // default status of 1 fits a report that contains a failed test.
    const std::string script =
        "#!/bin/sh\n"
        "echo \"$@\" > args.txt\n"
        "env > env.txt\n"
        "cat > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\" <<'EOF'\n" +
        std::string(kCannedReport) + "\nEOF\n" + tail + "\nexit " + std::to_string(status) + "\n";
    // A second install() in the same test replaces the script, so one fixture can play several
    // runs. The mode is set after the file exists, and without the execute bits the runner could
    // not start it.
    ws_.write("app/node_modules/.bin/playwright", script);
    ::chmod(ws_.at("app/node_modules/.bin/playwright").c_str(), 0755);
  }
  // The outer wait is 60 seconds longer than the process limit, so the managed time-out is the one
  // that ends a slow run and its result can still be examined. The folder of report_path() must
  // exist beforehand, because the script's redirection creates no directories.
  ToolExpected<PlaywrightRunOutput> run(std::uint64_t timeout_secs = 30) const {
    auto ctx = ws_.context();
    ctx.subprocess_runner = runner_;
    return run_async(run_managed_playwright_process(ws_.at("app/node_modules/.bin/playwright").string(),
                                                    {"test", "--reporter=json"}, ws_.at("app").string(), report_path(),
                                                    timeout_secs, ctx),
                     std::chrono::seconds(timeout_secs + 60));
  }
  std::string report_path() const { return ws_.at(".mirvak/playwright-runs/r1/report.json").string(); }

  // The runner belongs to the fixture and not to a single run, so a test can ask it afterwards
  // which scopes are still registered.
  Workspace ws_;
  std::shared_ptr<adapters::AsyncProcessRunner> runner_ = std::make_shared<adapters::AsyncProcessRunner>();
};

TEST_F(PlaywrightManagedProcess, RunsWithTheManagedEnvironmentAndItsReportIsRead) {
  fs::create_directories(ws_.at(".mirvak/playwright-runs/r1"));
  // The C++ compiler turns \033 into a real ESC byte, so the script holds the byte itself and the
  // result does not depend on how the shell's echo treats escapes. The bytes must come back
  // uncoloured by nothing: capture keeps them as written.
  install("echo '\033[31mred\033[39m'; echo oops >&2");
  // These are set before the run so that the child could inherit them. The first two must be
  // removed from its environment, while the third shows that ordinary variables still pass
  // through.
  test_support::ScopedEnv color("FORCE_COLOR", "1");
  test_support::ScopedEnv name("PLAYWRIGHT_JSON_OUTPUT_NAME", "elsewhere.json");
  test_support::ScopedEnv keep("MIRVAK_TEST_INHERITED", "yes");
  auto out = run();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->stdout_bytes, "\x1b[31mred\x1b[39m\n");
  EXPECT_EQ(out->stderr_bytes, "oops\n");
  EXPECT_EQ(test_support::file_text(ws_.at("app/args.txt")), "test --reporter=json\n");

  const std::string env = test_support::file_text(ws_.at("app/env.txt"));
  // The newline on each side makes this a whole-line match, so neither a longer value nor a
  // variable whose name merely ends the same way is accepted.
  EXPECT_NE(env.find("\nPLAYWRIGHT_JSON_OUTPUT_FILE=" + report_path() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nNO_COLOR=1\n"), std::string::npos);
  EXPECT_NE(env.find("\nMIRVAK_SESSION_ID=session-under-test\n"), std::string::npos);
  EXPECT_NE(env.find("\nMIRVAK_WORKSPACE=" + ws_.root().string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nMIRVAK_TEST_INHERITED=yes\n"), std::string::npos);
  // Here the bare name is searched for, so the variable must be absent altogether, whatever its
  // value.
  EXPECT_EQ(env.find("FORCE_COLOR"), std::string::npos);
  EXPECT_EQ(env.find("PLAYWRIGHT_JSON_OUTPUT_NAME"), std::string::npos);

  // read_report_json reads through a RunFolder, whereas r1 was made as a plain directory. The
  // report is therefore copied into a proper run folder, r2, before it is read.
  auto folder = RunFolder::create(ws_.root().string(), ws_.root().string(), "r2");
  ASSERT_TRUE(folder) << folder.error().to_string();
  ASSERT_TRUE((*folder)->write("report.json", test_support::file_text(report_path())));
  const auto report = read_report_json(**folder, "report.json", out->stdout_bytes);
  ASSERT_TRUE(report);
  const auto summary = summarize_report(*report, ws_.root().string(), ws_.at("app").string());
  EXPECT_EQ(summary.tests, (std::vector<std::string>{"passes", "fails on purpose"}));
  EXPECT_EQ(summary.spec_files, std::vector<std::string>{"app/tests/app.spec.ts"});
  ASSERT_EQ(summary.failures.size(), 1u);
  EXPECT_EQ(summary.failures[0]["test"], "fails on purpose");
  EXPECT_EQ(summary.failures[0]["location"], "app.spec.ts:8:5");
}

TEST_F(PlaywrightManagedProcess, TimeOutAndLeftoversAreCleanedUp) {
  fs::create_directories(ws_.at(".mirvak/playwright-runs/r1"));
  // A server left running in the background, then a test that never ends. The pid file appears whole
  // (written under another name, then renamed): the time-out may kill the script at any point.
  install("sleep 300 > /dev/null 2>&1 &\necho $! > server.tmp\nmv server.tmp server.pid\nsleep 300", 0);
  // The time-out counts from the spawn: on a loaded machine it may come before the script started its
  // server, and then the run is made again with more time.
  std::uint64_t timeout_secs = 1;
  // The limit doubles before each new run: 1, 2, 4, 8 and at last 16 seconds. The loop stops once
  // the pid file exists, and timeout_secs then still holds the limit of the last run, which the
  // duration check below relies on.
  auto out = run(timeout_secs);
  while (out && !fs::exists(ws_.at("app/server.pid")) && timeout_secs < 16) out = run(timeout_secs *= 2);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->timed_out);
  // A run that was stopped at its limit carries no exit code, so callers must look at timed_out
  // before using the code.
  EXPECT_FALSE(out->exit_code);
  EXPECT_GE(out->duration_ms, timeout_secs * 1000);
  const std::string server_pid = test_support::file_text(ws_.at("app/server.pid"));
  // This must come before std::stoi, which throws on empty text. The newline that echo leaves
  // after the number does no harm, because stoi stops at the first character that is not a digit.
  ASSERT_FALSE(server_pid.empty()) << "the script never started its server";
  const pid_t server = std::stoi(server_pid);
  // A killed process ends when the kernel next runs it, which a loaded machine may delay.
  EXPECT_TRUE(test_support::gone_within(server, std::chrono::seconds(10))) << "the scope was cleaned after the run";

  // A run that leaves a server behind and exits: the second clean-up ends it, and cleaning an
  // empty scope again is harmless.
  fs::remove(ws_.at("app/server.pid"));
  // The background sleep sends its output to /dev/null so that it does not inherit the script's
  // stdout and stderr and hold them open after the script exits. No rename is needed this time:
  // the script runs to its end, so the pid is fully written.
  install("sleep 300 > /dev/null 2>&1 &\necho $! > server.pid", 0);
  auto second = run();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exit_code, 0);
  const pid_t left = std::stoi(test_support::file_text(ws_.at("app/server.pid")));
  EXPECT_TRUE(test_support::gone_within(left, std::chrono::seconds(10)));
  // Scopes are found by owner, built from the session id of the workspace context. The run has
  // already ended its processes, so this extra clean-up has nothing to do and must leave no scope
  // registered.
  run_async(runner_->cleanup(playwright_process_owner("session-under-test")));
  EXPECT_EQ(runner_->registered_scopes(playwright_process_owner("session-under-test")), 0u);
}

// A program that cannot be started yields an error in the expected value, not a run output with
// some exit code. Callers can thus tell a missing Playwright from failing tests.
TEST_F(PlaywrightManagedProcess, MissingProgramIsARunnerError) {
  auto ctx = ws_.context();
  ctx.subprocess_runner = runner_;
  auto out = run_async(
      run_managed_playwright_process(ws_.at("app/none").string(), {}, ws_.at("app").string(), report_path(), 5, ctx));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), error::ErrorKind::Tool);
  EXPECT_EQ(playwright_process_owner("abc"), "abc:playwright_test");
}

TEST(PlaywrightEvidenceFiles, ProcessLogIsCutPerStream) {
  Workspace ws;
  auto folder = RunFolder::create(ws.root().string(), ws.root().string(), "run");
  ASSERT_TRUE(folder) << folder.error().to_string();
  // Standard output is 200,000 bytes over the cut, and standard error holds a byte that is not
  // valid UTF-8. The log keeps the first 1,000,000 bytes plus a marker, and the bad byte becomes
  // the replacement character, EF BF BD. Cutting one stream leaves the other whole.
  ASSERT_TRUE(persist_process_log(**folder, "process.log", std::string(1'200'000, 'o'), "e\xFF"));
  EXPECT_EQ(test_support::file_text((*folder)->file("process.log")),
            "[stdout]\n" + std::string(1'000'000, 'o') + "…[truncated]\n[stderr]\ne\xEF\xBF\xBD\n");
  // A folder that is gone takes no log.
  fs::remove_all((*folder)->path());
  EXPECT_FALSE(persist_process_log(**folder, "process.log", "", ""));
}

TEST(PlaywrightEvidenceFiles, AttachmentsBecomeBoundedRecords) {
  Workspace ws;
  ws.write("app/test-results/shot.PNG", "png!");
  // At 20 MiB this file is too large to be recorded, so it is missing from the expected records
  // although it lies inside the project.
  ws.write("app/test-results/video.webm", std::string(20 * 1024 * 1024, 'v'));
  ws.write("app/test-results/noext", "n");
  { std::ofstream(ws.base() / "outside.png") << "x"; }
  const std::string app = ws.at("app").string();
  const std::string root = ws.root().string();
  // Relative paths start at app, so ../../outside.png climbs out of the workspace and is dropped
  // even though the file exists. An absolute path is accepted when it leads inside. The kind is
  // the extension in lower case, or "file" when there is none.
  const auto records = artifacts_from_attachments(
      root, app,
      {"../../outside.png", "test-results/shot.PNG", "test-results/video.webm", app + "/test-results/noext"});
  EXPECT_EQ(records, (std::vector<json>{{{"kind", "file"}, {"path", "app/test-results/noext"}, {"size", 1}},
                                        {{"kind", "png"}, {"path", "app/test-results/shot.PNG"}, {"size", 4}}}));
  EXPECT_EQ(select_png_artifacts(records), std::vector<json>{records[1]});
  EXPECT_TRUE(select_png_artifacts({records[0]}).empty());

  // Only the first 20 paths in sorted order are looked at.
  std::set<std::string> many;
  // The zero padding makes text order equal number order; otherwise a10 would sort before a2. Only
  // a20 to a24 exist on disk, so the first 20 names, a00 to a19, give no record and the existing
  // files are never reached.
  for (int i = 0; i < 25; ++i) {
    const std::string name = "test-results/a" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".png";
    if (i >= 20) ws.write("app/" + name, "p");
    many.insert(name);
  }
  EXPECT_TRUE(artifacts_from_attachments(root, app, many).empty());
}

TEST(PlaywrightEvidenceFiles, CollectedArtifactsAreFreshAndOutsideSkippedFolders) {
  Workspace ws;
  const std::string app = ws.at("app").string();
  ws.write("app/test-results/run/fresh.png", "p");
  ws.write("app/test-results/run/trace.ZIP", "z");
  ws.write("app/test-results/run/old.png", "p");
  ws.write("app/test-results/run/notes.txt", "t");
  ws.write("app/node_modules/pkg/shot.png", "p");
  ws.write("app/.mirvak/shot.png", "p");
  ws.write("app/report/attached.md", "m");
  // Both files are made 30 seconds old, but only attached.md is also passed as an attachment. It
  // is kept despite its age, while old.png is dropped.
  age_file(ws.at("app/test-results/run/old.png"), 30);
  age_file(ws.at("app/report/attached.md"), 30);
  // The start time is taken after the files were written, so fresh ones are slightly older than it
  // and are still accepted. notes.txt is just as fresh but is not collected, which shows that the
  // file type counts too.
  const auto records =
      collect_artifacts(ws.root().string(), app, std::chrono::system_clock::now(), {"report/attached.md"});
  std::vector<std::string> paths;
  for (const auto& r : records) paths.push_back(r["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"app/report/attached.md", "app/test-results/run/fresh.png",
                                             "app/test-results/run/trace.ZIP"}));
  EXPECT_EQ(records[2]["kind"], "zip");

  // Together with fresh.png and trace.ZIP this makes 32 fresh candidates, of which 20 are
  // returned.
  for (int i = 0; i < 30; ++i) ws.write("app/test-results/many/s" + std::to_string(100 + i) + ".png", "p");
  EXPECT_EQ(collect_artifacts(ws.root().string(), app, std::chrono::system_clock::now(), {}).size(), 20u);
}

TEST(PlaywrightEvidenceFiles, FingerprintFollowsProjectFilesOnly) {
  Workspace ws;
  ws.write("app/src/page.ts", "export {}\n");
  ws.write("app/big.bin", std::string(5 * 1024 * 1024, 'a'));
  const std::string app = ws.at("app").string();
  const std::string first = project_fingerprint(app);
  // The fingerprint is 64 characters long, and a second call on an unchanged project must return
  // the same text.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(project_fingerprint(app), first);

  // Each of these files lies in a folder that tests, tools or version control write to. If they
  // counted, a run would change the fingerprint of the project it tests. Coverage is skipped
  // although it starts with a capital.
  ws.write("app/node_modules/pkg/index.js", "x");
  ws.write("app/test-results/shot.png", "x");
  ws.write("app/.git/HEAD", "x");
  ws.write("app/Coverage/lcov.info", "x");
  EXPECT_EQ(project_fingerprint(app), first) << "skipped folders do not count";

  // Same size and time, other content, above 4 MiB: unchanged.
  struct stat before {};
  // The times must be read before the file is rewritten, since writing sets a new modification
  // time.
  ASSERT_EQ(::stat(ws.at("app/big.bin").c_str(), &before), 0);
  ws.write("app/big.bin", std::string(5 * 1024 * 1024, 'b'));
  const struct timespec times[2] = {before.st_mtim, before.st_mtim};
  // utimensat puts the time back to the nanosecond; age_file works in whole seconds and would
  // itself have changed the fingerprint.
  ASSERT_EQ(::utimensat(AT_FDCWD, ws.at("app/big.bin").c_str(), times, 0), 0);
  EXPECT_EQ(project_fingerprint(app), first) << "only size and time of a large file count";

  age_file(ws.at("app/src/page.ts"), 100);
  const std::string touched = project_fingerprint(app);
  EXPECT_NE(touched, first) << "a changed time changes it";

  // Even an empty new file counts. The comparison is with touched, because first already differs
  // through the changed time of page.ts.
  ws.write("app/src/other.ts", "");
  EXPECT_NE(project_fingerprint(app), touched);

  Workspace empty;
  // A folder without files has a fixed fingerprint and is not an error. As the workspace is a
  // temporary folder, this also shows that its own path does not enter the value.
  EXPECT_EQ(project_fingerprint(empty.root().string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright
