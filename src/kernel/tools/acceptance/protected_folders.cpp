// Protected folders held by device and inode.
#include "kernel/tools/acceptance/protected_folders.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "kernel/tools/acceptance/evidence_capture.hpp"
#include "kernel/tools/quoted_path.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

using error::Error;

// None when the path does not exist or cannot be resolved. realpath allocates its result, so the
// text is copied and the buffer freed.
std::optional<std::string> folder_canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// An inode number is unique only within its device, so both are needed to tell two folders or
// files apart.
FolderIdentity folder_identity_of(const struct stat& info) {
  return FolderIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool identity_listed(const std::vector<FolderIdentity>& ids, const struct stat& info) {
  return std::find(ids.begin(), ids.end(), folder_identity_of(info)) != ids.end();
}

/// The place of a folder: canonical when it exists, else as written.
std::string folder_place_of(const std::string& path) { return folder_canonical(path).value_or(path); }

Error folder_unavailable(std::string why) {
  return Error::tool_not_executed(std::string(error::kConfinementUnavailable) + why);
}

/// Creates a missing folder empty with mode 0700 (its parents as ordinary folders), so nothing can
/// appear in it while a confined command runs.
ToolExpected<void> create_private_folder(const std::string& folder) {
  std::string parent = folder.substr(0, folder.find_last_of('/'));
  // Starts behind the leading slash, so the path must be absolute. For "/a/b/c" the parent is
  // "/a/b" and the prefixes made are "/a" and then "/a/b"; for "/c" the parent is empty and the
  // loop does not run.
  std::size_t at = 1;
  while (at <= parent.size()) {
    const std::size_t next = parent.find('/', at);
    const std::string prefix = parent.substr(0, next);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(folder_unavailable("create " + quote_path(prefix) + ": " + ::strerror(errno)));
    }
    if (next == std::string::npos) break;
    at = next + 1;
  }
  // An entry already there is accepted, whatever its type; folders_to_hide inspects the path again
  // afterwards and refuses anything but a real folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(folder_unavailable("create " + quote_path(folder) + ": " + ::strerror(errno)));
  }
  return {};
}

constexpr std::size_t kListedFileLimit = 100'000;
constexpr int kListedDepthLimit = 64;

/// Walks the regular files below the open folder (its links not followed, at most kListedDepthLimit
/// folders deep): `file` is given each with where it was found and returns true to end the walk;
/// folders for which `enter` returns false are not entered. True when the walk was ended.
template <typename Enter, typename File>
bool walk_files_below(int folder, const std::string& path, int depth, const Enter& enter, const File& file) {
  // The folder first given has depth 0, so folders 64 levels below it are still read and those at
  // 65 are not.
  if (depth > kListedDepthLimit) return false;
  // The descriptor passed in may be an O_PATH one, which cannot be read, so the folder is opened
  // again through it for listing.
  util::Fd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return false;
  // On success the stream owns the descriptor and closedir closes it, which is why the Fd lets go
  // of it afterwards; on failure the Fd still closes it.
  DIR* listing = ::fdopendir(readable.get());
  if (listing == nullptr) return false;
  (void)readable.release();
  bool ended = false;
  while (!ended) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string below = join_path(path, name);
    if (S_ISDIR(info.st_mode)) {
      if (!enter(info)) continue;
      // Opened relative to the folder being listed and without following links, so an entry
      // replaced by a link since it was inspected is not entered.
      util::Fd child(::openat(::dirfd(listing), entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.valid()) ended = walk_files_below(child.get(), below, depth + 1, enter, file);
    } else if (S_ISREG(info.st_mode)) {
      ended = file(below, info);
    }
  }
  ::closedir(listing);
  return ended;
}

/// Every regular file below the open folder, with where it was found (at most kListedFileLimit).
void list_files_below(int folder, const std::string& path, std::vector<ProtectedFile>& out) {
  if (out.size() >= kListedFileLimit) return;
  walk_files_below(
      folder, path, 0, [](const struct stat&) { return true; },
      [&out](const std::string& below, const struct stat& info) {
        // A file with two names inside the folder is listed twice, once per path.
        // check_single_names relies on this when it counts names.
        out.push_back(ProtectedFile{folder_identity_of(info), static_cast<std::uint64_t>(info.st_nlink), below});
        return out.size() >= kListedFileLimit;
      });
}

/// The first regular file below the open folder, other than at `except`, whose identity is `wanted`;
/// the folders of `skipped` are not entered.
std::optional<std::string> find_other_name(int folder, const std::string& path, const FolderIdentity& wanted,
                                           const std::vector<FolderIdentity>& skipped, const std::string& except) {
  std::optional<std::string> found;
  walk_files_below(
      folder, path, 0, [&skipped](const struct stat& info) { return !identity_listed(skipped, info); },
      [&](const std::string& below, const struct stat& info) {
        // The same inode at the path already known is not another name, so the search goes on past
        // it.
        if (folder_identity_of(info) != wanted || below == except) return false;
        found = below;
        return true;
      });
  return found;
}

