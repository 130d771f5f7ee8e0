// bash: runs one shell command in the workspace through the process-runner port.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/model/tool.hpp"

namespace mirvak::kernel::tools {

inline constexpr std::uint64_t kBashDefaultTimeoutSecs = 60;
inline constexpr std::uint64_t kBashMaxTimeoutSecs = 600;
inline constexpr std::size_t kBashOutputCap = 100'000;

/// A program and its arguments, as the runner starts them.
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
  /// Kept alive by whoever runs the line until the command has ended: what the command's confinement
  /// puts back then (acceptance/room_modes.hpp). Not part of what the line is.
  std::shared_ptr<const void> held = nullptr;
  friend bool operator==(const CommandLine& a, const CommandLine& b) {
    return a.program == b.program && a.args == b.args;
  }
};

/// The POSIX shell form of a command: `sh -c COMMAND` where /bin/sh is bash, otherwise (Debian's
/// sh is dash) bash in POSIX mode, `bash --posix -c COMMAND`, so commands behave as they would
/// under a bash-backed sh. Falls back to `sh -c` when no bash is installed.
[[nodiscard]] CommandLine shell_command_line(const std::string& command);

/// Environment changes of a child: a value sets the variable, none removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// Appends the agent variables every tool child gets: MIRVAK_WORKSPACE, MIRVAK_SESSION_ID,
/// MIRVAK_BIN (when the program's own path is known) and MIRVAK_SRC.
void inject_agent_env(EnvChanges& env, std::string_view workspace, std::string_view session_id);

class BashTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] std::uint8_t selection_priority() const override;
  /// "exit N" when the command's exit status (the "[exit N]" line closing its output) is not 0.
  [[nodiscard]] std::optional<std::string> result_status(std::string_view output) const override;
  /// Uses the context's workspace, session id and subprocess runner. The child is killed when the
  /// returned awaitable is abandoned.
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
};

/// The tool's answer for a finished command: stdout (cut to 100000 bytes at a character
/// boundary, then "\n... [truncated]\n"), "\n[stderr]\n" and stderr when there is any, and
/// "\n[exit {}]\n" (-1 without an exit code).
[[nodiscard]] std::string format_bash_output(std::string_view stdout_bytes, std::string_view stderr_bytes,
                                             std::optional<int> exit_code);

}  // namespace mirvak::kernel::tools
