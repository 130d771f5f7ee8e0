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

// Walks a directory tree depth first, handing entries to a visitor before going into them. An
// explicit stack replaces recursion: the top folder is read, a subfolder is pushed after its
// visit, and an exhausted folder is closed and popped. Below the root, folders are opened by name
// relative to the parent's descriptor, so the built path strings serve for reporting, not opening.
// A stack item owns its DIR stream but has no destructor, so whatever leaves the loop must reach
// the closing step at the end.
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

// Adds a slash only where base lacks one: "/" and "etc" give "/etc", "/a" and "b" give "/a/b".
std::string join(const std::string& base, std::string_view name) {
  std::string out = base;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

/// The folder `fd` as a listing stream; `fd` is closed either way.
DIR* listing_of(int fd) {
  // On success the stream takes over fd and closedir will close it. A negative fd passes straight
  // through, leaving errno as the failed openat set it.
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr && fd >= 0) {
    // close may overwrite errno, and the callers report it as the reason for the failure.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return dir;
}

}  // namespace

bool walk_tree_at(int root, const std::string& root_path, const WalkVisitor& visit, const WalkErrorHandler& on_error,
                  const FolderAdmission& admit) {
  std::vector<OpenFolder> stack;
  // Opening "." anew gives the walk its own descriptor, so the caller still owns root. It also
  // lets root be an O_PATH descriptor, which cannot be read from directly.
  DIR* root_dir = listing_of(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_dir == nullptr) {
    on_error(WalkError{"open folder", root_path, std::strerror(errno)});
    return true;
  }
  stack.push_back(OpenFolder{root_dir, root_path, ""});
  bool completed = true;
  while (!stack.empty()) {
    OpenFolder& top = stack.back();
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(top.dir);
    if (entry == nullptr) {
      const int err = errno;
      // If the handler lets the walk go on, an unreadable folder is closed and popped like a
      // finished one.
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
    const int folder = ::dirfd(top.dir);
    std::string path = join(top.path, name);
    std::string relative = top.relative.empty() ? std::string(name) : top.relative + "/" + std::string(name);
    EntryKind kind = EntryKind::other;
    switch (entry->d_type) {
      case DT_REG:
        kind = EntryKind::file;
        break;
      case DT_DIR:
        kind = EntryKind::directory;
        break;
      case DT_LNK:
        kind = EntryKind::symlink;
        break;
      // Some file systems do not report a type, so the entry is inspected without following links,
      // which lets a link show as a link.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int err = errno;
          if (on_error(WalkError{"inspect", path, std::strerror(err)}) == WalkStep::stop) {
            completed = false;
            // A break here would leave only the switch and the walk would go on.
            goto done;
          }
          continue;
        }
        kind = kind_from_mode(st.st_mode);
        break;
      }
      default:
        kind = EntryKind::other;
        break;
    }
    {
      // The stack size is the depth: 1 for entries directly in the root, 2 for those one folder
      // down.
      const WalkStep step = visit(WalkEntry{path, relative, name, kind, stack.size(), folder});
      if (step == WalkStep::stop) {
        completed = false;
        break;
      }
      if (step == WalkStep::prune || kind != EntryKind::directory) continue;
    }
    {
      // If the entry was replaced by a link or a plain file since it was listed, these flags make
      // the open fail, not lead elsewhere.
      const int fd = ::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // admit judges the opened descriptor, the very folder that would be read. A refused folder
      // has already been visited; only its contents are skipped.
      if (fd >= 0 && admit && !admit(fd)) {
        ::close(fd);
        continue;
      }
      DIR* child = listing_of(fd);
      if (child == nullptr) {
        if (on_error(WalkError{"open folder", path, std::strerror(errno)}) == WalkStep::stop) {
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
  // Empty after a full walk; after a stop it holds the folders from the root down to the current
  // one.
  for (auto& folder : stack) ::closedir(folder.dir);
  return completed;
}

bool walk_tree(const std::string& root, const WalkVisitor& visit, const WalkErrorHandler& on_error) {
  // O_NOFOLLOW is absent, so a root that is itself a symbolic link is followed; links are left
  // alone only below it.
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    on_error(WalkError{"open folder", root, std::strerror(errno)});
    return true;
  }
  const bool completed = walk_tree_at(fd, root, visit, on_error);
  ::close(fd);
  return completed;
}

}  // namespace mirvak::kernel::tools