// One set per workspace, keyed by its place. The mutex guards the map alone; what a set holds is
// guarded by that set's own mutex.
struct FolderRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ProtectedFolders>, std::less<>> sets;
};

FolderRegistry& folder_registry() {
  static FolderRegistry instance;
  return instance;
}

}  // namespace

// Broader than capture_configured(): the folder variable alone counts, and so does a key that was
// present but could not be used.
bool any_regime_asked() {
  return acceptance_protection_enabled() || ::getenv(std::string(kCaptureDirVariable).c_str()) != nullptr ||
         capture_key_state() != CaptureKeyState::absent;
}

std::optional<std::string> configured_capture_folder() {
  auto configured = capture_configured();
  if (!configured || !*configured) return std::nullopt;
  const char* folder = ::getenv(std::string(kCaptureDirVariable).c_str());
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  std::string path(folder);
  // A relative folder is taken from the process's current directory: "cap" with the process in
  // "/srv/run" becomes "/srv/run/cap".
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    path = join_path(cwd, path);
  }
  return folder_place_of(path);
}

// Two spellings of an existing workspace resolve to the same key and so share one set. The
// registry lock covers the lookup only; opening and listing the folders happens after it is
// released, so a large folder in one workspace does not hold up lookups for another.
std::shared_ptr<ProtectedFolders> ProtectedFolders::of_workspace(std::string_view workspace) {
  const std::string key = folder_place_of(std::string(workspace));
  FolderRegistry& all = folder_registry();
  std::shared_ptr<ProtectedFolders> set;
  {
    std::lock_guard lock(all.mutex);
    auto& slot = all.sets[key];
    if (!slot) slot = std::shared_ptr<ProtectedFolders>(new ProtectedFolders(key));
    set = slot;
  }
  set->hold_existing();
  return set;
}

// Reads the settings anew at each call, so the answer follows the environment. It does not touch
// held_, so its callers run it before taking mutex_.
std::vector<ProtectedFolders::Wanted> ProtectedFolders::wanted() const {
  std::vector<Wanted> out;
  if (acceptance_protection_enabled()) {
    for (const std::string_view folder : {kAcceptanceFolder, kAcceptanceArtifactsFolder}) {
      out.push_back(Wanted{ProtectedKind::acceptance, folder_place_of(join_path(workspace_, folder))});
    }
  }
  if (auto capture = configured_capture_folder()) out.push_back(Wanted{ProtectedKind::capture, std::move(*capture)});
  return out;
}

// Needs mutex_ held. The pointer leads into held_ and is no longer good once hold() appends to it.
const ProtectedFolders::Held* ProtectedFolders::held_at(const std::string& path) const {
  for (const Held& held : held_) {
    if (held.path == path) return &held;
  }
  return nullptr;
}

void ProtectedFolders::hold(ProtectedKind kind, const std::string& path) {
  // The open descriptor keeps the inode in use, so its number cannot pass to another folder while
  // this one is held, even if the folder is deleted. A missing folder, or a link at the last name,
  // is not held, and a later call tries again.
  util::Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return;
  std::vector<ProtectedFile> files;
  list_files_below(fd.get(), path, files);
  held_.push_back(Held{kind, path, folder_identity_of(info), std::move(fd), std::move(files)});
}

void ProtectedFolders::list_held_files() {
  for (Held& held : held_) {
    std::vector<ProtectedFile> files;
    list_files_below(held.fd.get(), held.path, files);
    // A file once listed stays protected under every name it had, also once it is gone from the folder.
    for (ProtectedFile& file : held.files) {
      // With A and B listed before and B and C found now, the result is B, C and A. Files are
      // compared by identity, so one that was only renamed inside the folder keeps just its new
      // entry.
      const bool still = std::any_of(files.begin(), files.end(),
                                     [&](const ProtectedFile& now) { return now.identity == file.identity; });
      if (!still) files.push_back(std::move(file));
    }
    held.files = std::move(files);
  }
}

// Needs mutex_ held. Takes hold of wanted folders not held yet, then selects by kind and not by
// path: if the capture setting moves from "/a" to "/b", the folder held at "/a" stays in the
// answer beside the one at "/b".
std::vector<FolderIdentity> ProtectedFolders::active_identities(const std::vector<Wanted>& wanted) {
  bool acceptance = false;
  bool capture = false;
  for (const Wanted& w : wanted) {
    (w.kind == ProtectedKind::acceptance ? acceptance : capture) = true;
    // A place already held is not opened again, so a folder put there later does not take over the
    // protected identity.
    if (held_at(w.path) == nullptr) hold(w.kind, w.path);
  }
  std::vector<FolderIdentity> ids;
  for (const Held& held : held_) {
    if ((held.kind == ProtectedKind::acceptance && acceptance) || (held.kind == ProtectedKind::capture && capture)) {
      ids.push_back(held.identity);
    }
  }
  return ids;
}

