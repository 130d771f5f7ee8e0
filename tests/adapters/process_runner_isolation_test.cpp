// What a child of the process runner cannot take with it: our descriptors, our signal handling, our
// terminal session, and a way out of the session's clean-up by leaving its process tree.
#include "adapters/owned_processes.hpp"
#include "adapters/process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "run_async.hpp"
#include "support/process_state.hpp"
#include "temp_dir.hpp"

namespace mirvak::adapters {
namespace {

using namespace std::chrono_literals;
using test_support::pid_alive;
using testing::run_async;
using testing::TempDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Ended and reaped (by us, its subreaper).
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    reap_adopted_orphans();
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

ChildRequest shell(std::string script, const std::filesystem::path& cwd, std::string session) {
  ChildRequest r;
  r.program = "sh";
  r.args = {"-c", std::move(script)};
  r.cwd = cwd.string();
  r.env = {{"MIRVAK_SESSION_ID", std::move(session)}};
  return r;
}

pid_t pid_in(const std::filesystem::path& file) { return static_cast<pid_t>(std::stol(read_file(file))); }

// Process starts are stamped in clock ticks: returns once a process started now is stamped later than
// `pid` was.
void past_the_start_of(pid_t pid) {
  const auto started = read_process_row(pid);
  ASSERT_TRUE(started);
  const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (double uptime = 0; uptime * ticks_per_second < static_cast<double>(started->start_ticks + 1);) {
    std::this_thread::sleep_for(5ms);
    std::ifstream("/proc/uptime") >> uptime;
  }
}

TEST(ProcessRunnerIsolation, TheChildHasOnlyItsThreeStandardStreams) {
  // Descriptors without close-on-exec, as a library may leave them.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);

  AsyncProcessRunner runner;
  auto out = run_async(runner.run_child(shell("ls -l /proc/$$/fd; echo end", "/", "s")));
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(file);
  ASSERT_TRUE(out) << out.error().to_string();
  std::set<int> fds;
  std::istringstream lines(out->stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto start = line.rfind(' ', arrow - 1);
    fds.insert(std::stoi(line.substr(start + 1, arrow - start - 1)));
  }
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << out->stdout_bytes;
  EXPECT_EQ(out->stdout_bytes.find("socket:"), std::string::npos) << out->stdout_bytes;
}

TEST(ProcessRunnerIsolation, TheChildStartsInASessionOfItsOwnWithDefaultSignalsInItsFolder) {
  // What a library may leave: a signal ignored, another blocked in the threads the runner uses.
  struct sigaction ignore {}, before_usr1 {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before_usr1), 0);
  sigset_t usr2, before_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &before_mask), 0);

  TempDir dir;
  AsyncProcessRunner runner;
  // The masks are read by the started program itself: a shell blocks every signal of its own while it
  // starts a child, so what it shows through /proc/$$ depends on when it is read.
  ChildRequest masks;
  masks.program = "grep";
  masks.args = {"-E", "^(SigIgn|SigBlk):", "/proc/self/status"};
  masks.cwd = dir.path().string();
  auto signals = run_async(runner.run_child(masks));
  auto out = run_async(
      runner.run_child(shell("set -- $(cut -d' ' -f1,5,6 /proc/$$/stat); echo \"ids $(( $1 == $2 )) $(( $1 == $3 ))\"; "
                             "pwd -P",
                             dir.path(), "s")));
  ::pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
  ::sigaction(SIGUSR1, &before_usr1, nullptr);
  ASSERT_TRUE(signals) << signals.error().to_string();
  EXPECT_EQ(signals->stdout_bytes, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_bytes, "ids 1 1\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessRunnerIsolation, StartFailuresStillNameTheProgram) {
  TempDir dir;
  const auto text_file = dir.path() / "notes.txt";
  std::ofstream(text_file) << "not a program\n";
  AsyncProcessRunner runner;
  struct Case {
    ChildRequest request;
    std::string error;
  };
  ChildRequest missing;
  missing.program = "mirvak-no-such-program-anywhere";
  ChildRequest bad_cwd;
  bad_cwd.program = "sh";
  bad_cwd.args = {"-c", "true"};
  bad_cwd.cwd = "/nonexistent/folder";
  ChildRequest not_executable;
  not_executable.program = text_file.string();
  const Case cases[] = {
      {missing, "spawn: mirvak-no-such-program-anywhere: No such file or directory"},
      {bad_cwd, "spawn: sh: No such file or directory"},
      {not_executable, "spawn: " + text_file.string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    auto out = run_async(runner.run_child(c.request));
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().to_string(), c.error);
  }
}

