// One name at a time, each link read where it lies.
#include "kernel/tools/acceptance/path_walk.hpp"

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

}  // namespace

std::optional<std::string> walk_path(std::string_view path, const PathStep& step) {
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
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) return std::nullopt;
    if (!step(next, info)) return std::nullopt;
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
  return done;
}

}  // namespace mirvak::kernel::tools::acceptance
