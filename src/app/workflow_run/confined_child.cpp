// Workflow children confined like bash commands.
#include "app/workflow_run/confined_child.hpp"

#include <chrono>

#include "adapters/detail/posix_file.hpp"
#include "app/workflow_run/child_run.hpp"
#include "kernel/tools/acceptance/confined_command.hpp"
#include "kernel/tools/acceptance/evidence_capture.hpp"

namespace mirvak::app::workflow_run {

namespace acceptance = kernel::tools::acceptance;

// Turns a child's program and arguments into the line that starts it confined when any regime is
// on, and hands the line back untouched when none is. The program is first resolved to a located
// path, then the confinement builder takes the line, both folders and a probe that runs trial
// commands through run_child_to_end. A caller must keep the returned line until its child has
// ended, since `held` lives in it.
std::expected<ChildLine, Error> confined_child_line(const std::filesystem::path& workspace,
                                                    const std::filesystem::path& cwd, ChildLine line) {
  auto regimes = acceptance::regimes_now();
  if (!regimes) return fail_with(ErrorCode::Failed, regimes.error().message());
  if (!regimes->any()) return line;
  // Unconfined, a missing program fails to start; confined, it must not look like a check that ran.
  auto where = acceptance::locate_program(line.program, cwd.string());
  if (!where) return fail_with(ErrorCode::Failed, adapters::detail::os_text(where.error()));
  line.program = std::move(*where);
  // A probe that cannot start is not an error here: its cause goes into start_error for the
  // builder to judge. Time and kept output are bounded, so a hanging or noisy probe cannot hold up
  // the real child for more than about 30 seconds.
  const auto probe = [&](const kernel::tools::CommandLine& probe_line) {
    ChildCommand command;
    command.program = probe_line.program;
    command.args = probe_line.args;
    command.cwd = workspace;
    command.keep_bytes = 4096;
    command.limit = std::chrono::seconds(30);
    acceptance::ProbeRun run;
    auto result = run_child_to_end(command);
    if (!result) {
      run.start_error = result.error().message();
    } else {
      run.timed_out = result->timed_out;
      run.exit_code = result->exit_code;
      run.stderr_text = std::move(result->stderr_bytes);
    }
    return run;
  };
  auto confined =
      acceptance::confined_command_line_with(kernel::tools::CommandLine{std::move(line.program), std::move(line.args)},
                                             workspace.string(), cwd.string(), probe);
  if (!confined) return fail_with(ErrorCode::Failed, confined.error().message());
  return ChildLine{std::move(confined->program), std::move(confined->args), std::move(confined->held)};
}

std::vector<std::string> capture_variables() {
  return {std::string(acceptance::kCaptureDirVariable), std::string(acceptance::kCaptureKeyVariable)};
}

}  // namespace mirvak::app::workflow_run
