// Judging a script gate: the (already interpolated) command through "/bin/sh -c" in the workspace.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kernel/model/workflow/gate_verdict.hpp"

namespace mirvak::app::workflow_run {

/// The limit of a script gate, as for the scaffold checks.
inline constexpr std::chrono::milliseconds kScriptGateLimit{300'000};

/// Runs the command with the user's task in MIRVAK_USER_TASK (what "{user_task}" in a script gate
/// refers to), standard input from the null device, confined like a bash command while protection or
/// capture is on, and compares its exit code with `expect_exit` (-1 after a signal). A confinement
/// that cannot be had is a spawn failure. Output is drained and dropped. Past `limit`, or once `stop`
/// says so, the script's process group is killed; a stopped script has no verdict (an error).
/// Failures: "script `{cmd}` spawn failed: {cause}", "script `{cmd}` exited {n} (expected {m})",
/// "script `{cmd}` timed out after {seconds}s". A confined script that exited otherwise is followed by
/// each file it runs that the confinement does not let it read, and why: "; check.sh leads out of the
/// workspace to \"{target}\", which a confined gate cannot reach" or "; {file} cannot be read by a
/// confined gate".
[[nodiscard]] kernel::model::workflow::GateVerdict judge_script_gate(const std::filesystem::path& workspace,
                                                                     const std::string& cmd, std::int32_t expect_exit,
                                                                     std::string_view user_task,
                                                                     std::chrono::milliseconds limit = kScriptGateLimit,
                                                                     std::function<bool()> stop = {});

}  // namespace mirvak::app::workflow_run
