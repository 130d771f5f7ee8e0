// The progress a workflow run reports: a line as each stage and attempt starts, and one per attempt once
// the driver judged it.
#include "app/workflow_run/workflow_progress.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/workflow/scripted_stage_executor.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace wf = kernel::model::workflow;

wf::WorkflowStage stage(std::string id, bool retryable = false, bool gate_first = false) {
  wf::WorkflowStage s;
  s.prompt = "Work on " + id;
  s.gates = {wf::ScriptGate{"check " + id, 0}};
  s.retryable = retryable;
  s.gate_first = gate_first;
  s.id = std::move(id);
  return s;
}

TEST(WorkflowProgress, ALineAsEachStageAndAttemptStartsAndOnePerVerdictWithTheRunsFigures) {
  test_support::ScriptedStageExecutor inner;
  // a: its gates fail once, then pass; b: its gates already pass; c: its child fails.
  inner.verdicts = {wf::GateVerdict::fail("a missing\nsecond line"), wf::GateVerdict::pass(), wf::GateVerdict::pass()};
  inner.attempt_errors = {{3, "child crashed\ntrace"}};
  wf::StageMetrics totals;
  inner.on_attempt = [&](int) {
    totals.turns += 2;
    totals.tool_calls += 1;
  };
  std::vector<StageAttemptProgress> seen;
  ProgressReportingExecutor watched(
      inner, [&] { return totals; }, [&](const StageAttemptProgress& p) { seen.push_back(p); });
  wf::WorkflowIR ir;
  ir.workflow_id = "wf";
  ir.stages = {stage("a", /*retryable=*/true), stage("b", false, /*gate_first=*/true), stage("c")};
  kernel::engine::DriveTrace trace;
  const auto outcome = kernel::engine::drive_resumable(ir, "task", "r-1", watched, 1, trace, std::nullopt);
  EXPECT_EQ(outcome.kind, kernel::engine::DriveOutcome::Kind::Halted);

  std::vector<std::string> lines;
  std::vector<StageAttemptProgress> verdicts;
  for (const auto& p : seen) {
    lines.push_back(p.line());
    if (p.verdict != "started") verdicts.push_back(p);
  }
  // Each stage and each attempt is said as it starts, before the driver's verdict on it.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "workflow stage a: started", "workflow stage a attempt 1: started",
                       "workflow stage a attempt 1: gates failed: a missing", "workflow stage a attempt 2: started",
                       "workflow stage a attempt 2: passed", "workflow stage b: started", "workflow stage b: passed",
                       "workflow stage c: started", "workflow stage c attempt 1: started",
                       "workflow stage c attempt 1: failed: child crashed"}));
  ASSERT_EQ(verdicts.size(), 4u);
  EXPECT_EQ(verdicts[0].requests, 2u);
  EXPECT_EQ(verdicts[1].requests, 4u);
  EXPECT_EQ(verdicts[3].requests, 6u);
  EXPECT_EQ(verdicts[3].tool_calls, 3u);
  // Everything else is the inner executor's, in the same order.
  EXPECT_EQ(inner.calls.front(), "prepare:a:[]");
  EXPECT_EQ(inner.calls.back(), "run:c");
}

}  // namespace
}  // namespace mirvak::app::workflow_run
