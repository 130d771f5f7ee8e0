// A script gate's "{user_task}" reaches the script as one value and is never run as shell text.
#include "app/workflow_run/script_gate.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/workflow_driver.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace wf = kernel::model::workflow;

TEST(ScriptGateJudge, TaskIsPassedAsOneValueWhateverTheQuotes) {
  const std::string task = R"(x"; touch pwned; "$(touch pwned2)`touch pwned3`'; touch pwned4; ')";
  for (const std::string cmd : {R"(printf '%s' {user_task} > got.txt)", R"(printf '%s' "{user_task}" > got.txt)",
                                R"(printf '%s' '{user_task}' > got.txt)"}) {
    test_support::TempDir ws;
    auto gate = std::get<wf::ScriptGate>(
        kernel::engine::interpolate_gate(wf::ScriptGate{cmd, 0}, task, "REQ", "wf"));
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
  EXPECT_EQ(judge_script_gate(ws.path(), "exit 2", 0, ""), wf::GateVerdict::fail("script `exit 2` exited 2 (expected 0)"));
  EXPECT_EQ(judge_script_gate(ws.path(), "kill -9 $$", 0, ""),
            wf::GateVerdict::fail("script `kill -9 $$` exited -1 (expected 0)"));
  // Much output is drained, not kept, and does not stall the script.
  EXPECT_EQ(judge_script_gate(ws.path(), "head -c 2000000 /dev/zero", 0, ""), wf::GateVerdict::pass());
}

}  // namespace
}  // namespace mirvak::app::workflow_run
