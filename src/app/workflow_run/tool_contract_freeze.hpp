// The tool contract all stage children of one run share: one workflow-wide tool profile and, with a
// scaffold contract, one scope whose read and write paths are the unions over the contract stages.
// Frozen at the first call; a later recomputation that differs stops the run.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/error.hpp"
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"
#include "kernel/model/workflow/scaffold/scaffold_contract.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"

namespace mirvak::app::workflow_run {

using kernel::model::workflow::StageToolPolicy;

/// The frozen contract. `scope` is the workset named "workflow-{workflow id}" that the project tool
/// scope of every child is built from.
struct WorkflowToolContract {
  StageToolPolicy profile = StageToolPolicy::ReadOnly;
  std::optional<kernel::model::scaffold::ScaffoldWorkset> scope;
  friend bool operator==(const WorkflowToolContract&, const WorkflowToolContract&) = default;
};

/// From the stages that have a prompt: full when any is full; else browser when any is browser; else
/// workspace when any is workspace or when both file_only and read_only occur; else file_only when any
/// is file_only; else read_only.
[[nodiscard]] StageToolPolicy workflow_tool_profile(const kernel::model::workflow::WorkflowIR& ir);

struct ToolContractInputs {
  const kernel::model::workflow::WorkflowIR* ir = nullptr;
  /// Null without a scaffold contract.
  const scaffold_contract::ResolvedScaffoldContract* contract = nullptr;
  std::filesystem::path workspace;
  std::string workflow_id;
  std::string req_id;
  /// The user's task: a file_only stage with inline input reads the files it names.
  std::string user_task;
};

/// Recomputes the contract; a stage policy failure returns its text.
[[nodiscard]] std::expected<WorkflowToolContract, Error> compute_workflow_tool_contract(
    const ToolContractInputs& inputs);

/// Holds the frozen contract of one run. Not shared between threads.
class WorkflowToolContractFreeze {
 public:
  /// First call: computes and stores. Later calls: the recomputation must equal the stored contract,
  /// else "Workflow Tool contract drifted after execution start".
  [[nodiscard]] std::expected<void, Error> freeze(const ToolContractInputs& inputs);

  /// Unset before the first freeze.
  [[nodiscard]] const std::optional<WorkflowToolContract>& frozen() const { return frozen_; }

 private:
  std::optional<WorkflowToolContract> frozen_;
};

}  // namespace mirvak::app::workflow_run
