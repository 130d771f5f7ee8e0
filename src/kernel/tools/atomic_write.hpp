// Atomic replacement of a workspace file by the write and edit tools.
#pragma once

#include <string>
#include <string_view>

#include "kernel/tools/pathutil.hpp"
#include "kernel/util/fd.hpp"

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

/// Replaces `name` in the open folder `folder` (an O_PATH descriptor will do) with `bytes` through
/// one rename from a fresh temporary sibling ("{name}.{16 hex digits}.mirvak-tmp", created
/// exclusively, never through a symbolic link). Every step is taken relative to the folder, so the
/// file lands in that folder whatever its names lead to meanwhile, and the rename replaces whatever
/// has the name (a link included) rather than what it points to. An existing file keeps its
/// permission bits; a new one gets the process's default mode. The temporary file is removed when a
/// step fails; from its creation until its rename is done it is held with an exclusive flock(2), so
/// that `remove_abandoned_temporaries` leaves it alone.
/// `shown` is the target's path in messages. With `written`, it receives the new file, open for
/// reading. Errors: "write tmp {}: {}", "rename {} -> {}: {}".
[[nodiscard]] ToolExpected<void> atomic_write_at(int folder, const std::string& name, const std::string& shown,
                                                 std::string_view bytes,
                                                 TempForm form = TempForm::unnamed_when_possible,
                                                 util::Fd* written = nullptr);

/// Removes from `folder` (an O_PATH descriptor will do) the temporaries that replacements of `name`
/// left when their process died before the rename: regular files named as `atomic_write_at` names
/// them that no writer holds. A live writer's temporary, and every other entry, is left alone; so is
/// whatever cannot be listed, opened or removed.
void remove_abandoned_temporaries(int folder, std::string_view name);

/// `atomic_write_at` in the folder `path` names, opened by its path.
[[nodiscard]] ToolExpected<void> atomic_write(const std::string& path, std::string_view bytes,
                                              TempForm form = TempForm::unnamed_when_possible);

}  // namespace mirvak::kernel::tools
