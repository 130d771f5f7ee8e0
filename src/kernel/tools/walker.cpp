// A depth-first directory walker that never follows symbolic links and lets the caller prune folders.
#include "kernel/tools/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mirvak::kernel::tools {
namespace {

struct OpenFolder {
  DIR* dir;
  std::string path;
  std::string relative;
};

EntryKind kind_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

std::string join(const std::string& base, std::string_view name) {
  std::string out = base;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

bool walk_tree(const std::string& root, const WalkVisitor& visit, const WalkErrorHandler& on_error) {
  std::vector<OpenFolder> stack;
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* root_dir = root_fd >= 0 ? ::fdopendir(root_fd) : nullptr;
  if (root_dir == nullptr) {
    const int err = errno;
    if (root_fd >= 0) ::close(root_fd);
    on_error(WalkError{"open folder", root, std::strerror(err)});
    return true;
  }
  stack.push_back(OpenFolder{root_dir, root, ""});
  bool completed = true;
  while (!stack.empty()) {
    OpenFolder& top = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(top.dir);
    if (entry == nullptr) {
      const int err = errno;
      if (err != 0 && on_error(WalkError{"read folder", top.path, std::strerror(err)}) == WalkStep::stop) {
        completed = false;
        break;
      }
      ::closedir(top.dir);
      stack.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = join(top.path, name);
    std::string relative = top.relative.empty() ? std::string(name) : top.relative + "/" + std::string(name);
    EntryKind kind = EntryKind::other;
    switch (entry->d_type) {
      case DT_REG: kind = EntryKind::file; break;
      case DT_DIR: kind = EntryKind::directory; break;
      case DT_LNK: kind = EntryKind::symlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(top.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int err = errno;
          if (on_error(WalkError{"inspect", path, std::strerror(err)}) == WalkStep::stop) {
            completed = false;
            goto done;
          }
          continue;
        }
        kind = kind_from_mode(st.st_mode);
        break;
      }
      default: kind = EntryKind::other; break;
    }
    {
      const WalkStep step = visit(WalkEntry{path, relative, name, kind, stack.size()});
      if (step == WalkStep::stop) {
        completed = false;
        break;
      }
      if (step == WalkStep::prune || kind != EntryKind::directory) continue;
    }
    {
      const int fd = ::openat(::dirfd(top.dir), entry->d_name,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* child = fd >= 0 ? ::fdopendir(fd) : nullptr;
      if (child == nullptr) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        if (on_error(WalkError{"open folder", path, std::strerror(err)}) == WalkStep::stop) {
          completed = false;
          break;
        }
        continue;
      }
      // `top` may dangle after this push; it is not used again in this round.
      stack.push_back(OpenFolder{child, std::move(path), std::move(relative)});
    }
  }
done:
  for (auto& folder : stack) ::closedir(folder.dir);
  return completed;
}

}  // namespace mirvak::kernel::tools
