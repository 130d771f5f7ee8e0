// A depth-first directory walker that never follows symbolic links and lets the caller prune folders.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mirvak::kernel::tools {

enum class EntryKind { file, directory, symlink, other };

/// One entry below the walk root. `relative` is the path below the root with "/" separators.
struct WalkEntry {
  std::string_view path;
  std::string_view relative;
  std::string_view name;
  EntryKind kind;
  std::size_t depth;  ///< 1 for the root's own entries
};

/// What the walk does next: go on (descending into a folder), leave this folder out, or end.
enum class WalkStep { proceed, prune, stop };

/// Why a folder or an entry could not be read. `text()` is "{verb} {path}: {cause}".
struct WalkError {
  std::string verb;
  std::string path;
  std::string cause;
  [[nodiscard]] std::string text() const { return verb + " " + path + ": " + cause; }
};

using WalkVisitor = std::function<WalkStep(const WalkEntry&)>;
/// Returns `proceed` to skip the failed folder or entry, `stop` to end the walk.
using WalkErrorHandler = std::function<WalkStep(const WalkError&)>;

/// Visits every entry below `root` in the order the operating system lists each folder, a
/// folder's contents right after the folder itself. Symbolic links are reported, never followed
/// (also not when a folder is swapped for a link during the walk: folders are opened relative to
/// their parent without following a link). The root itself is not reported and is always walked.
/// Returns false when a visitor or the error handler stopped the walk.
bool walk_tree(const std::string& root, const WalkVisitor& visit, const WalkErrorHandler& on_error);

}  // namespace mirvak::kernel::tools
