// bash: runs one shell command in the workspace through the process-runner port.
#include "kernel/tools/bash.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "kernel/model/tool_args.hpp"
#include "kernel/ports/subprocess_runner.hpp"
#include "kernel/tools/acceptance/guarded_command.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/tool_arguments.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

// Runs one shell command for an agent and turns what came of it into a single text. The dispatch
// decodes the arguments, limits the timeout, obtains a guarded command line, fills a run request
// with the agent's environment and awaits the runner, returning early with an error wherever a
// step fails. The formatter closes its text with an "[exit N]" line, and the status reader later
// parses that same line, so the two must change together. The shell used for plain command lines
// is chosen once and shared by later calls.
constexpr std::string_view kTruncatedMarker = "\n... [truncated]\n";

std::string own_executable() {
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so the string is built from the returned length. A
  // failure gives an empty string, on which inject_agent_env leaves MIRVAK_BIN out.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

/// Where the kernel's sources were when the program was built.
std::string kernel_source_dir() {
#ifdef MIRVAK_KERNEL_SOURCE_DIR
  return MIRVAK_KERNEL_SOURCE_DIR;
#else
  std::string_view file = __FILE__;
  constexpr std::string_view kTail = "/tools/bash.cpp";
  // Cutting the tail turns "/x/kernel/tools/bash.cpp" into "/x/kernel"; a path with another ending
  // is returned whole.
  if (file.ends_with(kTail)) file.remove_suffix(kTail.size());
  return std::string(file);
#endif
}

struct Shell {
  std::string program;
  std::vector<std::string> leading_args;
};

// The static is initialized on first use, so a later change of /bin/sh has no effect on a running
// process.
const Shell& posix_shell() {
  static const Shell shell = [] {
    if (char* resolved = ::realpath("/bin/sh", nullptr)) {
      const std::string_view path(resolved);
      // `path` only views the buffer realpath allocated, so the test has to come before the free.
      const bool is_bash = path.ends_with("/bash");
      ::free(resolved);
      if (is_bash) return Shell{"sh", {"-c"}};
    }
    for (const char* bash : {"/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash"}) {
      if (::access(bash, X_OK) == 0) return Shell{bash, {"--posix", "-c"}};
    }
    return Shell{"sh", {"-c"}};
  }();
  return shell;
}

}  // namespace

CommandLine shell_command_line(const std::string& command) {
  const Shell& shell = posix_shell();
  CommandLine line{shell.program, shell.leading_args};
  // The command stays one argument, whatever spaces or quotes it holds; the shell alone splits it.
  line.args.push_back(command);
  return line;
}

std::string format_bash_output(std::string_view stdout_bytes, std::string_view stderr_bytes,
                               std::optional<int> exit_code) {
  std::string out = text::utf8_lossy(stdout_bytes);
  // The cap applies to the decoded text, which can be longer than the raw bytes, because an
  // invalid byte may become a longer replacement character. Only stdout is cut.
  if (out.size() > kBashOutputCap) {
    out.resize(text::truncate_bytes(out, kBashOutputCap).size());
    out += kTruncatedMarker;
  }
  if (!stderr_bytes.empty()) {
    out += "\n[stderr]\n";
    out += text::utf8_lossy(stderr_bytes);
  }
  out += "\n[exit " + std::to_string(exit_code.value_or(-1)) + "]\n";
  return out;
}

void inject_agent_env(EnvChanges& env, std::string_view workspace, std::string_view session_id) {
  env.emplace_back("MIRVAK_WORKSPACE", text::utf8_lossy(workspace));
  env.emplace_back("MIRVAK_SESSION_ID", std::string(session_id));
  if (std::string bin = own_executable(); !bin.empty()) env.emplace_back("MIRVAK_BIN", text::utf8_lossy(bin));
  env.emplace_back("MIRVAK_SRC", kernel_source_dir());
}

std::string BashTool::name() const { return "bash"; }

std::string BashTool::description() const {
  return "Run a shell command in the workspace. Returns stdout (truncated). Stderr is appended on a "
         "separate line. Timeout defaults to 60s; max 600s. Commands run via `sh -c`. Background "
         "descendants belong to the current session and are stopped when it ends; redirect their "
         "stdout and stderr so the starting command can return.";
}

nlohmann::json BashTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"command", {{"type", "string"}, {"description", "Shell command string."}}},
            {"timeout_secs",
             {{"type", "integer"},
              {"minimum", 1},
              {"maximum", 600},
              {"description", "Optional timeout in seconds (default 60, max 600)."}}}}},
          {"required", {"command"}},
          {"additionalProperties", false}};
}

model::EffectClass BashTool::effect_class() const { return model::EffectClass::non_observation; }

std::uint8_t BashTool::selection_priority() const { return 255; }

std::optional<std::string> BashTool::result_status(std::string_view output) const {
  constexpr std::string_view kExit = "\n[exit ";
  // The last marker is taken, since the command may print such a line itself: in "[exit 3]"
  // followed by the closing "[exit 0]", the 0 counts.
  const auto at = output.rfind(kExit);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = output.substr(at + kExit.size());
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view code = rest.substr(0, close);
  int value = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  // The whole of the bracket must be a number, so "1x" gives no status; neither does 0, which
  // means success.
  if (ec != std::errc{} || end != code.data() + code.size() || value == 0) return std::nullopt;
  return "exit " + std::string(code);
}

boost::asio::awaitable<model::ToolResult> BashTool::dispatch_json(nlohmann::json arguments,
                                                                  model::ToolContext context) const {
  auto args = decode_arguments<model::BashArgs>(name(), arguments);
  if (!args) co_return std::unexpected(args.error());
  if (!context.subprocess_runner) {
    co_return std::unexpected(Error::tool("bash requires a subprocess runner in ToolContext"));
  }
  // A request for 900 seconds becomes 600, and no request becomes 60.
  const std::uint64_t timeout_secs =
      args->timeout_secs ? std::min(*args->timeout_secs, kBashMaxTimeoutSecs) : kBashDefaultTimeoutSecs;
  auto guarding = acceptance::guarded_command_line(args->command, context);
  auto line = co_await std::move(guarding);
  if (!line) co_return std::unexpected(line.error());

  ports::RunRequest request;
  // Only the program and arguments are moved out. `line` itself stays in the coroutine frame, so
  // what its `held` keeps alive lasts until the command has ended.
  request.program = std::move(line->program);
  request.args = std::move(line->args);
  request.cwd = context.workspace_root;
  inject_agent_env(request.env, context.workspace_root, context.session_id);
  // The capture key must never reach a command.
  request.env.emplace_back("MIRVAK_PLAYWRIGHT_CAPTURE_DIR", std::nullopt);
  request.env.emplace_back("MIRVAK_PLAYWRIGHT_CAPTURE_KEY", std::nullopt);
  request.timeout = std::chrono::seconds(timeout_secs);

  // Started apart from the co_await: g++ 12 mishandles temporaries inside a co_await expression.
  auto running = context.subprocess_runner->run(std::move(request));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(Error::tool(outcome.error().to_string()));
  // A timeout is an error without the command's output, whereas a non-zero exit is an ordinary
  // result whose closing line carries the code.
  if (outcome->timed_out) {
    co_return std::unexpected(Error::tool("timeout after " + std::to_string(timeout_secs) + "s"));
  }
  co_return format_bash_output(outcome->stdout_text, outcome->stderr_text, outcome->exit_code);
}

}  // namespace mirvak::kernel::tools
