// `mirvak run PROMPT`: one prompt in a new root session, then the process ends.
#pragma once

#include "cli/dispatch.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace mirvak::cli {

/// Resolves the options, composes the session, sends the prompt and a finish request, and waits for
/// the runtime to end. An interrupt, SIGTERM or SIGHUP cancels the running turn and the wait goes on, so the
/// session's records are closed; a further SIGTERM or SIGHUP ends the process at once by that signal.
[[nodiscard]] boost::asio::awaitable<std::expected<ExitCode, std::string>> run_headless(std::string prompt,
                                                                                        RunEnv env);

}  // namespace mirvak::cli
