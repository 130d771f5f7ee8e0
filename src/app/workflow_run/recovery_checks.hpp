// What a resumed workflow run inherits is checked before it is used: completed stages and their
// checkpoints, retained child sessions, and the journal's shape. Also the two records a resume or an
// acceptance repair writes before the stages run again.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"
#include "kernel/model/workflow/execution_records.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"

namespace mirvak::app::workflow_run {

using kernel::model::workflow::StageResultFact;
using kernel::model::workflow::WorkflowIR;

/// "Workflow {label} identity does not match workflow '{}' requirement '{}'".
[[nodiscard]] std::string identity_mismatch_text(std::string_view label, std::string_view workflow_id,
                                                 std::string_view req_id);

/// Fails when the journal records a "completed" line of this run:
/// "Workflow '{}' requirement '{}' completed execution cannot be restarted".
[[nodiscard]] std::expected<void, Error> check_restart_allowed(const std::filesystem::path& journal,
                                                               std::string_view workflow_id, std::string_view req_id);

/// The completed stages must be the IR's first stages in order, the pending stage (if any) the next
/// one, and every stage named by recovered per-stage state a stage of the IR; otherwise
/// "Workflow '{}' recovery journal does not describe a valid stage prefix".
[[nodiscard]] std::expected<void, Error> check_stage_prefix(const WorkflowIR& ir,
                                                            const std::vector<std::string>& completed,
                                                            const std::optional<std::string>& pending,
                                                            const std::vector<std::string>& named_stages);

/// Every completed stage has an active result naming a stage of the IR (with a contract for a
/// schema-2 workflow); every result's checkpoint is intact; with `check_final`, the last stage's
/// snapshot still matches the workspace.
[[nodiscard]] std::expected<void, Error> validate_recovered_completed_stages(
    const WorkflowIR& ir, const std::map<std::string, StageResultFact>& active, const std::filesystem::path& workspace,
    const std::vector<std::string>& stage_ids, bool check_final);

/// A retained child in `home`/"sessions"/`child_id` may be continued: a plain name, a sub-agent of
/// this very workspace, with a journal of at least one entry that, reopened, can go on (no tool
/// outcome left unknown, a whole tool-call protocol).
[[nodiscard]] std::expected<void, Error> validate_stage_session(const std::filesystem::path& home,
                                                                const std::filesystem::path& workspace,
                                                                std::string_view child_id);

/// Appends "execution_resumed" with `resume_session` "restart" when `restart`, else "continue".
[[nodiscard]] std::expected<void, Error> write_execution_resumed(const std::filesystem::path& journal,
                                                                 std::string_view workflow_id, std::string_view req_id,
                                                                 std::string_view stage_id, std::string_view detail,
                                                                 bool restart);

struct AcceptanceRepair {
  std::string stage_id;
  std::string feedback;
  std::string feedback_sha256;
};

/// Appends "acceptance_repair_started" and then drops the stage's active result, so it runs again.
/// A contract stage without an active result fails:
/// "Workflow stage '{}' acceptance repair has no active StageResult to supersede".
[[nodiscard]] std::expected<void, Error> write_acceptance_repair_started(
    const std::filesystem::path& journal, const WorkflowIR& ir, std::map<std::string, StageResultFact>& active,
    std::string_view workflow_id, std::string_view req_id, const AcceptanceRepair& repair);

}  // namespace mirvak::app::workflow_run
