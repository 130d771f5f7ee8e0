// playwright_test's run protocol end to end through the real process runner, with a fake
// project-local Playwright (and a fake bun) whose behaviour each call is scripted outside the
// project, so that the scripting never changes the project's fingerprint.
#include "kernel/tools/playwright/run_protocol.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "../tool_test_util.hpp"
#include "adapters/process_runner.hpp"
#include "kernel/async/join_handle.hpp"
#include "kernel/tools/playwright/playwright_test_tool.hpp"
#include "kernel/tools/playwright/report.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_async;
using testing::Workspace;

/// The real runner, noting every program it is asked to start and its time-out.
class RecordingProcessRunner final : public ports::SubprocessRunner {
 public:
  // One start as it was requested. A time-out of zero stands for a request that named none.
  struct Started {
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds timeout{0};
  };
  boost::asio::awaitable<std::expected<ports::RunOutcome, ports::SubprocessError>> run(
      ports::RunRequest request) override {
    {
      // The lock is limited to this block, so it is released before the co_await below. Held
      // across the suspension, it could block another coroutine or be released on a different
      // thread.
      std::lock_guard lock(mutex_);
      started_.push_back({request.program, request.args, request.timeout.value_or(std::chrono::milliseconds(0))});
    }
    // The request is moved only now, after its fields were copied into the record. A start is
    // therefore noted even if the real runner then fails.
    co_return co_await real_.run(std::move(request));
  }
  boost::asio::awaitable<void> cleanup(std::string session_id) override { co_await real_.cleanup(session_id); }
  std::vector<Started> started() {
    // Returns a copy taken under the lock, so a test can read it while other calls go on adding
    // starts.
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  adapters::AsyncProcessRunner real_;
  std::mutex mutex_;
  std::vector<Started> started_;
};

// What a listing reports: the test is known but counted as skipped, with no results, because
// nothing was executed. These are raw literals, so every backslash in them reaches the report file
// as a JSON escape.
constexpr const char* kListReport =
    R"J({"config":{"rootDir":"tests"},"stats":{"expected":0,"unexpected":0,"skipped":1,"flaky":0,"duration":5},)J"
    R"J("suites":[{"title":"app.spec.ts","specs":[{"title":"shows the page","file":"app.spec.ts","line":3,"column":5,)J"
    R"J("tests":[{"status":"skipped","results":[]}]}]}],"errors":[]})J";
// One passed test with a PNG attached. The path is relative to the project folder, where the
// script below writes the picture.
constexpr const char* kGreenPngReport =
    R"J({"config":{"rootDir":"tests"},"stats":{"expected":1,"unexpected":0,"skipped":0,"flaky":0,"duration":40},)J"
    R"J("suites":[{"title":"app.spec.ts","specs":[{"title":"shows the page","file":"app.spec.ts","line":3,"column":5,)J"
    R"J("tests":[{"status":"expected","results":[{"attachments":[{"name":"screenshot","contentType":"image/png",)J"
    R"J("path":"test-results/shot.png"}]}]}]}]}],"errors":[]})J";
// The same passed test without an attachment, which is what separates a green run from one with
// screenshot evidence.
constexpr const char* kGreenReport =
    R"J({"config":{"rootDir":"tests"},"stats":{"expected":1,"unexpected":0,"skipped":0,"flaky":0,"duration":40},)J"
    R"J("suites":[{"title":"app.spec.ts","specs":[{"title":"shows the page","file":"app.spec.ts","line":3,"column":5,)J"
    R"J("tests":[{"status":"expected","results":[{"attachments":[]}]}]}]}],"errors":[]})J";
// One failed test. Part of its message, toBe(expected), is searched for later in the repeatability
// record.
constexpr const char* kRedReport =
    R"J({"config":{"rootDir":"tests"},"stats":{"expected":0,"unexpected":1,"skipped":0,"flaky":0,"duration":40},)J"
    R"J("suites":[{"title":"app.spec.ts","specs":[{"title":"shows the page","file":"app.spec.ts","line":3,"column":5,)J"
    R"J("tests":[{"status":"unexpected","results":[{"errors":[{"message":"Error: expect(received).toBe(expected)\n\n)J"
    R"J(Expected: \"Hello\"\nReceived: \"Bye\""}],"attachments":[]}]}]}]}],"errors":[]})J";

constexpr const char* kProtocolSpec =
    "import { test, expect } from '@playwright/test';\ntest('shows the page', async ({ page }) => {});\n";
constexpr const char* kBunPass =
    "import { test, expect } from \"bun:test\";\ntest(\"adds\", () => expect(1).toBe(1));\n";
// The word FAIL in the comment is what the fake bun looks for. The import has to stay bun:test, or
// the file would not be taken as adjacent.
constexpr const char* kBunFail = "import { test, expect } from \"bun:test\";\n// FAIL\ntest(\"adds\", () => {});\n";

// Gives each test its own workspace, fake programs, runner and tool object. The tool lives as long
// as the test, so what it remembers of listings, failures and adjacent files carries over from one
// call to the next, and several tests depend on that.
class PlaywrightRunProtocol : public ::testing::Test {
 protected:
  // The control folder has to exist before any fake program starts, since the scripts append their
  // logs to files in it and do not create it.
  void SetUp() override {
    fs::create_directories(ctl());
    ws_.write("app/package.json", R"({"name":"app"})");
    ws_.write("app/playwright.config.ts", "export default { use: { screenshot: 'on' } };\n");
    ws_.write("app/tests/app.spec.ts", kProtocolSpec);
    install_playwright();
    install_bun();
  }

