// The `workflow` commands: compile, approve, verify, diff and rebind.
#pragma once

#include "cli/dispatch.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace mirvak::cli {

/// Runs one `workflow` subcommand; its text result is printed on standard output, an error is
/// returned as its display text.
[[nodiscard]] boost::asio::awaitable<std::expected<ExitCode, std::string>> run_workflow(WorkflowSub sub,
                                                                                        RunEnv env);

/// The workflow folder: `out` when given, else ".mirvak/workflows/{workflow_id}" (relative).
[[nodiscard]] Path workflow_out_dir(const std::optional<Path>& out, const std::string& workflow_id);

}  // namespace mirvak::cli
