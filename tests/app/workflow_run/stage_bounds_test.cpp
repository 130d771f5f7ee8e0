// What a stage may not change, judged by the stage executor on a real git workspace with attempts run
// against the test model server: a change outside the write workset since the stage began, by an
// attempt or by a gate's program, fails the next gate and withdraws the approval, after which nothing
// more runs; a stage that ends without a gate is judged as it ends, and one whose mirvak was stopped
// by the next request, unless the user approved again; a stage without a contract has no workset to
// leave.
#include "app/workflow_run/stage_executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/workflow_run/stage_judgement.hpp"
#include "app/workflow_run/workspace_snapshot.hpp"
#include "adapters/session_lock.hpp"
#include "stage_fixture.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;
using testing::StageWorkspace;

// The way out names the command that approves the workflow's IR in `workspace`, as typed from any folder.
std::string approve_again(const fs::path& workspace) {
  return "approve the workflow again with `mirvak workflow approve --ir " +
         (workspace / ".mirvak/workflows/demo/workflow.ir.json").string() + "`";
}

std::string withdrawn_text(const fs::path& workspace, const std::string& files) {
  return files +
         " changed outside the write workset 'code' of stage 'plan' since the stage began; the workflow's approval is "
         "withdrawn: review the change and " +
         approve_again(workspace);
}

workflow_compiler::ApprovalStanding standing(const StageWorkspace& w, const wf::WorkflowIR& ir) {
  auto contract = scaffold_contract::ResolvedScaffoldContract::load_optional(w.root());
  EXPECT_TRUE(contract.has_value() && *contract);
  return workflow_compiler::user_approval_standing(w.home(), w.root(), ir.workflow_id, workflow_compiler::ir_sha256(ir),
                                                   (*contract)->resolved_sha256());
}

std::filesystem::path kept_file(const StageWorkspace& w) { return stage_snapshot_file(w.home(), w.session_folder()); }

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
  const auto failed = wf::GateVerdict::fail(withdrawn_text(w.root(), "docs/guide.md"));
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
  EXPECT_EQ(refused.error(), withdrawn_text(w.root(), "docs/guide.md"));
  EXPECT_EQ(w.server.chat_requests().size(), requests);
  EXPECT_EQ(w.kinds().back(), "stage_error");
  // Approved again, the stage begins afresh: nothing is kept of the beginning it overstepped.
  EXPECT_FALSE(std::filesystem::exists(kept_file(w)));
  // The gate's failure ends the run: recorded as a halt whatever the driver asked, and refused.
  auto recorded = executor->record_gate_failure(plan, withdrawn_text(w.root(), "docs/guide.md"),
                                                kernel::engine::GateFailureAction::retry(1, false));
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error(), withdrawn_text(w.root(), "docs/guide.md"));
  const auto last = w.journal().back();
  EXPECT_EQ(last.value("kind", ""), "gate_failed");
  EXPECT_EQ(last.value("action", ""), "halt");
}

// What a gate's program writes outside the workset is judged like the stage's own change, before the
// next gate and when the stage ends; output git ignores is no change.
TEST(StageBounds, WhatAGateWritesOutsideTheWorksetIsJudgedLikeTheStagesChange) {
  for (const bool ignored : {true, false}) {
    SCOPED_TRACE(ignored ? "where git ignores" : "where git does not ignore");
    StageWorkspace w;
    w.repo.write(".gitignore", "out/\n");
    w.git({"add", "-A"});
    w.git({"commit", "-q", "-m", "ignore"});
    const auto ir = testing::two_stage_ir();
    const auto& plan = ir.stages.front();
    auto executor = plan_begun(w, ir);
    ASSERT_TRUE(executor);
    attempt_writing_plan(w, *executor, plan);
    const std::string log = ignored ? "out/gate.log" : "gate.log";
    EXPECT_EQ(executor->judge_script("mkdir -p out && echo log > " + log, 0), wf::GateVerdict::pass());
    const auto next = executor->judge_script("test -s " + log, 0);
    if (!ignored) {
      EXPECT_EQ(next, wf::GateVerdict::fail(withdrawn_text(w.root(), "gate.log")));
      EXPECT_EQ(standing(w, ir), workflow_compiler::ApprovalStanding::Withdrawn);
      continue;
    }
    EXPECT_EQ(next, wf::GateVerdict::pass());
    // The last gate's output is judged before the stage completes.
    EXPECT_EQ(executor->judge_script("echo more >> out/gate.log", 0), wf::GateVerdict::pass());
    EXPECT_EQ(executor->judge_stage_contract(plan), wf::GateVerdict::pass());
    EXPECT_EQ(standing(w, ir), workflow_compiler::ApprovalStanding::Approved);
    EXPECT_TRUE(std::filesystem::exists(kept_file(w)));
    ASSERT_TRUE(executor->record_stage_completed(plan).has_value());
    // A completed stage leaves no beginning behind.
    EXPECT_FALSE(std::filesystem::exists(kept_file(w)));
  }
}

