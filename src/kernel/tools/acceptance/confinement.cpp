// bubblewrap as the one confinement of everything that runs project code under protection or capture.
#include "kernel/tools/acceptance/confinement.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "kernel/ports/subprocess_runner.hpp"
#include "kernel/tools/acceptance/key_filter.hpp"
#include "kernel/tools/acceptance/repository_settings.hpp"
#include "kernel/tools/acceptance/sealed_room.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "kernel/text/utf8.hpp"

extern char** environ;

namespace mirvak::kernel::tools::acceptance {
namespace {

using error::Error;

struct ProbeState {
  std::mutex mutex;
  std::optional<std::string> override_program;
  /// Probe outcome per program path: empty text for success, else the reason.
  std::map<std::string, std::string> probed;
};

ProbeState& probe_state() {
  static ProbeState state;
  return state;
}

Error unavailable(std::string_view why) {
  return Error::tool_not_executed(std::string(error::kConfinementUnavailable) + std::string(why));
}

constexpr std::chrono::seconds kProbeTimeout{30};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

ToolExpected<std::string> probed_outcome(const std::string& program, const std::string& reason) {
  if (reason.empty()) return program;
  return std::unexpected(unavailable(reason));
}

/// The outcome of a finished probe, remembered per program; a probe that could not finish says
/// nothing lasting about the wrapper, so the next call asks again.
ToolExpected<std::string> settle(const std::string& program, const ProbeRun& run) {
  std::string reason;
  if (run.start_error) {
    reason = "start " + program + ": " + *run.start_error;
  } else if (run.timed_out) {
    reason = program + " did not answer within " + std::to_string(kProbeTimeout.count()) + "s";
  } else if (run.exit_code != 0) {
    std::string err = trimmed(text::utf8_lossy(run.stderr_text.substr(0, 1024)));
    if (err.empty()) err = "exit status " + std::to_string(run.exit_code.value_or(-1));
    reason = program + " cannot create its namespaces: " + err;
  }
  if (!run.start_error && !run.timed_out) {
    ProbeState& state = probe_state();
    std::lock_guard lock(state.mutex);
    state.probed.emplace(program, reason);
  }
  return probed_outcome(program, reason);
}

/// The wrapper to use and, when it was probed before, the probe's outcome.
std::pair<std::optional<std::string>, std::optional<ToolExpected<std::string>>> known_program(
    std::string_view workspace) {
  ProbeState& state = probe_state();
  std::optional<std::string> program;
  {
    std::lock_guard lock(state.mutex);
    program = state.override_program;
  }
  if (!program) {
    auto trusted = trusted_program(TrustedProgram::bubblewrap, workspace);
    if (!trusted) return {std::nullopt, std::unexpected(unavailable(trusted.error().message()))};
    program = std::move(*trusted);
  }
  std::lock_guard lock(state.mutex);
  if (auto it = state.probed.find(*program); it != state.probed.end()) {
    return {program, probed_outcome(*program, it->second)};
  }
  return {program, std::nullopt};
}

/// `path` equals `base` or lies below it.
bool at_or_below(const std::string& path, const std::string& base) { return path_starts_with(path, base); }

// Handed over through the wrapper: the command's streams travel on 3 and 4, the wrapper's own
// messages go nowhere. With a filter, the file named first is opened on 5, where the wrapper reads it.
constexpr std::string_view kOuterShell = "exec 3>&1 4>&2 >/dev/null 2>&1; exec \"$@\"";
constexpr std::string_view kFilteredOuterShell = "exec 3>&1 4>&2 5<\"$1\" >/dev/null 2>&1; shift; exec \"$@\"";
constexpr std::string_view kFilterDescriptor = "5";
constexpr std::string_view kInnerShell = "exec >&3 2>&4 3>&- 4>&-; exec \"$@\"";

/// The namespaces, the read-only world and the minimal /dev of every confinement. A network namespace
/// of its own holds only loopback, so a suite's own web server still runs; /proc/sys takes no writes,
/// which root's file permissions alone would allow.
constexpr auto kSealedRoom = std::to_array<std::string_view>(
    {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys",
     "--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts", "--new-session", "--die-with-parent",
     "--as-pid-1", "--cap-drop", "ALL", "--unsetenv", "MIRVAK_BIN", "--"});

void add_sealed_room(std::vector<std::string>& args) {
  // The closing "--" is the caller's.
  for (std::size_t i = 0; i + 1 < kSealedRoom.size(); ++i) args.emplace_back(kSealedRoom[i]);
}

std::string environment_value(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::optional<std::string> real_folder(const std::string& path) {
  if (!path.starts_with('/')) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  struct stat info {};
  if (::stat(out.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return out;
}

/// The variables a command in the room gets from mirvak's environment, each by its whole name: the
/// program search path, the terminal, the locale, the time zone, CI, the colour settings, the
/// Playwright settings a run needs and what mirvak sets for its commands. Whatever else the user's
/// session holds (a tmux, agent or bus socket, a display, a token of any prefix) stays outside.
bool room_variable(std::string_view name) {
  static constexpr auto kNames = std::to_array<std::string_view>(
      {"PATH", "TERM", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_COLLATE", "LC_MESSAGES", "LC_MONETARY",
       "LC_NUMERIC", "LC_TIME", "LC_ADDRESS", "LC_IDENTIFICATION", "LC_MEASUREMENT", "LC_NAME", "LC_PAPER",
       "LC_TELEPHONE", "TZ", "CI", "NO_COLOR", "FORCE_COLOR", "PLAYWRIGHT_BROWSERS_PATH",
       "PLAYWRIGHT_JSON_OUTPUT_FILE", "PLAYWRIGHT_SKIP_VALIDATE_HOST_REQUIREMENTS", "MIRVAK_WORKSPACE",
       "MIRVAK_SESSION_ID", "MIRVAK_SRC", "MIRVAK_USER_TASK", "MIRVAK_PLAYWRIGHT_RUNTIME_BINDING"});
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

/// The folders where the user's session keeps its sockets: the temporary and runtime folders and the
/// user's home, each canonical. Each is covered unless it holds the shell the room runs (covering it
/// would leave the room without one); every one, covered or not, is kept out of what the room shows.
void add_covered_folders(ConfinedCommand& command, RoomBounds& bounds) {
  std::vector<std::string> candidates{"/tmp", "/var/tmp", "/run", "/var/run", environment_value("HOME"),
                                      environment_value("XDG_RUNTIME_DIR")};
  if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
    candidates.emplace_back(user->pw_dir);
  }
  for (const std::string& candidate : candidates) {
    auto folder = real_folder(candidate);
    if (!folder) continue;
    bounds.kept.push_back(*folder);
    if (*folder == "/" || at_or_below(command.shell, *folder)) continue;
    if (std::find(command.covered.begin(), command.covered.end(), *folder) == command.covered.end()) {
      command.covered.push_back(std::move(*folder));
    }
  }
}

/// The sysfs folders that name the host's network interfaces: the class folder and each folder of a
/// device's interfaces that it links into. Bubblewrap mounts no sysfs of the room's own network, so
/// the host's is covered where it shows them.
void add_interface_folders(ConfinedCommand& command, RoomBounds& bounds) {
  auto listing = real_folder("/sys/class/net");
  if (!listing) return;
  std::vector<std::string> folders{*listing};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*listing, ec), end; !ec && it != end; it.increment(ec)) {
    auto device = real_folder(it->path().string());
    if (!device) continue;
    std::string holder = std::filesystem::path(*device).parent_path().string();
    if (std::find(folders.begin(), folders.end(), holder) == folders.end()) folders.push_back(std::move(holder));
  }
  for (std::string& folder : folders) {
    bounds.kept.push_back(folder);
    command.covered.push_back(std::move(folder));
  }
}

/// Under protection, what is read outside the room later is bound read-only: the workspace's `.mirvak`
/// (mirvak's project settings and the records a later request judges a stage by; mirvak writes them from
/// outside), but for the folders of its own the room's programs write in, and the files by which git
/// decides what to run in the workspace's repositories, which git outside the room reads as the user.
void hold_judged_files(ConfinedCommand& command) {
  if (command.workspace.empty() || !acceptance_protection_enabled()) return;
  const auto real_folder_at = [](const std::string& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  };
  const std::string settings = join_path(command.workspace, ".mirvak");
  if (real_folder_at(settings)) {
    command.read_only.push_back(settings);
    for (const char* name : {"playwright-runs", "acceptance-results"}) {
      const std::string folder = join_path(settings, name);
      if (real_folder_at(folder)) command.writable.push_back(folder);
    }
  }
  for (std::string& path : repository_settings(command.workspace)) {
    if (!at_or_below(path, settings)) command.read_only.push_back(std::move(path));
  }
}

}  // namespace

CommandLine probe_command_line(const std::string& program) {
  CommandLine line{program, {}};
  add_sealed_room(line.args);
  line.args.insert(line.args.end(), {"--perms", "0000", "--tmpfs", "/tmp", "--remount-ro", "/tmp", "--", "true"});
  return line;
}

boost::asio::awaitable<ToolExpected<std::string>> confinement_program(std::shared_ptr<ports::SubprocessRunner> runner,
                                                                      std::string cwd) {
  auto [program, known] = known_program(cwd);
  if (known) co_return std::move(*known);
  // Probed without the lock; two first calls at once probe twice and agree.
  const CommandLine probe = probe_command_line(*program);
  ports::RunRequest request;
  request.program = probe.program;
  request.args = probe.args;
  request.cwd = std::move(cwd);
  request.timeout = kProbeTimeout;
  request.session_id = "confinement-probe";
  auto running = runner->run(std::move(request));
  auto outcome = co_await std::move(running);
  ProbeRun run;
  if (!outcome) {
    run.start_error = outcome.error().to_string();
  } else {
    run.timed_out = outcome->timed_out;
    run.exit_code = outcome->exit_code;
    run.stderr_text = std::move(outcome->stderr_text);
  }
  co_return settle(*program, run);
}

ToolExpected<std::string> confinement_program_with(std::string_view workspace,
                                                   const std::function<ProbeRun(const CommandLine&)>& run) {
  auto [program, known] = known_program(workspace);
  if (known) return std::move(*known);
  return settle(*program, run(probe_command_line(*program)));
}

void set_confinement_program_for_testing(std::optional<std::string> program) {
  ProbeState& state = probe_state();
  std::lock_guard lock(state.mutex);
  state.override_program = std::move(program);
  state.probed.clear();
}

CommandLine wrapped_command_line(const std::string& program, const ConfinedCommand& command) {
  // A folder inside another denied folder is hidden with it (and cannot be mounted on inside it).
  std::vector<std::string> denied;
  for (const std::string& folder : command.denied) {
    const bool covered = std::any_of(command.denied.begin(), command.denied.end(), [&](const std::string& other) {
      return other != folder && at_or_below(folder, other);
    });
    if (!covered && std::find(denied.begin(), denied.end(), folder) == denied.end()) denied.push_back(folder);
  }
  // The workspace and every folder between it and a denied one or mirvak's home, outermost first, bound
  // onto itself: a mount point cannot be renamed or removed, so the hidden folders stay where the
  // tmpfs covers them, and the home where the next run looks for it.
  std::set<std::string> above;
  const auto hold = [&](const std::string& folder) {
    const bool inside =
        std::any_of(denied.begin(), denied.end(), [&](const std::string& d) { return at_or_below(folder, d); });
    if (!inside && at_or_below(folder, command.workspace)) above.insert(folder);
  };
  if (!command.workspace.empty()) {
    above.insert(command.workspace);
    for (const std::string& folder : denied) {
      if (!at_or_below(folder, command.workspace)) continue;
      std::string prefix;
      const auto parts = path_components(folder);
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix += "/";
        prefix.append(parts[i]);
        hold(prefix);
      }
    }
    for (const std::string& folder : command.home_way) hold(folder);
  }
  const auto in_workspace = [&](const std::string& path) {
    return !command.workspace.empty() && at_or_below(path, command.workspace);
  };
  const auto in_home = [&](const std::string& path) {
    return !command.home.empty() && at_or_below(path, command.home);
  };
  // The covers, outermost first; one inside another goes with it. The workspace is the room's own, and
  // mirvak's home has a cover of its own.
  std::set<std::string> sorted_covers(command.covered.begin(), command.covered.end());
  std::vector<std::string> covers;
  for (const std::string& folder : sorted_covers) {
    if (folder == "/" || in_workspace(folder) || in_home(folder)) continue;
    const bool nested =
        std::any_of(covers.begin(), covers.end(), [&](const std::string& c) { return at_or_below(folder, c); });
    if (!nested) covers.push_back(folder);
  }
  // The scratch folder under its own name in the room's /tmp, a cover nothing else is mounted in at
  // that name; else where it is, in the home's tmpfs.
  std::string scratch_place = command.scratch;
  if (!command.scratch.empty() && std::find(covers.begin(), covers.end(), "/tmp") != covers.end()) {
    const std::string place = join_path("/tmp", std::filesystem::path(command.scratch).filename().string());
    const auto inside = [&](const std::string& path) { return !path.empty() && at_or_below(path, place); };
    const bool taken =
        inside(command.workspace) || inside(command.home) || std::any_of(denied.begin(), denied.end(), inside);
    if (!taken) scratch_place = place;
  }
  const bool scratch_in_tmp = scratch_place != command.scratch;
  const auto out_of_reach = [&](const std::string& path) {
    return in_workspace(path) || in_home(path) ||
           std::any_of(denied.begin(), denied.end(), [&](const std::string& d) { return at_or_below(path, d); });
  };
  std::set<std::pair<std::string, std::string>> shown;
  for (const ShownFolder& folder : command.shown) {
    const bool needed = std::any_of(covers.begin(), covers.end(), [&](const std::string& c) {
      return folder.place != c && at_or_below(folder.place, c);
    });
    const bool over_scratch = scratch_in_tmp && at_or_below(folder.place, scratch_place);
    if (needed && !over_scratch && !out_of_reach(folder.place) && !out_of_reach(folder.source)) {
      shown.emplace(folder.place, folder.source);
    }
  }

