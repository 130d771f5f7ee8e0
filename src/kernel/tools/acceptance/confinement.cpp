// bubblewrap as the one confinement of everything that runs project code under protection or capture.
#include "kernel/tools/acceptance/confinement.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "kernel/ports/subprocess_runner.hpp"
#include "kernel/text/utf8.hpp"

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
  return Error::tool_not_executed("confinement unavailable: " + std::string(why));
}

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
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
std::pair<std::optional<std::string>, std::optional<ToolExpected<std::string>>> known_program() {
  ProbeState& state = probe_state();
  std::optional<std::string> program;
  {
    std::lock_guard lock(state.mutex);
    program = state.override_program;
  }
  if (!program) program = find_on_path("bwrap");
  if (!program) return {std::nullopt, std::unexpected(unavailable("bwrap not found"))};
  std::lock_guard lock(state.mutex);
  if (auto it = state.probed.find(*program); it != state.probed.end()) {
    return {program, probed_outcome(*program, it->second)};
  }
  return {program, std::nullopt};
}

/// `path` equals `base` or lies below it.
bool at_or_below(const std::string& path, const std::string& base) { return path_starts_with(path, base); }

// Handed over through the wrapper: the command's streams travel on 3 and 4, which the reaper closes.
constexpr std::string_view kOuterShell = "exec 3>&1 4>&2 >/dev/null 2>&1; exec \"$@\"";
constexpr std::string_view kInnerShell = "exec >&3 2>&4 3>&- 4>&-; exec \"$@\"";
constexpr std::string_view kShell = "/bin/sh";

}  // namespace

CommandLine probe_command_line(const std::string& program) {
  return CommandLine{program,
                     {"--dev-bind", "/", "/", "--unshare-pid", "--proc", "/proc", "--cap-drop", "ALL", "--bind", "/tmp",
                      "/tmp", "--perms", "0000", "--tmpfs", "/tmp", "--remount-ro", "/tmp", "--", "true"}};
}

boost::asio::awaitable<ToolExpected<std::string>> confinement_program(ports::SubprocessRunner& runner,
                                                                      std::string cwd) {
  auto [program, known] = known_program();
  if (known) co_return std::move(*known);
  // Probed without the lock; two first calls at once probe twice and agree.
  const CommandLine probe = probe_command_line(*program);
  ports::RunRequest request;
  request.program = probe.program;
  request.args = probe.args;
  request.cwd = std::move(cwd);
  request.timeout = kProbeTimeout;
  request.session_id = "confinement-probe";
  auto running = runner.run(std::move(request));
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

ToolExpected<std::string> confinement_program_with(const std::function<ProbeRun(const CommandLine&)>& run) {
  auto [program, known] = known_program();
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
  // The workspace and every folder between it and a denied one, outermost first, bound onto itself:
  // a mount point cannot be renamed or removed, so the hidden folders stay where the tmpfs covers them.
  std::set<std::string> above;
  for (const std::string& folder : denied) {
    if (command.workspace.empty() || !at_or_below(folder, command.workspace)) continue;
    std::string prefix;
    const auto parts = path_components(folder);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      prefix += "/";
      prefix.append(parts[i]);
      const bool inside =
          std::any_of(denied.begin(), denied.end(), [&](const std::string& d) { return at_or_below(prefix, d); });
      if (!inside && at_or_below(prefix, command.workspace)) above.insert(prefix);
    }
  }

  CommandLine line{std::string(kShell), {"-c", std::string(kOuterShell), "mirvak-confine", program}};
  // bubblewrap keeps every capability for a caller that is root unless told otherwise.
  line.args.insert(line.args.end(), {"--dev-bind", "/", "/", "--unshare-pid", "--proc", "/proc", "--cap-drop", "ALL"});
  for (const std::string& folder : above) line.args.insert(line.args.end(), {"--bind", folder, folder});
  for (const std::string& folder : denied) {
    line.args.insert(line.args.end(), {"--perms", "0000", "--tmpfs", folder, "--remount-ro", folder});
  }
  line.args.insert(line.args.end(), {"--", std::string(kShell), "-c", std::string(kInnerShell), "mirvak-confined"});
  line.args.push_back(command.inner.program);
  line.args.insert(line.args.end(), command.inner.args.begin(), command.inner.args.end());
  return line;
}

}  // namespace mirvak::kernel::tools::acceptance
