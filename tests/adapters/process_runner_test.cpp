// The process runner against real child processes.
#include "adapters/process_runner.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "run_async.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::adapters {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

ChildRequest shell(std::string script) {
  ChildRequest r;
  r.program = "sh";
  r.args = {"-c", std::move(script)};
  r.cwd = "/";
  return r;
}

using test_support::gone_within;
using test_support::pid_alive;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pid_t read_pid(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

TEST(ProcessRunner, ExitCodesAndOutput) {
  AsyncProcessRunner runner;
  struct Case {
    std::string script;
    std::optional<int> code;
    std::string out, err;
  } cases[] = {
      {"echo hi; echo oops >&2; exit 3", 3, "hi\n", "oops\n"},
      {"exit 0", 0, "", ""},
      {"kill -KILL $$", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto out = run_async(runner.run_child(shell(c.script)));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->exit_code, c.code) << c.script;
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->stdout_bytes, c.out);
    EXPECT_EQ(out->stderr_bytes, c.err);
  }
}

TEST(ProcessRunner, MissingProgramIsASpawnErrorNamingIt) {
  AsyncProcessRunner runner;
  ChildRequest r;
  r.program = "/nonexistent/mirvak-no-such-program";
  auto out = run_async(runner.run_child(r));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, kernel::ports::SubprocessError::Kind::Spawn);
  EXPECT_TRUE(out.error().to_string().starts_with("spawn: /nonexistent/mirvak-no-such-program: "))
      << out.error().to_string();
}

TEST(ProcessRunner, EnvironmentSetAndRemoved) {
  ::setenv("MIRVAK_RUNNER_INHERITED", "kept", 1);
  ::setenv("MIRVAK_RUNNER_DROPPED", "x", 1);
  AsyncProcessRunner runner;
  auto r = shell(
      "echo \"$MIRVAK_RUNNER_INHERITED|${MIRVAK_RUNNER_DROPPED-unset}|"
      "${MIRVAK_BOTH-unset}|$MIRVAK_SET\"; pwd");
  r.cwd = "/tmp";
  r.env = {{"MIRVAK_BOTH", "1"}, {"MIRVAK_SET", "yes"}};
  r.env_remove = {"MIRVAK_RUNNER_DROPPED", "MIRVAK_BOTH"};
  auto out = run_async(runner.run_child(r));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "kept|unset|unset|yes\n/tmp\n");
}

TEST(ProcessRunner, StdinModes) {
  AsyncProcessRunner runner;
  for (auto mode : {ChildStdin::Null, ChildStdin::Piped}) {
    auto r = shell("cat; echo end");
    r.stdin_mode = mode;
    auto out = run_async(runner.run_child(r));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_bytes, "end\n");
  }
}

// Upper bounds on wall time only tell "ended by the mechanism under test" from "ran into a 30 s
// sleep": they stay far from both, so a loaded machine or the sanitizer build does not trip them.
constexpr auto kEndedEarly = 15s;

TEST(ProcessRunner, TermIgnoringChildIsKilledAfterTheGrace) {
  AsyncProcessRunner::Options options;
  options.term_grace = 300ms;
  AsyncProcessRunner runner(options);
  auto r = shell("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  // TERM must come after the trap is set: a loaded machine that had not run the shell that far within the
  // limit gets the run again with a longer one.
  for (const auto limit : {2000ms, 10000ms, 40000ms}) {
    r.timeout = limit;
    auto start = std::chrono::steady_clock::now();
    auto out = run_async(runner.run_child(r), limit + 60s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timed_out);
    if (out->stdout_bytes.empty() && limit != 40000ms) continue;
    EXPECT_FALSE(out->exit_code.has_value());
    EXPECT_EQ(out->stdout_bytes, "ready\n");
    EXPECT_GE(took, limit + 300ms);  // the limit, then the whole grace
    EXPECT_LT(took, limit + kEndedEarly);
    break;
  }
}

TEST(ProcessRunner, ChildEndingOnTermHasNoExitCode) {
  // A grace far longer than the bound: ending within the bound means TERM ended the child, not KILL.
  AsyncProcessRunner::Options options;
  options.term_grace = 60s;
  AsyncProcessRunner runner(options);
  auto r = shell("sleep 30");
  r.timeout = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto out = run_async(runner.run_child(r));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->exit_code.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kEndedEarly);
}

