// The process port: runs a program to completion and collects its output.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/ports/port_errors.hpp"

namespace mirvak::kernel::ports {

/// What a runner sets for every child before the request's own changes. Nobody can answer a
/// command's editor, pager or password prompt: an editor fails at once, a pager passes its text
/// through and git asks for nothing, so the command ends with an error the model can read instead
/// of waiting for its time-out.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kUnattendedEnvironment{{
    {"GIT_EDITOR", "false"},
    {"EDITOR", "false"},
    {"VISUAL", "false"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"PAGER", "cat"},
    {"GIT_PAGER", "cat"},
}};

struct RunRequest {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  /// Changes to the inherited environment, in order: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::chrono::milliseconds> timeout;
  /// The session whose processes this run belongs to; when absent, the request's
  /// MIRVAK_SESSION_ID environment entry names it.
  std::optional<std::string> session_id;
};

struct RunOutcome {
  std::string stdout_text;
  std::string stderr_text;
  /// None when the process ended by a signal or was stopped at the time limit.
  std::optional<int> exit_code;
  bool timed_out = false;
};

/// Thread safety: shared between tasks.
class SubprocessRunner {
 public:
  virtual ~SubprocessRunner() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<RunOutcome, SubprocessError>> run(RunRequest request) = 0;
  /// Ends every process that a finished run of the session left running.
  [[nodiscard]] virtual boost::asio::awaitable<void> cleanup(std::string session_id) = 0;
};

}  // namespace mirvak::kernel::ports
