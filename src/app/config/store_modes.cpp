// One answer to the modes and owners of mirvak's stores.
#include "app/config/store_modes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "app/config/read_access.hpp"
#include "kernel/text/shell_word.hpp"

namespace mirvak::app::config {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOthersBits = 077;

/// The names in the folder open at `dir`; none when it cannot be listed (the walk above tells why).
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  const int listed = ::dup(dir);
  if (listed < 0) return names;
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

/// The entry `name` of the folder open at `dir` opened without following a link (a folder, or a regular
/// file, never waiting), and what it is; -1 when it is none of those or cannot be opened.
int open_entry(int dir, const char* name, struct stat& st) {
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return -1;
  const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_PATH);
  const int fd = ::openat(dir, name, flags);
  struct stat opened {};
  if (fd >= 0 && (::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Sets the mode of what `fd` holds open (a folder or an O_PATH descriptor of a file).
int chmod_open(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

/// Gives what root owns in the folder open at `dir`, and below it, to `uid`:`gid`; a link is never followed.
void give_in(int dir, uid_t uid, gid_t gid) {
  for (const auto& name : names_in(dir)) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid == 0) (void)::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    if (!S_ISDIR(st.st_mode)) continue;
    const int inner = open_entry(dir, name.c_str(), st);
    if (inner < 0) continue;
    give_in(inner, uid, gid);
    ::close(inner);
  }
}

struct Walk {
  fs::path store;
  uid_t me = ::geteuid();
  bool private_store = true;
  bool shut_files_told = false;
  bool closed = false;
  std::optional<StoreRefusal> refusal;

  [[nodiscard]] std::string store_word() const { return kernel::text::shell_word(store.string()); }

  /// `name` in the folder open at `dir` (`path` its whole path): false with `refusal` set when it cannot
  /// serve this user.
  bool visit(int dir, const char* name, const fs::path& path) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == EACCES) return refuse_mode(path.parent_path());
      return true;
    }
    // A link is judged by the store that reads through it, never changed here; so is a FIFO or a device.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return true;
    if (me != 0 && st.st_uid != me) {
      refusal = StoreRefusal{store, path, path.string() + " belongs to another user",
                             "sudo chown -R " + kernel::text::shell_word(this_user_name()) + " " + store_word()};
      return false;
    }
    const bool folder = S_ISDIR(st.st_mode);
    const mode_t needed = folder ? S_IRWXU : (S_IRUSR | S_IWUSR);
    if (me != 0 && (st.st_mode & needed) != needed && (folder || !shut_files_told)) return refuse_mode(path);
    const bool open_to_others = private_store && (st.st_mode & kOthersBits) != 0;
    if (!folder && !open_to_others) return true;
    const int fd = open_entry(dir, name, st);
    if (fd < 0) return true;
    bool served = true;
    if (open_to_others) {
      if (chmod_open(fd, st.st_mode & 07700) == 0) {
        closed = true;
      } else {
        refusal = StoreRefusal{store, path,
                               path.string() + " is open to the group or others and cannot be closed: " +
                                   std::strerror(errno),
                               "chmod -R go-rwx " + store_word()};
        served = false;
      }
    }
    if (served && folder) {
      for (const auto& inner : names_in(fd)) {
        if (!visit(fd, inner.c_str(), path / inner)) {
          served = false;
          break;
        }
      }
    }
    ::close(fd);
    return served;
  }

  bool refuse_mode(const fs::path& path) {
    struct stat st {};
    const bool inside = path == store || path.native().starts_with(store.native() + "/");
    if (inside && ::lstat(path.c_str(), &st) == 0 && st.st_uid == me) {
      // The store itself, or one step for the whole store: more than one of its entries may be shut.
      refusal = StoreRefusal{store, path, path.string() + " cannot be read by this user for its mode",
                             path == store ? "chmod u+rwx " + store_word() : "chmod -R u+rwX " + store_word()};
      return false;
    }
    auto step = app::read_access_step(path);
    refusal = StoreRefusal{store, path, path.string() + " cannot be read by this user for its mode",
                           step ? *step : "chmod u+rwx " + kernel::text::shell_word(path.string())};
    return false;
  }
};

/// The folder that holds `store`, open, or -1.
int open_holder(const fs::path& store) {
  const fs::path parent = store.parent_path().empty() ? fs::path(".") : store.parent_path();
  return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::string this_user_name() {
  const struct passwd* me = ::getpwuid(::geteuid());
  return me != nullptr ? std::string(me->pw_name) : std::to_string(::geteuid());
}

void hand_back_store(const fs::path& store) {
  if (::geteuid() != 0) return;
  const int holder = open_holder(store);
  if (holder < 0) return;
  struct stat owner {};
  struct stat st {};
  const std::string name = store.filename().string();
  if (::fstat(holder, &owner) == 0 && owner.st_uid != 0 &&
      ::fstatat(holder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (st.st_uid == 0) (void)::fchownat(holder, name.c_str(), owner.st_uid, owner.st_gid, AT_SYMLINK_NOFOLLOW);
    if (S_ISDIR(st.st_mode)) {
      if (const int inner = open_entry(holder, name.c_str(), st); inner >= 0) {
        give_in(inner, owner.st_uid, owner.st_gid);
        ::close(inner);
      }
    }
  }
  ::close(holder);
}

void hand_back_home(const fs::path& home) {
  if (::geteuid() != 0) return;
  hand_back_store(home / "sessions");
  for (const auto& store : workflow_home_stores(home)) hand_back_store(store);
}

std::expected<std::vector<std::string>, StoreRefusal> settle_store(const fs::path& store, bool private_store,
                                                                   bool shut_files_told) {
  struct stat st {};
  if (::lstat(store.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::vector<std::string>{};
  hand_back_store(store);
  Walk walk;
  walk.store = store;
  walk.private_store = private_store;
  walk.shut_files_told = shut_files_told;
  const int holder = open_holder(store);
  if (holder < 0) {
    // The folder that holds it is shut: that is the part to give back.
    if (errno == EACCES && !walk.refuse_mode(store.parent_path())) return std::unexpected(std::move(*walk.refusal));
    return std::vector<std::string>{};
  }
  const bool served = walk.visit(holder, store.filename().c_str(), store);
  ::close(holder);
  if (!served) return std::unexpected(std::move(*walk.refusal));
  if (!walk.closed) return std::vector<std::string>{};
  return std::vector<std::string>{store.string() + " was open to the group or others; closed again (chmod -R go-rwx " +
                                  walk.store_word() + ")"};
}

std::expected<std::vector<std::string>, StoreRefusal> settle_stores(const std::vector<fs::path>& stores) {
  std::vector<std::string> notes;
  for (const auto& store : stores) {
    auto settled = settle_store(store);
    if (!settled) return std::unexpected(std::move(settled.error()));
    notes.insert(notes.end(), settled->begin(), settled->end());
  }
  return notes;
}

std::vector<fs::path> workflow_home_stores(const fs::path& home) {
  return {home / "secrets", home / "private", home / "workflow-approvals", home / "workspace-turns",
          home / "stage-snapshots", home / "git-scratch"};
}

}  // namespace mirvak::app::config