  const bool filtered = !command.filter.empty();
  CommandLine line{command.shell, {"-c", std::string(filtered ? kFilteredOuterShell : kOuterShell), "mirvak-confine"}};
  if (filtered) line.args.push_back(command.filter);
  line.args.push_back(program);
  add_sealed_room(line.args);
  if (filtered) line.args.insert(line.args.end(), {"--seccomp", std::string(kFilterDescriptor)});
  for (const std::string& name : command.unset) line.args.insert(line.args.end(), {"--unsetenv", name});
  for (const std::string& folder : covers) line.args.insert(line.args.end(), {"--perms", "0755", "--tmpfs", folder});
  if (scratch_in_tmp) line.args.insert(line.args.end(), {"--bind", command.scratch, scratch_place});
  for (const auto& [place, source] : shown) line.args.insert(line.args.end(), {"--ro-bind", source, place});
  // The home's tmpfs holds nothing but, where it is not in /tmp, the way to the scratch folder. A home
  // inside the workspace is hidden after the workspace is bound, any other before, so that a
  // workspace inside it is seen.
  const bool home_inside = !command.home.empty() && in_workspace(command.home);
  const auto hide_home = [&] {
    line.args.insert(line.args.end(), {"--perms", "0755", "--tmpfs", command.home});
    if (!command.scratch.empty() && !scratch_in_tmp) {
      line.args.insert(line.args.end(), {"--bind", command.scratch, command.scratch});
    }
  };
  if (!command.home.empty() && !home_inside) hide_home();
  for (const std::string& folder : above) line.args.insert(line.args.end(), {"--bind", folder, folder});
  // Bound before a home inside the workspace is hidden: a bind shows its source as the host has it,
  // home included. What lies in the home or a denied folder is not shown again.
  for (const std::string& path : command.read_only) {
    if (!in_home(path)) line.args.insert(line.args.end(), {"--ro-bind", path, path});
  }
  for (const std::string& path : command.writable) {
    const bool hidden =
        in_home(path) || std::any_of(denied.begin(), denied.end(), [&](const std::string& d) { return at_or_below(path, d); });
    if (hidden || !in_workspace(path)) continue;
    line.args.insert(line.args.end(), {"--bind", path, path});
  }
  if (home_inside) hide_home();
  for (const std::string& folder : denied) {
    line.args.insert(line.args.end(), {"--perms", "0000", "--tmpfs", folder, "--remount-ro", folder});
  }
  if (!command.home.empty()) line.args.insert(line.args.end(), {"--remount-ro", command.home});
  for (const std::string& folder : covers) line.args.insert(line.args.end(), {"--remount-ro", folder});
  if (!command.scratch.empty()) {
    line.args.insert(line.args.end(), {"--setenv", "HOME", scratch_place, "--setenv", "TMPDIR", scratch_place});
  }
  for (const auto& [name, value] : command.setenv) line.args.insert(line.args.end(), {"--setenv", name, value});
  line.args.insert(line.args.end(), {"--", command.shell, "-c", std::string(kInnerShell), "mirvak-confined"});
  line.args.push_back(command.inner.program);
  line.args.insert(line.args.end(), command.inner.args.begin(), command.inner.args.end());
  line.held = command.kept_modes;
  return line;
}

ToolExpected<void> furnish_room(ConfinedCommand& command, std::string_view session_id) {
  auto shell = trusted_program(TrustedProgram::shell, command.workspace);
  if (!shell) return std::unexpected(unavailable(shell.error().message()));
  auto home = room_home();
  if (!home) return std::unexpected(home.error());
  auto home_way = home_way_in_workspace(command.workspace);
  if (!home_way) return std::unexpected(home_way.error());
  auto scratch = session_scratch(session_id);
  if (!scratch) return std::unexpected(scratch.error());
  auto filter = key_filter_file(*home);
  if (!filter) return std::unexpected(filter.error());
  // The room hides mirvak's home: one that is the workspace itself would hide the workspace with it.
  if (!command.workspace.empty() && *home == command.workspace) {
    return std::unexpected(unavailable("mirvak's home " + quote_path(*home) +
                                       " is the workspace itself, which the room would hide with it: set "
                                       "MIRVAK_HOME to a folder of its own"));
  }
  command.shell = std::move(*shell);
  command.home = std::move(*home);
  command.home_way = std::move(*home_way);
  // Bound in place, the folders on the way to a home inside the workspace still take a chmod.
  if (!command.workspace.empty() && command.home != command.workspace && at_or_below(command.home, command.workspace)) {
    std::vector<std::string> way{command.workspace};
    way.insert(way.end(), command.home_way.begin(), command.home_way.end());
    command.kept_modes = KeptModes::take(way);
  }
  command.scratch = std::move(*scratch);
  command.filter = std::move(*filter);
  hold_judged_files(command);
  // HOME is the scratch folder inside; Playwright's default place for its browsers is under the real one.
  std::string browsers = environment_value("PLAYWRIGHT_BROWSERS_PATH");
  if (::getenv("PLAYWRIGHT_BROWSERS_PATH") == nullptr) {
    const std::string cache = environment_value("XDG_CACHE_HOME");
    const std::string real_home = environment_value("HOME");
    std::string base;
    if (cache.starts_with('/')) {
      base = cache;
    } else if (real_home.starts_with('/')) {
      base = join_path(real_home, ".cache");
    }
    if (!base.empty()) {
      browsers = join_path(base, "ms-playwright");
      command.setenv.emplace_back("PLAYWRIGHT_BROWSERS_PATH", browsers);
    }
  }
  for (const auto& [name, value] : ports::kUnattendedEnvironment) command.setenv.emplace_back(name, value);
  // What the room can write decides nothing it sees.
  RoomBounds bounds;
  for (const std::string& folder : {command.workspace, command.scratch}) {
    if (auto real = real_folder(folder)) bounds.writable.push_back(std::move(*real));
  }
  bounds.kept.push_back(command.home);
  add_covered_folders(command, bounds);
  add_interface_folders(command, bounds);
  bounds.covered = command.covered;
  show_folder(command.shown, browsers, bounds);
  const std::string path = environment_value("PATH");
  for (std::string_view rest = path;;) {
    const std::size_t colon = rest.find(':');
    show_program_folder(command.shown, std::string(rest.substr(0, colon)), bounds);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  const auto set_inside = [&](std::string_view name) {
    return std::any_of(command.setenv.begin(), command.setenv.end(),
                       [&](const auto& set) { return set.first == name; });
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!room_variable(name) && !set_inside(name)) command.unset.emplace_back(name);
  }
  return {};
}

}  // namespace mirvak::kernel::tools::acceptance
