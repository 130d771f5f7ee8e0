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
  /// The open folder that lists the entry: open `name` relative to it, never `path`, to get what
  /// was listed rather than whatever has the name since.
  int folder = -1;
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
/// Asked about each folder below the root once it is open and before it is read: false leaves it
/// out without an error.
using FolderAdmission = std::function<bool(int folder)>;

/// Visits every entry below the open folder `root` (shown as `root_path`) in the order the
/// operating system lists each folder, a folder's contents right after the folder itself. Folders
/// are opened relative to their parent without following a link, so a folder swapped for a link
/// during the walk is not entered; links are reported, never followed. The root itself is not
/// reported and is always walked. Returns false when a visitor or the error handler stopped the walk.
bool walk_tree_at(int root, const std::string& root_path, const WalkVisitor& visit, const WalkErrorHandler& on_error,
                  const FolderAdmission& admit = {});

/// `walk_tree_at` from the folder at `root`, opened by its path.
bool walk_tree(const std::string& root, const WalkVisitor& visit, const WalkErrorHandler& on_error);

}  // namespace mirvak::kernel::tools