// A command that leaves a background process holding the output pipes.
constexpr const char* kBackground = "sleep 300 & echo $!; exit 0";

TEST(ProcessRunner, BackgroundChildOfASessionLivesUntilCleanup) {
  AsyncProcessRunner runner;
  auto r = shell(kBackground);
  r.session_id = "s-1";
  auto start = std::chrono::steady_clock::now();
  auto out = run_async(runner.run_child(r));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kEndedEarly);  // the pump join gave up
  pid_t bg = read_pid(out->stdout_bytes);
  EXPECT_TRUE(pid_alive(bg));
  EXPECT_EQ(runner.registered_scopes("s-1"), 1u);

  run_async(runner.cleanup_session("s-1"));
  EXPECT_TRUE(gone_within(bg, 30s));
  EXPECT_EQ(runner.registered_scopes("s-1"), 0u);
  run_async(runner.cleanup_session("s-1"));  // nothing left: succeeds at once
}

TEST(ProcessRunner, SessionKeyFromTheRequestEnvironment) {
  AsyncProcessRunner runner;
  auto r = shell(kBackground);
  r.env = {{"MIRVAK_SESSION_ID", "from-env"}};
  auto out = run_async(runner.run_child(r));
  ASSERT_TRUE(out);
  pid_t bg = read_pid(out->stdout_bytes);
  EXPECT_EQ(runner.registered_scopes("from-env"), 1u);
  run_async(runner.cleanup_session("from-env"));
  EXPECT_TRUE(gone_within(bg, 30s));
}

// A background process that reports itself from inside: its own id, group and parent (fields 1, 5
// and 4 of /proc/self/stat), written to `report` once it runs; the command waits for the report.
std::string reporting_background(const std::string& prefix, const std::filesystem::path& report) {
  const std::string file = report.string();
  return prefix + " sh -c 'set -- $(cat /proc/$$/stat); echo \"$1 $5 $4\" > " + file + ".part; mv " + file + ".part " +
         file + "; exec sleep 300' >/dev/null 2>&1 & while [ ! -s " + file + " ]; do sleep 0.01; done; ";
}

struct Report {
  pid_t pid = 0;
  pid_t group = 0;
  pid_t parent = 0;
};

Report read_report(const std::filesystem::path& report) {
  std::istringstream in(read_file(report.string()));
  Report r;
  in >> r.pid >> r.group >> r.parent;
  return r;
}

TEST(ProcessRunner, BackgroundChildWithoutSessionIsKilledWhenTheRunEnds) {
  test_support::TempDir dir;
  AsyncProcessRunner runner;
  auto out = run_async(runner.run_child(shell(reporting_background("", dir.path() / "bg") + "echo $$; exit 0")));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  // It ran, as a child of the command, and is gone once the run ended.
  const Report bg = read_report(dir.path() / "bg");
  ASSERT_GT(bg.pid, 0);
  EXPECT_EQ(bg.parent, read_pid(out->stdout_bytes));
  EXPECT_TRUE(gone_within(bg.pid, 30s));
}

TEST(ProcessRunner, DescendantInAnotherGroupIsFoundThroughTrackedIds) {
  test_support::TempDir dir;
  AsyncProcessRunner runner;
  // setsid moves the grandchild to a group of its own, out of reach of the group signal; the
  // time-out finds it as a descendant of the still running child. The limit leaves a loaded machine
  // ample time to start the grandchild and print the child's id before it strikes.
  auto r = shell(reporting_background("setsid", dir.path() / "moved") + "echo $$; sleep 30");
  r.timeout = 5000ms;
  auto out = run_async(runner.run_child(r));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  const Report moved = read_report(dir.path() / "moved");
  ASSERT_GT(moved.pid, 0);
  const pid_t child = read_pid(out->stdout_bytes);
  EXPECT_NE(moved.group, child) << "the grandchild stayed in the child's group";
  EXPECT_EQ(moved.group, moved.pid);
  EXPECT_TRUE(gone_within(moved.pid, 30s));
}

TEST(ProcessRunner, OutputIsBounded) {
  AsyncProcessRunner::Options options;
  options.max_output_bytes = 1000;
  AsyncProcessRunner runner(options);
  auto out = run_async(runner.run_child(shell("head -c 200000 /dev/zero; echo done >&2")));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);  // the child was never blocked on a full pipe
  EXPECT_EQ(out->stdout_bytes.size(), 1000u);
  EXPECT_EQ(out->stderr_bytes, "done\n");
}

