// Files of a workflow folder: reading texts and IRs, and replacing a file through a temporary sibling.
#pragma once

#include "kernel/model/workflow/workflow_ir.hpp"
#include "kernel/tools/workspace_folder.hpp"
#include "kernel/util/regular_file.hpp"
#include "workflow_compiler/compile_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace mirvak::workflow_compiler {

using kernel::model::workflow::WorkflowIR;

/// The whole file as UTF-8 text, opened without waiting and only as a regular file
/// (`kernel::util::open_regular_file`); a path the user names may be a link, a stored record's may not.
/// The error is the cause alone (a system message, the kind of file found, or "stream did not contain
/// valid UTF-8").
[[nodiscard]] std::expected<std::string, std::string> read_text(
    const std::filesystem::path& path, kernel::util::FinalLink final_link = kernel::util::FinalLink::follow);

/// The largest workflow file (IR, lock, source) read from a workspace.
inline constexpr std::uint64_t kWorkflowFileLimit = 16 * 1024 * 1024;

/// How the files of a workflow folder are read. A path the user names is read as named (`read_text`:
/// it may be a link); the workflows of a workspace, which a stage or a cloned repository may have
/// replaced, are read as every workspace file is (kernel/tools/workspace_file.hpp): never through a
/// link that leads out of the workspace, never waiting, a regular file of at most `kWorkflowFileLimit`.
class WorkflowFiles {
 public:
  /// As named.
  WorkflowFiles() = default;
  /// Below `workspace`; the paths read name it (as given here, or its canonical form) at their start,
  /// relative ones taken from the current folder. The error is the cause.
  [[nodiscard]] static std::expected<WorkflowFiles, std::string> beneath(const std::filesystem::path& workspace);

  /// The whole file as UTF-8 text; the error is the cause, as `read_text` words it.
  [[nodiscard]] std::expected<std::string, std::string> read(const std::filesystem::path& path) const;

 private:
  std::shared_ptr<const kernel::tools::WorkspaceFolder> workspace_;
};

/// Reads and parses an IR file: io "read {}: {}", parse "IR parse: {}". No validation.
[[nodiscard]] CompileResult<WorkflowIR> read_ir_file(const std::filesystem::path& path,
                                                     const WorkflowFiles& files = {});

/// Writes `bytes` to `path` (created or truncated, never through a symbolic link) and flushes it;
/// the error is the cause.
[[nodiscard]] std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

/// Writes `tmp` then renames it over `target`: io "write {}: {}" or "rename {}: {}".
[[nodiscard]] CompileResult<void> replace_through(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                                  std::string_view bytes);

/// `path` with its last extension replaced ("workflow.ir.json" with "json.tmp" gives "workflow.ir.json.tmp").
[[nodiscard]] std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

}  // namespace mirvak::workflow_compiler
