// What a stage may not change, judged by the stage executor on a real git workspace with attempts run
// against the test model server: a change outside the write workset since the stage began (or since
// its last judgement, for what the gates wrote) fails the next gate and withdraws the approval, after
// which nothing more runs; what a gate writes is the gate's; a resumed stage is compared with its own
// beginning unless the user approved again; a stage without a contract has no workset to leave.
#include "app/workflow_run/stage_executor.hpp"

#include <gtest/gtest.h>

#include "app/workflow_run/workspace_snapshot.hpp"
#include "stage_fixture.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace wf = kernel::model::workflow;
using testing::StageWorkspace;

std::string withdrawn_text(const std::string& files) {
  return files +
         " changed outside the write workset 'code' of stage 'plan' since the stage began; the workflow's approval is "
         "withdrawn: review the change and approve the workflow again with `mirvak workflow approve`";
}

workflow_compiler::ApprovalStanding standing(const StageWorkspace& w, const wf::WorkflowIR& ir) {
  auto contract = scaffold_contract::ResolvedScaffoldContract::load_optional(w.root());
  EXPECT_TRUE(contract.has_value() && *contract);
  return workflow_compiler::user_approval_standing(w.home(), w.root(), ir.workflow_id, workflow_compiler::ir_sha256(ir),
                                                   (*contract)->resolved_sha256());
}

/// The workflow approved and its first stage, "plan", begun by a fresh executor.
std::unique_ptr<HeadlessStageExecutor> plan_begun(StageWorkspace& w, const wf::WorkflowIR& ir) {
  w.approve(ir);
  auto executor = w.executor(w.inputs(ir));
  EXPECT_TRUE(executor);
  if (!executor) return executor;
  EXPECT_TRUE(executor->prepare_stage(ir.stages.front(), {}, /*resuming=*/false).has_value());
  return executor;
}

void attempt_writing_plan(StageWorkspace& w, HeadlessStageExecutor& executor, const wf::WorkflowStage& plan) {
  w.server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"plan.md","content":"- one\n"})", "planned"));
  auto attempted = executor.run_stage(plan, "Write the plan.");
  ASSERT_TRUE(attempted.has_value()) << attempted.error();
}

TEST(StageBounds, AChangeOutsideTheWorksetFailsTheGateAndWithdrawsTheApproval) {
  StageWorkspace w;
  const auto ir = testing::two_stage_ir();
  const auto& plan = ir.stages.front();
  auto executor = plan_begun(w, ir);
  ASSERT_TRUE(executor);
  attempt_writing_plan(w, *executor, plan);
  EXPECT_EQ(executor->judge_stage_contract(plan), wf::GateVerdict::pass());
  // The next attempt leaves a file outside the workset besides its output.
  attempt_writing_plan(w, *executor, plan);
  w.repo.write("docs/guide.md", "changed by the stage\n");
  const auto failed = wf::GateVerdict::fail(withdrawn_text("docs/guide.md"));
  EXPECT_EQ(executor->judge_script("true", 0), failed);
  EXPECT_EQ(standing(w, ir), workflow_compiler::ApprovalStanding::Withdrawn);
  EXPECT_EQ(workflow_compiler::withdrawn_user_approval(w.home(), w.root(), "demo", workflow_compiler::ir_sha256(ir)),
            std::vector<std::string>{"docs/guide.md"});
  // Nothing more runs under the withdrawn approval: no gate passes, no attempt starts.
  EXPECT_EQ(executor->judge_scaffold_operation("unit", wf::ScaffoldOperationStatus::Passed), failed);
  EXPECT_EQ(executor->judge_stage_contract(plan), failed);
  const auto requests = w.server.chat_requests().size();
  auto refused = executor->continue_stage(plan, "again");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), withdrawn_text("docs/guide.md"));
  EXPECT_EQ(w.server.chat_requests().size(), requests);
  EXPECT_EQ(w.kinds().back(), "stage_error");
  // Approved again, the stage begins afresh: nothing is kept of the beginning it overstepped.
  EXPECT_FALSE(std::filesystem::exists(w.session_folder() / "stage-workspace.json"));
}

// A gate's own output (a log, a build git does not ignore) is the approved code's doing: it is no
// change of the stage's, at the next gate or after the next attempt.
TEST(StageBounds, WhatAGateWritesIsNotTheStagesChange) {
  StageWorkspace w;
  const auto ir = testing::two_stage_ir();
  const auto& plan = ir.stages.front();
  auto executor = plan_begun(w, ir);
  ASSERT_TRUE(executor);
  EXPECT_EQ(executor->judge_script("echo log > gate.log && mkdir -p out && echo x > out/report", 0),
            wf::GateVerdict::pass());
  EXPECT_EQ(executor->judge_script("test -s gate.log", 0), wf::GateVerdict::pass());
  attempt_writing_plan(w, *executor, plan);
  EXPECT_EQ(executor->judge_script("echo more >> gate.log", 0), wf::GateVerdict::pass());
  EXPECT_EQ(executor->judge_stage_contract(plan), wf::GateVerdict::pass());
  EXPECT_EQ(standing(w, ir), workflow_compiler::ApprovalStanding::Approved);
  // A completed stage leaves no beginning behind.
  ASSERT_TRUE(executor->record_stage_completed(plan).has_value());
  EXPECT_FALSE(std::filesystem::exists(w.session_folder() / "stage-workspace.json"));
}

// An interrupted stage resumed by a new run is compared with its own beginning, kept in the run's
// folder; approved again meanwhile, it begins afresh.
TEST(StageBounds, AResumedStageIsComparedWithItsOwnBeginningUnlessApprovedAgain) {
  for (const bool approved_again : {false, true}) {
    SCOPED_TRACE(approved_again ? "approved again" : "the same approval");
    StageWorkspace w;
    const auto ir = testing::two_stage_ir();
    const auto& plan = ir.stages.front();
    w.approve(ir);
    {
      auto interrupted = w.executor(w.inputs(ir));
      ASSERT_TRUE(interrupted);
      ASSERT_TRUE(interrupted->prepare_stage(plan, {}, /*resuming=*/false).has_value());
      EXPECT_TRUE(std::filesystem::exists(w.session_folder() / "stage-workspace.json"));
    }
    // What the interrupted attempt left.
    w.repo.write("docs/guide.md", "changed by the stage\n");
    if (approved_again) w.approve(ir);
    auto resumed = w.executor(w.inputs(ir));
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(resumed->prepare_stage(plan, {}, /*resuming=*/true).has_value());
    EXPECT_EQ(resumed->judge_script("true", 0),
              approved_again ? wf::GateVerdict::pass() : wf::GateVerdict::fail(withdrawn_text("docs/guide.md")));
  }
}

// A stage without a contract has no write workset: every file of the workspace is its to write, and
// only what the approval binds holds its gate.
TEST(StageBounds, AStageWithoutAContractHasNoWorksetToLeave) {
  StageWorkspace w;
  auto ir = *kernel::json::from_json<wf::WorkflowIR>(test_support::full_policy_demo_ir(1).dump());
  w.approve(ir);
  auto executor = w.executor(w.inputs(ir));
  ASSERT_TRUE(executor);
  ASSERT_TRUE(executor->prepare_stage(ir.stages.front(), {}, /*resuming=*/false).has_value());
  w.repo.write("docs/guide.md", "changed by the stage\n");
  EXPECT_EQ(executor->judge_script("true", 0), wf::GateVerdict::pass());
  EXPECT_FALSE(std::filesystem::exists(w.session_folder() / "stage-workspace.json"));
}

}  // namespace
}  // namespace mirvak::app::workflow_run
