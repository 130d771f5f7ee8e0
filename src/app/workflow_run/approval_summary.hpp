// What an approval lets run, shown before the user is asked: every stage with the gates it is judged
// by, and the commands and paths those gates name, scaffold operations resolved from the contract.
#pragma once

#include <string>

namespace mirvak::kernel::model::workflow {
struct WorkflowIR;
}  // namespace mirvak::kernel::model::workflow

namespace mirvak::app::scaffold_contract {
class ResolvedScaffoldContract;
}  // namespace mirvak::app::scaffold_contract

namespace mirvak::app::workflow_run {

/// One "Stages:" block: a line per stage id, then a line per gate with its kind and what it names
/// (paths, needles, script commands, the argv and folder of scaffold operations); then the scaffold
/// contract the approval covers. `contract` is null when the workspace has none. Every line is
/// terminal-safe and ends with a line end.
[[nodiscard]] std::string approval_summary(const kernel::model::workflow::WorkflowIR& ir,
                                           const scaffold_contract::ResolvedScaffoldContract* contract);

}  // namespace mirvak::app::workflow_run
