// The workflow-wide tool profile and the frozen scope over the contract stages.
#include "app/workflow_run/tool_contract_freeze.hpp"

#include <gtest/gtest.h>

#include "app/workflow_run/binding_workspace.hpp"
#include "app/workflow_run/selection_fixture.hpp"

namespace mirvak::app::workflow_run {
namespace {

using kernel::model::workflow::StageToolPolicy;
namespace wf = kernel::model::workflow;

// Checks how one tool profile is chosen for a whole workflow, and how that profile and the
// combined path scope are pinned by the first freeze and compared by later ones. The first test
// feeds small IRs to workflow_tool_profile, where a stage counts only if it has a prompt. The
// second runs WorkflowToolContractFreeze against a workspace with a contract. Its inputs hold
// pointers to the IR and the contract, so the test swaps the IR between calls, and each IR has to
// outlive the calls that use it.
TEST(WorkflowToolProfile, TheWidestPromptedStageDecides) {
  using P = StageToolPolicy;
  struct ProfileRow {
    std::vector<P> prompted;
    std::vector<P> gate_only;
    P expected;
  };
  // Full outranks Browser, which outranks Workspace. ReadOnly with FileOnly gives Workspace, a
  // profile neither stage asked for, while FileOnly alone stays FileOnly. Gate-only stages never
  // widen the result, and with no prompted stage it is ReadOnly.
  const std::vector<ProfileRow> rows{
      {{P::ReadOnly, P::Full, P::Browser}, {}, P::Full},
      {{P::ReadOnly, P::Browser, P::Workspace}, {}, P::Browser},
      {{P::ReadOnly, P::Workspace}, {}, P::Workspace},
      {{P::ReadOnly, P::FileOnly}, {}, P::Workspace},
      {{P::FileOnly, P::FileOnly}, {}, P::FileOnly},
      {{P::ReadOnly}, {P::Full}, P::ReadOnly},
      {{}, {P::Full}, P::ReadOnly},
  };
  for (const auto& row : rows) {
    wf::WorkflowIR ir;
    for (auto p : row.prompted) {
      wf::WorkflowStage s;
      s.prompt = "x";
      s.tool_policy = p;
      ir.stages.push_back(s);
    }
    for (auto p : row.gate_only) {
      wf::WorkflowStage s;
      s.tool_policy = p;
      ir.stages.push_back(s);
    }
    EXPECT_EQ(workflow_tool_profile(ir), row.expected) << ir.stages.size();
  }
}

TEST(WorkflowToolContractFreeze, UnionScopeIsFrozenAndAChangedContractDrifts) {
  testing::BindingWorkspace ws;
  ws.write_contract("{\"lock\":1}\n");
  auto contract = ws.load_contract();
  auto ir = testing::three_stage_ir(2);
  // The contract is optional, so it has to be given a value before its workset can be set.
  ir.stages[0].contract = wf::StageContract{};
  ir.stages[0].contract->workset = "code";
  ir.stages[0].tool_policy = StageToolPolicy::Workspace;
  ir.stages[1].contract = wf::StageContract{};
  ir.stages[1].contract->workset = "docs";
  ir.stages[1].tool_policy = StageToolPolicy::ReadOnly;
  ir.stages[2].prompt.reset();  // gate-only: no tools, no scope

  ToolContractInputs inputs{&ir, &contract, ws.root(), "demo", "REQ-7", "the task"};
  WorkflowToolContractFreeze freeze;
  EXPECT_FALSE(freeze.frozen().has_value());
  ASSERT_TRUE(freeze.freeze(inputs).has_value());
  ASSERT_TRUE(freeze.frozen().has_value());
  EXPECT_EQ(freeze.frozen()->profile, StageToolPolicy::Workspace);
  ASSERT_TRUE(freeze.frozen()->scope.has_value());
  EXPECT_EQ(freeze.frozen()->scope->id, "workflow-demo");
  EXPECT_EQ(freeze.frozen()->scope->read, (std::vector<std::string>{"docs/**", "docs/guide.md", "src/**"}));
  EXPECT_EQ(freeze.frozen()->scope->write, (std::vector<std::string>{"docs/**", "notes/REQ-7/plan.md", "src/**"}));
  // Freezing again with unchanged inputs succeeds, so the call can be repeated during a run.
  EXPECT_TRUE(freeze.freeze(inputs).has_value());

  auto wider = ir;
  // Full on the second stage would lift the profile from Workspace to Full, which no longer
  // matches what was frozen.
  wider.stages[1].tool_policy = StageToolPolicy::Full;
  inputs.ir = &wider;
  auto drifted = freeze.freeze(inputs);
  ASSERT_FALSE(drifted.has_value());
  EXPECT_EQ(drifted.error().message(), "Workflow Tool contract drifted after execution start");

  // A stage naming a workset the contract lacks fails with the contract's own text.
  auto unknown = ir;
  unknown.stages[0].contract->workset = "nope";
  inputs.ir = &unknown;
  // A new object is used so that the failure comes from the unknown workset and not from drift
  // against the earlier freeze. A failed first freeze leaves nothing frozen.
  WorkflowToolContractFreeze fresh;
  EXPECT_FALSE(fresh.freeze(inputs).has_value());
  EXPECT_FALSE(fresh.frozen().has_value());

  // Without a contract only the profile is frozen.
  inputs.ir = &ir;
  inputs.contract = nullptr;
  WorkflowToolContractFreeze plain;
  ASSERT_TRUE(plain.freeze(inputs).has_value());
  EXPECT_FALSE(plain.frozen()->scope.has_value());
}

}  // namespace
}  // namespace mirvak::app::workflow_run
