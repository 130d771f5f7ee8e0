// Listing the workspace, telling what changed, and keeping a stage's snapshot in its run's folder.
#include "app/workflow_run/workspace_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/config/home_entries.hpp"
#include "app/workflow_run/git_command.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/protected_folders.hpp"
#include "kernel/util/fd.hpp"
#include "kernel/util/file_facts.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

/// A file written this close to the snapshot may be written again without its times changing: the
/// file system's time stamps are coarser than the clock.
constexpr std::int64_t kRacyNanoseconds = 2'000'000'000;
constexpr int kSnapshotVersion = 2;
/// How deep module folders are looked for below a repository's "modules" (a module's name may hold
/// slashes, and modules nest).
constexpr int kModuleDepth = 16;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// The content of the regular file `name` in the folder `dir` (or at a path, with AT_FDCWD), read
/// through its own descriptor; empty when it cannot be read whole or changed while it was read (a
/// digest that then matches nothing).
std::string content_digest_at(int dir, const char* name, const PathState& seen) {
  kernel::util::Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat before {};
  if (!fd.valid() || ::fstat(fd.get(), &before) != 0 || before.st_ino != seen.inode) return "unreadable";
  kernel::util::Sha256 hasher;
  char block[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "unreadable";
    if (n == 0) break;
    hasher.update(std::string_view(block, static_cast<std::size_t>(n)));
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 ||
      kernel::util::timespec_ns(after.st_ctim) != kernel::util::timespec_ns(before.st_ctim))
    return "unstable";
  return hasher.finish_hex();
}

std::string content_digest(const fs::path& path, const PathState& seen) {
  return content_digest_at(AT_FDCWD, path.c_str(), seen);
}

/// The target of the link `name` in the folder `dir`; empty when it cannot be read.
std::string link_at(int dir, const char* name, std::size_t size_hint) {
  std::string target(std::max<std::size_t>(size_hint, 64) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

/// `name` in the folder `dir` (or a path, with AT_FDCWD) as it stands, not followed if it is a link;
/// with the digest of a file written since `racy_from` when that is given.
PathState state_at(int dir, const char* name, std::optional<std::int64_t> racy_from) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  PathState state;
  state.mode = st.st_mode;
  state.device = st.st_dev;
  state.inode = st.st_ino;
  // A folder is kept by its type, mode and inode: what it holds is told by its own entries.
  if (S_ISDIR(st.st_mode)) return state;
  state.size = static_cast<std::uint64_t>(st.st_size);
  state.mtime_ns = kernel::util::timespec_ns(st.st_mtim);
  state.ctime_ns = kernel::util::timespec_ns(st.st_ctim);
  if (S_ISLNK(st.st_mode)) {
    state.link = link_at(dir, name, static_cast<std::size_t>(st.st_size));
  } else if (S_ISREG(st.st_mode) && racy_from && std::max(state.mtime_ns, state.ctime_ns) >= *racy_from) {
    state.sha256 = content_digest_at(dir, name, state);
  }
  return state;
}

/// `path` as it stands, not followed if it is a link; with the digest of a file written since
/// `racy_from` when that is given.
PathState state_of(const fs::path& path, std::optional<std::int64_t> racy_from) {
  return state_at(AT_FDCWD, path.c_str(), racy_from);
}

/// A folder git writes in as it commits (objects, refs and what lies below them), kept by its type and
/// mode alone: git makes and removes such folders as it writes, but one opened to others lets anyone
/// who reaches it add an object or move a branch. No device or inode: nothing else is kept without one.
PathState mode_state(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  PathState state;
  state.mode = st.st_mode;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    state.link = fs::read_symlink(path, ec).string();
  }
  return state;
}

bool mode_kept(const PathState& state) { return state.mode != 0 && state.inode == 0; }

/// A folder's state from what `fstat` or `fstatat` gave: type, mode, device and inode, as `state_of`
/// keeps a folder.
PathState folder_state(const struct stat& st) {
  PathState state;
  state.mode = st.st_mode;
  state.device = st.st_dev;
  state.inode = st.st_ino;
  return state;
}

/// How deep `walk_folders` goes: each level holds a descriptor open.
constexpr int kWalkDepth = 256;

/// Whether a folder may hold folders: one with two links has none (its own name and its "."), where
/// the file system counts them; one that does not says 1.
bool may_hold_folders(const struct stat& st) { return st.st_nlink != 2; }

/// Calls `visit(key, state)` for every folder below the open folder `dir` (keys "{prefix}{name}", "/"
/// separated), each opened relative to its parent and never through a link, and descends into it where
/// `visit` returns true. A folder that cannot be opened is visited by its own state and its neighbours
/// are walked on. Takes `dir`.
void walk_folders(int dir, const std::string& prefix, int depth,
                  const std::function<bool(const std::string&, const PathState&)>& visit) {
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return;
  }
  for (errno = 0; const dirent* entry = ::readdir(listing); errno = 0) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    const int opened =
        ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (opened >= 0 ? ::fstat(opened, &st) != 0
                    : ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (opened >= 0) ::close(opened);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (opened >= 0) ::close(opened);
      continue;
    }
    const std::string key = prefix + std::string(name);
    const bool descend = visit(key, folder_state(st));
    if (opened < 0) continue;
    if (descend && may_hold_folders(st) && depth + 1 < kWalkDepth) {
      walk_folders(opened, key + "/", depth + 1, visit);
    } else {
      ::close(opened);
    }
  }
  ::closedir(listing);
}

