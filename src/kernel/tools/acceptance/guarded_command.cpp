// Screening, confinement and evidence capture around one bash command.
#include "kernel/tools/acceptance/guarded_command.hpp"

#include <limits.h>
#include <stdlib.h>

#include "kernel/tools/acceptance/allowed_command.hpp"
#include "kernel/tools/acceptance/confinement.hpp"
#include "kernel/tools/acceptance/evidence_capture.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

using error::Error;

std::string canonical_or_same(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

boost::asio::awaitable<ToolExpected<CommandLine>> guarded_command_line(std::string command,
                                                                       model::ToolContext context) {
  const bool protection = acceptance_protection_enabled();
  const bool allowed = protection && is_exact_acceptance_command(command, context.workspace_root);
  if (protection && !allowed && names_protected_asset(command)) {
    co_return std::unexpected(Error::tool_not_executed(kProtectedAssetMessage));
  }
  const bool protect = protection && !allowed;
  auto capture = capture_configured();
  if (!capture) co_return std::unexpected(capture.error());
  ConfinedCommand confined{shell_command_line(command), {}};
  if (!protect && !*capture) co_return confined.inner;

  // Settled first, so that a missing wrapper leaves nothing created and nothing recorded.
  if (!context.subprocess_runner) {
    co_return std::unexpected(Error::tool_not_executed("confinement unavailable: no process runner"));
  }
  auto probing = confinement_program(*context.subprocess_runner, context.workspace_root);
  auto found = co_await std::move(probing);
  if (!found) co_return std::unexpected(found.error());
  const std::string program = std::move(*found);

  if (protect) {
    const std::string base = canonical_or_same(context.workspace_root);
    for (const char* folder : {"/.mirvak/acceptance", "/.mirvak/acceptance-results/artifacts"}) {
      confined.denied.push_back(base + folder);
      auto made = prepare_denied_folder(confined.denied.back());
      if (!made) co_return std::unexpected(made.error());
    }
  }
  const CommandLine as_recorded = protect ? wrapped_command_line(program, confined) : confined.inner;
  auto recorded = record_execution_manifest(context.workspace_root, context.session_id, as_recorded);
  if (!recorded) co_return std::unexpected(recorded.error());
  if (*recorded) {
    auto folder = canonical_capture_folder(**recorded);
    if (!folder) co_return std::unexpected(folder.error());
    confined.denied.push_back(std::move(*folder));
  }
  if (confined.denied.empty()) co_return confined.inner;
  co_return wrapped_command_line(program, confined);
}

}  // namespace mirvak::kernel::tools::acceptance
