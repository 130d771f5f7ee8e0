// Confining a workspace program as the regimes on require.
#include "kernel/tools/acceptance/confined_command.hpp"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/tools/acceptance/evidence_capture.hpp"
#include "kernel/tools/acceptance/protected_folders.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

// Turns a command line into one that runs inside the confinement while a regime is on, and hands
// it back as it is otherwise. Both entry points keep one order: read the regimes, locate the
// program, get the wrapper, then wrap. They differ in the probe, which one awaits on the context's
// runner and the other gets from a given function. A failing step ends the work with its error, so
// no unconfined line comes back in its place.
bool executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ToolExpected<std::string> located(const CommandLine& line, std::string_view cwd) {
  auto where = locate_program(line.program, cwd);
  if (!where) {
    return std::unexpected(
        error::Error::tool_not_executed("spawn: " + line.program + ": " + std::string(::strerror(where.error()))));
  }
  return std::move(*where);
}

ToolExpected<CommandLine> wrap(std::string program, CommandLine line, std::string_view workspace,
                               std::string_view session_id, const Regimes& regimes) {
  const auto folders = ProtectedFolders::of_workspace(workspace);
  auto denied = folders->folders_to_hide(regimes.protection, regimes.capture);
  if (!denied) return std::unexpected(denied.error());
  // The line is moved in here; from now on the command lives in confined.inner.
  ConfinedCommand confined{std::move(line), std::move(*denied), folders->workspace()};
  // Must come before the line is built: it fills in the shell, home, scratch folder, filter and
  // mounts that wrapped_command_line reads.
  if (auto furnished = furnish_room(confined, session_id); !furnished) return std::unexpected(furnished.error());
  return wrapped_command_line(program, confined);
}

}  // namespace

std::expected<std::string, int> locate_program(std::string_view program, std::string_view cwd) {
  const std::string name(program);
  if (name.empty()) return std::unexpected(ENOENT);
  // A name with a slash skips PATH: "bin/tool" from /w is tried as /w/bin/tool alone.
  if (name.find('/') != std::string::npos) {
    const std::string path = name.starts_with('/') ? name : join_path(cwd, name);
    if (executable_file(path)) return path;
    return std::unexpected(::access(path.c_str(), F_OK) == 0 ? EACCES : ENOENT);
  }
  const char* search = ::getenv("PATH");
  // The fallback serves an unset PATH only. One that is set but empty is a single empty entry, so
  // just cwd is searched.
  std::string_view rest = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  int failure = ENOENT;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry is taken from the child's folder, as its own lookup would.
    const std::string folder = dir.empty()            ? std::string(cwd)
                               : dir.starts_with('/') ? std::string(dir)
                                                      : join_path(cwd, dir);
    const std::string candidate = join_path(folder, name);
    if (executable_file(candidate)) return candidate;
    // A file that cannot be run does not end the search, since a later folder may hold one that
    // can. It only turns the final error from ENOENT into EACCES.
    if (::access(candidate.c_str(), F_OK) == 0) failure = EACCES;
    if (colon == std::string_view::npos) return std::unexpected(failure);
    rest.remove_prefix(colon + 1);
  }
}

ToolExpected<Regimes> regimes_now() {
  auto capture = capture_configured();
  if (!capture) return std::unexpected(capture.error());
  return Regimes{acceptance_protection_enabled(), *capture};
}

boost::asio::awaitable<ToolExpected<CommandLine>> confined_command_line(CommandLine line, model::ToolContext context,
                                                                        std::string cwd) {
  auto regimes = regimes_now();
  if (!regimes) co_return std::unexpected(regimes.error());
  if (!regimes->any()) co_return line;
  auto program_path = located(line, cwd);
  if (!program_path) co_return std::unexpected(program_path.error());
  // The found path replaces the bare name, so the search from cwd above decides which program runs
  // in the room.
  line.program = std::move(*program_path);
  if (!context.subprocess_runner) {
    co_return std::unexpected(
        error::Error::tool_not_executed(std::string(error::kConfinementUnavailable) + "no process runner"));
  }
  // The coroutine can suspend here; its parameters are held by value, so the workspace and session
  // id used afterwards do not depend on the caller's strings.
  auto probing = confinement_program(*context.subprocess_runner, context.workspace_root);
  auto program = co_await std::move(probing);
  if (!program) co_return std::unexpected(program.error());
  co_return wrap(std::move(*program), std::move(line), context.workspace_root, context.session_id, *regimes);
}

ToolExpected<CommandLine> confined_command_line_with(CommandLine line, std::string_view workspace, std::string_view cwd,
                                                     const std::function<ProbeRun(const CommandLine&)>& probe) {
  auto regimes = regimes_now();
  if (!regimes) return std::unexpected(regimes.error());
  if (!regimes->any()) return line;
  auto program_path = located(line, cwd);
  if (!program_path) return std::unexpected(program_path.error());
  line.program = std::move(*program_path);
  auto program = confinement_program_with(workspace, probe);
  if (!program) return std::unexpected(program.error());
  // No session is passed to this function, so the room is furnished with an empty session id.
  return wrap(std::move(*program), std::move(line), workspace, {}, *regimes);
}

}  // namespace mirvak::kernel::tools::acceptance