TEST(ProcessRunnerIsolation, ProcessesThatLeaveTheTreeEndWithTheirSession) {
  ASSERT_TRUE(become_child_subreaper());
  TempDir dir;
  AsyncProcessRunner runner;
  const std::string escapes =
      "setsid sleep 300 >/dev/null 2>&1 & echo $! > a.pid; "
      "sh -c 'sleep 300 >/dev/null 2>&1 & echo $! > b.pid'; "
      "timeout 300 sleep 300 >/dev/null 2>&1 & echo $! > c.pid; "
      "setsid -f sh -c 'echo $$ > d.tmp; mv d.tmp d.pid; exec sleep 300' >/dev/null 2>&1; "
      "while [ ! -s d.pid ]; do sleep 0.05; done";
  ASSERT_TRUE(run_async(runner.run_child(shell(escapes, dir.path(), "s-1"))));
  // Another session's escapee, which names it but no command of it runs now, and a plain background
  // process of a third, which stays in that command's tree.
  ASSERT_TRUE(
      run_async(runner.run_child(shell("setsid sleep 300 >/dev/null 2>&1 & echo $! > e.pid", dir.path(), "s-2"))));
  ASSERT_TRUE(run_async(runner.run_child(shell("sleep 300 >/dev/null 2>&1 & echo $! > f.pid", dir.path(), "s-3"))));
  std::map<std::string, pid_t> pids;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    pids[name] = pid_in(dir.path() / (std::string(name) + ".pid"));
    EXPECT_TRUE(pid_alive(pids[name])) << name;
  }
  EXPECT_EQ(adopted_orphans("s-1").size(), 4u);

  run_async(runner.cleanup_session("s-1"));
  for (const char* name : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(reaped_within(pids[name], 30s)) << name;
  EXPECT_TRUE(pid_alive(pids["f"]));

  // The way out of the program ends what no session cleaned up.
  kill_owned_processes();
  EXPECT_TRUE(reaped_within(pids["f"], 30s));
}

// Whose an escapee that cleared its environment (`env -i setsid`) is, only its start tells: one that
// started since a session's first command ends with that session's clean-up, one that started before
// lives on.
TEST(ProcessRunnerIsolation, AnEscapeeWithoutEnvironmentEndsWithTheSessionItStartedIn) {
  ASSERT_TRUE(become_child_subreaper());
  TempDir dir;
  AsyncProcessRunner runner;
  const std::string escapes = "env -i setsid sleep 300 >/dev/null 2>&1 & echo $! > ";
  ASSERT_TRUE(run_async(runner.run_child(shell(escapes + "early.pid", dir.path(), "s-0"))));
  const pid_t early = pid_in(dir.path() / "early.pid");
  // The session's first command starts a tick later.
  ASSERT_NO_FATAL_FAILURE(past_the_start_of(early));
  ASSERT_TRUE(run_async(runner.run_child(shell(escapes + "mine.pid", dir.path(), "s-1"))));
  const pid_t mine = pid_in(dir.path() / "mine.pid");
  EXPECT_TRUE(pid_alive(early));
  EXPECT_TRUE(pid_alive(mine));

  run_async(runner.cleanup_session("s-1"));
  EXPECT_TRUE(reaped_within(mine, 30s));
  EXPECT_TRUE(pid_alive(early));

  kill_owned_processes();
  EXPECT_TRUE(reaped_within(early, 30s));
}

// Any process may name a session in its environment, so that spares none: an escapee naming a session
// that ran commands here, one that ran none, or one that ran none yet when it started, ends with the
// session it started in. Only a command running now keeps what left its tree, as its subreaper, until it
// ends. (Sessions of their own: the cases before leave theirs uncleaned.)
TEST(ProcessRunnerIsolation, OnlyACommandRunningNowKeepsWhatLeftItsTree) {
  ASSERT_TRUE(become_child_subreaper());
  TempDir dir;
  AsyncProcessRunner runner;
  ASSERT_TRUE(run_async(runner.run_child(shell("true", dir.path(), "desk"))));
  // The desk's command runs on its own thread until `done` is there, on every way out of the case.
  struct Desk {
    std::filesystem::path done;
    std::thread thread;
    void finish() {
      if (!thread.joinable()) return;
      std::ofstream(done).put('\n');
      thread.join();
    }
    ~Desk() { finish(); }
  } desk{dir.path() / "done", std::thread([&] {
           EXPECT_TRUE(run_async(runner.run_child(
               shell("setsid sleep 300 >/dev/null 2>&1 & echo $! > kept.tmp; mv kept.tmp kept.pid; "
                     "while [ ! -e done ]; do sleep 0.05; done",
                     dir.path(), "desk"))));
         })};
  const auto given_up = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(dir.path() / "kept.pid") && std::chrono::steady_clock::now() < given_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "kept.pid"));
  const pid_t kept = pid_in(dir.path() / "kept.pid");
  ASSERT_TRUE(run_async(runner.run_child(
      shell("MIRVAK_SESSION_ID=desk setsid sleep 300 >/dev/null 2>&1 & echo $! > desk.pid; "
            "MIRVAK_SESSION_ID=ghost setsid sleep 300 >/dev/null 2>&1 & echo $! > ghost.pid; "
            "env -i MIRVAK_SESSION_ID=later setsid sleep 300 >/dev/null 2>&1 & echo $! > early.pid",
            dir.path(), "stage"))));
  std::map<std::string, pid_t> named;
  for (const char* name : {"desk", "ghost", "early"}) named[name] = pid_in(dir.path() / (std::string(name) + ".pid"));
  ASSERT_NO_FATAL_FAILURE(past_the_start_of(named["early"]));
  ASSERT_TRUE(run_async(runner.run_child(shell("true", dir.path(), "later"))));

  run_async(runner.cleanup_session("stage"));
  for (const auto& [name, pid] : named) EXPECT_TRUE(reaped_within(pid, 30s)) << name;
  EXPECT_TRUE(pid_alive(kept));

  // Once the desk's command ended, what it kept is its session's like any escapee.
  desk.finish();
  run_async(runner.cleanup_session("desk"));
  EXPECT_TRUE(reaped_within(kept, 30s));
  run_async(runner.cleanup_session("later"));
}

}  // namespace
}  // namespace mirvak::adapters
