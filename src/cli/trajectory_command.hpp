// The `trajectory` commands: export a workflow run's content-minimised trajectory, verify one.
#pragma once

#include "cli/dispatch.hpp"

#include <expected>
#include <string>

namespace mirvak::cli {

/// Runs one `trajectory` subcommand: the text result is printed on standard output, an error is
/// returned as its display text.
[[nodiscard]] std::expected<ExitCode, std::string> run_trajectory(const TrajectorySub& sub);

}  // namespace mirvak::cli
