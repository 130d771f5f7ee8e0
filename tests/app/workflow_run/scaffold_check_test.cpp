// Scaffold checks as real child processes.
#include "app/workflow_run/scaffold_check.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run {
namespace {

using namespace std::chrono_literals;

// Runs real programs through run_scaffold_check and compares the kind and text of the verdict.
// Exit 0 passes, another exit code or a death by signal fails, and a check that cannot start,
// times out or is stopped is an error. The sh_check helper wraps a script in /bin/sh and runs it
// in the test's temporary folder; tests about argv, the working folder or confinement build the
// ScaffoldCheck themselves.
ScaffoldCheck sh_check(const std::string& script, const test_support::TempDir& dir) {
  return ScaffoldCheck{"check", {"/bin/sh", "-c", script}, ".", dir.path()};
}

TEST(ScaffoldCheckRun, PassesAndReportsNonZeroExitWithBoundedCapture) {
  test_support::TempDir dir;
  EXPECT_EQ(run_scaffold_check(sh_check("exit 0", dir)), GateVerdict::pass());

  // 1 MB on stdout, a little on stderr: the check still finishes, 4096 bytes are kept.
  auto big = run_scaffold_check(sh_check("head -c 1048576 /dev/zero | tr '\\0' x; printf oops >&2; exit 3", dir));
  ASSERT_EQ(big.kind, GateVerdict::Kind::Fail);
  // The argv is printed as JSON, so the single backslash that the shell receives in '\0' appears
  // doubled here.
  const std::string prefix =
      R"(scaffold check 'check' exited nonzero: argv=["/bin/sh","-c","head -c 1048576 /dev/zero | tr '\\0' x; printf oops >&2; exit 3"] cwd=. exit=3)"
      "\nstdout:\n";
  ASSERT_TRUE(big.text.starts_with(prefix)) << big.text.substr(0, 300);
  // Of the 1048576 bytes only the first 4096 are kept, yet the rest must still be read: a writer
  // blocks once its pipe is full, and the script would never reach exit 3.
  EXPECT_EQ(big.text.substr(prefix.size()), std::string(4096, 'x') + "\nstderr:\noops");
}

TEST(ScaffoldCheckRun, SignalMissingProgramAndEmptyArgv) {
  test_support::TempDir dir;
  auto killed = run_scaffold_check(sh_check("kill -9 $$", dir));
  ASSERT_EQ(killed.kind, GateVerdict::Kind::Fail);
  // A child killed by a signal has no exit code of its own and is reported as -1, still as a
  // failure.
  EXPECT_NE(killed.text.find(" exit=-1\n"), std::string::npos) << killed.text;

  // The third field is only the folder name shown in the message. The child starts in the fourth,
  // so the absent tools folder plays no part in this error.
  auto missing = run_scaffold_check(ScaffoldCheck{"lint", {"./no-such-program", "-x"}, "tools", dir.path()});
  EXPECT_EQ(missing.kind, GateVerdict::Kind::Error);
  EXPECT_EQ(
      missing.text,
      R"(scaffold check 'lint' failed to start: argv=["./no-such-program","-x"] cwd=tools error=No such file or directory)");

  auto empty = run_scaffold_check(ScaffoldCheck{"lint", {}, ".", dir.path()});
  EXPECT_EQ(empty, GateVerdict::error("scaffold operation 'lint' has empty argv"));
}

TEST(ScaffoldCheckRun, TimeOutKillsTheWholeGroup) {
  test_support::TempDir dir;
  // A grandchild that would keep the pipe open for a long time must not stall the verdict.
  // A loaded machine may not run the shell's echo within a short limit; a longer one is tried until
  // the output was written before the time-out.
  for (const int limit_ms : {300, 5000, 60000}) {
    const auto started = std::chrono::steady_clock::now();
    auto slow = run_scaffold_check(sh_check("echo started; sleep 120 & sleep 120", dir),
                                   std::chrono::milliseconds(limit_ms));
    // Waiting for the sleepers would take 120 seconds. With the 300 ms limit the bound is 60.3
    // seconds, so the verdict must come from the kill, with a wide margin for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(limit_ms) + 60s);
    ASSERT_EQ(slow.kind, GateVerdict::Kind::Error);
    const std::string prefix =
        R"(scaffold check 'check' timed out: argv=["/bin/sh","-c","echo started; sleep 120 & sleep 120"] cwd=. timeout_ms=)" +
        std::to_string(limit_ms) + "\nstdout:\n";
    // Empty output is excused only while a longer limit remains; at 60000 ms it falls through and
    // fails the comparison below.
    if (slow.text == prefix + "\nstderr:\n" && limit_ms != 60000) continue;  // timed out before the echo
    EXPECT_EQ(slow.text, prefix + "started\n\nstderr:\n");
    break;
  }
}

TEST(ScaffoldCheckRun, AStoppedRunKillsTheWholeGroupAtOnce) {
  test_support::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  // Turns true only once the script has created its file, so the stop always hits a running group.
  // The 300 second limit is too far off to be what ends the run.
  const auto stop = [&dir] { return std::filesystem::exists(dir.path() / "started"); };
  auto stopped = run_scaffold_check(sh_check("touch started; sleep 120 & sleep 120", dir), 300s, stop);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(stopped, GateVerdict::error("scaffold check 'check' stopped"));
}

TEST(ScaffoldCheckRun, RunsInTheResolvedFolderWithoutAShell) {
  test_support::TempDir dir;
  dir.write("sub/marker", "here");
  // The argument reaches the program as one value: no shell splits or expands it.
  auto checked =
      run_scaffold_check(ScaffoldCheck{"cat", {"/bin/cat", "marker; touch pwned"}, "sub", dir.path() / "sub"});
  ASSERT_EQ(checked.kind, GateVerdict::Kind::Fail);
  EXPECT_NE(checked.text.find("marker; touch pwned': No such file"), std::string::npos) << checked.text;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "pwned"));
  // The same program and folder pass with the real file name, which shows that the failure above
  // came from the argument alone.
  EXPECT_EQ(run_scaffold_check(ScaffoldCheck{"cat", {"/bin/cat", "marker"}, "sub", dir.path() / "sub"}),
            GateVerdict::pass());
}

