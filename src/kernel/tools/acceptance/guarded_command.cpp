// Screening, confinement and evidence capture around one bash command.
#include "kernel/tools/acceptance/guarded_command.hpp"

#include "kernel/tools/acceptance/allowed_command.hpp"
#include "kernel/tools/acceptance/confinement.hpp"
#include "kernel/tools/acceptance/evidence_capture.hpp"
#include "kernel/tools/acceptance/protected_access.hpp"
#include "kernel/tools/acceptance/protected_folders.hpp"

namespace mirvak::kernel::tools::acceptance {

using error::Error;

// Both parameters are taken by value: the coroutine keeps them in its frame, so they are still
// there after the wait for the confinement program. The steps go from refusing to creating to
// recording, and an error at one of them ends the call with no command line to run.
boost::asio::awaitable<ToolExpected<CommandLine>> guarded_command_line(std::string command,
                                                                       model::ToolContext context) {
  const bool protection = acceptance_protection_enabled();
  // The hidden suite never runs from inside a session: the allowed acceptance run names it too.
  if (protection && names_protected_asset(command)) {
    co_return std::unexpected(Error::tool_not_executed(protected_asset_message(context)));
  }
  // A half-made capture setting is an error here, with protection off too, so the command fails
  // instead of running unrecorded.
  auto capture = capture_configured();
  if (!capture) co_return std::unexpected(capture.error());
  CommandLine inner = shell_command_line(command);
  if (!protection && !*capture) co_return inner;

  // Settled first, so that a missing wrapper leaves nothing created and nothing recorded.
  if (!context.subprocess_runner) {
    co_return std::unexpected(
        Error::tool_not_executed(std::string(error::kConfinementUnavailable) + "no process runner"));
  }
  auto probing = confinement_program(*context.subprocess_runner, context.workspace_root);
  auto found = co_await std::move(probing);
  if (!found) co_return std::unexpected(found.error());
  const std::string program = std::move(*found);

  const auto folders = ProtectedFolders::of_workspace(context.workspace_root);
  ConfinedCommand confined{std::move(inner), {}, folders->workspace()};
  if (auto furnished = furnish_room(confined, context.session_id); !furnished) {
    co_return std::unexpected(furnished.error());
  }
  if (protection) {
    auto hidden = folders->folders_to_hide(/*acceptance=*/true, /*capture=*/false);
    if (!hidden) co_return std::unexpected(hidden.error());
    confined.denied = std::move(*hidden);
  }
  // The manifest holds the line as it stands before the capture folder is denied. With both
  // regimes on, the recorded line denies the two acceptance folders, and the line returned at the
  // end denies those two and the capture folder.
  const CommandLine as_recorded = protection ? wrapped_command_line(program, confined) : confined.inner;
  auto recorded = record_execution_manifest(context.workspace_root, context.session_id, as_recorded);
  if (!recorded) co_return std::unexpected(recorded.error());
  if (*recorded) {
    // Asks for the capture folder alone: the acceptance folders are already in confined.denied and
    // would be listed twice.
    auto hidden = folders->folders_to_hide(/*acceptance=*/false, /*capture=*/true);
    if (!hidden) co_return std::unexpected(hidden.error());
    confined.denied.insert(confined.denied.end(), hidden->begin(), hidden->end());
  }
  if (confined.denied.empty()) co_return confined.inner;
  co_return wrapped_command_line(program, confined);
}

}  // namespace mirvak::kernel::tools::acceptance
