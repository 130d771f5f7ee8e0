// Confining a workspace program as the regimes on require.
#include "kernel/tools/acceptance/confined_command.hpp"

#include "kernel/tools/acceptance/evidence_capture.hpp"
#include "kernel/tools/acceptance/protected_folders.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

ToolExpected<CommandLine> wrap(std::string program, CommandLine line, std::string_view workspace,
                               const Regimes& regimes) {
  auto denied = ProtectedFolders::of_workspace(workspace)->folders_to_hide(regimes.protection, regimes.capture);
  if (!denied) return std::unexpected(denied.error());
  return wrapped_command_line(program, ConfinedCommand{std::move(line), std::move(*denied)});
}

}  // namespace

ToolExpected<Regimes> regimes_now() {
  auto capture = capture_configured();
  if (!capture) return std::unexpected(capture.error());
  return Regimes{acceptance_protection_enabled(), *capture};
}

boost::asio::awaitable<ToolExpected<CommandLine>> confined_command_line(CommandLine line, model::ToolContext context) {
  auto regimes = regimes_now();
  if (!regimes) co_return std::unexpected(regimes.error());
  if (!regimes->any()) co_return line;
  if (!context.subprocess_runner) {
    co_return std::unexpected(error::Error::tool_not_executed("confinement unavailable: no process runner"));
  }
  auto probing = confinement_program(*context.subprocess_runner, context.workspace_root);
  auto program = co_await std::move(probing);
  if (!program) co_return std::unexpected(program.error());
  co_return wrap(std::move(*program), std::move(line), context.workspace_root, *regimes);
}

ToolExpected<CommandLine> confined_command_line_with(CommandLine line, std::string_view workspace,
                                                     const std::function<ProbeRun(const CommandLine&)>& probe) {
  auto regimes = regimes_now();
  if (!regimes) return std::unexpected(regimes.error());
  if (!regimes->any()) return line;
  auto program = confinement_program_with(probe);
  if (!program) return std::unexpected(program.error());
  return wrap(std::move(*program), std::move(line), workspace, *regimes);
}

}  // namespace mirvak::kernel::tools::acceptance