/// `walk_folders` from the folder at `path`, which is visited itself as `key` first.
void walk_folders_from(const fs::path& path, const std::string& key,
                       const std::function<bool(const std::string&, const PathState&)>& visit) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (dir < 0) return;
  struct stat st {};
  if (::fstat(dir, &st) != 0 || !visit(key, folder_state(st)) || !may_hold_folders(st)) {
    ::close(dir);
    return;
  }
  walk_folders(dir, key.empty() ? key : key + "/", 0, visit);
}

/// A folder that others than its owner and group may add to, remove from or rename in.
bool open_to_others(const PathState& state) { return S_ISDIR(state.mode) && (state.mode & S_IWOTH) != 0; }

bool same_state(const PathState& a, const PathState& b) {
  return a.mode == b.mode && a.size == b.size && a.device == b.device && a.inode == b.inode &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns && a.link == b.link;
}

/// Whether a path is mirvak's own: its home, wherever it lies in the workspace, or its record of the
/// run (written between the gates, by mirvak or by its tools); or lies in a protected folder, whose
/// names no message may show.
class LeftOut {
 public:
  LeftOut(const fs::path& workspace, const std::string& home) : workspace_(workspace) {
    std::error_code ec;
    const fs::path canonical = home.empty() ? fs::path() : fs::canonical(home, ec);
    const fs::path inside = ec || canonical.empty() ? fs::path() : canonical.lexically_relative(workspace);
    if (inside == ".") {
      home_is_workspace_ = true;
    } else if (!inside.empty() && *inside.begin() != "..") {
      home_ = inside.generic_string();
    }
    if (kernel::tools::acceptance::any_regime_asked()) {
      protected_ = kernel::tools::acceptance::ProtectedFolders::of_workspace(workspace.string())->snapshot();
    }
  }

  bool operator()(std::string_view path) const {
    if (home_ && (path == *home_ || (path.starts_with(*home_) && path.substr(home_->size()).starts_with('/')))) {
      return true;
    }
    // A workspace that is mirvak's home holds the home's own entries beside the user's files.
    if (home_is_workspace_ && app::config::is_home_entry(path.substr(0, path.find('/')))) return true;
    for (const std::string_view record : {".mirvak/runs/", ".mirvak/acceptance-results/"}) {
      if (path.starts_with(record) || path == record.substr(0, record.size() - 1)) return true;
    }
    // A Playwright run's folder lies below its working directory.
    constexpr std::string_view kRuns = ".mirvak/playwright-runs";
    for (std::size_t at = path.find(kRuns); at != std::string_view::npos; at = path.find(kRuns, at + 1)) {
      const bool starts = at == 0 || path[at - 1] == '/';
      const bool ends = at + kRuns.size() == path.size() || path[at + kRuns.size()] == '/';
      if (starts && ends) return true;
    }
    return protected_ && protected_->covers_place((workspace_ / path).string());
  }

 private:
  const fs::path& workspace_;
  std::optional<std::string> home_;
  bool home_is_workspace_ = false;
  std::optional<kernel::tools::acceptance::ProtectedSnapshot> protected_;
};

/// A name as kept: itself when it is UTF-8, else its bytes in hexadecimal, so that no name read back
/// differs from the one kept.
nlohmann::json kept_name(const std::string& name) {
  if (kernel::text::is_valid_utf8(name)) return name;
  return nlohmann::json{{"hex", kernel::util::to_hex(name)}};
}

std::string name_kept(const nlohmann::json& kept) {
  if (kept.is_string()) return kept.get<std::string>();
  const std::string hex = kept.at("hex").get<std::string>();
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(kernel::util::hex_digit_value(hex[i]) * 16 + kernel::util::hex_digit_value(hex[i + 1]));
  }
  return bytes;
}

bool decides_ignores(std::string_view path) { return path == ".gitignore" || path.ends_with("/.gitignore"); }

/// Whether a key is a `.git` or lies in one, the workspace's or a nested repository's.
bool in_repository(std::string_view key) {
  return key == ".git" || key.starts_with(".git/") || key.ends_with("/.git") ||
         key.find("/.git/") != std::string_view::npos;
}

std::string trimmed_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> nul_terminated(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::unexpected<Error> listing_failed(std::string_view what, const std::string& cause) {
  return fail_with(ErrorCode::Failed, "list the workspace: " + std::string(what) + ": " + cause);
}

/// What git says to `args`, or none when it answers with a failure.
std::expected<std::optional<std::string>, Error> git_answer(const fs::path& workspace,
                                                            const std::vector<std::string>& args) {
  auto ran = run_git(workspace, nullptr, args);
  if (!ran) return listing_failed("git", ran.error().message());
  if (!ran->exit_code || *ran->exit_code != 0) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(ran->stdout_bytes));
}

/// git's default excludes file, as its documentation gives it.
std::string default_excludes_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return (fs::path(xdg) / "git" / "ignore").string();
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? (fs::path(home) / ".config" / "git" / "ignore").string() : "/dev/null";
}

