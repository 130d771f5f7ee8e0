// The script gate's child: no input, output read and dropped so the script never stalls on a full pipe,
// and a time limit like the scaffold checks, so a hanging script cannot hold the run for ever.
#include "app/workflow_run/script_gate.hpp"

#include "app/workflow_run/child_run.hpp"
#include "app/workflow_run/confined_child.hpp"
#include "kernel/engine/workflow/workflow_driver.hpp"

namespace mirvak::app::workflow_run {

using kernel::model::workflow::GateVerdict;

GateVerdict judge_script_gate(const std::filesystem::path& workspace, const std::string& cmd, std::int32_t expect_exit,
                              std::string_view user_task, std::chrono::milliseconds limit, std::function<bool()> stop) {
  // The script is the project's own: confined like a bash command while protection or capture is on.
  auto line = confined_child_line(workspace, workspace, ChildLine{"/bin/sh", {"-c", cmd}});
  if (!line) return GateVerdict::fail("script `" + cmd + "` spawn failed: " + line.error().message());
  ChildCommand command;
  command.program = std::move(line->program);
  command.args = std::move(line->args);
  command.cwd = workspace;
  command.env_unset = capture_variables();
  command.env_set[std::string(kernel::engine::kUserTaskVariable)] = std::string(user_task);
  command.keep_bytes = 0;
  command.limit = limit;
  command.stop = std::move(stop);
  auto result = run_child_to_end(command);
  if (!result) return GateVerdict::fail("script `" + cmd + "` spawn failed: " + result.error().message());
  if (result->stopped) return GateVerdict::error("script `" + cmd + "` stopped");
  if (result->timed_out) {
    return GateVerdict::fail("script `" + cmd + "` timed out after " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
  }
  const int code = result->exit_code.value_or(-1);
  if (code == expect_exit) return GateVerdict::pass();
  return GateVerdict::fail("script `" + cmd + "` exited " + std::to_string(code) + " (expected " +
                           std::to_string(expect_exit) + ")");
}

}  // namespace mirvak::app::workflow_run
