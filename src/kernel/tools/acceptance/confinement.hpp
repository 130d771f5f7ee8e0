// Confinement of a command line on Linux: bubblewrap with a session, and pid, network (loopback
// only), IPC and UTS namespaces and a fresh /proc of its own (/proc/sys read-only), no capabilities,
// no key management, the whole file system read-only but for the workspace and the session's
// scratch folder, a minimal /dev, the folders that hold the user's sockets, the host's network
// interface names and mirvak's home covered, an environment of named variables only, an empty,
// read-only, inaccessible tmpfs over each denied folder, and the workspace and every folder between
// it and a denied one or mirvak's home bound in place, so that none of them can be renamed or
// removed from inside.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/tools/acceptance/room_modes.hpp"
#include "kernel/tools/acceptance/shown_folders.hpp"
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
  /// The shell that enters the wrapper and the confined command (an absolute path).
  std::string shell = "/bin/sh";
  /// mirvak's canonical home, hidden but for the scratch folder where that is not seen in /tmp; none:
  /// nothing hidden.
  std::string home;
  /// Canonical folders below the workspace on the way to mirvak's home (`home_way_in_workspace`), kept
  /// in place like those on the way to a denied folder.
  std::vector<std::string> home_way;
  /// The session's private scratch folder, writable, given as HOME and TMPDIR; none: neither is set.
  /// Where the room's /tmp is a cover of its own, the folder is bound there under its own name, so
  /// that the sockets programs make below it fit their 107 bytes whatever the length of its path.
  std::string scratch;
  /// A file holding the room's system-call filter (`key_filter_file`); none: no filter.
  std::string filter;
  /// Further variables set inside.
  std::vector<std::pair<std::string, std::string>> setenv;
  /// Canonical folders that hold the sockets of the user's session (temporary and runtime folders, the
  /// user's home), and those of sysfs that name the host's network interfaces: each is covered by an
  /// empty, read-only folder. One at or below the workspace, or
  /// below mirvak's home, is left as it is.
  std::vector<std::string> covered;
  /// Folders below a covered one that the room's programs need (the PATH's, Playwright's browsers),
  /// shown again read-only. One whose place or source lies in the workspace, mirvak's home or a
  /// denied folder is left out.
  std::vector<ShownFolder> shown;
  /// Canonical files and folders in the workspace bound read-only onto themselves once the workspace is
  /// bound: what mirvak reads later to judge the command's stage, and what git or mirvak outside the
  /// room reads as the user, which the command may neither change nor move away.
  std::vector<std::string> read_only;
  /// Folders below a read-only one that the room's programs write in, bound writable again.
  std::vector<std::string> writable;
  /// Variables of mirvak's environment the room does not get.
  std::vector<std::string> unset;
  /// The modes of the workspace and of `home_way` when mirvak's home lies in the workspace, put back
  /// once the command has ended (the command line holds them); none: nothing to keep.
  std::shared_ptr<const KeptModes> kept_modes;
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

/// The path of a bubblewrap that can create its namespaces here (`trusted_program`, found once),
/// probed once per program path by running `probe_command_line` through the runner from the
/// workspace `cwd`. Errors, not executed: "confinement unavailable: {}" with the lookup's or the
/// probe's failure.
[[nodiscard]] boost::asio::awaitable<ToolExpected<std::string>> confinement_program(
    std::shared_ptr<ports::SubprocessRunner> runner, std::string cwd);

/// The same for a caller outside the asynchronous runtime: `run` runs the probe's command line.
[[nodiscard]] ToolExpected<std::string> confinement_program_with(
    std::string_view workspace, const std::function<ProbeRun(const CommandLine&)>& run);

/// Replaces the program looked up on PATH, or with none restores the lookup. For tests that need a
/// missing or broken wrapper.
void set_confinement_program_for_testing(std::optional<std::string> program);

/// The line to start. The command is the first process of its pid namespace and of a session of its
/// own, without a controlling terminal: when it ends, the kernel ends everything it left running, so
/// no background job outlives it, and nothing inside can type into the user's terminal. The wrapper
/// dies with its parent and takes the namespace along, so the runner's time-out and group kill still
/// end everything inside; every capability is dropped, so nothing inside can unmount what hides a
/// folder or write where the file system is read-only. The wrapper is entered through the shell,
/// which hands the command its standard output and error on descriptors 3 and 4, so that the
/// wrapper's own messages are not shown, and opens the filter file, when there is one, on 5 for the
/// wrapper to load. MIRVAK_BIN is not passed in.
[[nodiscard]] CommandLine wrapped_command_line(const std::string& program, const ConfinedCommand& command);

/// Fills in the room of a session's command (the empty id: of the process): the trusted shell,
/// mirvak's home to hide and the folders on the way to it, the session's scratch folder, the
/// key-management filter, PLAYWRIGHT_BROWSERS_PATH where it is not set, so that Playwright still finds
/// the browsers of the real home, mirvak's settings for editors and pagers
/// (`ports::kUnattendedEnvironment`), the folders to cover (the host's interface names among them) and
/// to show again (`show_program_folder`, bounded by the workspace and the scratch folder
/// as writable), and every variable of mirvak's environment that is not one of the room's, each
/// named: PATH, TERM, the locale's, TZ, CI, the colour settings, the Playwright settings a run needs
/// and the variables mirvak itself sets for its commands; under protection, the workspace's `.mirvak`
/// (but for its `playwright-runs` and `acceptance-results`) and the files by which git decides what to
/// run in the workspace's repositories (`repository_settings`) bound read-only. Errors, not executed: those of
/// `trusted_program`, `room_home`, `home_way_in_workspace`, `session_scratch` and `key_filter_file`, and
/// "confinement unavailable: mirvak's home {home} is the workspace itself, …" (quoted).
[[nodiscard]] ToolExpected<void> furnish_room(ConfinedCommand& command, std::string_view session_id);

}  // namespace mirvak::kernel::tools::acceptance
