// The script gate's child: no input, output read and dropped so the script never stalls on a full pipe,
// and a time limit like the scaffold checks, so a hanging script cannot hold the run for ever.
#include "app/workflow_run/script_gate.hpp"

#include "app/workflow_run/child_run.hpp"
#include "app/workflow_run/confined_child.hpp"
#include "app/workflow_run/run_inputs.hpp"
#include "kernel/engine/workflow/workflow_driver.hpp"
#include "kernel/tools/acceptance/confined_command.hpp"
#include "kernel/tools/quoted_path.hpp"

#include <sstream>
#include <system_error>

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
using kernel::model::workflow::GateVerdict;

namespace {

// A confined gate sees only what its room shows: a script it runs that lies where the room shows
// nothing (a link or a path out of the workspace) fails like any missing file ("exited 2"). Asked after a
// failure only, in a room of its own.
std::string unreached_run_files(const fs::path& workspace, const std::string& cmd) {
  auto regimes = kernel::tools::acceptance::regimes_now();
  if (!regimes || !regimes->any()) return {};
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) return {};
  auto files = shell_run_inputs(root, root, cmd);
  if (!files || files->empty()) return {};
  ChildLine probe{"/bin/sh", {"-c", "for f; do [ -r \"$f\" ] || printf '%s\\n' \"$f\"; done", "sh"}};
  probe.args.insert(probe.args.end(), files->begin(), files->end());
  auto line = confined_child_line(root, root, std::move(probe));
  if (!line) return {};
  ChildCommand command;
  command.program = line->program;
  command.args = line->args;
  command.cwd = root;
  command.env_unset = capture_variables();
  command.keep_bytes = 65536;
  command.limit = std::chrono::seconds(30);
  auto result = run_child_to_end(command);
  if (!result || result->exit_code != 0) return {};
  std::string told;
  std::istringstream names(result->stdout_bytes);
  for (std::string name; std::getline(names, name);) {
    if (!files->contains(name)) continue;
    if (name.starts_with('/')) {
      told += "; " + kernel::tools::quote_path(name) + " lies outside the workspace, which a confined gate cannot reach";
    } else if (auto out = workspace_link_out(root, root, name)) {
      told += "; " + name + " leads out of the workspace to " + kernel::tools::quote_path(out->target.string()) +
              ", which a confined gate cannot reach";
    } else {
      told += "; " + name + " cannot be read by a confined gate";
    }
  }
  return told;
}

}  // namespace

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
  // What the gate's program leaves running would run on inside the next gate.
  command.end_left_behind = true;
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
                           std::to_string(expect_exit) + ")" + unreached_run_files(workspace, cmd));
}

}  // namespace mirvak::app::workflow_run
