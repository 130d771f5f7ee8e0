// Routes a parsed command to its branch and turns the outcome into an exit status.
#pragma once

#include "cli/cli.hpp"
#include "kernel/async/blocking_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace mirvak::kernel::engine {
struct TurnOutcome;
}

namespace mirvak::cli {

/// The component's exit code; 0 is success.
using ExitCode = std::uint8_t;

/// 0 stays 0; every other code ends the process with status 1.
constexpr int to_process_status(ExitCode code) { return code == 0 ? 0 : 1; }

/// What a command runs on: the main scheduler's executor and its blocking-work pool.
struct RunEnv {
  boost::asio::any_io_executor executor;
  kernel::async::BlockingHandle blocking;
};

/// Status 1 when the session is incomplete or a model call failed; tool errors do not count.
[[nodiscard]] std::expected<ExitCode, std::string> finish_run_command(
    const std::expected<kernel::engine::TurnOutcome, std::string>& outcome);

/// Runs one command. An error is its display text; the caller prints it behind "error: ".
[[nodiscard]] boost::asio::awaitable<std::expected<ExitCode, std::string>> run(Cli cli, RunEnv env);

}  // namespace mirvak::cli