// A gate that writes outside the workset after the last comparison, with nothing judged after it, is
// judged when the stage completes: the completion is refused and the approval withdrawn.
TEST(StageBounds, TheStagesEndJudgesWhatItsLastGateLeft) {
  StageWorkspace w;
  const auto ir = testing::two_stage_ir();
  const auto& plan = ir.stages.front();
  auto executor = plan_begun(w, ir);
  ASSERT_TRUE(executor);
  attempt_writing_plan(w, *executor, plan);
  EXPECT_EQ(executor->judge_stage_contract(plan), wf::GateVerdict::pass());
  EXPECT_EQ(executor->judge_script("echo planted > lib.sh", 0), wf::GateVerdict::pass());
  auto completed = executor->record_stage_completed(plan);
  ASSERT_FALSE(completed.has_value());
  EXPECT_EQ(completed.error(), withdrawn_text(w.root(), "lib.sh"));
  EXPECT_EQ(standing(w, ir), workflow_compiler::ApprovalStanding::Withdrawn);
  const auto kinds = w.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stage_result"), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stage_completed"), 0);
}

// A stage that halts or fails before its gate is judged as it ends; a comparison that cannot run
// withdraws the approval as a change does, naming what stopped it.
TEST(StageBounds, AStageThatEndsWithoutItsGateIsJudgedAsItEnds) {
  const struct {
    std::string name;
    std::string change;
    std::string text;
    std::vector<std::string> named;
  } cases[] = {
      {"a change outside the workset", "docs/guide.md",
       "docs/guide.md changed outside the write workset 'code' of stage 'plan' since the stage began; the workflow's "
       "approval is withdrawn: ",
       {"docs/guide.md"}},
      {"a repository git cannot read", ".git/HEAD",
       "Workflow stage 'plan' cannot be compared with its start: list the workspace: ", {}},
      {"nothing outside the workset", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StageWorkspace w;
    const auto ir = testing::two_stage_ir();
    auto executor = plan_begun(w, ir);
    ASSERT_TRUE(executor);
    attempt_writing_plan(w, *executor, ir.stages.front());
    if (!c.change.empty()) w.repo.write(c.change, "changed by the stage\n");
    const auto ended = executor->end_stage();
    EXPECT_FALSE(std::filesystem::exists(kept_file(w)));
    if (c.text.empty()) {
      EXPECT_FALSE(ended.has_value()) << *ended;
      EXPECT_EQ(standing(w, ir), workflow_compiler::ApprovalStanding::Approved);
      continue;
    }
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->starts_with(c.text)) << *ended;
    EXPECT_TRUE(ended->ends_with("; the workflow's approval is withdrawn: review the change and " +
                                 approve_again(w.root())))
        << *ended;
    EXPECT_EQ(standing(w, ir), workflow_compiler::ApprovalStanding::Withdrawn);
    const auto named =
        workflow_compiler::withdrawn_user_approval(w.home(), w.root(), "demo", workflow_compiler::ir_sha256(ir));
    ASSERT_TRUE(named.has_value());
    if (!c.named.empty()) {
      EXPECT_EQ(*named, c.named);
    } else {
      ASSERT_EQ(named->size(), 1u);
      EXPECT_TRUE(named->front().starts_with("what could not be compared with the stage's start (list the workspace: "))
          << named->front();
    }
  }
}

