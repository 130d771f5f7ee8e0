// What a workflow approval covers beyond the IR: the scaffold contract and every workspace file the
// workflow runs, so that changing a script a check or a gate runs asks for a new approval.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/scaffold_contract/resolved_scaffold_contract.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"

namespace mirvak::app::workflow_run {

/// Each workspace file named in the argv of a scaffold operation (from the operation's working
/// folder) or run by a script gate's command (from the workspace: a simple command's program, or the
/// script an interpreter is given), by its canonical path relative to the workspace, with the hex
/// SHA-256 of its bytes. Words that name nothing there, or something outside the workspace, are not
/// files the approval can hold; a gate's arguments and redirections are what it reads or writes.
[[nodiscard]] std::map<std::string, std::string> workflow_run_files(
    const std::filesystem::path& workspace, const kernel::model::workflow::WorkflowIR& ir,
    const scaffold_contract::ResolvedScaffoldContract* contract);

/// The digest an approval records: none without a contract and without run files; the resolved
/// contract's digest while the workflow runs no workspace file; otherwise one digest over that and
/// every run file with its digest.
[[nodiscard]] std::optional<std::string> approval_cover_sha256(
    const std::filesystem::path& workspace, const kernel::model::workflow::WorkflowIR& ir,
    const scaffold_contract::ResolvedScaffoldContract* contract);

/// The first approved run file that is now gone or different: "{path} changed since the workflow was
/// approved; review it and approve the workflow again with `mirvak workflow approve`"; none when all
/// are as approved.
[[nodiscard]] std::optional<std::string> changed_run_file(const std::filesystem::path& workspace,
                                                          const std::map<std::string, std::string>& approved);

}  // namespace mirvak::app::workflow_run
