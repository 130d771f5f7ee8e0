// What a stage may not change: the workspace outside its write workset as it stood when the stage
// began (the files git tracks and the untracked ones it does not ignore, the `.git` and the files of
// the repository that decide what git runs), compared before each of its gates and when it ends.
// Whatever route a change takes (a script, make, tar, an import, a configuration file), it is the
// same change of the same file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"

namespace mirvak::app::workflow_run {

/// One path as the file system shows it, a link not followed. Type, permissions, size, times, device
/// and inode tell a change without reading the file; a file written within the time stamps'
/// resolution of the snapshot carries its digest too, since a later write may leave its times as they
/// were.
struct PathState {
  /// Type and permission bits; 0 when nothing is there.
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  /// A link's target.
  std::string link;
  /// The content's digest, only for a file written just before the snapshot.
  std::string sha256;
};

/// How a workspace is listed: through git, with what decides which files it ignores fixed when the
/// stage began, or every file when the workspace is no git work tree.
struct WorkspaceListing {
  bool git = false;
  std::string git_dir;
  /// The folder whose objects, refs and configuration `git_dir` shares (itself but in a linked
  /// worktree).
  std::string common_dir;
  std::string work_tree;
  /// The repository's info/exclude.
  std::string exclude_file;
  /// core.excludesFile of the user's and the system's configuration, or git's default; never the
  /// repository's own, which the workspace's commands can write.
  std::string excludes_file;
  /// mirvak's home: its own records, wherever it lies in the workspace.
  std::string home;
};

struct WorkspaceSnapshot {
  WorkspaceListing listing;
  /// By path relative to the workspace ("/" separated), or absolute for a repository file outside it;
  /// a nested repository's files are listed like the workspace's own.
  std::map<std::string, PathState> paths;
  /// What git ignores: files, and folders (ending in "/") it does not look into.
  std::set<std::string> ignored;
};

/// The workspace as it stands, listed as `listing` says, or as found when none is given. Besides
/// what git lists: what each repository nested in the workspace holds (an embedded one, a submodule's
/// checkout, and those nested in them), listed by its own git (every file in it where that git cannot
/// list it), with its `.git` and the files of its repository folder that decide what git runs; the
/// `.git` itself, whatever its form, and in the repository's folder and its
/// common folder (and in each of their worktrees and modules) the files that decide what git runs:
/// "config", "config.worktree", "hooks" and "info" (and the top folder's "commondir"); of what a commit
/// changes only the folders "objects" and "refs" and every folder below them, by type and mode alone
/// (none of the files, logs, index or HEAD); the workspace itself (".") with every folder a listed path
/// lies in, by type, mode and inode; and every other folder others may write to, outside what git
/// ignores and the `.git`. Left out: mirvak's home `home` wherever it lies
/// (where it is the workspace itself, the home's own entries), mirvak's own records (.mirvak/runs,
/// .mirvak/playwright-runs, .mirvak/acceptance-results) and the protected folders. Error: "list the
/// workspace: {cause}".
[[nodiscard]] std::expected<WorkspaceSnapshot, Error> snapshot_workspace(const std::filesystem::path& workspace,
                                                                         const std::filesystem::path& home,
                                                                         const WorkspaceListing* listing = nullptr);

/// The paths added, removed or changed since `before` that `writable` does not allow, sorted (a folder
/// only as it was: one added is told by what was added in it, unless others may write to it; a folder
/// a commit writes in by its mode, as long as it is there, and one added only when others may write to
/// it and the repository's core.sharedRepository does not ask git for that); the
/// repositories' (every `.git` and what lies in it, or outside the workspace) are never allowed. A file
/// that decides what git ignores (a .gitignore, info/exclude) is compared like any other; once one
/// changed, whatever git now ignores and did not before is taken for added. When the workspace cannot
/// be listed now, the paths of `before` that changed, if any, are the change; else the listing's
/// error, as for `snapshot_workspace`.
[[nodiscard]] std::expected<std::vector<std::string>, Error> changed_since(
    const std::filesystem::path& workspace, const WorkspaceSnapshot& before,
    const std::function<bool(std::string_view)>& writable);

/// Whose a kept snapshot is and what its stage may write: enough to judge it and to withdraw the
/// approval it was taken under, wherever the stage ended.
struct StageSnapshotOwner {
  /// The canonical workspace.
  std::string workspace;
  std::string workflow_id;
  std::string ir_sha256;
  /// What tells the approval the snapshot was taken under from an earlier or a later one.
  std::string approval;
  std::string stage_id;
  std::string workset;
  /// The workset's write patterns, placeholders replaced.
  std::vector<std::string> write;
  /// The requirement the stage runs for, and the name of its run's folder below the home's "sessions";
  /// empty in a snapshot kept by an older mirvak.
  std::string req_id;
  std::string run;
};

/// `owner` as one line of JSON (no line break), names that are no UTF-8 included.
[[nodiscard]] std::string stage_owner_text(const StageSnapshotOwner& owner);
/// The owner `stage_owner_text` wrote. Error: why the text is no such owner.
[[nodiscard]] std::expected<StageSnapshotOwner, std::string> stage_owner_of(std::string_view text);

struct KeptStageSnapshot {
  StageSnapshotOwner owner;
  WorkspaceSnapshot snapshot;
};

/// Where the snapshots of running stages are kept: "stage-snapshots" in mirvak's home, where no
/// confined command writes, so that the next request finds one its stage left, whatever its task.
[[nodiscard]] std::filesystem::path stage_snapshots_folder(const std::filesystem::path& home);
/// The kept snapshot of the stage running in the run folder `run_folder`.
[[nodiscard]] std::filesystem::path stage_snapshot_file(const std::filesystem::path& home,
                                                        const std::filesystem::path& run_folder);

[[nodiscard]] std::expected<void, Error> keep_stage_snapshot(const std::filesystem::path& file,
                                                             const StageSnapshotOwner& owner,
                                                             const WorkspaceSnapshot& snapshot);
/// The snapshot kept in `file`. Error: why it does not read ("missing", "holds nothing", "line {n} is no
/// JSON", ...), or the reader's own failure.
[[nodiscard]] std::expected<KeptStageSnapshot, std::string> kept_stage_snapshot(const std::filesystem::path& file);
/// Removes the kept snapshot once its stage's change is judged.
void drop_stage_snapshot(const std::filesystem::path& file);

}  // namespace mirvak::app::workflow_run