  fs::path ctl() const { return ws_.base() / "ctl"; }

  /// Each execution takes the next line of ctl/plan: "green-png", "green" or "red". A listing
  /// fails when ctl/list-fails exists. Every start is logged to ctl/calls, and a start while
  /// another runs to ctl/overlaps.
  void install_playwright() const {
    // The control folder's path is written into the script as text. It goes between single quotes,
    // so it must not contain one itself.
    const std::string c = ctl().string();
    std::string script = "#!/bin/sh\n";
    // Listings are logged here as well as executions. One passing call without a registered
    // listing therefore adds three lines, and one with it adds two.
    script += "echo \"$*\" >> '" + c + "/calls'\n";
    // Two runs at once show as a second "busy" folder; ctl/slow widens the window.
    script += "if ! mkdir '" + c + "/busy' 2>/dev/null; then echo overlap >> '" + c + "/overlaps'; fi\n";
    // The folder is removed however the script exits, so a start that follows a finished one finds
    // it gone and logs no overlap.
    script += "trap \"rmdir '" + c + "/busy'\" EXIT\n";
    script += "[ -e '" + c + "/slow' ] && sleep 0.3\n";
    // The arguments are put between two blanks so that --list matches as a whole word even where
    // it stands last.
    script += "case \" $* \" in *' --list '*)\n";
    // A listing always exits inside this branch and so never reaches the counter below: it uses up
    // no line of the plan.
    script += "  if [ -e '" + c + "/list-fails' ]; then echo 'Error: no tests found' >&2; exit 1; fi\n";
    script +=
        "  cat > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\" <<'EOF'\n" + std::string(kListReport) + "\nEOF\n  exit 0;;\nesac\n";
    script += "n=$(( $(cat '" + c + "/count' 2>/dev/null || echo 0) + 1 )); echo $n > '" + c + "/count'\n";
    // Past the end of the plan sed prints nothing, and an empty mode falls through to the last
    // branch, which is a red run. A plan that is too short therefore shows up as a failure.
    script += "mode=$(sed -n \"${n}p\" '" + c + "/plan')\n";
    script += "case \"$mode\" in\n";
    // printf turns this into six bytes: the octal 211, the three letters PNG, a carriage return
    // and a line feed. The copied artifact's size is checked against that 6.
    script += "green-png) mkdir -p test-results; printf '\\211PNG\\r\\n' > test-results/shot.png\n";
    script +=
        "  cat > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\" <<'EOF'\n" + std::string(kGreenPngReport) + "\nEOF\n  exit 0;;\n";
    script +=
        "green) cat > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\" <<'EOF'\n" + std::string(kGreenReport) + "\nEOF\n  exit 0;;\n";
    // A green report printed, none written; a run that outlasts any time-out; a green run that takes 2 s.
    script += "silent) cat <<'EOF'\n" + std::string(kGreenPngReport) + "\nEOF\n  exit 0;;\n";
    // 600 s is far beyond the longest time-out the tests let it run into, which is 120 s.
    script += "hang) sleep 600; exit 0;;\n";
    script += "slow-png) sleep 2; mkdir -p test-results; printf '\\211PNG\\r\\n' > test-results/shot.png\n";
    script +=
        "  cat > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\" <<'EOF'\n" + std::string(kGreenPngReport) + "\nEOF\n  exit 0;;\n";
    // What a project's own program may do to the run folder: turn the report it wrote into a link to
    // ctl/secret, or swap the whole folder for a link to ctl/elsewhere and fail.
    script += "green-linked) mkdir -p test-results; printf '\\211PNG\\r\\n' > test-results/shot.png\n";
    // The report is printed because the file is about to become a link. The run can then still be
    // judged green, and the call goes on to the step that keeps the first execution's files.
    script += "  cat <<'EOF'\n" + std::string(kGreenPngReport) + "\nEOF\n";
    script += "  ln -sf '" + c + "/secret' \"$PLAYWRIGHT_JSON_OUTPUT_FILE\"; exit 0;;\n";
    // Names the screenshot in its report but does not write it, so a picture the test has prepared
    // stays as it is.
    script += "green-kept) cat > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\" <<'EOF'\n" + std::string(kGreenPngReport) +
              "\nEOF\n  exit 0;;\n";
    // The run folder is the one that holds the report file. It is moved aside and its name becomes
    // a link, all before the script exits, so whatever the tool writes afterwards meets the
    // changed path.
    script += "swap-red) d=$(dirname \"$PLAYWRIGHT_JSON_OUTPUT_FILE\"); mv \"$d\" \"$d.moved\"; ln -s '" + c +
              "/elsewhere' \"$d\"\n  echo 'Error: boom'; exit 1;;\n";
    // Serves red and every mode not named above, including an empty one.
    script += "*) cat > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\" <<'EOF'\n" + std::string(kRedReport) + "\nEOF\n  exit 1;;\n";
    script += "esac\n";
    ws_.write("app/node_modules/.bin/playwright", script);
    ::chmod(ws_.at("app/node_modules/.bin/playwright").c_str(), 0755);
  }

