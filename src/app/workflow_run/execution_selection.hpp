// Deciding what a workflow request runs: a fresh execution, the continuation of an interrupted one,
// an explicit restart that archives the old evidence, or an acceptance repair of the final stage.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"
#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/recovery_checks.hpp"
#include "app/workflow_run/recovery_replay.hpp"
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"
#include "kernel/engine/workflow/workflow_driver.hpp"
#include "kernel/model/workflow/execution_records.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"

namespace mirvak::app::workflow_run {

using kernel::model::workflow::WorkflowExecution;

/// The directives of a task text.
struct WorkflowDirectives {
  /// The task with a leading "@restart-workflow" removed (trimmed).
  std::string task;
  bool restart = false;
  std::optional<AcceptanceRepair> repair;
};

/// "@restart-workflow" (once, first word, followed by a task) and "@repair-stage:<id> <feedback>"
/// (feedback 1 to 4096 characters); the two cannot be combined.
[[nodiscard]] std::expected<WorkflowDirectives, Error> parse_workflow_directives(std::string_view user_task);

enum class SelectionKind { Enter, Continue, Restart, AcceptanceRepair };

struct SelectionRequest {
  /// The program's home folder (`default_home()`).
  std::filesystem::path home;
  std::filesystem::path workspace;
  const WorkflowIR* ir = nullptr;
  std::string workflow_id;
  std::string req_id;
  std::string user_task;
  std::string workflow_sha256;
  std::string executable_sha256;
  const scaffold_contract::ResolvedScaffoldContract* contract = nullptr;
};

struct ExecutionDecision {
  SelectionKind kind = SelectionKind::Enter;
  std::filesystem::path session_folder;
  /// The record the run works under.
  WorkflowExecution execution;
  /// The task digest the execution binding carries: the recorded one for an acceptance repair, else
  /// the digest of the request's task.
  std::string binding_task_sha256;
  /// Absent for a fresh or restarted execution.
  std::optional<ResumeState> resume;
  /// Present when an acceptance repair is to be started ("acceptance_repair_started" is written).
  std::optional<AcceptanceRepair> repair;
  /// The stored record was replaced by one bound to the current digests: write it as "execution.json".
  bool execution_replaced = false;
};

/// What a user does about a run whose records cannot be gone on from: send it again with
/// "@restart-workflow" and the recorded task where the journal allows a restart, use a new requirement
/// id where the run completed, or move `folder` aside where not even a restart reads the journal.
[[nodiscard]] std::string way_out_of_run(const std::filesystem::path& folder, const WorkflowExecution& recorded,
                                         const SelectionRequest& request);

/// `failed` with the way out of the run after it when it is a refusal of what the journal holds
/// (`InvalidRecord`, `IdentityMismatch`); any other failure as it is.
[[nodiscard]] Error journal_refusal(Error failed, const std::filesystem::path& folder,
                                    const WorkflowExecution& recorded, const SelectionRequest& request);

/// Decides the run. No file is changed before the directives and the binding are accepted; a fresh
/// execution's folder and record are written here, a restart archives the old folder here.
[[nodiscard]] std::expected<ExecutionDecision, Error> select_execution(const SelectionRequest& request);

/// Archives `folder` as "{name}-superseded-{first 16 hex of its execution.json digest}" (or the next
/// free counter name) and activates a replacement folder holding "supersession.json", a journal whose
/// first fact is `binding` and `replacement`. A failed activation moves the archive back. Failures are
/// `Io`, or `Failed` for a folder that cannot be archived under its name.
[[nodiscard]] std::expected<void, Error> supersede_workflow_session(const std::filesystem::path& folder,
                                                                    const WorkflowExecution& replacement,
                                                                    const ExecutionBinding& binding);

/// What the stage driver resumes with and which facts record the resume.
struct ResumePlan {
  std::optional<kernel::engine::DriveResume> drive;
  /// For a pending stage: the "execution_resumed" detail and session decision.
  std::optional<std::string> resumed_stage;
  std::string resumed_detail;
  bool restart_session = false;
  /// Why the retained child is not continued; written as "stage_resume_fallback".
  std::optional<std::string> fallback_reason;
};

/// Turns a decision into the driver's resume input, testing the retained child of the pending stage
/// (`validate_stage_session`) and, for a schema-2 workflow, the recovered completed stages.
[[nodiscard]] std::expected<ResumePlan, Error> plan_resume(const ExecutionDecision& decision,
                                                           const SelectionRequest& request);

/// Writes "execution_resumed" and, with a fallback reason, "stage_resume_fallback" for the plan's stage.
[[nodiscard]] std::expected<void, Error> write_resume_records(const std::filesystem::path& journal,
                                                              std::string_view workflow_id, std::string_view req_id,
                                                              const ResumePlan& plan);

}  // namespace mirvak::app::workflow_run