TEST(ProcessRunner, PortRequestAppliesEnvironmentChangesInOrder) {
  ::setenv("MIRVAK_RUNNER_PORT_DROP", "x", 1);
  AsyncProcessRunner runner;
  kernel::ports::RunRequest r;
  r.program = "sh";
  r.args = {"-c", "echo \"${MIRVAK_RUNNER_PORT_DROP-unset}|$A|${B-unset}\"; exit 4"};
  r.cwd = "/";
  r.env = {{"MIRVAK_RUNNER_PORT_DROP", std::nullopt},
           {"A", "1"},
           {"B", "2"},
           {"B", std::nullopt},
           {"A", std::nullopt},
           {"A", "3"}};
  auto out = run_async(runner.run(r));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "unset|3|unset\n");
  EXPECT_EQ(out->exit_code, 4);
}

// Whatever the user's environment names, a port run gets an editor that fails, pagers that pass their
// text through and no git prompt; a request may still set its own.
TEST(ProcessRunner, PortRunGetsNoEditorPagerOrPrompt) {
  ::setenv("EDITOR", "vim", 1);
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  AsyncProcessRunner runner;
  kernel::ports::RunRequest r;
  r.program = "sh";
  r.args = {"-c", "echo \"$EDITOR|$VISUAL|$GIT_EDITOR|$GIT_TERMINAL_PROMPT|$PAGER|$GIT_PAGER\"; cat"};
  r.cwd = "/";
  r.env = {{"PAGER", "less"}};
  auto out = run_async(runner.run(r));
  ::unsetenv("EDITOR");
  ::unsetenv("GIT_TERMINAL_PROMPT");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "false|false|false|0|less|cat\n");
  EXPECT_EQ(out->exit_code, 0);
}

TEST(ProcessRunner, AbandonedRunKillsTheChild) {
  test_support::TempDir dir;
  AsyncProcessRunner runner;
  const std::string pidfile = (dir.path() / "child").string();
  auto r = shell("echo $$ > " + pidfile + ".part; mv " + pidfile + ".part " + pidfile + "; exec sleep 300");
  r.kill_on_drop = true;
  boost::asio::io_context ctx;
  boost::asio::cancellation_signal cancel;
  bool finished = false;
  boost::asio::co_spawn(
      ctx, runner.run_child(r),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { finished = true; }));
  // Abandon the run only once the child has reported itself, however slowly it starts.
  boost::asio::steady_timer poll(ctx);
  std::function<void(boost::system::error_code)> check = [&](boost::system::error_code) {
    if (std::filesystem::exists(pidfile)) {
      cancel.emit(boost::asio::cancellation_type::terminal);
      return;
    }
    poll.expires_after(10ms);
    poll.async_wait(check);
  };
  check({});
  ctx.run_for(test_support::kTestDeadline);
  EXPECT_TRUE(finished);
  ASSERT_TRUE(std::filesystem::exists(pidfile)) << "the child never ran";
  EXPECT_TRUE(gone_within(read_pid(read_file(pidfile)), 30s));
}

TEST(ProcessRunner, SignallingRefusesIdsThatNeverBelongToAChild) {
  EXPECT_FALSE(signal_process(0, 0));
  EXPECT_FALSE(signal_process(1, 0));
  EXPECT_FALSE(signal_process(-5, 0));
  EXPECT_FALSE(signal_process(::getpid(), 0));
  EXPECT_FALSE(signal_group_id(0, 0));
  EXPECT_FALSE(signal_group_id(1, 0));
  EXPECT_FALSE(signal_group_id(::getpgrp(), 0));
}

TEST(ProcessRunner, ReapedChildIsForgotten) {
  // A scope whose child was reaped signals neither the id nor the group when some other
  // process now holds that id.
  ProcessScope scope = ProcessScope::for_child(::getppid());  // a live id that is not a child
  scope.identity[scope.group_id] = 0;                         // not the start time it has: the id was reused
  scope.leader_reaped = true;
  EXPECT_FALSE(scope.probe_alive());
}

}  // namespace
}  // namespace mirvak::adapters
