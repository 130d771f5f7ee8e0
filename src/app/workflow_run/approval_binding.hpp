// What a workflow approval covers beyond the IR: the scaffold contract and every workspace file the
// workflow runs, so that changing a script a check or a gate runs asks for a new approval.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/scaffold_contract/resolved_scaffold_contract.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"

namespace mirvak::app::workflow_run {

/// Each workspace file named in the argv of a scaffold operation (from the operation's working
/// folder) or handed to a program by it or by a script gate's command (from the workspace; what
/// `argv_run_inputs` and `shell_run_inputs` find: programs, scripts, the code an interpreter is fed,
/// the build files of make and the package runners), by its canonical path relative to the workspace,
/// with the hex SHA-256 of its bytes. Words that name nothing there, or something outside the
/// workspace, are not files the approval can hold; what a gate only tests, reads as data or writes
/// is not held either. Empty when a form cannot be read (see `unreadable_run_form`).
[[nodiscard]] std::map<std::string, std::string> workflow_run_files(
    const std::filesystem::path& workspace, const kernel::model::workflow::WorkflowIR& ir,
    const scaffold_contract::ResolvedScaffoldContract* contract);

/// The first gate or scaffold operation whose text does not show what it runs, worded "stage '{id}'
/// gate: cannot tell what `{cmd}` runs: {reason}" or "scaffold operation '{id}': ..."; none when every
/// one can be read. Such a workflow is not approved.
[[nodiscard]] std::optional<std::string> unreadable_run_form(
    const std::filesystem::path& workspace, const kernel::model::workflow::WorkflowIR& ir,
    const scaffold_contract::ResolvedScaffoldContract* contract);

/// The digest an approval records: none without a contract and without run files; the resolved
/// contract's digest while the workflow runs no workspace file; otherwise one digest over that and
/// every run file with its digest. A workflow with a form that cannot be read gets a digest no
/// approval holds.
[[nodiscard]] std::optional<std::string> approval_cover_sha256(
    const std::filesystem::path& workspace, const kernel::model::workflow::WorkflowIR& ir,
    const scaffold_contract::ResolvedScaffoldContract* contract);

/// What an approval of one IR covers, read once: the digest it records (`approval_cover_sha256`), the
/// run files with their digests (`workflow_run_files`) and the form it cannot read, if any
/// (`unreadable_run_form`).
struct ApprovalCoverage {
  std::optional<std::string> sha256;
  std::map<std::string, std::string> run_files;
  std::optional<std::string> unreadable;
};
[[nodiscard]] ApprovalCoverage approval_coverage(const std::filesystem::path& workspace,
                                                 const kernel::model::workflow::WorkflowIR& ir,
                                                 const scaffold_contract::ResolvedScaffoldContract* contract);

/// The first approved run file that is now gone or different: "{path} changed since the workflow was
/// approved; review it and approve the workflow again with `mirvak workflow approve --ir {its IR}`"; none
/// when all are as approved.
[[nodiscard]] std::optional<std::string> changed_run_file(const std::filesystem::path& workspace,
                                                          std::string_view workflow_id,
                                                          const std::map<std::string, std::string>& approved);

}  // namespace mirvak::app::workflow_run
