// Resolving the room's shown folders one step at a time, outside everything the room can write.
#include "kernel/tools/acceptance/shown_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "kernel/tools/acceptance/path_walk.hpp"
#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

bool at_or_below_any(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_starts_with(path, f); });
}

bool at_or_above_any(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_starts_with(f, path); });
}

/// Where `path` leads, as the kernel would resolve it, unless a step enters a writable folder: each
/// link is read where it lies, and none is read below a writable folder.
std::optional<std::string> resolved_outside(std::string_view path, const std::vector<std::string>& writable) {
  auto done = walk_path(
      path, [&](const std::string& reached, const struct stat&) { return !at_or_below_any(reached, writable); });
  if (!done || at_or_below_any(*done, writable)) return std::nullopt;
  return done;
}

/// Neither in a writable folder nor a kept folder or one above it.
bool may_show(std::string_view folder, const RoomBounds& bounds) {
  return !at_or_below_any(folder, bounds.writable) && !at_or_above_any(folder, bounds.kept);
}

void add(std::vector<ShownFolder>& shown, ShownFolder folder) {
  if (std::find(shown.begin(), shown.end(), folder) == shown.end()) shown.push_back(std::move(folder));
}

/// `show_folder` for `written` once it is known to lead to `source`.
void show_resolved(std::vector<ShownFolder>& shown, const std::string& written, const std::string& source,
                   const RoomBounds& bounds) {
  if (!may_show(source, bounds)) return;
  std::string place = std::filesystem::path(written).lexically_normal().string();
  while (place.size() > 1 && place.back() == '/') place.pop_back();
  if (may_show(place, bounds)) add(shown, {source, place});
  add(shown, {source, source});
}

}  // namespace

std::optional<std::string> folder_outside(std::string_view path, const std::vector<std::string>& writable) {
  auto folder = resolved_outside(path, writable);
  struct stat info {};
  if (!folder || ::stat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return folder;
}

void show_folder(std::vector<ShownFolder>& shown, const std::string& written, const RoomBounds& bounds) {
  if (const auto source = folder_outside(written, bounds.writable)) show_resolved(shown, written, *source, bounds);
}

void show_program_folder(std::vector<ShownFolder>& shown, const std::string& written, const RoomBounds& bounds) {
  const auto folder = folder_outside(written, bounds.writable);
  if (!folder) return;
  show_resolved(shown, written, *folder, bounds);
  if (!may_show(*folder, bounds) || !at_or_below_any(*folder, bounds.covered)) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec) || ec) continue;
    const auto target = resolved_outside(it->path().string(), bounds.writable);
    if (!target) continue;
    // A script in a package needs its neighbours: the outermost node_modules above it, else its folder.
    const std::filesystem::path leads_to(*target);
    std::filesystem::path needed = leads_to.parent_path();
    for (std::filesystem::path up = leads_to.parent_path(); up.has_relative_path(); up = up.parent_path()) {
      if (up.filename() == "node_modules") needed = up;
    }
    if (!path_starts_with(needed.string(), *folder)) show_folder(shown, needed.string(), bounds);
  }
}

}  // namespace mirvak::kernel::tools::acceptance
