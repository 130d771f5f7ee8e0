// What a confined command finds around it besides the workspace: a private scratch folder of its
// session as its home and temporary folder, mirvak's own home hidden, and the programs mirvak runs
// outside the confinement (bubblewrap, the shell that enters it, git) found once, away from
// everything a confined command can write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools::acceptance {

/// Names mirvak's home folder in use. The composition sets it before a session's first command;
/// unset (or set empty), it is MIRVAK_HOME when that is absolute, else ".mirvak" in HOME.
void set_room_home(std::string home);

/// The canonical home folder, created private (0700) when missing. Error, not executed:
/// "confinement unavailable: {cause}".
[[nodiscard]] ToolExpected<std::string> room_home();

/// The folders below the canonical `workspace` that the way to mirvak's home, as it is named, passes
/// through (the home itself left out), in the order walked: a command that renamed one of them could
/// put a home of its own, with its own configuration, where the next run looks. Error, not executed:
/// "confinement unavailable: mirvak's home {named} is reached through {link}, a link in the workspace
/// that a command could replace" (paths quoted), and those of `room_home`.
[[nodiscard]] ToolExpected<std::vector<std::string>> home_way_in_workspace(std::string_view workspace);

/// The private scratch folder of one session (of the process when `session_id` is empty):
/// "{home}/scratch/{key}", the key short (part of the session id's digest), mode 0700, emptied when
/// this process first uses it and removed when the process ends. Error, not executed: "confinement
/// unavailable: {cause}".
[[nodiscard]] ToolExpected<std::string> session_scratch(std::string_view session_id);

/// Removes the scratch folders this process made; run at exit.
void remove_session_scratches();

enum class TrustedProgram { bubblewrap, shell, git };

/// The absolute, canonical path of a program mirvak itself runs: bwrap and git the first executable
/// on an absolute PATH entry, the shell "/bin/sh"; a candidate that lies inside `workspace` or the
/// home folder is passed over. Looked up once per process, so a program planted later is never run.
/// Error, not executed: "{name} not found" (none outside those folders), or "{path} lies inside the
/// workspace" (found before this workspace was used).
[[nodiscard]] ToolExpected<std::string> trusted_program(TrustedProgram which, std::string_view workspace);

/// Looks every program up now; the composition calls it before a session's first model command.
void settle_trusted_programs(std::string_view workspace);

/// Forgets what was looked up, for tests that change PATH.
void forget_trusted_programs_for_testing();

}  // namespace mirvak::kernel::tools::acceptance
