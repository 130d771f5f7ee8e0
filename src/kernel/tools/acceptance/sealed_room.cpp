// The scratch folders, the hidden home and the programs run around the confinement.
#include "kernel/tools/acceptance/sealed_room.hpp"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "kernel/tools/acceptance/path_walk.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

namespace fs = std::filesystem;
using error::Error;

// The outcome of one program search. `done` is kept apart from `path` so that a failed search is
// remembered too: `done` with an empty `path` means the program was not found, and the search is
// not run again.
struct Looked {
  bool done = false;
  std::optional<std::string> path;
};

// The state every function here shares, guarded by `mutex`. An unset `home` is derived anew from
// the environment at each use. `scratches` serves both as the record of folders already emptied by
// this process and as the list to remove at the end. `programs` is indexed by the value of
// `TrustedProgram`.
struct RoomState {
  std::mutex mutex;
  std::optional<std::string> home;
  std::set<std::string> scratches;
  std::array<Looked, 3> programs;
};

// Built on first use and shared by the whole process. Callers lock `mutex` before touching a
// member; it is not recursive, so code running under it must not call a function here that locks
// it again.
RoomState& room_state() {
  static RoomState state;
  return state;
}

Error room_unavailable(std::string why) {
  return Error::tool_not_executed(std::string(error::kConfinementUnavailable) + why);
}

// With a null buffer `realpath` allocates the result itself, hence the `free` once it is copied.
// It fails on a path that does not exist, and `errno` then still tells the caller why.
std::optional<std::string> real_path_of(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

/// The home as the command line derives it when the composition has not named one.
std::optional<std::string> derived_home() {
  // A relative or empty MIRVAK_HOME is passed over in favour of HOME. HOME need only be non-empty,
  // so the derived home can be relative; `home_way_in_workspace` allows for that.
  if (const char* h = ::getenv("MIRVAK_HOME"); h != nullptr && *h == '/') return std::string(h);
  if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') return join_path(h, ".mirvak");
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return join_path(pw->pw_dir, ".mirvak");
  }
  return std::nullopt;
}

/// A session as a short folder name: the folder is the confined command's temporary folder, seen as
/// /tmp/{name} inside, and programs make sockets below it, whose paths may not exceed 107 bytes
/// (chromium's profile lock).
std::string scratch_name(std::string_view session_id) {
  // Process 4321 without a session gets "p4321". As "p" is no hexadecimal digit, such a name
  // cannot equal one cut from a digest.
  if (session_id.empty()) return "p" + std::to_string(::getpid());
  return util::sha256_hex(session_id).substr(0, 12);
}

