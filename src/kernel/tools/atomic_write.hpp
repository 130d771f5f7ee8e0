// Atomic replacement of a workspace file by the write and edit tools.
#pragma once

#include <string>
#include <string_view>

#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools {

/// How the new content is staged before it replaces the target.
enum class TempForm {
  /// An unnamed file in the target's folder (O_TMPFILE), given a name only for the final rename, so
  /// a process killed while writing leaves nothing behind; the named form where the file system
  /// refuses unnamed files.
  unnamed_when_possible,
  /// A named sibling from the start.
  named,
};

/// Replaces the file at `path` with `bytes` through one rename from a fresh temporary sibling
/// ("{name}.{random}.mirvak-tmp", created exclusively, never through a symbolic link). An existing
/// file keeps its permission bits; a new one gets the process's default mode. The temporary file is
/// removed when a step fails. Errors: "write tmp {}: {}", "rename {} -> {}: {}".
[[nodiscard]] ToolExpected<void> atomic_write(const std::string& path, std::string_view bytes,
                                              TempForm form = TempForm::unnamed_when_possible);

}  // namespace mirvak::kernel::tools