TEST(ScaffoldCheckRun, UnderProtectionTheCheckRunsConfinedAndAMissingProgramStillFailsToStart) {
  test_support::TempDir dir;
  dir.write(".mirvak/acceptance/hidden.spec.ts", "hidden");
  // Creates the tools folder, which both checks below use as their working folder.
  dir.write("tools/x", "");
  test_support::ScopedEnv protection{"MIRVAK_PROTECTED_ACCEPTANCE", "1"};
  auto hidden = run_scaffold_check(ScaffoldCheck{
      "read", {"/bin/cat", "../.mirvak/acceptance/hidden.spec.ts"}, "tools", dir.path() / "tools", dir.path()});
  // The file exists and the relative path to it is right, so a plain cat would succeed; the
  // failure shows that the confined child cannot read it.
  ASSERT_EQ(hidden.kind, GateVerdict::Kind::Fail) << hidden.text;
  EXPECT_TRUE(hidden.text.starts_with(
      R"(scaffold check 'read' exited nonzero: argv=["/bin/cat","../.mirvak/acceptance/hidden.spec.ts"] cwd=tools exit=1)"))
      << hidden.text;
  EXPECT_EQ(hidden.text.find("\nstdout:\nhidden"), std::string::npos) << hidden.text;

  // Not there to start: no verdict, as without the confinement.
  auto missing =
      run_scaffold_check(ScaffoldCheck{"lint", {"./no-such-program", "-x"}, "tools", dir.path() / "tools", dir.path()});
  EXPECT_EQ(
      missing,
      GateVerdict::error(
          R"(scaffold check 'lint' failed to start: argv=["./no-such-program","-x"] cwd=tools error=No such file or directory)"));
}

}  // namespace
}  // namespace mirvak::app::workflow_run
