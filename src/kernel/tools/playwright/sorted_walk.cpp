// A depth-first walk in name order that never follows links.
#include "kernel/tools/playwright/sorted_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace mirvak::kernel::tools::playwright {
namespace {

/// A folder swapped for a link after it was looked at is not opened through the link.
std::vector<std::string> sorted_names(const std::string& folder, bool is_root) {
  std::vector<std::string> names;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW));
  // A folder that cannot be opened looks like an empty one, so the walk goes on with its siblings.
  if (fd < 0) return names;
  // On success the stream owns `fd` and `closedir` closes it; only on failure must it be closed
  // here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// `lstat` describes a link itself, not its target. An entry that vanished meanwhile becomes
// `other`: it is still visited but not entered.
EntryKind kind_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::other;
  if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  return EntryKind::other;
}

bool walk_folder(const std::string& folder, const std::string& relative, std::size_t depth, std::size_t max_depth,
                 const std::function<WalkStep(const SortedEntry&)>& visit) {
  // The names are read in full and the folder closed before the first visit, so no descriptor
  // stays open down the recursion.
  for (const std::string& name : sorted_names(folder, depth == 1)) {
    const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const EntryKind kind = kind_of(path);
    // The entry views into these local strings, so a visitor must copy whatever it keeps after
    // returning.
    const WalkStep step = visit(SortedEntry{path, rel, name, kind, depth});
    if (step == WalkStep::stop) return false;
    if (step == WalkStep::prune || kind != EntryKind::directory) continue;
    // With a `max_depth` of 2, entries at depth 2 are visited but their contents are not.
    if (max_depth != 0 && depth >= max_depth) continue;
    // A stop is handed up through every level, ending the whole walk.
    if (!walk_folder(path, rel, depth + 1, max_depth, visit)) return false;
  }
  return true;
}

}  // namespace

bool walk_sorted(const std::string& root, std::size_t max_depth,
                 const std::function<WalkStep(const SortedEntry&)>& visit) {
  return walk_folder(root, "", 1, max_depth, visit);
}

}  // namespace mirvak::kernel::tools::playwright