// `stat` follows links, so a link to an executable counts. The regular-file test is needed because
// folders commonly pass `X_OK` as well.
bool trusted_candidate(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The order must match the enumerators of `TrustedProgram` (bubblewrap 0, shell 1, git 2), whose
// values index this array.
constexpr std::array<std::string_view, 3> kProgramNames{"bwrap", "sh", "git"};

/// The first candidate outside every folder of `avoid`; the shell is always "/bin/sh".
std::optional<std::string> look_up(TrustedProgram which, const std::vector<std::string>& avoid) {
  // The canonical path is what gets compared with `avoid`, so a link in an ordinary PATH folder
  // that leads into the workspace is refused too. Empty entries are skipped because the workspace
  // may be empty.
  const auto usable = [&](const std::string& candidate) -> std::optional<std::string> {
    if (!trusted_candidate(candidate)) return std::nullopt;
    auto real = real_path_of(candidate);
    if (!real) return std::nullopt;
    for (const std::string& folder : avoid) {
      if (!folder.empty() && path_starts_with(*real, folder)) return std::nullopt;
    }
    return real;
  };
  if (which == TrustedProgram::shell) return usable("/bin/sh");
  const std::string name(kProgramNames[static_cast<std::size_t>(which)]);
  const char* search = ::getenv("PATH");
  // The default applies only when PATH is unset. A PATH that is set but empty yields a single
  // empty entry, which is skipped, and the search ends with nothing.
  std::string_view rest = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = rest.find(':');
    // Without a colon `substr` takes all that remains, making it the last entry. "/a::/b" is read
    // as "/a", an empty entry and "/b".
    const std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry names a folder from wherever mirvak happens to be: never searched.
    if (dir.starts_with('/')) {
      if (auto found = usable(join_path(dir, name))) return found;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The caller must hold `state.mutex`. The folder is created before it is resolved, since resolving
// a missing one would fail.
ToolExpected<std::string> home_locked(RoomState& state) {
  std::optional<std::string> home = state.home ? state.home : derived_home();
  if (!home) return std::unexpected(room_unavailable("no home folder: set MIRVAK_HOME or HOME"));
  if (auto made = util::create_dir_private_if_missing(*home); !made) {
    return std::unexpected(room_unavailable(made.error().to_string()));
  }
  auto real = real_path_of(*home);
  if (!real) return std::unexpected(room_unavailable("resolve " + quote_path(*home) + ": " + ::strerror(errno)));
  return *real;
}

}  // namespace

void set_room_home(std::string home) {
  RoomState& state = room_state();
  std::lock_guard lock(state.mutex);
  if (home.empty()) {
    state.home.reset();
  } else {
    state.home = std::move(home);
  }
}

ToolExpected<std::string> room_home() {
  RoomState& state = room_state();
  std::lock_guard lock(state.mutex);
  return home_locked(state);
}

ToolExpected<std::vector<std::string>> home_way_in_workspace(std::string_view workspace) {
  if (workspace.empty()) return std::vector<std::string>{};
  std::string named;
  {
    RoomState& state = room_state();
    std::lock_guard lock(state.mutex);
    auto home = home_locked(state);
    if (!home) return std::unexpected(home.error());
    // The walk below needs the home as it is named: the canonical path has its links already
    // resolved, so a link inside the workspace would go unnoticed. `home_locked` comes first so
    // that the folder exists by the time it is walked.
    named = state.home ? *state.home : derived_home().value_or(*home);
  }
  if (!named.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return std::unexpected(room_unavailable(std::string("resolve the working folder: ") + ::strerror(errno)));
    }
    named = join_path(cwd, named);
  }
  const std::string inside(workspace);
  std::vector<std::string> way;
  std::optional<std::string> link;
  // For workspace "/w" and home "/w/a/b/.mirvak" without links, the result is "/w/a" and "/w/a/b".
  // Steps outside the workspace are walked but not collected, and the first link inside it stops
  // the walk. The `find` keeps a folder that is passed twice from being listed twice.
  const auto end = walk_path(named, [&](const std::string& reached, const struct stat& info) {
    if (!path_starts_with(reached, inside)) return true;
    // The workspace is canonical: a link at or below it lies in a folder the room can write.
    if (S_ISLNK(info.st_mode)) {
      link = reached;
      return false;
    }
    if (S_ISDIR(info.st_mode) && reached != inside && std::find(way.begin(), way.end(), reached) == way.end()) {
      way.push_back(reached);
    }
    return true;
  });
  if (link) {
    return std::unexpected(room_unavailable("mirvak's home " + quote_path(named) + " is reached through " +
                                            quote_path(*link) +
                                            ", a link in the workspace that a command could replace"));
  }
  // A completed walk ends at the home itself, which is not part of the way to it.
  if (end) std::erase(way, *end);
  return way;
}

ToolExpected<std::string> session_scratch(std::string_view session_id) {
  RoomState& state = room_state();
  std::lock_guard lock(state.mutex);
  auto home = home_locked(state);
  if (!home) return std::unexpected(home.error());
  const std::string base = join_path(*home, "scratch");
  if (auto made = util::create_private_dir(base); !made) {
    return std::unexpected(room_unavailable(made.error().to_string()));
  }
  const std::string folder = join_path(base, scratch_name(session_id));
  // `insert` reports true only when the folder is new to this process, so later calls for the same
  // session keep the files that earlier commands left there.
  if (state.scratches.insert(folder).second) {
    // What an earlier process left is not this one's to see.
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(room_unavailable("clear " + quote_path(folder) + ": " + ec.message()));
  }
  // An existing folder is the normal case from the second call on. `mkdir` reports EEXIST for a
  // file or a link of that name as well, so the `lstat` below, which does not follow links, turns
  // those away.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(room_unavailable("create " + quote_path(folder) + ": " + ::strerror(errno)));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(room_unavailable(quote_path(folder) + " is not a folder"));
  }
  return folder;
}

void remove_session_scratches() {
  RoomState& state = room_state();
  std::lock_guard lock(state.mutex);
  // Errors are ignored so that one folder that cannot be removed does not keep the others from
  // being tried. Emptying the set afterwards makes a later `session_scratch` start afresh.
  for (const std::string& folder : state.scratches) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  state.scratches.clear();
}

ToolExpected<std::string> trusted_program(TrustedProgram which, std::string_view workspace) {
  RoomState& state = room_state();
  std::lock_guard lock(state.mutex);
  // A workspace that cannot be resolved is compared as it was given.
  const std::string canonical_workspace = real_path_of(std::string(workspace)).value_or(std::string(workspace));
  Looked& looked = state.programs[static_cast<std::size_t>(which)];
  if (!looked.done) {
    std::vector<std::string> avoid{canonical_workspace};
    if (auto home = home_locked(state)) avoid.push_back(*home);
    looked.path = look_up(which, avoid);
    looked.done = true;
  }
  const std::string_view name = kProgramNames[static_cast<std::size_t>(which)];
  if (!looked.path) return std::unexpected(Error::tool_not_executed(std::string(name) + " not found"));
  // The search avoided only the workspace of the call that ran it, so a remembered path is checked
  // against the present one. A git found at "/opt/tools/bin/git" for workspace "/w" is refused
  // once the workspace is "/opt/tools".
  if (!canonical_workspace.empty() && path_starts_with(*looked.path, canonical_workspace)) {
    return std::unexpected(Error::tool_not_executed(quote_path(*looked.path) + " lies inside the workspace"));
  }
  return *looked.path;
}

// Only the filling of the cache matters here. A program that was not found is reported when
// `trusted_program` is next asked for it.
void settle_trusted_programs(std::string_view workspace) {
  for (const TrustedProgram which : {TrustedProgram::bubblewrap, TrustedProgram::shell, TrustedProgram::git}) {
    (void)trusted_program(which, workspace);
  }
}

void forget_trusted_programs_for_testing() {
  RoomState& state = room_state();
  std::lock_guard lock(state.mutex);
  // Only the lookups are reset; the named home and the record of scratch folders stay.
  state.programs = {};
}

}  // namespace mirvak::kernel::tools::acceptance