  /// A bun that fails a file holding "FAIL" and logs each start to ctl/bun-calls.
  void install_bun() const {
    const fs::path bin = ws_.base() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "bun") << "#!/bin/sh\necho \"$*\" >> '" << ctl().string() << "/bun-calls'\n"
                               << "if grep -q FAIL \"$2\"; then echo \"$2:3:1 error: expected 1 to be 2\"; exit 1; fi\n"
                               << "echo '1 pass'\n";
    ::chmod((bin / "bun").c_str(), 0755);
  }

  // Replaces the plan but leaves the counter alone. A test that writes a second plan must reset
  // ctl/count first, or reading goes on at the next line number. The stream is a temporary, so the
  // file is complete when the statement ends.
  void plan(const std::string& lines) const { std::ofstream(ctl() / "plan") << lines; }
  std::vector<std::string> lines_of(const std::string& name) const {
    std::vector<std::string> out;
    // A log that was never written reads as an empty list, so an empty result means that nothing
    // was logged, not that the file exists.
    std::ifstream in(ctl() / name);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::size_t executions() const {
    std::size_t n = 0;
    // Counts the logged starts without --list. A call that passes adds two: the first execution
    // and its repetition.
    for (const auto& line : lines_of("calls")) n += line.find("--list") == std::string::npos ? 1 : 0;
    return n;
  }

  // A call may take what its time-out (the tool's default of 120 s when it names none) allows, plus its
  // clean-up; a loaded machine may need much of it even for scripts that end at once.
  model::ToolResult dispatch(const json& args, const model::ToolContext& ctx) {
    // Bounds how long the test itself waits, not the tool. A time-out of 4 s allows 64 s, and both
    // the default and 300 s allow 180 s because of the cap at 120.
    const int secs = std::min(args.value("timeout_secs", 120), 120);
    return run_async(tool_.dispatch_json(args, ctx), std::chrono::seconds(secs + 60));
  }

  // Runs one call that must succeed as a tool call and returns its document. Every document that
  // passes through here is also held to the limit of 6000 bytes, so each test checks that on the
  // way. After an error the returned value is null, and the expectations on its fields fail in
  // turn.
  json call(const json& args) {
    auto ctx = ws_.context();
    ctx.subprocess_runner = runner_;
    auto result = dispatch(args, ctx);
    EXPECT_TRUE(result) << result.error().to_string();
    if (!result) return json();
    // With exceptions turned off, text that is not JSON gives a discarded value, which the next
    // check reports together with the text.
    auto value = json::parse(*result, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(value.is_object()) << *result;
    EXPECT_LE(result->size(), 6000u);
    return value;
  }

  // The order of these members matters: they are initialised from top to bottom, and path_ needs
  // the base folder of ws_.
  Workspace ws_;
  PlaywrightTestTool tool_;
  std::shared_ptr<RecordingProcessRunner> runner_ = std::make_shared<RecordingProcessRunner>();
  // The folder with the fake bun comes first in PATH, ahead of any bun installed on the machine.
  // The rest of PATH is kept because the scripts use ordinary tools such as cat, sed and mkdir.
  test_support::ScopedEnv path_{"PATH", ((ws_.base() / "bin").string() + ":" + std::getenv("PATH")).c_str()};
};

TEST_F(PlaywrightRunProtocol, GreenTwiceWithScreenshotsPassesAndRetainsTheFirstExecution) {
  // Three calls with two executions each use up all six lines.
  plan("green-png\ngreen-png\ngreen-png\ngreen-png\ngreen-png\ngreen-png\n");
  const json first = call({{"working_directory", "app"}, {"timeout_secs", 300}});
  EXPECT_EQ(first["status"], "passed") << first.dump();
  EXPECT_EQ(first["category"], "tests_passed");
  EXPECT_FALSE(first.contains("primary_diagnostic"));
  EXPECT_EQ(first["repeatability"]["executions"], 2);
  EXPECT_EQ(first["repeatability"]["verified"], true);
  EXPECT_EQ(first["preflight"]["cache_hit"], false);
  EXPECT_EQ(first["tests"], json::array({"shows the page"}));
  EXPECT_EQ(first["summary"]["passed"], 1);
  EXPECT_EQ(first["adjacent_validation"], nullptr);
  const auto argv = first["execution"]["argv"];
  const std::string config = "--config=" + ws_.canonical() + "/app/playwright.config.ts";
  // The listing is checked below to be started with --list as its last argument; the execution's
  // own arguments must not contain it.
  EXPECT_EQ(argv, json::array({ws_.canonical() + "/app/node_modules/.bin/playwright", "test", config,
                               "--max-failures=1", "--reporter=json", "--trace=on"}));

  const std::string retained = first["evidence"]["first_execution"]["report"];
  ASSERT_TRUE(retained.starts_with("app/.mirvak/playwright-runs/")) << retained;
  // The retained report lies in first-execution inside the run folder, so the run folder is two
  // levels up from the file.
  const fs::path run_folder = ws_.at(retained).parent_path().parent_path();
  const auto copies = first["evidence"]["first_execution"]["artifacts"];
  ASSERT_EQ(copies.size(), 1u) << first.dump();
  EXPECT_EQ(copies[0]["kind"], "png");
  EXPECT_EQ(copies[0]["size"], 6);
  // The copy's name begins with a running number, which keeps two artifacts with the same file
  // name apart.
  EXPECT_EQ(copies[0]["path"],
            relative_display(ws_.canonical(), (run_folder / "first-execution/00-shot.png").string()));
  // The first three are the first execution's own copies. report.json and process.log beside them
  // belong to the repetition, which reuses the run folder.
  for (const char* name : {"first-execution/report.json", "first-execution/process.log", "first-execution/00-shot.png",
                           "report.json", "process.log", "preflight.json"}) {
    EXPECT_TRUE(fs::is_regular_file(run_folder / name)) << name;
  }
  EXPECT_EQ(run_folder.parent_path(), fs::path(ws_.canonical()) / "app/.mirvak/playwright-runs");

  // The preflight listed the same command with 60 s; each execution had what was left of the 300 s.
  const auto started = runner_->started();
  // One listing and two executions.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].args.back(), "--list");
  EXPECT_EQ(started[0].timeout, std::chrono::seconds(60));
  EXPECT_LE(started[1].timeout, std::chrono::seconds(300));
  // More than 200 s shows that an execution is not held to the 60 s that limit a listing. The
  // lower bound leaves 100 s for a slow machine.
  EXPECT_GT(started[1].timeout, std::chrono::seconds(200));
  EXPECT_LE(started[2].timeout, started[1].timeout);

  // Same preparation inputs: no listing; a changed package.json lists again.
  const json second = call({{"working_directory", "app"}});
  EXPECT_EQ(second["status"], "passed");
  EXPECT_EQ(second["preflight"]["cache_hit"], true);
  // Three starts from the first call and two from this one, which found the listing registered.
  EXPECT_EQ(lines_of("calls").size(), 5u);
  ws_.write("app/package.json", R"({"name":"app","version":"2.0.0"})");
  const json third = call({{"working_directory", "app"}});
  EXPECT_EQ(third["preflight"]["cache_hit"], false);
  // The changed package.json brings the listing back, so this call adds three starts to the five.
  EXPECT_EQ(lines_of("calls").size(), 8u);
}

TEST_F(PlaywrightRunProtocol, GreenWithoutAScreenshotRetainsNothingAndClearsTheCachedFailure) {
  plan("red\ngreen\nred\n");
  const fs::path spec = ws_.at("app/tests/app.spec.ts");
  const json red = call({{"working_directory", "app"}});
  EXPECT_EQ(red["status"], "test_failed") << red.dump();
  EXPECT_EQ(red["phase"], "execution");

  // An edit, then a green run without a PNG; afterwards the edit is undone to the byte and the
  // nanosecond, so only a removed cache entry lets the next call run.
  const auto original_time = fs::last_write_time(spec);
  ws_.write("app/tests/app.spec.ts", std::string(kProtocolSpec) + "// edited\n");
  const json green = call({{"working_directory", "app"}});
  EXPECT_EQ(green["status"], "verification_required") << green.dump();
  EXPECT_EQ(green["category"], "screenshot_evidence_required");
  // The repeatability record shows 0 although the suite did run: a green run without a picture is
  // neither kept nor repeated.
  EXPECT_EQ(green["repeatability"],
            (json{{"verified", false}, {"executions", 0}, {"green_execution_retained", false}}));
  EXPECT_EQ(green["primary_diagnostic"]["code"], "playwright_success_screenshot_required");
  EXPECT_TRUE(green["primary_diagnostic"]["next_action"].get<std::string>().starts_with("Enable success screenshots"));
  const fs::path run_folder = ws_.at(green["evidence"]["report"].get<std::string>()).parent_path();
  EXPECT_TRUE(fs::exists(run_folder / "report.json"));
  EXPECT_FALSE(fs::exists(run_folder / "first-execution"));
  // One red and one green execution. A repetition of the green one would make it three.
  EXPECT_EQ(executions(), 2u);

  ws_.write("app/tests/app.spec.ts", kProtocolSpec);
  // Must follow the write, which sets a new time. With content and time both restored, the project
  // looks just as it did at the first failure.
  fs::last_write_time(spec, original_time);
  const json again = call({{"working_directory", "app"}});
  EXPECT_EQ(again["status"], "test_failed");
  // The status alone would not tell a new failure from a stored one, as both are test_failed. A
  // stored failure's message begins with these words, and the count below confirms that the suite
  // ran.
  EXPECT_FALSE(again["primary_diagnostic"]["message"].get<std::string>().starts_with("No project source"))
      << again.dump();
  EXPECT_EQ(executions(), 3u);
}

TEST_F(PlaywrightRunProtocol, RedOnRepetitionIsARepeatabilityFailureReturnedAgainUntilTheProjectChanges) {
  // The first two lines belong to the failing call. The call between uses none, so the last two
  // serve the call after the edit.
  plan("green-png\nred\ngreen-png\ngreen-png\n");
  const json failed = call({{"working_directory", "app"}});
  EXPECT_EQ(failed["status"], "test_failed") << failed.dump();
  EXPECT_EQ(failed["category"], "repeatability_failed");
  EXPECT_EQ(failed["phase"], "repeatability");
  EXPECT_EQ(failed["primary_diagnostic"]["code"], "playwright_state_not_isolated");
  EXPECT_EQ(failed["repeatability"]["first_execution_passed"], true);
  EXPECT_EQ(failed["repeatability"]["repeated_execution_passed"], false);
  EXPECT_NE(failed["repeatability"]["repeated_failure"].get<std::string>().find("toBe(expected)"), std::string::npos);
  // The execution record describes the repetition, whose script exits with 1, and not the first
  // execution, which ended with 0.
  EXPECT_EQ(failed["execution"]["exit_code"], 1);
  EXPECT_EQ(failed["execution"]["timed_out"], false);
  const std::string retained = failed["evidence"]["first_execution"]["report"];
  EXPECT_TRUE(fs::is_regular_file(ws_.at(retained))) << retained;

  // Nothing changed: the stored failure, without any process.
  const auto before = runner_->started().size();
  const json cached = call({{"working_directory", "app"}});
  EXPECT_EQ(runner_->started().size(), before);
  EXPECT_EQ(cached["status"], "test_failed");
  // Category and evidence are those of the earlier failure. Only the execution record, the message
  // and the rerun advice say that nothing was run this time.
  EXPECT_EQ(cached["category"], "repeatability_failed");
  EXPECT_EQ(cached["execution"]["executed"], false);
  EXPECT_EQ(cached["execution"]["reason"], "project_unchanged_since_last_failure");
  EXPECT_EQ(cached["execution"]["previous_execution"]["exit_code"], 1);
  const auto& d = cached["primary_diagnostic"];
  EXPECT_TRUE(d["message"].get<std::string>().starts_with(
      "No project source or configuration changed, so the browser run was skipped. The retained failure is: The "
      "browser suite passed once"));
  EXPECT_EQ(d["rerun"]["executed"], false);
  EXPECT_EQ(d["rerun"]["required_next_action"], "edit_project_source_or_configuration");
  EXPECT_EQ(d["observed_facts"]["unchanged_rerun_skipped"], true);
  EXPECT_EQ(cached["evidence"], failed["evidence"]) << "the earlier run's evidence";

  // Touching a project file is a change: the suite runs again.
  ws_.write("app/tests/app.spec.ts", std::string(kProtocolSpec) + "// touched\n");
  const json rerun = call({{"working_directory", "app"}});
  EXPECT_EQ(rerun["status"], "passed") << rerun.dump();
  // Two executions before the edit and two after it; the skipped call adds none.
  EXPECT_EQ(executions(), 4u);
}

TEST_F(PlaywrightRunProtocol, TheRepetitionIsJudgedOnlyOnTheReportItWrote) {
  // The first execution's green report stays in the run folder's report path until the repetition
  // starts; a repetition that writes none must not inherit it.
  plan("green-png\nsilent\n");
  const json failed = call({{"working_directory", "app"}, {"timeout_secs", 60}});
  EXPECT_EQ(failed["status"], "test_failed") << failed.dump();
  EXPECT_EQ(failed["category"], "repeatability_failed");
  EXPECT_EQ(failed["repeatability"]["first_execution_passed"], true);
  EXPECT_EQ(failed["repeatability"]["first_passed"], 1);
  EXPECT_EQ(failed["repeatability"]["repeated_execution_passed"], false);
  // Zero passed and no time-out: the repetition ended by itself, and it failed for want of its own
  // report.
  EXPECT_EQ(failed["primary_diagnostic"]["observed_facts"]["repeated_passed"], 0) << failed.dump();
  EXPECT_EQ(failed["primary_diagnostic"]["observed_facts"]["repeated_timed_out"], false);
  EXPECT_EQ(failed["summary"], nullptr) << "no counts of the first execution";
  const fs::path run_folder = ws_.at(failed["evidence"]["report"].get<std::string>()).parent_path();
  // The report path is empty after the repetition, so the first execution's file was taken away
  // from it. The copy in first-execution was made earlier and stays.
  EXPECT_FALSE(fs::exists(run_folder / "report.json"));
  EXPECT_TRUE(fs::is_regular_file(run_folder / "first-execution/report.json"));
}

// A repetition stopped by what was left of the call's time-out is a time-out: it proves nothing about
// repeatability, is not remembered, and the same call runs the suite again.
TEST_F(PlaywrightRunProtocol, ARepetitionCutShortByTheTimeOutIsATimeOutAndIsNotRemembered) {
  // The first execution must end inside the time-out: a loaded machine that had not ended it in time, or
  // had not run the second call's two executions in time, gets both calls again with a longer one.
  for (const int secs : {4, 30, 120}) {
    SCOPED_TRACE(secs);
    fs::remove(ctl() / "count");
    fs::remove(ctl() / "calls");
    plan("green-png\nhang\ngreen-png\ngreen-png\n");
    const json cut = call({{"working_directory", "app"}, {"timeout_secs", secs}});
    // Any other phase means that the first execution did not finish in time, which says nothing
    // about the repetition.
    if (cut["phase"] != "repeatability" && secs != 120) continue;
    EXPECT_EQ(cut["status"], "timed_out") << cut.dump();
    EXPECT_EQ(cut["category"], "tool_timeout");
    EXPECT_EQ(cut["phase"], "repeatability");
    EXPECT_EQ(cut["primary_diagnostic"]["code"], "playwright_command_timeout");
    EXPECT_EQ(cut["primary_diagnostic"]["phase"], "repeatability");
    EXPECT_NE(cut["primary_diagnostic"]["message"].get<std::string>().find("This is a time-out, not a repeatability"),
              std::string::npos);
    // The diagnostic gives the time-out of the whole call, not the smaller remainder that the
    // repetition had.
    EXPECT_EQ(cut["primary_diagnostic"]["observed_facts"]["timeout_secs"], secs);
    EXPECT_EQ(cut["repeatability"]["first_execution_passed"], true);
    EXPECT_EQ(cut["repeatability"]["repeated_execution_timed_out"], true);
    EXPECT_EQ(cut["execution"]["timed_out"], true);
    EXPECT_EQ(cut["summary"], nullptr);
    EXPECT_TRUE(fs::is_regular_file(ws_.at(cut["evidence"]["first_execution"]["report"].get<std::string>())));

    // Nothing changed in the project, and the suite runs again: green twice.
    const json again = call({{"working_directory", "app"}, {"timeout_secs", secs}});
    if (again["status"] == "timed_out" && secs != 120) continue;
    EXPECT_EQ(again["status"], "passed") << again.dump();
    // Two executions of the call that was cut short and two of this one.
    EXPECT_EQ(executions(), 4u);
    break;
  }
}

// A failure is remembered for the command and the time it was given: the same command with another
// time-out runs.
TEST_F(PlaywrightRunProtocol, AFailureIsRememberedOnlyForTheTimeOutItHad) {
  plan("red\nred\ngreen-png\ngreen-png\n");
  const json red = call({{"working_directory", "app"}, {"timeout_secs", 30}});
  EXPECT_EQ(red["status"], "test_failed") << red.dump();
  // Same arguments and an unchanged project, so the stored failure is returned and the count stays
  // at 1.
  const json cached = call({{"working_directory", "app"}, {"timeout_secs", 30}});
  EXPECT_EQ(cached["execution"]["executed"], false) << cached.dump();
  EXPECT_EQ(executions(), 1u);
  // Only the time-out differs. The second line of the plan is red as well, so the status cannot
  // show whether the suite ran; the missing reason and the count of 2 do.
  const json longer = call({{"working_directory", "app"}, {"timeout_secs", 60}});
  EXPECT_EQ(longer["status"], "test_failed") << longer.dump();
  EXPECT_FALSE(longer.dump().find("project_unchanged_since_last_failure") != std::string::npos) << longer.dump();
  EXPECT_EQ(executions(), 2u);
}

TEST_F(PlaywrightRunProtocol, EveryStepGetsWhatIsLeftOfTheTimeOut) {
  plan("slow-png\nslow-png\n");
  // A budget far above the four seconds the two executions sleep, so a loaded machine cannot run it out.
  const json passed = call({{"working_directory", "app"}, {"timeout_secs", 60}});
  EXPECT_EQ(passed["status"], "passed") << passed.dump();
  const auto started = runner_->started();
  ASSERT_EQ(started.size(), 3u);
  // A listing gets at most 60 s and at most what the call has left.
  EXPECT_LE(started[0].timeout, std::chrono::seconds(60));
  EXPECT_LE(started[1].timeout, std::chrono::seconds(60));
  // The first execution took at least two seconds of the sixty.
  EXPECT_LE(started[2].timeout + std::chrono::seconds(2), started[1].timeout);
  EXPECT_GE(started[2].timeout, std::chrono::seconds(1));
}

TEST_F(PlaywrightRunProtocol, AFailedListingEndsTheCallAndIsNotRegistered) {
  plan("green-png\ngreen-png\n");
  // The file's existence is the switch; its content is not read.
  std::ofstream(ctl() / "list-fails") << "";
  const json failed = call({{"working_directory", "app"}});
  EXPECT_EQ(failed["phase"], "preflight") << failed.dump();
  EXPECT_NE(failed["status"], "passed");
  // The plan is untouched as well, so the later call still finds both green lines.
  EXPECT_EQ(executions(), 0u);
  const fs::path run_folder = ws_.at(failed["evidence"]["process_log"].get<std::string>()).parent_path();
  EXPECT_TRUE(fs::is_regular_file(run_folder / "preflight.log"));
  EXPECT_TRUE(fs::is_regular_file(run_folder / "diagnostics.json"));

  // The cause is removed and the project is edited too. The edit makes sure that the next call is
  // not answered from a stored failure.
  fs::remove(ctl() / "list-fails");
  ws_.write("app/tests/app.spec.ts", std::string(kProtocolSpec) + "// fixed\n");
  const json passed = call({{"working_directory", "app"}});
  EXPECT_EQ(passed["status"], "passed") << passed.dump();
  EXPECT_EQ(passed["preflight"]["cache_hit"], false) << "a failed listing registers nothing";
}

TEST_F(PlaywrightRunProtocol, AFailingAdjacentFileStopsTheRunBeforeAnyBrowser) {
  plan("green-png\ngreen-png\n");
  ws_.write("app/checks/a.test.ts", kBunFail);
  ws_.write("app/checks/b.test.ts", kBunPass);
  // The files are named with b first, but the adjacent set is ordered by path, so a runs first. It
  // fails, and b is never started.
  const json failed = call(
      {{"working_directory", "app"}, {"test_files", {"checks/b.test.ts", "checks/a.test.ts"}}, {"timeout_secs", 300}});
  EXPECT_EQ(failed["status"], "test_failed") << failed.dump();
  EXPECT_EQ(failed["category"], "adjacent_validation_failed");
  const auto& d = failed["primary_diagnostic"];
  EXPECT_EQ(d["code"], "playwright_adjacent_validation_failed");
  EXPECT_EQ(d["phase"], "adjacent_validation");
  EXPECT_EQ(d["observed_facts"]["validation_file"], "checks/a.test.ts");
  EXPECT_EQ(d["observed_facts"]["framework"], "bun:test");
  EXPECT_EQ(d["observed_facts"]["exit_code"], 1);
  // The location is given from the workspace root, hence the leading app/, while validation_file
  // is given from the working directory. Line and column come from bun's output.
  EXPECT_EQ(d["location"], "app/checks/a.test.ts:3:1");
  EXPECT_EQ(failed["execution"]["argv"], json::array({"bun", "test", "checks/a.test.ts"}));
  EXPECT_EQ(failed["summary"]["passed"], false);

  // One entry shows both the order and the stop at the first failure.
  EXPECT_EQ(lines_of("bun-calls"), std::vector<std::string>{"test checks/a.test.ts"});
  EXPECT_TRUE(lines_of("calls").empty()) << "no Playwright process";
  const fs::path run_folder = ws_.at(failed["evidence"]["process_log"].get<std::string>()).parent_path();
  EXPECT_TRUE(fs::is_regular_file(run_folder / "adjacent-validation-1.log"));
  EXPECT_FALSE(fs::exists(run_folder / "adjacent-validation-2.log"));
  EXPECT_NE(test_support::file_text(run_folder / "adjacent-validation-1.log").find("expected 1 to be 2"),
            std::string::npos);
  // Even the Playwright listing was not started. Although the call allowed 300 s, the bun process
  // got 60 s.
  ASSERT_EQ(runner_->started().size(), 1u);
  EXPECT_EQ(runner_->started()[0].timeout, std::chrono::seconds(60));

  // Repaired, both files run in order and the browser suite follows with the record.
  ws_.write("app/checks/a.test.ts", kBunPass);
  // No test files are named this time. Two bun:test files would be ambiguous for discovery, but
  // the failed call had already registered both, so both run.
  const json passed = call({{"working_directory", "app"}});
  EXPECT_EQ(passed["status"], "passed") << passed.dump();
  const auto& record = passed["adjacent_validation"];
  EXPECT_EQ(record["files"], json::array({"checks/a.test.ts", "checks/b.test.ts"}));
  EXPECT_EQ(record["executions"], 2);
  EXPECT_EQ(record["counts_as_playwright"], false);
  EXPECT_EQ(record["process_logs"].size(), 2u);
}

TEST_F(PlaywrightRunProtocol, APassingAdjacentFileWithoutABrowserSpecStartsNoPlaywright) {
  // With the browser spec gone, the bun file is the only test in the project. It is unambiguous
  // and is found without being named.
  fs::remove(ws_.at("app/tests/app.spec.ts"));
  ws_.write("app/tests/app.test.ts", kBunPass);
  const json result = call({{"working_directory", "app"}});
  // The bun test passed, but that does not count as a browser check, so the call must not report
  // passed.
  EXPECT_EQ(result["status"], "verification_required") << result.dump();
  EXPECT_EQ(result["category"], "browser_spec_required");
  EXPECT_EQ(result["primary_diagnostic"]["code"], "playwright_adjacent_validation_passed_browser_spec_required");
  EXPECT_EQ(result["primary_diagnostic"]["location"], "app/tests/app.test.ts");
  EXPECT_EQ(result["primary_diagnostic"]["observed_facts"]["adjacent_validation"]["files"],
            json::array({"tests/app.test.ts"}));
  // Written in place of an exit code, since there was no Playwright process to describe.
  EXPECT_EQ(result["execution"], (json{{"playwright_executed", false}, {"reason", "separate_browser_spec_required"}}));
  EXPECT_EQ(result["evidence"]["adjacent_validation_process_logs"].size(), 1u);
  EXPECT_EQ(lines_of("bun-calls").size(), 1u);
  EXPECT_TRUE(lines_of("calls").empty()) << "no Playwright process";
}

TEST_F(PlaywrightRunProtocol, ARunFolderReachedThroughALinkIsRefused) {
  plan("green-png\ngreen-png\n");
  const fs::path outside = ws_.base() / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(ws_.at("runs"));
  auto ctx = ws_.context();
  ctx.subprocess_runner = runner_;
  // Out of the workspace or back into it, and at either name on the way.
  struct Case {
    std::string link;
    fs::path target;
  };
  // The second case leads back into the workspace and is refused too: the rule concerns the link
  // itself and not its target.
  for (const Case& c : {Case{"app/.mirvak", outside}, Case{"app/.mirvak", ws_.at("runs")},
                        Case{"app/.mirvak/playwright-runs", outside}}) {
    // remove_all deletes a link without following it, so the previous case's target stays in
    // place. The next line then makes app/.mirvak a real folder for the third case, where the link
    // is one level deeper.
    fs::remove_all(ws_.at("app/.mirvak"));
    fs::create_directories(ws_.at(c.link).parent_path());
    fs::create_directory_symlink(c.target, ws_.at(c.link));
    auto result = dispatch({{"working_directory", "app"}}, ctx);
    ASSERT_FALSE(result) << c.link;
    EXPECT_EQ(result.error().kind(), error::ErrorKind::ToolNotExecuted);
    EXPECT_EQ(result.error().message(),
              "playwright_test run folder must lie below the working directory without a link: \"" +
                  ws_.canonical() + "/" + c.link + "\" is a link")
        << c.link;
    // The refusal has to come before the tool creates its run folder, or that folder would appear
    // in the target.
    EXPECT_TRUE(fs::is_empty(c.target)) << "nothing written through " << c.link;
  }
  // No case got as far as a process, neither a listing nor an execution.
  EXPECT_TRUE(runner_->started().empty());
}

TEST_F(PlaywrightRunProtocol, WhatTheRunLeftAsALinkIsNeverFollowed) {
  std::ofstream(ctl() / "secret") << "SECRET-OUTSIDE-THE-WORKSPACE";
  fs::create_directories(ctl() / "elsewhere");
  auto ctx = ws_.context();
  ctx.subprocess_runner = runner_;

  // The run folder swapped for a link: the failed run's log and diagnostics go to the folder made.
  plan("swap-red\n");
  // The script fails and reports on its output only, so the tool writes the log and the
  // diagnostics after the folder's name has become a link.
  const json failed = call({{"working_directory", "app"}});
  EXPECT_EQ(failed["phase"], "execution") << failed.dump();
  EXPECT_TRUE(fs::is_empty(ctl() / "elsewhere")) << "written through the link";
  // The evidence still names the original path, which is now the link. The files themselves are
  // looked for in the folder that the script moved aside.
  const fs::path made = ws_.at(failed["evidence"]["process_log"].get<std::string>()).parent_path();
  EXPECT_TRUE(fs::is_symlink(made));
  for (const char* name : {"process.log", "diagnostics.json", "preflight.json"}) {
    EXPECT_TRUE(fs::is_regular_file(made.string() + ".moved/" + name)) << name;
  }

  // A green report turned into a link: read from the output, never copied as evidence.
  std::ofstream(ctl() / "count") << "0";
  plan("green-linked\n");
  std::ofstream(ws_.at("app/tests/touched.ts")) << "// a change, so the failure is not returned again\n";
  auto refused = dispatch({{"working_directory", "app"}}, ctx);
  // The report is green and names a picture, so the call goes on to keep the first execution's
  // files and fails there. The kind is Tool and not ToolNotExecuted, because the suite has already
  // run.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::ErrorKind::Tool);
  const std::string message = refused.error().message();
  const std::string runs = ws_.canonical() + "/app/.mirvak/playwright-runs/";
  EXPECT_TRUE(message.starts_with("retain first Playwright report: \"" + runs)) << message;
  EXPECT_TRUE(message.ends_with("/report.json\" is a link; only a regular file with one link is copied")) << message;
  for (const auto& entry : fs::recursive_directory_iterator(ws_.at("app/.mirvak/playwright-runs"))) {
    // is_regular_file looks through a link to its target, so the second test is what leaves links
    // out. Otherwise the linked report would be read through to the secret and the search below
    // would find it. The iterator does not enter linked folders by default.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    EXPECT_EQ(test_support::file_text(entry.path()).find("SECRET"), std::string::npos) << entry.path();
  }
}

TEST_F(PlaywrightRunProtocol, AFailedArtifactCopyGivesTheSystemsMessage) {
  // The screenshot is larger than any file this process may write, the report and log are not.
  ws_.write("app/test-results/shot.png", std::string(256 * 1024, 'p'));
  plan("green-kept\n");
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default this signal ends the process when a write passes the limit. Once it is ignored, the
  // write fails with EFBIG and the tool can report that.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto ctx = ws_.context();
  ctx.subprocess_runner = runner_;
  auto result = dispatch({{"working_directory", "app"}}, ctx);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  // Limit and signal handler are restored before this check, because a failed assertion leaves the
  // function and would pass the small limit on to the tests that follow.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "retain first Playwright artifact: " + std::string(std::strerror(EFBIG)));
}

TEST_F(PlaywrightRunProtocol, CallsAtTheSameTimeRunOneAfterTheOther) {
  plan("green-png\ngreen-png\ngreen-png\ngreen-png\n");
  // Each start now takes at least 0.3 s, so two that are not kept apart would very likely overlap
  // and be logged.
  std::ofstream(ctl() / "slow") << "";
  auto ctx = ws_.context();
  ctx.subprocess_runner = runner_;
  const json args{{"working_directory", "app"}};
  // Two tasks of their own on a two-thread context, as two sessions would dispatch them.
  const auto both = [&]() -> boost::asio::awaitable<std::vector<model::ToolResult>> {
    const auto ex = co_await boost::asio::this_coro::executor;
    // Both tasks are spawned before either is awaited. Awaiting the first before spawning the
    // second would run them in turn and test nothing.
    auto first = async::spawn(ex, tool_.dispatch_json(args, ctx));
    auto second = async::spawn(ex, tool_.dispatch_json(args, ctx));
    std::vector<model::ToolResult> out;
    for (auto* handle : {&first, &second}) {
      auto joined = co_await handle->wait();
      // A task that ended without a result is turned into an error, so the loop below reports it
      // like any failed call.
      out.push_back(joined ? std::move(*joined) : std::unexpected(error::Error::other("task failed")));
    }
    co_return out;
  };
  for (const auto& result : run_async(both(), std::chrono::seconds(180))) {
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(json::parse(*result)["status"], "passed") << *result;
  }
  // Two executions for each of the two calls, as many as the plan has lines.
  EXPECT_EQ(executions(), 4u);
  EXPECT_TRUE(lines_of("overlaps").empty()) << "two Playwright processes ran at once";
  EXPECT_EQ(lines_of("calls").size(), 5u) << "the second call found the listing registered";
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright
