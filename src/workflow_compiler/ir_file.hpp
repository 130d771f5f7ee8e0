// Files of a workflow folder: reading texts and IRs, and replacing a file through a temporary sibling.
#pragma once

#include "kernel/model/workflow/workflow_ir.hpp"
#include "kernel/util/regular_file.hpp"
#include "workflow_compiler/compile_error.hpp"

#include <expected>
#include <filesystem>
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

/// Reads and parses an IR file: io "read {}: {}", parse "IR parse: {}". No validation.
[[nodiscard]] CompileResult<WorkflowIR> read_ir_file(const std::filesystem::path& path);

/// Writes `bytes` to `path` (created or truncated, never through a symbolic link) and flushes it;
/// the error is the cause.
[[nodiscard]] std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

/// Writes `tmp` then renames it over `target`: io "write {}: {}" or "rename {}: {}".
[[nodiscard]] CompileResult<void> replace_through(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                                  std::string_view bytes);

/// `path` with its last extension replaced ("workflow.ir.json" with "json.tmp" gives "workflow.ir.json.tmp").
[[nodiscard]] std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

}  // namespace mirvak::workflow_compiler
