// `companion serve`: every session (or, with --session-id, one) served to the paired phone until stopped.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/dispatch.hpp"

namespace mirvak::cli {

/// Loads the options from the home folder (`default_home`) and serves the session; the text is
/// "companion session {} stopped".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_companion_serve_session(
    std::string session_id, RunEnv env);

/// Loads the options from the home folder and serves every session over the multi-session
/// protocol; the text is "companion Host stopped".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_companion_serve_host(RunEnv env);

}  // namespace mirvak::cli