std::expected<WorkspaceListing, Error> find_listing(const fs::path& workspace) {
  // The user's and the system's setting, asked beside the repository's folders: the repository's own
  // configuration is the workspace's.
  const auto ask = [&workspace](std::vector<std::string> args) {
    return std::async(std::launch::async | std::launch::deferred,
                      [&workspace, args = std::move(args)] { return git_answer(workspace, args); });
  };
  auto global = ask({"config", "--global", "--path", "--get", "core.excludesFile"});
  auto system = ask({"config", "--system", "--path", "--get", "core.excludesFile"});
  auto found = git_answer(workspace, {"rev-parse", "--absolute-git-dir", "--git-common-dir", "--show-toplevel",
                                      "--git-path", "info/exclude"});
  auto set_globally = global.get();
  auto set_for_system = system.get();
  if (!found) return std::unexpected(found.error());
  WorkspaceListing listing;
  if (!*found) return listing;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < (*found)->size();) {
    const std::size_t end = std::min((*found)->find('\n', at), (*found)->size());
    lines.push_back(trimmed_line(std::string_view(**found).substr(at, end - at)));
    at = end + 1;
  }
  if (lines.size() < 4) return listing;
  const auto absolute = [&](const std::string& path) {
    return (fs::path(path).is_absolute() ? fs::path(path) : workspace / path).lexically_normal().string();
  };
  listing.git = true;
  listing.git_dir = lines[0];
  listing.common_dir = absolute(lines[1]);
  listing.work_tree = lines[2];
  listing.exclude_file = absolute(lines[3]);
  for (auto* set : {&set_globally, &set_for_system}) {
    if (!*set) return std::unexpected(set->error());
    if (**set && !trimmed_line(***set).empty()) {
      listing.excludes_file = trimmed_line(***set);
      return listing;
    }
  }
  listing.excludes_file = default_excludes_file();
  return listing;
}

std::vector<std::string> git_settings(const WorkspaceListing& listing) {
  return {"--git-dir=" + listing.git_dir,
          "--work-tree=" + listing.work_tree,
          "-c",
          "core.excludesFile=" + listing.excludes_file,
          "-c",
          "core.ignoreCase=false",
          "-c",
          "core.untrackedCache=false"};
}

/// Whether the repository's core.sharedRepository asks git to make what it writes writable by others
/// (an octal mode such as 0666): its new folders are then opened to others by git itself. The setting
/// is the repository's configuration, which a stage cannot change unnoticed.
bool shared_with_others(const fs::path& workspace, const WorkspaceListing& listing) {
  // The repository's own file: every git mirvak runs is told to ignore the setting.
  const std::string repository = listing.common_dir.empty() ? listing.git_dir : listing.common_dir;
  std::vector<std::string> args{"config", "--includes",           "--file", (fs::path(repository) / "config").string(),
                                "--get",  "core.sharedRepository"};
  auto ran = run_git(workspace, nullptr, args);
  if (!ran || !ran->exit_code || *ran->exit_code != 0) return false;
  const std::string value = trimmed_line(ran->stdout_bytes);
  if (value.size() < 2 || value.front() != '0' || value.find_first_not_of("01234567") != std::string::npos) {
    return false;
  }
  return (std::strtoul(value.c_str(), nullptr, 8) & S_IWOTH) != 0;
}

std::expected<std::vector<std::string>, Error> git_list(const fs::path& workspace, const WorkspaceListing& listing,
                                                        const std::vector<std::string>& options) {
  std::vector<std::string> args = git_settings(listing);
  args.emplace_back("ls-files");
  args.emplace_back("-z");
  args.insert(args.end(), options.begin(), options.end());
  auto ran = run_git(workspace, nullptr, args);
  if (!ran) return listing_failed("git ls-files", ran.error().message());
  if (!ran->exit_code || *ran->exit_code != 0) return listing_failed("git ls-files", trimmed_line(ran->stderr_bytes));
  return nul_terminated(ran->stdout_bytes);
}

/// The key of a path: relative to the workspace when it lies in it.
std::string key_of(const fs::path& workspace, const fs::path& path) {
  const fs::path inside = path.lexically_normal().lexically_relative(workspace);
  if (inside.empty() || *inside.begin() == "..") return path.lexically_normal().string();
  return inside.generic_string();
}

/// Adds what lies at `path` and, for a real folder, everything below it (no link followed) but
/// `skipped`.
void add_tree(const fs::path& path, const std::function<void(const fs::path&)>& add,
              const std::vector<std::string>& skipped = {}) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  add(path);
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string below = it->path().lexically_relative(path).generic_string();
    if (std::find(skipped.begin(), skipped.end(), below) == skipped.end()) add(it->path());
  }
}

/// The workspace itself (".") and every folder a listed path lies in: a folder's mode says who may add,
/// remove or rename what it holds, so a `chmod` of one is a change like any other. Only the folder's
/// type, mode, device and inode are kept.
void add_folders(const fs::path& root, const LeftOut& left_out, std::map<std::string, PathState>& paths,
                 const std::map<std::string, PathState>& walked = {}) {
  std::set<std::string, std::less<>> folders{"."};
  for (const auto& [key, state] : paths) {
    if (key.starts_with('/')) continue;
    std::string_view below = key;
    while (below.ends_with('/')) below.remove_suffix(1);
    for (std::size_t slash = below.rfind('/'); slash != std::string_view::npos; slash = below.rfind('/')) {
      below = below.substr(0, slash);
      if (folders.contains(below)) break;  // and the folders above it
      folders.emplace(below);
    }
  }
  for (const std::string& folder : folders) {
    if (paths.contains(folder) || left_out(folder)) continue;
    const auto seen = walked.find(folder);
    paths.emplace(folder, seen != walked.end() ? seen->second : state_of(root / folder, std::nullopt));
  }
}

/// Every folder of the workspace but `.git` and mirvak's own or the protected (not looked into), with
/// its state: one walk, beside git's listings, which decide afterwards what of it counts.
std::map<std::string, PathState> walk_workspace(const fs::path& root, const LeftOut& left_out) {
  std::map<std::string, PathState> walked;
  walk_folders_from(root, "", [&](const std::string& key, const PathState& state) {
    if (key.empty()) {
      walked.emplace(".", state);
      return true;
    }
    // Every `.git`, a nested repository's too, is the repository's, listed as such.
    if (key == ".git" || key.ends_with("/.git") || left_out(key)) return false;
    walked.emplace(key, state);
    return true;
  });
  return walked;
}

