// bubblewrap as the confinement of protected and captured bash commands.
#include "kernel/tools/acceptance/confinement.hpp"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>

#include "kernel/ports/subprocess_runner.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/quoted_path.hpp"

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

}  // namespace

boost::asio::awaitable<ToolExpected<std::string>> confinement_program(ports::SubprocessRunner& runner,
                                                                      std::string cwd) {
  ProbeState& state = probe_state();
  std::optional<std::string> program;
  {
    std::lock_guard lock(state.mutex);
    program = state.override_program;
  }
  if (!program) program = find_on_path("bwrap");
  if (!program) co_return std::unexpected(unavailable("bwrap not found"));
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.probed.find(*program); it != state.probed.end()) {
      co_return probed_outcome(*program, it->second);
    }
  }
  // Probed without the lock; two first calls at once probe twice and agree.
  ports::RunRequest request;
  request.program = *program;
  request.args = {"--dev-bind", "/", "/", "--die-with-parent", "--cap-drop", "ALL",
                  "--perms",    "0000", "--tmpfs", "/tmp", "--", "true"};
  request.cwd = std::move(cwd);
  request.timeout = kProbeTimeout;
  request.session_id = "confinement-probe";
  auto running = runner.run(std::move(request));
  auto outcome = co_await std::move(running);
  std::string reason;
  if (!outcome) {
    reason = "start " + *program + ": " + outcome.error().to_string();
  } else if (outcome->timed_out) {
    reason = *program + " did not answer within " + std::to_string(kProbeTimeout.count()) + "s";
  } else if (outcome->exit_code != 0) {
    std::string err = trimmed(text::utf8_lossy(outcome->stderr_text.substr(0, 1024)));
    if (err.empty()) err = "exit status " + std::to_string(outcome->exit_code.value_or(-1));
    reason = *program + " cannot create its namespaces: " + err;
  }
  // A probe that could not finish says nothing lasting about the wrapper: the next call asks again.
  if (outcome && !outcome->timed_out) {
    std::lock_guard lock(state.mutex);
    state.probed.emplace(*program, reason);
  }
  co_return probed_outcome(*program, reason);
}

void set_confinement_program_for_testing(std::optional<std::string> program) {
  ProbeState& state = probe_state();
  std::lock_guard lock(state.mutex);
  state.override_program = std::move(program);
  state.probed.clear();
}

ToolExpected<void> prepare_denied_folder(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(unavailable("denied folder is not a folder: " + quote_path(folder)));
  }
  // The parents are ordinary workspace folders; only the denied folder itself is private.
  std::string parent = folder.substr(0, folder.find_last_of('/'));
  std::size_t at = 1;
  while (at <= parent.size()) {
    const std::size_t next = parent.find('/', at);
    const std::string prefix = parent.substr(0, next);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(unavailable("create " + quote_path(prefix) + ": " + ::strerror(errno)));
    }
    if (next == std::string::npos) break;
    at = next + 1;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(unavailable("create " + quote_path(folder) + ": " + ::strerror(errno)));
  }
  return {};
}

CommandLine wrapped_command_line(const std::string& program, const ConfinedCommand& command) {
  // bubblewrap keeps every capability for a caller that is root unless told otherwise.
  CommandLine line{program, {"--dev-bind", "/", "/", "--die-with-parent", "--cap-drop", "ALL"}};
  for (const std::string& folder : command.denied) {
    line.args.insert(line.args.end(), {"--perms", "0000", "--tmpfs", folder, "--remount-ro", folder});
  }
  line.args.emplace_back("--");
  line.args.push_back(command.inner.program);
  line.args.insert(line.args.end(), command.inner.args.begin(), command.inner.args.end());
  return line;
}

}  // namespace mirvak::kernel::tools::acceptance
