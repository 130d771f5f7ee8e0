// Deriving and freezing the workflow-wide tool contract.
#include "app/workflow_run/tool_contract_freeze.hpp"

#include <set>

namespace mirvak::app::workflow_run {

namespace wf = kernel::model::workflow;

// Reduces the stages of a workflow to one tool contract and holds later recomputations to it. The
// profile comes from the stages that have a prompt; the scope merges the worksets of those that
// also have a contract. WorkflowToolContractFreeze recomputes both on each call, stores the first
// success and compares the later ones with it.
StageToolPolicy workflow_tool_profile(const wf::WorkflowIR& ir) {
  bool full = false, browser = false, workspace = false, file_only = false, read_only = false;
  for (const auto& stage : ir.stages) {
    if (!stage.prompt) continue;
    switch (stage.tool_policy) {
      case StageToolPolicy::Full:
        full = true;
        break;
      case StageToolPolicy::Browser:
        browser = true;
        break;
      case StageToolPolicy::Workspace:
        workspace = true;
        break;
      case StageToolPolicy::FileOnly:
        file_only = true;
        break;
      case StageToolPolicy::ReadOnly:
        read_only = true;
        break;
    }
  }
  if (full) return StageToolPolicy::Full;
  if (browser) return StageToolPolicy::Browser;
  // File-only and read-only stages together need the wider workspace profile, as neither of the
  // two covers both kinds of stage.
  if (workspace || (file_only && read_only)) return StageToolPolicy::Workspace;
  if (file_only) return StageToolPolicy::FileOnly;
  // Also the answer when no stage has a prompt.
  return StageToolPolicy::ReadOnly;
}

// inputs.ir is dereferenced without a check and must be set; a null contract is allowed and leaves
// the scope unset.
std::expected<WorkflowToolContract, Error> compute_workflow_tool_contract(const ToolContractInputs& inputs) {
  WorkflowToolContract out;
  out.profile = workflow_tool_profile(*inputs.ir);
  if (inputs.contract == nullptr) return out;

  // Sets drop paths that several stages share and sort the rest, so the order of stages does not
  // affect the comparison in freeze. Reads {b, a} and {a, c} become a, b, c.
  std::set<std::string> read;
  std::set<std::string> write;
  for (const auto& stage : inputs.ir->stages) {
    if (!stage.prompt || !stage.contract) continue;
    // Only this combination passes the user's task on, which makes the scope depend on the task
    // text: a changed task can then count as drift.
    const bool with_source =
        stage.tool_policy == StageToolPolicy::FileOnly && stage.contract->task_input == wf::StageTaskInput::Inline;
    auto policy = with_source ? inputs.contract->stage_policy_with_source_named_file_workset(
                                    inputs.workspace, stage.contract->workset, inputs.req_id, inputs.workflow_id,
                                    inputs.user_task)
                              : inputs.contract->stage_policy_with_resolved_workset(
                                    inputs.workspace, stage.contract->workset, inputs.req_id, inputs.workflow_id);
    // One failing stage fails the whole contract; no partial union is returned.
    if (!policy) return std::unexpected(policy.error());
    read.insert(policy->workset.read.begin(), policy->workset.read.end());
    write.insert(policy->workset.write.begin(), policy->workset.write.end());
  }
  kernel::model::scaffold::ScaffoldWorkset scope;
  scope.id = "workflow-" + inputs.workflow_id;
  scope.read.assign(read.begin(), read.end());
  scope.write.assign(write.begin(), write.end());
  out.scope = std::move(scope);
  return out;
}

std::expected<void, Error> WorkflowToolContractFreeze::freeze(const ToolContractInputs& inputs) {
  auto computed = compute_workflow_tool_contract(inputs);
  if (!computed) return std::unexpected(computed.error());
  // A failed computation has returned by now, so it freezes nothing and the next call can still be
  // the first.
  if (!frozen_) {
    frozen_ = std::move(*computed);
    return {};
  }
  // On a mismatch the stored contract stays as it was, so later calls are still measured against
  // the first one.
  if (!(*frozen_ == *computed))
    return fail_with(ErrorCode::Failed, "Workflow Tool contract drifted after execution start");
  return {};
}

}  // namespace mirvak::app::workflow_run
