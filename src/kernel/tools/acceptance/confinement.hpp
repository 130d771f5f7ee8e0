// Confinement of a command line on Linux: bubblewrap with an empty, read-only, inaccessible tmpfs
// over each denied folder, the rest of the file system left as it is.
#pragma once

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
  /// Absolute folders; each exists (created empty, 0700, when missing) before the line is built.
  std::vector<std::string> denied;
};

/// The path of a bubblewrap that can create its namespaces here, probed once per program path by
/// running a tmpfs-mounting `bwrap ... -- true` through the runner. Errors, not executed: "confinement
/// unavailable: {}" with "bwrap not found" or the probe's failure.
[[nodiscard]] boost::asio::awaitable<ToolExpected<std::string>> confinement_program(
    ports::SubprocessRunner& runner, std::string cwd);

/// Replaces the program looked up on PATH, or with none restores the lookup. For tests that need a
/// missing or broken wrapper.
void set_confinement_program_for_testing(std::optional<std::string> program);

/// Creates a missing denied folder empty with mode 0700, so nothing can appear there while a
/// confined command runs. Errors: "confinement unavailable: create {}: {}".
[[nodiscard]] ToolExpected<void> prepare_denied_folder(const std::string& folder);

/// The wrapper's command line: the output, exit status and process group are the inner command's
/// (no new session and no pid namespace, so the runner's time-out still ends the whole group);
/// every capability is dropped, so the command cannot unmount what hides a folder.
[[nodiscard]] CommandLine wrapped_command_line(const std::string& program, const ConfinedCommand& command);

}  // namespace mirvak::kernel::tools::acceptance
