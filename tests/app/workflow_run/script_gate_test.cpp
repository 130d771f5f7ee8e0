// A script gate's "{user_task}" reaches the script as one value and is never run as shell text.
#include "app/workflow_run/script_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/engine/workflow/workflow_driver.hpp"
#include "kernel/tools/acceptance/confinement.hpp"
#include "support/file_state.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace wf = kernel::model::workflow;

TEST(ScriptGateJudge, TaskIsPassedAsOneValueWhateverTheQuotes) {
  const std::string task = R"(x"; touch pwned; "$(touch pwned2)`touch pwned3`'; touch pwned4; ')";
  for (const std::string cmd : {R"(printf '%s' {user_task} > got.txt)", R"(printf '%s' "{user_task}" > got.txt)",
                                R"(printf '%s' '{user_task}' > got.txt)"}) {
    test_support::TempDir ws;
    auto gate = std::get<wf::ScriptGate>(kernel::engine::interpolate_gate(wf::ScriptGate{cmd, 0}, task, "REQ", "wf"));
    EXPECT_EQ(judge_script_gate(ws.path(), gate.cmd, 0, task), wf::GateVerdict::pass()) << gate.cmd;
    EXPECT_EQ(test_support::file_text(ws.path() / "got.txt"), task) << cmd;
    for (const char* made : {"pwned", "pwned2", "pwned3", "pwned4"}) {
      EXPECT_FALSE(std::filesystem::exists(ws.path() / made)) << cmd << " created " << made;
    }
  }
}

TEST(ScriptGateJudge, ExitCodesAndSignals) {
  test_support::TempDir ws;
  EXPECT_EQ(judge_script_gate(ws.path(), "exit 3", 3, ""), wf::GateVerdict::pass());
  EXPECT_EQ(judge_script_gate(ws.path(), "exit 2", 0, ""),
            wf::GateVerdict::fail("script `exit 2` exited 2 (expected 0)"));
  EXPECT_EQ(judge_script_gate(ws.path(), "kill -9 $$", 0, ""),
            wf::GateVerdict::fail("script `kill -9 $$` exited -1 (expected 0)"));
  // Much output is drained, not kept, and does not stall the script.
  EXPECT_EQ(judge_script_gate(ws.path(), "head -c 2000000 /dev/zero", 0, ""), wf::GateVerdict::pass());
}

TEST(ScriptGateJudge, StandardInputIsAtEndOfFile) {
  test_support::TempDir ws;
  // `cat` ends at once on the null device; on an inherited terminal or pipe it would wait.
  EXPECT_EQ(judge_script_gate(ws.path(), "cat > seen.txt; test ! -s seen.txt", 0, ""), wf::GateVerdict::pass());
}

TEST(ScriptGateJudge, AHangingScriptFailsAtTheLimitWithItsGroupKilled) {
  test_support::TempDir ws;
  // The background sleeper holds the output pipes open; only killing the group ends the wait.
  const std::string cmd = "sleep 600 & echo $! > sleeper.tmp; mv sleeper.tmp sleeper.pid; sleep 600";
  // A loaded machine may not start the shell within a short limit; a longer one is tried until the
  // sleeper was started, so the group kill is always what is checked.
  std::string pid_text;
  for (const int seconds : {1, 10, 120}) {
    const auto limit = std::chrono::milliseconds(seconds * 1000 + 500);
    const auto verdict = judge_script_gate(ws.path(), cmd, 0, "", limit);
    EXPECT_EQ(verdict, wf::GateVerdict::fail("script `" + cmd + "` timed out after " + std::to_string(seconds) + "s"));
    if (std::filesystem::exists(ws.path() / "sleeper.pid")) {
      pid_text = test_support::file_text(ws.path() / "sleeper.pid");
      break;
    }
  }
  ASSERT_FALSE(pid_text.empty());
  const pid_t sleeper = static_cast<pid_t>(std::stol(pid_text));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (test_support::pid_alive(sleeper) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(test_support::pid_alive(sleeper)) << "sleeper " << sleeper << " survived";
}

// A stopped run kills the script's whole group at once, long before its limit, and has no verdict.
TEST(ScriptGateJudge, AStoppedRunKillsTheScriptWithItsGroup) {
  // The pid file appears whole (written under another name, then renamed): the stop it sets off may
  // kill the script at any point after.
  for (const std::string& cmd :
       {std::string("sleep 600 & echo $! > sleeper.tmp; mv sleeper.tmp sleeper.pid; sleep 600"),
        std::string("echo $$ > sleeper.tmp; mv sleeper.tmp sleeper.pid; exec >/dev/null 2>&1; sleep 600")}) {
    test_support::TempDir ws;
    const auto started = std::chrono::steady_clock::now();
    const auto stop = [&ws] { return std::filesystem::exists(ws.path() / "sleeper.pid"); };
    const auto verdict = judge_script_gate(ws.path(), cmd, 0, "", std::chrono::minutes(5), stop);
    EXPECT_EQ(verdict, wf::GateVerdict::error("script `" + cmd + "` stopped"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << cmd;
    const pid_t sleeper = static_cast<pid_t>(std::stol(test_support::file_text(ws.path() / "sleeper.pid")));
    EXPECT_TRUE(test_support::gone_within(sleeper, std::chrono::seconds(30))) << cmd;
  }
}

TEST(ScriptGateJudge, AScriptThatClosesItsOutputIsStillBoundByTheLimit) {
  test_support::TempDir ws;
  const std::string cmd = "exec >/dev/null 2>&1; sleep 600";
  EXPECT_EQ(judge_script_gate(ws.path(), cmd, 0, "", std::chrono::milliseconds(1200)),
            wf::GateVerdict::fail("script `" + cmd + "` timed out after 1s"));
}

// Under protection the script is the project's code: it runs confined like a bash command, or not at all.
TEST(ScriptGateJudge, UnderProtectionTheScriptRunsConfined) {
  test_support::TempDir ws;
  ws.write(".mirvak/acceptance/hidden.spec.ts", "hidden");
  test_support::ScopedEnv protection{"MIRVAK_PROTECTED_ACCEPTANCE", "1"};
  const std::string reads =
      "d=.mirvak/accept; d=${d}ance; cat $d/hidden.spec.ts > seen.txt; "
      "cat /proc/1/root$PWD/$d/hidden.spec.ts >> seen.txt; echo ran >> seen.txt";
  const auto confined = judge_script_gate(ws.path(), reads, 0, "");
  EXPECT_EQ(confined, wf::GateVerdict::pass()) << confined.text;
  EXPECT_EQ(test_support::file_text(ws.path() / "seen.txt"), "ran\n");
  EXPECT_EQ(test_support::file_text(ws.path() / ".mirvak/acceptance/hidden.spec.ts"), "hidden");

  kernel::tools::acceptance::set_confinement_program_for_testing("/nonexistent/bwrap");
  const auto refused = judge_script_gate(ws.path(), "touch ran", 0, "");
  kernel::tools::acceptance::set_confinement_program_for_testing(std::nullopt);
  EXPECT_EQ(refused, wf::GateVerdict::fail("script `touch ran` spawn failed: confinement unavailable: start "
                                           "/nonexistent/bwrap: No such file or directory"))
      << refused.text;
  EXPECT_FALSE(std::filesystem::exists(ws.path() / "ran"));
}

}  // namespace
}  // namespace mirvak::app::workflow_run