// A stage whose mirvak was stopped before judging it (a kill) leaves its beginning in mirvak's home:
// the next request in the workspace judges it, whatever its task, and whatever became of the approval's
// record since (written again as approving writes it: an approve judges such a stage before it approves,
// so a record written anew without that is no judgement); one whose run is still under way in another
// mirvak refuses the request, naming it.
TEST(StageBounds, AStageLeftUnjudgedIsJudgedByTheNextRequest) {
  for (const std::string how : {"the same approval", "approved again", "still running", "another workspace"}) {
    SCOPED_TRACE(how);
    StageWorkspace w;
    const auto ir = testing::two_stage_ir();
    {
      auto killed = plan_begun(w, ir);
      ASSERT_TRUE(killed);
      EXPECT_TRUE(std::filesystem::exists(kept_file(w)));
    }
    // What the killed attempt left.
    w.repo.write("docs/guide.md", "changed by the stage\n");
    if (how == "approved again") w.approve(ir, /*approved_at=*/2);
    std::optional<adapters::detail::Fd> running;
    if (how == "still running") {
      auto locked = adapters::lock_file_now(w.session_folder() / "session.lock", /*exclusive=*/true);
      ASSERT_TRUE(locked.has_value());
      running = std::move(*locked);
    }
    // What a kill leaves while a snapshot is being kept goes with it, unless its run is under way.
    const auto temporary = stage_snapshots_folder(w.home()) /
                           ("." + w.session_folder().filename().string() + ".json.0f1e2d3c.tmp");
    std::ofstream(temporary) << "partial";
    test_support::TempDir elsewhere;
    const auto judged =
        judge_unended_stages(w.home(), how == "another workspace" ? elsewhere.path() : w.root());
    if (how == "still running") {
      ASSERT_FALSE(judged.has_value());
      EXPECT_TRUE(judged.error().message().starts_with(
          "Workflow 'demo' requirement 'r1' is running its stage 'plan' in this workspace in another mirvak"))
          << judged.error().message();
    } else {
      ASSERT_TRUE(judged.has_value()) << judged.error().message();
    }
    const bool withdrawn = how == "the same approval" || how == "approved again";
    EXPECT_EQ(standing(w, ir), withdrawn ? workflow_compiler::ApprovalStanding::Withdrawn
                                         : workflow_compiler::ApprovalStanding::Approved);
    const bool left = how == "still running" || how == "another workspace";
    EXPECT_EQ(std::filesystem::exists(kept_file(w)), left);
    EXPECT_EQ(std::filesystem::exists(temporary), how == "still running");
    if (withdrawn) {
      // Approving again in place rewrote the workflow's own files after the stage began: named beside
      // what the stage changed.
      const auto named =
          workflow_compiler::withdrawn_user_approval(w.home(), w.root(), "demo", workflow_compiler::ir_sha256(ir));
      ASSERT_TRUE(named.has_value());
      EXPECT_NE(std::find(named->begin(), named->end(), "docs/guide.md"), named->end());
      if (how == "the same approval") {
        EXPECT_EQ(*named, std::vector<std::string>{"docs/guide.md"});
      }
    }
  }
}

// While a contract stage of one request runs, no stage of another request in the workspace begins, with
// a contract or without: each is refused naming the running request. Once that stage is judged, they
// begin.
TEST(StageBounds, NoStageBeginsWhileAnotherRequestsStageRunsInTheWorkspace) {
  StageWorkspace w;
  const auto ir = testing::two_stage_ir();
  auto first = plan_begun(w, ir);
  ASSERT_TRUE(first);
  // Its run is under way: its request holds its folder's lock.
  auto running = adapters::lock_file_now(w.session_folder() / "session.lock", /*exclusive=*/true);
  ASSERT_TRUE(running.has_value());
  auto in = w.inputs(ir);
  in.req_id = "r2";
  in.session_folder = w.session_folder("r2");
  auto second = w.executor(std::move(in));
  ASSERT_TRUE(second);
  const auto without = *kernel::json::from_json<wf::WorkflowIR>(test_support::full_policy_demo_ir(1).dump());
  const std::string refusal =
      "Workflow 'demo' requirement 'r1' is running its stage 'plan' in this workspace in another mirvak, and what "
      "that stage changes is judged only when it ends; no stage of this request begins from it: send this request "
      "again once that stage has ended";
  for (const auto* stage : {&ir.stages.front(), &without.stages.front()}) {
    auto refused = second->prepare_stage(*stage, {}, /*resuming=*/false);
    ASSERT_FALSE(refused.has_value()) << stage->id;
    EXPECT_EQ(refused.error(), refusal);
  }
  EXPECT_FALSE(first->end_stage().has_value());
  EXPECT_TRUE(second->prepare_stage(ir.stages.front(), {}, /*resuming=*/false).has_value());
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