/// Adds every walked folder that others may write to, neither below what git ignores nor in a nested
/// repository git shows as one entry: a folder opened to everyone is a change of its own, wherever it
/// lies and whatever it holds.
void add_open_folders(const std::map<std::string, PathState>& walked, const std::set<std::string>& ignored,
                      std::map<std::string, PathState>& paths) {
  const auto passed_over = [&](const std::string& key) {
    for (std::size_t slash = 0;; ++slash) {
      slash = key.find('/', slash);
      const std::string folder = key.substr(0, slash) + "/";
      if (ignored.contains(folder) || paths.contains(folder)) return true;
      if (slash == std::string::npos) return false;
    }
  };
  for (const auto& [key, state] : walked) {
    if (key == "." || !open_to_others(state) || passed_over(key)) continue;
    paths.emplace(key, state);
  }
}

/// The states of `keys[from, to)` (relative to `root`, sorted) into `states`, as `state_of` gives
/// them, each looked up from its folder's descriptor: a path's folders are looked up once for all the
/// files they hold, not once for each. Keys `skipped` are not looked at.
void look_up_states(const fs::path& root, const std::vector<std::string>& keys, const std::vector<char>& skipped,
                    std::size_t from, std::size_t to, std::optional<std::int64_t> racy_from,
                    std::vector<PathState>& states) {
  // O_PATH: a folder its user may search but not read still shows its files, as a lookup by path does.
  const kernel::util::Fd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  kernel::util::Fd folder;
  std::string_view opened;
  bool opened_any = false;
  for (std::size_t i = from; i < to; ++i) {
    if (skipped[i] != 0) continue;
    const std::string& key = keys[i];
    const std::size_t slash = key.rfind('/');
    if (!top.valid() || key.empty() || key.ends_with('/') || key.starts_with('/')) {
      states[i] = state_of(root / key, racy_from);
      continue;
    }
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(key).substr(0, slash);
    if (!opened_any || parent != opened) {
      // Links on the way are followed, as they are on the way to a path looked up whole.
      folder = kernel::util::Fd(
          parent.empty() ? ::dup(top.get())
                         : ::openat(top.get(), std::string(parent).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      opened = parent;
      opened_any = true;
    }
    states[i] = folder.valid()
                    ? state_at(folder.get(), key.c_str() + (slash == std::string::npos ? 0 : slash + 1), racy_from)
                    : state_of(root / key, racy_from);
  }
}

/// Where looking files up is worth a second thread: the lookups are system calls, and a large
/// workspace waits on them once git has listed it.
constexpr std::size_t kKeysPerThread = 8192;

/// Adds the state of each of `keys` (relative to `root`) but what `left_out` leaves out, as `state_of`
/// gives it. Sorts `keys`.
void add_states(const fs::path& root, std::vector<std::string>& keys, const LeftOut& left_out,
                std::optional<std::int64_t> racy_from, std::map<std::string, PathState>& paths) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<char> skipped(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) skipped[i] = left_out(keys[i]) ? 1 : 0;
  std::vector<PathState> states(keys.size());
  if (keys.size() < 2 * kKeysPerThread) {
    look_up_states(root, keys, skipped, 0, keys.size(), racy_from, states);
  } else {
    const std::size_t half = keys.size() / 2;
    auto second = std::async(std::launch::async | std::launch::deferred,
                             [&] { look_up_states(root, keys, skipped, half, keys.size(), racy_from, states); });
    look_up_states(root, keys, skipped, 0, half, racy_from, states);
    second.get();
  }
  auto hint = paths.begin();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (skipped[i] == 0) hint = std::next(paths.emplace_hint(hint, keys[i], std::move(states[i])));
  }
}

/// Whether `key` is a folder `add_folders` keeps: one the stage makes is told by what it makes there,
/// unless it is open to others.
bool kept_folder(const std::string& key, const PathState& state) {
  return S_ISDIR(state.mode) && !open_to_others(state) && !key.ends_with('/') && !key.starts_with('/') &&
         !in_repository(key);
}

/// Adds what lies at `path` and every folder below it (no link followed), by mode alone.
void add_commit_folders(const fs::path& path, const std::function<void(const fs::path&, const PathState*)>& add) {
  const PathState top = mode_state(path);
  if (top.mode == 0) return;
  add(path, &top);
  if (!S_ISDIR(top.mode)) return;
  walk_folders_from(path, "", [&](const std::string& key, const PathState& state) {
    if (key.empty()) return true;
    const PathState kept{.mode = state.mode};
    add(path / key, &kept);
    return true;
  });
}

