// A stage's change is judged wherever the stage ends: before each of its gates, when it completes,
// halts or fails, and, when its mirvak was stopped before it could judge (a kill), by the next
// workflow request in its workspace before anything of that request runs, whatever its task.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"
#include "app/workflow_run/workspace_snapshot.hpp"

namespace mirvak::app::workflow_run {

/// A change found, or a comparison that could not run: the failure text, once the approval the stage
/// ran under is withdrawn (or why withdrawing it failed).
struct StageOverstep {
  std::string text;
  bool withdrawn = false;
  /// What the withdrawal names: the files, or what stopped the comparison.
  std::vector<std::string> named;
};

/// Whether `a` and `b` are one folder (device and inode), whatever path reaches each (a link, a bind
/// mount, the folder moved); equal paths are one folder even when neither is there.
[[nodiscard]] bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

/// Compares the workspace with `began`, the beginning of the stage `owner` names. None when nothing
/// outside its write workset changed; else the approval is withdrawn and the text names the files
/// ("{files} changed outside the write workset '{}' of stage '{}' since the stage began; the
/// workflow's approval is withdrawn: ...") or what stopped the comparison ("Workflow stage '{}' cannot
/// be compared with its start: {cause}; the workflow's approval is withdrawn: ..."), which the
/// withdrawal names in the files' place. What the stage added among the files by which git decides what
/// to run (a `.git` file, a repository's config, commondir, hook or what lies in its info), which git
/// outside the stage would read as the user, is removed, and the files' text says so: "; the repository
/// settings it added, which git outside the stage would run, were removed: {files}".
[[nodiscard]] std::optional<StageOverstep> judge_stage_change(const std::filesystem::path& home,
                                                              const StageSnapshotOwner& owner,
                                                              const WorkspaceSnapshot& began);

/// Why no stage of another request begins while the stage `owner` names runs in its workspace:
/// "Workflow '{}' requirement '{}' is running its stage '{}' in this workspace in another mirvak, ...".
[[nodiscard]] std::string stage_running_elsewhere(const StageSnapshotOwner& owner);

/// When the approval of `workflow_id` for `workspace` was withdrawn: "the approval of workflow '{}' was
/// withdrawn because a stage changed {what the withdrawal names} outside its write workset; review the
/// change and approve the workflow again with `mirvak workflow approve --ir {its IR}`".
[[nodiscard]] std::optional<std::string> approval_withdrawn_text(const std::filesystem::path& home,
                                                                 const std::filesystem::path& workspace,
                                                                 std::string_view workflow_id,
                                                                 std::string_view ir_sha256);

/// Judges the kept snapshot of every stage of `workspace` (the folder, by whatever path it was kept)
/// that ended without its judgement, then drops it, whatever became of the approval's record since. A
/// change found through another path of the folder withdraws the approval under this path as well. Errors:
/// withdrawing an approval failed (the snapshot stays, to be judged again); the run of one is under way
/// in another mirvak (`stage_running_elsewhere`); a kept snapshot that does not read, whose workspace
/// nobody can tell, named with the way out.
/// The text of each judgement that withdrew an approval goes to `judged` when given.
[[nodiscard]] std::expected<void, Error> judge_unended_stages(const std::filesystem::path& home,
                                                              const std::filesystem::path& workspace,
                                                              std::vector<std::string>* judged = nullptr);

}  // namespace mirvak::app::workflow_run
