// Model-free operations on compiled IRs: verification against the source, the stage diff, rebinding
// an edited source, and the approved-workflow test of a workflows folder entry.
#pragma once

#include "workflow_compiler/compile_error.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mirvak::kernel::model::workflow {
struct WorkflowIR;
}  // namespace mirvak::kernel::model::workflow

namespace mirvak::workflow_compiler {

struct VerifyReport {
  bool source_matches = false;
  bool ir_matches = false;
  bool schema_ok = false;
};

/// Where the author keeps the source of an IR laid out as ".mirvak/workflows/{id}/workflow.ir.json":
/// the file `compiled_from` names in the workspace that holds that ".mirvak". None for another layout
/// or a name that is not a plain file name.
[[nodiscard]] std::optional<std::filesystem::path> authored_source_path(const std::filesystem::path& ir_path,
                                                                        const std::string& compiled_from);

/// Re-checks an IR against the source its `compiled_from` names in the IR's folder: provenance, then
/// the source digest (also of the workspace's file of that name, when there is one), then the IR
/// digest, then the schema ("schema invalid"). A source mismatch names the file that differs.
[[nodiscard]] CompileResult<VerifyReport> verify(const std::filesystem::path& ir_path);

/// Removed ("- id"), added ("+ id") and changed stages ("~ id" and a line diff of the two stages'
/// pretty JSON); empty when the stages are equal.
[[nodiscard]] CompileResult<std::string> diff(const std::filesystem::path& old_ir, const std::filesystem::path& new_ir);

struct RebindOutcome {
  std::filesystem::path ir_path;
  std::size_t stages = 0;
  std::string source_sha256;
  std::string ir_sha256;
};

/// Re-applies an edited source's authored sections to an IR whose ordered stage ids are unchanged,
/// without a model request, rewrites both digests and replaces the source copy beside the IR (the
/// file `compiled_from` names), each through a temporary sibling and one rename.
[[nodiscard]] CompileResult<RebindOutcome> rebind_authored_source(const std::filesystem::path& source_path,
                                                                  const std::filesystem::path& ir_path);

/// What an approval of a workflow covers besides its IR, worked out from the IR: the digest the
/// approval record must hold (none where there is nothing to cover).
using ApprovalCover = std::function<std::optional<std::string>(const kernel::model::workflow::WorkflowIR&)>;

/// The entry's name when its "workflow.ir.json" matches its lock, names the entry as its
/// workflow id, and the user's home holds the approval record for `workspace` that covers what
/// `cover` gives for that IR; nothing otherwise.
[[nodiscard]] std::optional<std::string> approved_workflow_from_dir(const std::filesystem::path& entry,
                                                                    const std::filesystem::path& home,
                                                                    const std::filesystem::path& workspace,
                                                                    const ApprovalCover& cover);
/// The same with one digest whatever the IR.
[[nodiscard]] std::optional<std::string> approved_workflow_from_dir(const std::filesystem::path& entry,
                                                                    const std::filesystem::path& home,
                                                                    const std::filesystem::path& workspace,
                                                                    const std::optional<std::string>& cover_sha256);

}  // namespace mirvak::workflow_compiler