void ProtectedFolders::hold_existing() {
  const auto want = wanted();
  std::lock_guard lock(mutex_);
  (void)active_identities(want);
}

bool ProtectedFolders::holds_fd(int fd) { return fd_below(snapshot().identities, fd); }

bool ProtectedFolders::holds_resolved(int enclosing_fd, std::string_view path) {
  const ProtectedSnapshot now = snapshot();
  // The places are compared as text first, because a folder not made yet has no identity that the
  // climb from the descriptor could meet.
  for (const std::string& place : now.places) {
    if (path_starts_with(path, place)) return true;
  }
  return fd_below(now.identities, enclosing_fd);
}

// Climbs from the descriptor by identity, so names do not matter. If the protected folder now lies
// at "/w/x" and the descriptor is "/w/x/a/b", the climb passes b and a and stops with true at x.
bool ProtectedFolders::fd_below(const std::vector<FolderIdentity>& ids, int fd) {
  if (ids.empty()) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if (identity_listed(ids, info)) return true;
  // Something other than a folder has no ".." to climb from, so callers also pass the folder that
  // encloses it.
  if (!S_ISDIR(info.st_mode)) return false;
  // Works on a duplicate, since each step closes the descriptor it leaves and the caller's must
  // stay open.
  util::Fd current(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  // Up through ".." to the root, whose parent is itself.
  for (int depth = 0; current.valid() && depth < 4096; ++depth) {
    util::Fd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent.valid() || ::fstat(parent.get(), &above) != 0) return false;
    if (folder_identity_of(above) == folder_identity_of(info)) return false;
    if (identity_listed(ids, above)) return true;
    info = above;
    current = std::move(parent);
  }
  return false;
}

// Copies identities, files and places under one lock, so the caller can use them together after it
// is released, whatever later calls add to held_.
ProtectedSnapshot ProtectedFolders::snapshot() {
  const auto want = wanted();
  std::lock_guard lock(mutex_);
  ProtectedSnapshot out;
  out.identities = active_identities(want);
  for (const Held& held : held_) {
    // Files of a regime that is off now are left out, although their folder is still held.
    if (std::find(out.identities.begin(), out.identities.end(), held.identity) == out.identities.end()) continue;
    for (const ProtectedFile& file : held.files) out.files.push_back(file.identity);
  }
  for (const Wanted& w : want) out.places.push_back(w.path);
  return out;
}

bool ProtectedSnapshot::holds_file(int fd) const {
  if (files.empty()) return false;
  struct stat info {};
  // The path plays no part, so a hard link elsewhere matches as well as the name inside the
  // protected folder.
  return ::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode) && identity_listed(files, info);
}

bool ProtectedFolders::holds_reached(int enclosing_fd, std::string_view path, int target_fd) {
  const ProtectedSnapshot now = snapshot();
  for (const std::string& place : now.places) {
    if (path_starts_with(path, place)) return true;
  }
  // A negative descriptor means that there is no opened target to test. This test is needed beside
  // the climb, because a hard link can lie in a folder that is not protected.
  if (target_fd >= 0 && now.holds_file(target_fd)) return true;
  return fd_below(now.identities, enclosing_fd);
}

