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

/// The names in folder `path`, none when it cannot be listed (the walk above tells why).
std::vector<std::string> names_in(const fs::path& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

/// Gives what root owns at and below `path` to `uid`:`gid`.
void give_to(const fs::path& path, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (st.st_uid == 0) (void)::lchown(path.c_str(), uid, gid);
  if (!S_ISDIR(st.st_mode)) return;
  for (const auto& name : names_in(path)) give_to(path / name, uid, gid);
}

struct Walk {
  fs::path store;
  uid_t me = ::geteuid();
  bool private_store = true;
  bool closed = false;
  std::optional<StoreRefusal> refusal;

  [[nodiscard]] std::string store_word() const { return kernel::text::shell_word(store.string()); }

  /// False with `refusal` set when `path` cannot serve this user.
  bool visit(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      if (errno == EACCES) return refuse_mode(path.parent_path());
      return true;
    }
    // A link is judged by the store that reads through it, never changed here.
    if (S_ISLNK(st.st_mode)) return true;
    if (me != 0 && st.st_uid != me) {
      refusal = StoreRefusal{store, path.string() + " belongs to another user",
                             "sudo chown -R " + kernel::text::shell_word(this_user_name()) + " " + store_word()};
      return false;
    }
    const bool folder = S_ISDIR(st.st_mode);
    if (me != 0 && (st.st_mode & (folder ? S_IRWXU : (S_IRUSR | S_IWUSR))) != (folder ? S_IRWXU : (S_IRUSR | S_IWUSR))) {
      return refuse_mode(path);
    }
    if (private_store && (st.st_mode & kOthersBits) != 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      if (::chmod(path.c_str(), st.st_mode & 07700) != 0) {
        refusal = StoreRefusal{store, path.string() + " is open to the group or others and cannot be closed: " +
                                   std::strerror(errno),
                               "chmod -R go-rwx " + store_word()};
        return false;
      }
      closed = true;
    }
    if (!folder) return true;
    for (const auto& name : names_in(path)) {
      if (!visit(path / name)) return false;
    }
    return true;
  }

  bool refuse_mode(const fs::path& path) {
    struct stat st {};
    const bool inside = path == store || path.native().starts_with(store.native() + "/");
    if (inside && ::lstat(path.c_str(), &st) == 0 && st.st_uid == me) {
      // One step for the whole store: more than one of its entries may be shut.
      const bool folder = S_ISDIR(st.st_mode) || path != store;
      refusal = StoreRefusal{store, path.string() + " cannot be read by this user for its mode",
                             folder ? "chmod -R u+rwX " + store_word() : "chmod u+rw " + store_word()};
      return false;
    }
    auto step = app::read_access_step(path);
    refusal = StoreRefusal{store, path.string() + " cannot be read by this user for its mode",
                           step ? *step : "chmod u+rwx " + kernel::text::shell_word(path.string())};
    return false;
  }
};

}  // namespace

std::string this_user_name() {
  const struct passwd* me = ::getpwuid(::geteuid());
  return me != nullptr ? std::string(me->pw_name) : std::to_string(::geteuid());
}

void hand_back_store(const fs::path& store) {
  if (::geteuid() != 0) return;
  struct stat holder {};
  const fs::path parent = store.parent_path();
  if (::stat(parent.c_str(), &holder) != 0 || holder.st_uid == 0) return;
  give_to(store, holder.st_uid, holder.st_gid);
}

std::expected<std::vector<std::string>, StoreRefusal> settle_store(const fs::path& store, bool private_store) {
  struct stat st {};
  if (::lstat(store.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::vector<std::string>{};
  hand_back_store(store);
  Walk walk;
  walk.store = store;
  walk.private_store = private_store;
  if (!walk.visit(store)) return std::unexpected(std::move(*walk.refusal));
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
