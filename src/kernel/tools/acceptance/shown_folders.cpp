// Resolving the room's shown folders one step at a time, outside everything the room can write.
#include "kernel/tools/acceptance/shown_folders.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

bool at_or_below_any(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_starts_with(path, f); });
}

bool at_or_above_any(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_starts_with(f, path); });
}

/// Where `path` leads, as the kernel would resolve it, unless a step enters a writable folder: each
/// link is read where it lies, and none is read below a writable folder.
std::optional<std::string> resolved_outside(std::string_view path, const std::vector<std::string>& writable) {
  if (!path.starts_with('/')) return std::nullopt;
  // The names still to walk, the next one last.
  std::vector<std::string> pending;
  const auto push = [&pending](std::string_view text) {
    const auto parts = path_components(text);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
  };
  push(path);
  std::string done = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == "..") {
      done = std::filesystem::path(done).parent_path().string();
      continue;
    }
    std::string next = join_path(done, part);
    if (at_or_below_any(next, writable)) return std::nullopt;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISLNK(info.st_mode)) {
      // As the kernel does, a name (".." too) goes on only from a folder.
      if (!pending.empty() && !S_ISDIR(info.st_mode)) return std::nullopt;
      done = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    char target[PATH_MAX];
    const ssize_t size = ::readlink(next.c_str(), target, sizeof target);
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target) return std::nullopt;
    const std::string_view text(target, static_cast<std::size_t>(size));
    if (text.starts_with('/')) done = "/";
    push(text);
  }
  if (at_or_below_any(done, writable)) return std::nullopt;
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