/// The files of a repository folder that decide what git runs there; `top` for the folder the
/// workspace's `.git` leads to or its common folder, whose worktrees and modules have their own.
void add_repository_folder(const fs::path& folder, bool top, int depth,
                           const std::function<void(const fs::path&, const PathState*)>& add) {
  std::vector<std::string> files{"config", "config.worktree"};
  // Which repository a worktree shares: decided once, by the workspace's own.
  if (top) files.emplace_back("commondir");
  for (const auto& name : files) {
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) == 0) add(folder / name, nullptr);
  }
  const auto add_file = [&](const fs::path& path) { add(path, nullptr); };
  add_tree(folder / "hooks", add_file);
  // What a repack writes for dumb transports there is data, no setting.
  add_tree(folder / "info", add_file, {"refs", "packs"});
  add_commit_folders(folder / "objects", add);
  add_commit_folders(folder / "refs", add);
  std::error_code ec;
  if (top) {
    for (fs::directory_iterator it(folder / "worktrees", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) add_repository_folder(it->path(), false, depth, add);
    }
  }
  if (depth >= kModuleDepth) return;
  // A module's folder holds a HEAD; a folder without one is part of a module's name.
  const std::function<void(const fs::path&, int)> modules = [&](const fs::path& below, int level) {
    std::error_code listed;
    for (fs::directory_iterator it(below, listed); !listed && it != fs::directory_iterator(); it.increment(listed)) {
      std::error_code kind;
      if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
      if (fs::exists(fs::symlink_status(it->path() / "HEAD", kind))) {
        add_repository_folder(it->path(), false, level + 1, add);
      } else if (level + 1 < kModuleDepth) {
        modules(it->path(), level + 1);
      }
    }
  };
  modules(folder / "modules", depth);
}

/// The `.git` as it is, whatever its form, and the files of the repository folders `listing` names
/// that decide what git runs; read without git, so that a repository git no longer reads is still
/// seen.
void add_repository(const fs::path& root, const WorkspaceListing& listing, std::optional<std::int64_t> racy_from,
                    std::map<std::string, PathState>& paths) {
  // A .git file's few bytes are read every time: what it names is what every git command there uses.
  if (PathState dot_git = state_of(root / ".git", std::nullopt); dot_git.mode != 0) {
    if (S_ISREG(dot_git.mode)) dot_git.sha256 = content_digest(root / ".git", dot_git);
    paths.emplace(".git", std::move(dot_git));
  }
  if (!listing.git) return;
  // A folder a commit writes in comes with its mode, as the walk found it.
  const auto add = [&](const fs::path& path, const PathState* mode_only) {
    paths.emplace(key_of(root, path), mode_only != nullptr ? *mode_only : state_of(path, racy_from));
  };
  add_repository_folder(listing.git_dir, true, 0, add);
  if (!listing.common_dir.empty() && listing.common_dir != listing.git_dir) {
    add_repository_folder(listing.common_dir, true, 0, add);
  }
}

/// What one nested repository holds, by keys relative to the workspace.
struct NestedListing {
  /// Its files as its own git lists them (tracked, and untracked but not ignored).
  std::vector<std::string> files;
  /// What its git ignores: files, and folders (ending in "/").
  std::vector<std::string> ignored;
  /// Its repository folders (absolute).
  std::vector<fs::path> git_dirs;
  /// The repositories nested in it, each ending in "/".
  std::vector<std::string> nested;
};

/// How deep repositories nested in repositories are listed.
constexpr int kNestingDepth = 16;

/// Whether the folder `key` (relative to `root`, without a final "/") holds a `.git` of its own.
bool holds_repository(const fs::path& root, std::string_view key) {
  struct stat st {};
  return ::lstat((root / std::string(key) / ".git").c_str(), &st) == 0;
}

/// Every file below `tree` but what lies in a `.git`, by keys relative to `root`: a nested repository
/// its git cannot list is still compared whole.
void every_file(const fs::path& root, const fs::path& tree, std::vector<std::string>& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(tree, fs::directory_options::none, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    const bool folder = it->symlink_status(kind).type() == fs::file_type::directory;
    if (it->path().filename() == ".git") {
      if (folder) it.disable_recursion_pending();
      continue;
    }
    if (!folder) out.push_back(it->path().lexically_relative(root).generic_string());
  }
}

/// The repository nested at `prefix` (relative to `root`, ending in "/") listed by its own git, with
/// the user's excludes file of the workspace's listing; every file in it when its git cannot list it
/// (a repository of another owner, one broken).
NestedListing list_nested(const fs::path& root, const std::string& prefix, const WorkspaceListing& top) {
  NestedListing out;
  const fs::path tree = root / prefix.substr(0, prefix.size() - 1);
  bool listed = false;
  if (auto repository = workspace_repository(tree); repository && *repository) {
    out.git_dirs.push_back((*repository)->git_dir);
    if ((*repository)->common_dir != (*repository)->git_dir) out.git_dirs.push_back((*repository)->common_dir);
    WorkspaceListing own;
    own.git = true;
    own.git_dir = (*repository)->git_dir.string();
    own.work_tree = tree.string();
    own.excludes_file = top.excludes_file;
    auto files = std::async(std::launch::async | std::launch::deferred, [&tree, &own] {
      return git_list(tree, own, {"-c", "-o", "--exclude-standard"});
    });
    auto ignored = git_list(tree, own, {"-o", "-i", "--exclude-standard", "--directory"});
    auto found = files.get();
    if (found && ignored) {
      listed = true;
      for (const auto& path : *found) out.files.push_back(prefix + path);
      for (const auto& path : *ignored) out.ignored.push_back(prefix + path);
    }
  }
  if (!listed) every_file(root, tree, out.files);
  // Repositories nested in it: those its git shows as one entry, and its submodules' checkouts.
  struct stat st {};
  const bool modules = ::lstat((tree / ".gitmodules").c_str(), &st) == 0;
  for (const auto& key : out.files) {
    if (key.ends_with('/')) {
      if (holds_repository(root, std::string_view(key).substr(0, key.size() - 1))) out.nested.push_back(key);
    } else if (modules && holds_repository(root, key)) {
      out.nested.push_back(key + "/");
    }
  }
  return out;
}

