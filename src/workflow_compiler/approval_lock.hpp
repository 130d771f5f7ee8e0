// The approval lock beside a compiled IR: approving writes it, every later use checks the IR against it.
#pragma once

#include "kernel/json/fwd.hpp"
#include "workflow_compiler/compile_error.hpp"
#include "workflow_compiler/ir_file.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace mirvak::kernel::model::workflow {
struct WorkflowIR;
}  // namespace mirvak::kernel::model::workflow

namespace mirvak::workflow_compiler {

/// The lock file, written pretty-printed with its keys in this order.
struct LockFile {
  std::uint8_t schema_version = 1;
  /// The IR's content digest at approval, recomputed (never copied from the IR's stored field).
  std::string ir_sha256;
  /// `USER`, "unknown" when unset or not valid Unicode, or "--yes".
  std::string approver;
  /// Seconds since the Unix epoch.
  std::uint64_t approved_at = 0;
};
MIRVAK_JSON_DECLARE(LockFile);

/// The IR's path with ".lock" appended.
[[nodiscard]] std::filesystem::path lock_path_for(const std::filesystem::path& ir_path);

struct ApproveOutcome {
  std::filesystem::path lock_path;
  std::string ir_sha256;
  std::string workflow_id;
  std::string approver;
  std::uint64_t approved_at = 0;
};

/// Says what an approval of this IR lets run; written before the question. Called once for every
/// approval, with --yes too, on the IR that is then locked.
using ApprovalDescription = std::function<std::string(const kernel::model::workflow::WorkflowIR&)>;

/// Validates the IR, asks for "YES" on `in` (unless `yes`) after writing the prompt to `out` (with
/// `describe`'s text of the very IR being locked between its two lines), then writes the lock through
/// "{lock}.tmp" and one rename. Any answer but "YES" (trimmed) is declined. The IR is read as `files`
/// says.
[[nodiscard]] CompileResult<ApproveOutcome> approve(const std::filesystem::path& ir_path, bool yes, std::istream& in,
                                                    std::ostream& out, const ApprovalDescription& describe = {},
                                                    const WorkflowFiles& files = {});

/// The lock when it matches the IR's recomputed content digest; tampered
/// "approval lock does not match current IR: {lock}" otherwise. Every failure names the lock file. The
/// IR and the lock are read as `files` says.
[[nodiscard]] CompileResult<LockFile> verify_lock(const std::filesystem::path& ir_path,
                                                  const WorkflowFiles& files = {});

/// The approver name taken from `USER`.
[[nodiscard]] std::string approver_from_environment();

}  // namespace mirvak::workflow_compiler