ToolExpected<void> ProtectedFolders::check_single_names() {
  if (!acceptance_protection_enabled()) return {};
  // hold_existing takes and releases mutex_ itself, so it has to come before the lock below.
  hold_existing();
  std::lock_guard lock(mutex_);
  // Link counts may have changed since the folders were first held, so the files are listed again
  // before counting.
  list_held_files();
  std::vector<FolderIdentity> skipped;
  for (const Held& held : held_) skipped.push_back(held.identity);
  // Names inside the protected folders are hidden with them; any other is a way in.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> hidden_names;
  for (const Held& held : held_) {
    if (held.kind != ProtectedKind::acceptance) continue;
    for (const ProtectedFile& file : held.files) ++hidden_names[{file.identity.device, file.identity.inode}];
  }
  for (const Held& held : held_) {
    if (held.kind != ProtectedKind::acceptance) continue;
    for (const ProtectedFile& file : held.files) {
      // A file with 2 links and both names in the acceptance folders gives 2 <= 2 and passes. With
      // one of the names elsewhere it gives 2 > 1, and the search for the other name begins.
      if (file.links <= hidden_names[{file.identity.device, file.identity.inode}]) continue;
      util::Fd root(::open(workspace_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (root.valid()) {
        if (auto other = find_other_name(root.get(), workspace_, file.identity, skipped, file.path)) {
          return std::unexpected(Error::tool_not_executed(
              "protected file " + quote_path(file.path) + " is also named " + quote_path(*other) +
              " in the workspace; protection cannot hold while it has another name there"));
        }
      }
      // Reached when no second name was found below the workspace. The refusal then rests on the
      // link count, so it can give the number of links but no path.
      return std::unexpected(Error::tool_not_executed(
          "protected file " + quote_path(file.path) + " has another name outside the workspace (" +
          std::to_string(file.links) + " links); protection cannot hold while it has another name"));
    }
  }
  return {};
}

bool ProtectedSnapshot::covers_place(std::string_view path) const {
  for (const std::string& place : places) {
    if (path_starts_with(path, place)) return true;
  }
  return false;
}

// Matches the protected folder itself and not the folders below it, which is enough for a walk
// that is refused entry at the top; fd_below does the climbing.
bool ProtectedSnapshot::holds_folder(int fd) const {
  if (identities.empty()) return false;
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && identity_listed(identities, info);
}

bool ProtectedFolders::holds_path(std::string_view path) {
  const ProtectedSnapshot now = snapshot();
  for (const std::string& place : now.places) {
    if (path_starts_with(path, place)) return true;
  }
  if (now.identities.empty()) return false;
  std::string prefix;
  for (const std::string_view part : path_components(path)) {
    prefix += '/';
    prefix.append(part);
    struct stat info {};
    // stat follows links, so a prefix that links to a held folder matches, as does the new name of
    // a moved one. The loop ends at the first name that cannot be inspected, as the rest cannot be
    // reached through it either.
    if (::stat(prefix.c_str(), &info) != 0) break;
    if (S_ISDIR(info.st_mode) && identity_listed(now.identities, info)) return true;
  }
  return false;
}

ToolExpected<std::vector<std::string>> ProtectedFolders::folders_to_hide(bool acceptance, bool capture) {
  std::vector<Wanted> want;
  if (acceptance) {
    for (const std::string_view folder : {kAcceptanceFolder, kAcceptanceArtifactsFolder}) {
      // Kept as written, unlike in wanted(), so that the lstat below sees a link at the last name
      // instead of the folder it leads to.
      want.push_back(Wanted{ProtectedKind::acceptance, join_path(workspace_, folder)});
    }
  }
  if (capture) {
    if (auto folder = configured_capture_folder()) want.push_back(Wanted{ProtectedKind::capture, std::move(*folder)});
  }
  // Done before the lock, since check_single_names takes mutex_ itself.
  if (acceptance) {
    if (auto single = check_single_names(); !single) return std::unexpected(single.error());
  }
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  struct stat root {};
  if (acceptance && (::stat(workspace_.c_str(), &root) != 0 || !S_ISDIR(root.st_mode))) {
    // Nothing is made above a workspace that is no longer there.
    return std::unexpected(Error::tool_not_executed("protected folder " + quote_path(want.front().path) +
                                                    " is not the folder protected since the session started; "
                                                    "commands cannot run until it is put back"));
  }
  for (const Wanted& w : want) {
    struct stat info {};
    if (::lstat(w.path.c_str(), &info) != 0) {
      // Only a missing folder is made; another failure, such as a denied lookup, ends the call.
      if (errno != ENOENT) {
        return std::unexpected(folder_unavailable("inspect " + quote_path(w.path) + ": " + ::strerror(errno)));
      }
      if (auto made = create_private_folder(w.path); !made) return std::unexpected(made.error());
    }
    // A link would make the confinement hide whatever it points to, and leave the folder itself.
    if (::lstat(w.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return std::unexpected(folder_unavailable("protected folder " + quote_path(w.path) + " is not a folder"));
    }
    // Resolved now that the folder exists. If "/w/.mirvak" is a link to "/d", the path
    // "/w/.mirvak/acceptance" has its place at "/d/acceptance", and that is the form in which held
    // folders are looked up.
    const std::string place = folder_place_of(w.path);
    const Held* held = held_at(place);
    if (held == nullptr) {
      hold(w.kind, place);
      // hold() reports nothing, so a second lookup tells whether it worked; a null here is refused
      // below.
      held = held_at(place);
    }
    // Compares inodes, not paths: if the held folder was moved away and a new one stands in its
    // place, the path still matches but the identity differs, and the command is refused.
    if (held == nullptr || held->identity != folder_identity_of(info)) {
      return std::unexpected(Error::tool_not_executed(
          "protected folder " + quote_path(place) +
          " is not the folder protected since the session started; commands cannot run until it is put back"));
    }
    out.push_back(place);
  }
  return out;
}

}  // namespace mirvak::kernel::tools::acceptance
