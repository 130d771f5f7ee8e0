// `mirvak` without a subcommand: the REPL, one session after another until the user leaves.
#pragma once

#include "cli/dispatch.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace mirvak::cli {

/// Resumes the workspace's latest root session, or opens a new one, and opens a fresh one after
/// each "/new". A latest session that can no longer call the model is left as it is and a new
/// session opened, with a notice naming it.
[[nodiscard]] boost::asio::awaitable<std::expected<ExitCode, std::string>> run_interactive(RunEnv env);

}  // namespace mirvak::cli