/// Adds the files of the repositories nested at `prefixes` (each ending in "/") and of those nested in
/// them, each listed by its own git beside the others, as the workspace's own are added: the `.git`,
/// the files of its repository folders that decide what git runs, its files and what it ignores. The
/// entry git showed for such a repository gives way to what it holds.
void add_nested(const fs::path& root, WorkspaceSnapshot& snapshot, const LeftOut& left_out,
                std::optional<std::int64_t> racy_from, std::vector<std::string> prefixes) {
  std::vector<std::string> keys;
  const auto add = [&](const fs::path& path, const PathState* mode_only) {
    snapshot.paths.emplace(key_of(root, path), mode_only != nullptr ? *mode_only : state_of(path, racy_from));
  };
  for (int depth = 0; !prefixes.empty() && depth < kNestingDepth; ++depth) {
    std::vector<std::future<NestedListing>> running;
    for (const auto& prefix : prefixes) {
      snapshot.paths.erase(prefix);
      running.push_back(std::async(std::launch::async | std::launch::deferred,
                                   [&root, prefix, &snapshot] { return list_nested(root, prefix, snapshot.listing); }));
    }
    std::vector<std::string> deeper;
    for (std::size_t i = 0; i < running.size(); ++i) {
      NestedListing nested = running[i].get();
      if (PathState dot_git = state_of(root / (prefixes[i] + ".git"), std::nullopt); dot_git.mode != 0) {
        if (S_ISREG(dot_git.mode)) dot_git.sha256 = content_digest(root / (prefixes[i] + ".git"), dot_git);
        snapshot.paths.emplace(prefixes[i] + ".git", std::move(dot_git));
      }
      for (const auto& folder : nested.git_dirs) add_repository_folder(folder, true, 0, add);
      for (auto& key : nested.files) {
        if (!key.ends_with('/')) keys.push_back(std::move(key));
      }
      for (auto& path : nested.ignored) {
        if (decides_ignores(path)) keys.push_back(path);
        if (!left_out(path)) snapshot.ignored.insert(std::move(path));
      }
      deeper.insert(deeper.end(), nested.nested.begin(), nested.nested.end());
    }
    prefixes = std::move(deeper);
  }
  add_states(root, keys, left_out, racy_from, snapshot.paths);
}

/// The repositories nested in the workspace among what its git listed: those shown as one entry
/// ("dir/") and submodule checkouts (a listed path that is a folder), each as "{path}/".
std::vector<std::string> nested_repositories(const fs::path& root, const std::vector<std::string>& listed,
                                             const std::map<std::string, PathState>& paths, const LeftOut& left_out) {
  std::vector<std::string> out;
  for (const auto& key : listed) {
    if (left_out(key) || in_repository(key)) continue;
    if (key.ends_with('/')) {
      if (holds_repository(root, std::string_view(key).substr(0, key.size() - 1))) out.push_back(key);
      continue;
    }
    const auto found = paths.find(key);
    if (found != paths.end() && S_ISDIR(found->second.mode) && holds_repository(root, key)) out.push_back(key + "/");
  }
  return out;
}

std::expected<WorkspaceSnapshot, Error> take(const fs::path& workspace, const fs::path& home,
                                             const WorkspaceListing* given, bool digests) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) return listing_failed("resolve " + workspace.string(), ec.message());
  WorkspaceSnapshot snapshot;
  if (given != nullptr) {
    snapshot.listing = *given;
  } else {
    auto found = find_listing(root);
    if (!found) return std::unexpected(found.error());
    snapshot.listing = std::move(*found);
    snapshot.listing.home = home.string();
  }
  const std::optional<std::int64_t> racy_from =
      digests ? std::optional<std::int64_t>(now_ns() - kRacyNanoseconds) : std::nullopt;
  const LeftOut left_out(root, snapshot.listing.home);
  const auto add = [&](const std::string& key) {
    if (!left_out(key)) snapshot.paths.emplace(key, state_of(root / key, racy_from));
  };
  if (!snapshot.listing.git) {
    add_repository(root, snapshot.listing, racy_from, snapshot.paths);
    // No repository: every file counts, none is ignored.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      const std::string key = it->path().lexically_relative(root).generic_string();
      std::error_code kind;
      const bool folder = it->symlink_status(kind).type() == fs::file_type::directory;
      if (left_out(key)) {
        if (folder) it.disable_recursion_pending();
        continue;
      }
      if (!folder) {
        add(key);
      } else if (PathState state = state_of(it->path(), std::nullopt); open_to_others(state)) {
        snapshot.paths.emplace(key, std::move(state));
      }
    }
    if (ec) return listing_failed("walk " + root.string(), ec.message());
    add_folders(root, left_out, snapshot.paths);
    return snapshot;
  }
  // git's two listings run beside each other and beside the walk of the repository's and the
  // workspace's folders; what git ignores decides afterwards which walked folders count.
  const auto list = [&](std::vector<std::string> options) {
    return std::async(std::launch::async | std::launch::deferred, [&root, &snapshot, options = std::move(options)] {
      return git_list(root, snapshot.listing, options);
    });
  };
  auto listing_files = list({"-c", "-o", "--exclude-standard"});
  auto listing_ignored = list({"-o", "-i", "--exclude-standard", "--directory"});
  add_repository(root, snapshot.listing, racy_from, snapshot.paths);
  const std::map<std::string, PathState> walked = walk_workspace(root, left_out);
  auto listed = listing_files.get();
  auto ignored = listing_ignored.get();
  if (!listed) return std::unexpected(listed.error());
  add_states(root, *listed, left_out, racy_from, snapshot.paths);
  add_nested(root, snapshot, left_out, racy_from, nested_repositories(root, *listed, snapshot.paths, left_out));
  if (!ignored) return std::unexpected(ignored.error());
  for (auto& path : *ignored) {
    // A .gitignore may ignore itself, and still decides what else git ignores.
    if (decides_ignores(path)) add(path);
    if (!left_out(path)) snapshot.ignored.insert(std::move(path));
  }
  add(key_of(root, snapshot.listing.exclude_file));
  add_folders(root, left_out, snapshot.paths, walked);
  add_open_folders(walked, snapshot.ignored, snapshot.paths);
  return snapshot;
}

