// One workspace, one judged beginning. A contract stage holds its workspace's turn from its beginning
// until its change is judged, so that no stage of another request (another mirvak) begins from a change
// nobody judged yet; a request holds it, for as long as it judges what a killed stage left, before
// anything of it runs. The turn is the workspace folder's own lock, which every mirvak takes whatever
// its home and whatever path (a link, a bind mount, the folder moved) led it there, and a lock in
// mirvak's home beside the record of the stage that holds it. The stage is recorded in the home, where
// no command of a stage under protection writes, and in the workspace's `.mirvak/runs`, where a mirvak
// of another home finds it. The records outlive a kill: the next request knows the stage that began
// and was never judged, whatever became of the beginning it kept.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapters/detail/posix_file.hpp"
#include "app/error/error.hpp"
#include "app/workflow_run/workspace_snapshot.hpp"

namespace mirvak::app::workflow_run {

/// Where the turns are kept: "workspace-turns" in mirvak's home, a lock and a record per workspace.
[[nodiscard]] std::filesystem::path workspace_turns_folder(const std::filesystem::path& home);

/// Where a workspace keeps the record of the stage that holds its turn: `.mirvak/runs/workspace-turn`.
[[nodiscard]] std::filesystem::path workspace_turn_record(const std::filesystem::path& workspace);

/// A workspace's turn, held while the object lives.
class WorkspaceTurn {
 public:
  WorkspaceTurn(std::filesystem::path home, std::filesystem::path workspace, std::filesystem::path record,
                adapters::detail::Fd lock, adapters::detail::Fd folder_lock)
      : home_(std::move(home)),
        workspace_(std::move(workspace)),
        record_(std::move(record)),
        lock_(std::move(lock)),
        folder_lock_(std::move(folder_lock)) {}

  /// Records the contract stage `owner` as begun, its beginning already kept: from here until
  /// `stage_judged`, a kill leaves the stage to the next request.
  [[nodiscard]] std::expected<void, Error> stage_began(const StageSnapshotOwner& owner);
  /// The stage's change is judged (or nothing of it ran): nothing of it is left to the next request.
  void stage_judged();
  /// What taking the turn judged: the text of each stage a kill had left unjudged whose change withdrew
  /// an approval.
  [[nodiscard]] const std::vector<std::string>& judged() const { return judged_; }
  std::vector<std::string>& judged() { return judged_; }

 private:
  std::filesystem::path home_;
  std::filesystem::path workspace_;
  std::filesystem::path record_;
  adapters::detail::Fd lock_;
  adapters::detail::Fd folder_lock_;
  std::vector<std::string> judged_;
};

/// Takes the turn of `workspace`: waits while another request judges there, and refuses at once while
/// a contract stage of another request runs there, from whatever home or path ("Workflow '{}'
/// requirement '{}' is running its stage '{}' in this workspace in another mirvak ..."); then judges the
/// stage that began there and ended unjudged, withdrawing the approval it ran under when the beginning
/// it kept does not read, and every other kept snapshot of the workspace (`judge_unended_stages`). A
/// stage of another home, or begun through another path, is compared here with the beginning its home
/// kept, and a change withdraws the approval under this home and path (its own home judges it again for
/// itself). `stopped` ends a wait. Errors also: the home's "workspace-turns" or "stage-snapshots" is no
/// private folder, or a record does not read, each named with the way out.
[[nodiscard]] std::expected<WorkspaceTurn, Error> take_workspace_turn(const std::filesystem::path& home,
                                                                      const std::filesystem::path& workspace,
                                                                      const std::function<bool()>& stopped);

}  // namespace mirvak::app::workflow_run
