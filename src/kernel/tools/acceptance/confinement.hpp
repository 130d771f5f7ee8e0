// Confinement of a command line on Linux: bubblewrap with a pid namespace and a fresh /proc of its
// own, no capabilities, an empty, read-only, inaccessible tmpfs over each denied folder, and the
// workspace and every folder between it and a denied one bound in place, so that none of them can be
// renamed or removed from inside.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/tools/bash.hpp"
#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::ports {
class SubprocessRunner;
}

namespace mirvak::kernel::tools::acceptance {

/// A command line to run with every read and write below the denied folders refused.
struct ConfinedCommand {
  CommandLine inner;
  /// Absolute, canonical folders, each existing.
  std::vector<std::string> denied;
  /// The canonical workspace: it and the folders below it on the way to a denied folder are kept in
  /// place. A denied folder outside it is kept in place by its own mount alone.
  std::string workspace;
};

/// What a probe run of the wrapper showed.
struct ProbeRun {
  /// Set when the wrapper could not be started.
  std::optional<std::string> start_error;
  bool timed_out = false;
  std::optional<int> exit_code;
  std::string stderr_text;
};

/// The probe's command line for a wrapper program: it mounts what a confinement mounts around `true`.
[[nodiscard]] CommandLine probe_command_line(const std::string& program);

/// The path of a bubblewrap that can create its namespaces here, probed once per program path by
/// running `probe_command_line` through the runner. Errors, not executed: "confinement unavailable:
/// {}" with "bwrap not found" or the probe's failure.
[[nodiscard]] boost::asio::awaitable<ToolExpected<std::string>> confinement_program(ports::SubprocessRunner& runner,
                                                                                    std::string cwd);

/// The same for a caller outside the asynchronous runtime: `run` runs the probe's command line.
[[nodiscard]] ToolExpected<std::string> confinement_program_with(
    const std::function<ProbeRun(const CommandLine&)>& run);

/// Replaces the program looked up on PATH, or with none restores the lookup. For tests that need a
/// missing or broken wrapper.
void set_confinement_program_for_testing(std::optional<std::string> program);

/// The line to start. The wrapper's pid namespace keeps a reaper of its own while anything the
/// command left in the background runs, so the wrapper is entered through "/bin/sh", which hands the
/// command its standard output and error on descriptors the reaper does not keep: the command's
/// output ends when the command and its children close it, as without the wrapper. Exit status and
/// process group are the command's (no new session), so the runner's time-out and group kill still
/// end everything inside; every capability is dropped, so nothing inside can unmount what hides a
/// folder. The wrapper's own messages are not shown.
[[nodiscard]] CommandLine wrapped_command_line(const std::string& program, const ConfinedCommand& command);

}  // namespace mirvak::kernel::tools::acceptance
