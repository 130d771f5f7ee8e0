// The command lines a refusal names as its way out: written so that they work when typed as shown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/text/shell_word.hpp"

namespace mirvak::workflow_compiler {

using kernel::text::shell_word;

/// Where a workspace keeps the compiled IR of a workflow: "{workspace}/.mirvak/workflows/{id}/workflow.ir.json".
[[nodiscard]] std::filesystem::path workflow_ir_path(const std::filesystem::path& workspace, std::string_view workflow_id);

/// "mirvak workflow approve --ir {ir}", the IR's path made absolute so that it works from any folder.
[[nodiscard]] std::string approve_command_line(const std::filesystem::path& ir_path);

/// "mirvak workflow compile --file {folder}/workflow.md --workflow-id {id} --out {folder}" for the IR's
/// folder, which keeps the text it was compiled from; none when that text is not there.
[[nodiscard]] std::optional<std::string> compile_again_command_line(const std::filesystem::path& ir_path,
                                                                    std::string_view workflow_id);

}  // namespace mirvak::workflow_compiler