/// Whether git ignored `path`, or a folder it lies in, in `snapshot`.
bool was_ignored(const WorkspaceSnapshot& snapshot, const std::string& path) {
  if (snapshot.ignored.contains(path)) return true;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (snapshot.ignored.contains(path.substr(0, slash + 1))) return true;
  }
  return false;
}

}  // namespace

std::expected<WorkspaceSnapshot, Error> snapshot_workspace(const fs::path& workspace, const fs::path& home,
                                                           const WorkspaceListing* listing) {
  return take(workspace, home, listing, /*digests=*/true);
}

std::expected<std::vector<std::string>, Error> changed_since(const fs::path& workspace, const WorkspaceSnapshot& before,
                                                             const std::function<bool(std::string_view)>& writable) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  std::vector<std::string> changed;
  const auto allowed = [&](const std::string& key) {
    // The repository is no workset's: what the .git leads to decides where a checkpoint writes.
    if (key.starts_with('/') || in_repository(key)) return false;
    return writable(key.ends_with('/') ? std::string_view(key).substr(0, key.size() - 1) : std::string_view(key));
  };
  const auto differs = [&](const std::string& key, const PathState& was, const PathState& is) {
    // A folder git writes in may go as git cleans up; what is there is judged by its mode.
    if (mode_kept(was)) return is.mode != 0 && !same_state(was, is);
    if (!same_state(was, is)) return true;
    return !was.sha256.empty() && content_digest(root / key, is) != was.sha256;
  };
  // A folder git made as it wrote is a change only when it is opened to others, unless the repository
  // asks git to make it so, or when it is no folder.
  std::optional<bool> shared;
  const auto added = [&](const PathState& is) {
    if (!mode_kept(is) || !S_ISDIR(is.mode)) return true;
    if (!open_to_others(is)) return false;
    if (!shared) shared = before.listing.git && shared_with_others(root, before.listing);
    return !*shared;
  };
  const auto state_now = [&](const std::string& key, const PathState& was) {
    return mode_kept(was) ? mode_state(root / key) : state_of(root / key, std::nullopt);
  };
  auto now = take(workspace, fs::path(), &before.listing, /*digests=*/false);
  if (!now) {
    // A stage that broke what the listing needs (its .git, say) changed what was there.
    if (!ec) {
      for (const auto& [key, was] : before.paths) {
        if (differs(key, was, state_now(key, was)) && !allowed(key)) changed.push_back(key);
      }
      std::map<std::string, PathState> repository;
      add_repository(root, before.listing, std::nullopt, repository);
      for (const auto& [key, is] : repository) {
        if (!before.paths.contains(key) && added(is)) changed.push_back(key);
      }
    }
    if (changed.empty()) return std::unexpected(now.error());
    std::sort(changed.begin(), changed.end());
    return changed;
  }
  bool rules_changed = false;
  const std::string exclude_key = key_of(root, before.listing.exclude_file);
  // Both maps are in the same order: each is walked once beside the other.
  auto listed = now->paths.begin();
  for (const auto& [key, was] : before.paths) {
    // Looked at where it was, listed now or not: leaving the listing (ignored, untracked) is no escape.
    while (listed != now->paths.end() && listed->first < key) ++listed;
    const bool found = listed != now->paths.end() && listed->first == key;
    PathState looked;
    const PathState& is = found ? listed->second : (looked = state_now(key, was));
    if (!differs(key, was, is)) continue;
    if (decides_ignores(key) || key == exclude_key) rules_changed = true;
    if (!allowed(key)) changed.push_back(key);
  }
  auto kept = before.paths.begin();
  for (const auto& [key, is] : now->paths) {
    while (kept != before.paths.end() && kept->first < key) ++kept;
    if ((kept != before.paths.end() && kept->first == key) || kept_folder(key, is) || !added(is)) continue;
    if (decides_ignores(key)) rules_changed = true;
    if (!allowed(key)) changed.push_back(key);
  }
  // What git ignores now and did not before is only what the stage's builds leave, unless the stage
  // changed what git ignores.
  if (rules_changed) {
    for (const auto& path : now->ignored) {
      if (!was_ignored(before, path) && !before.paths.contains(path) && !allowed(path)) changed.push_back(path);
    }
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

fs::path stage_snapshots_folder(const fs::path& home) { return home / "stage-snapshots"; }

fs::path stage_snapshot_file(const fs::path& home, const fs::path& run_folder) {
  return stage_snapshots_folder(home) / (run_folder.filename().string() + ".json");
}

namespace {

nlohmann::json owner_json(const StageSnapshotOwner& owner) {
  nlohmann::json write = nlohmann::json::array();
  for (const auto& pattern : owner.write) write.push_back(kept_name(pattern));
  return nlohmann::json{{"workspace", kept_name(owner.workspace)},
                        {"workflow_id", kept_name(owner.workflow_id)},
                        {"ir_sha256", owner.ir_sha256},
                        {"approval", owner.approval},
                        {"stage_id", kept_name(owner.stage_id)},
                        {"req_id", kept_name(owner.req_id)},
                        {"run", kept_name(owner.run)},
                        {"workset", kept_name(owner.workset)},
                        {"write", std::move(write)}};
}

/// Throws nlohmann's exceptions where `line` is no owner.
StageSnapshotOwner owner_from_json(const nlohmann::json& line) {
  StageSnapshotOwner owner;
  owner.workspace = name_kept(line.at("workspace"));
  owner.workflow_id = name_kept(line.at("workflow_id"));
  owner.ir_sha256 = line.at("ir_sha256").get<std::string>();
  owner.approval = line.at("approval").get<std::string>();
  owner.stage_id = name_kept(line.at("stage_id"));
  owner.req_id = line.contains("req_id") ? name_kept(line.at("req_id")) : std::string();
  owner.run = line.contains("run") ? name_kept(line.at("run")) : std::string();
  owner.workset = name_kept(line.at("workset"));
  for (const auto& pattern : line.at("write")) owner.write.push_back(name_kept(pattern));
  return owner;
}

}  // namespace

std::string stage_owner_text(const StageSnapshotOwner& owner) { return owner_json(owner).dump(); }

std::expected<StageSnapshotOwner, std::string> stage_owner_of(std::string_view text) {
  auto parsed = kernel::json::parse_value(text);
  if (!parsed) return std::unexpected("no JSON: " + parsed.error().message);
  try {
    return owner_from_json(*parsed);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("no stage's owner: ") + e.what());
  }
}

