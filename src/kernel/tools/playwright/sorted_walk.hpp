// A depth-first walk that visits each folder's entries sorted by name and never follows links.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kernel/tools/walker.hpp"

namespace mirvak::kernel::tools::playwright {

struct SortedEntry {
  std::string_view path;
  /// Below the root, "/"-separated.
  std::string_view relative;
  std::string_view name;
  EntryKind kind;
  std::size_t depth;  ///< 1 for the root's own entries
};

/// Visits the entries below `root` up to `max_depth` (0: no limit), a folder's contents right after
/// the folder, each folder's entries in byte order of their names. A `prune` answer for a folder
/// leaves it out; for a file it is the same as `proceed`. Unreadable folders are passed over.
/// Returns false when the visitor stopped the walk.
bool walk_sorted(const std::string& root, std::size_t max_depth,
                 const std::function<WalkStep(const SortedEntry&)>& visit);

}  // namespace mirvak::kernel::tools::playwright
