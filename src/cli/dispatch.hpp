// Routes a parsed command to its branch and turns the outcome into an exit status.
#pragma once

#include "cli/cli.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace mirvak::cli {

/// The component's exit code; 0 is success.
using ExitCode = std::uint8_t;

/// 0 stays 0; every other code ends the process with status 1.
constexpr int to_process_status(ExitCode code) { return code == 0 ? 0 : 1; }

/// Runs one command. An error is its display text; the caller prints it behind "error: ".
[[nodiscard]] std::expected<ExitCode, std::string> run(const Cli& cli);

}  // namespace mirvak::cli