std::expected<void, Error> keep_stage_snapshot(const fs::path& file, const StageSnapshotOwner& owner,
                                               const WorkspaceSnapshot& snapshot) {
  // One line per path, each its own JSON value: a workspace of many files is never one tree in memory.
  const WorkspaceListing& l = snapshot.listing;
  std::string text;
  try {
    nlohmann::json header = owner_json(owner);
    header.update(nlohmann::json{{"schema_version", kSnapshotVersion},
                                 {"git", l.git},
                                 {"git_dir", kept_name(l.git_dir)},
                                 {"common_dir", kept_name(l.common_dir)},
                                 {"work_tree", kept_name(l.work_tree)},
                                 {"exclude_file", kept_name(l.exclude_file)},
                                 {"excludes_file", kept_name(l.excludes_file)},
                                 {"home", kept_name(l.home)}});
    text = header.dump() + "\n";
    for (const auto& [key, s] : snapshot.paths) {
      text += nlohmann::json::array({kept_name(key), s.mode, s.size, s.device, s.inode, s.mtime_ns, s.ctime_ns,
                                     kept_name(s.link), s.sha256})
                  .dump() +
              "\n";
    }
    for (const auto& path : snapshot.ignored) text += nlohmann::json{{"ignored", kept_name(path)}}.dump() + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail_with(ErrorCode::Failed, std::string("serialize stage workspace snapshot: ") + e.what());
  }
  if (auto made = kernel::util::create_private_dir(file.parent_path()); !made) {
    return fail_with(ErrorCode::Io, "keep stage workspace snapshot: " + made.error().to_string());
  }
  if (auto written = kernel::util::write_private_file_atomic(file, text); !written) {
    return fail_with(ErrorCode::Io, "keep stage workspace snapshot: " + written.error().to_string());
  }
  return {};
}

std::expected<KeptStageSnapshot, std::string> kept_stage_snapshot(const fs::path& file) {
  auto text = kernel::util::read_private_file(file);
  if (!text) return std::unexpected(text.error().cause);
  if (!*text) return std::unexpected("missing");
  std::string_view rest = **text;
  KeptStageSnapshot kept;
  WorkspaceSnapshot& snapshot = kept.snapshot;
  bool header = true;
  std::size_t number = 0;
  try {
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      ++number;
      auto parsed = kernel::json::parse_value(rest.substr(0, end));
      if (!parsed) return std::unexpected("line " + std::to_string(number) + " is no JSON: " + parsed.error().message);
      // Every line kept ends; one that does not was cut short, and what came after it is lost.
      if (end == rest.size()) return std::unexpected("cut short after line " + std::to_string(number));
      rest.remove_prefix(end + 1);
      const nlohmann::json& line = *parsed;
      if (header) {
        if (line.at("schema_version").get<int>() != kSnapshotVersion) {
          return std::unexpected("schema_version is not " + std::to_string(kSnapshotVersion));
        }
        kept.owner = owner_from_json(line);
        snapshot.listing = WorkspaceListing{line.at("git").get<bool>(),         name_kept(line.at("git_dir")),
                                            name_kept(line.at("common_dir")),   name_kept(line.at("work_tree")),
                                            name_kept(line.at("exclude_file")), name_kept(line.at("excludes_file")),
                                            name_kept(line.at("home"))};
        header = false;
      } else if (line.is_array()) {
        snapshot.paths.emplace(
            name_kept(line.at(0)),
            PathState{line.at(1).get<std::uint32_t>(), line.at(2).get<std::uint64_t>(), line.at(3).get<std::uint64_t>(),
                      line.at(4).get<std::uint64_t>(), line.at(5).get<std::int64_t>(), line.at(6).get<std::int64_t>(),
                      name_kept(line.at(7)), line.at(8).get<std::string>()});
      } else {
        snapshot.ignored.insert(name_kept(line.at("ignored")));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("line " + std::to_string(number) + " is no kept snapshot line: " + e.what());
  }
  if (header) return std::unexpected("holds nothing");
  return kept;
}

void drop_stage_snapshot(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace mirvak::app::workflow_run
