// What a stage may not change: the workspace outside its write workset as it stood when the stage
// began (the files git tracks and the untracked ones it does not ignore), compared before each of its
// gates. Whatever route a change takes (a script, make, tar, an import, a configuration file), it is
// the same change of the same file.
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
  std::string work_tree;
  /// The repository's info/exclude.
  std::string exclude_file;
  /// core.excludesFile of the user's and the system's configuration, or git's default; never the
  /// repository's own, which the workspace's commands can write.
  std::string excludes_file;
};

struct WorkspaceSnapshot {
  WorkspaceListing listing;
  /// By path relative to the workspace ("/" separated), or absolute for info/exclude outside it; a
  /// folder git shows as one entry (a nested repository) ends in "/".
  std::map<std::string, PathState> paths;
  /// What git ignores: files, and folders (ending in "/") it does not look into.
  std::set<std::string> ignored;
};

/// The workspace as it stands, listed as `listing` says, or as found when none is given. Left out:
/// mirvak's own records (.mirvak/runs, .mirvak/playwright-runs, .mirvak/acceptance-results) and the
/// protected folders. Error: "list the workspace: {cause}".
[[nodiscard]] std::expected<WorkspaceSnapshot, Error> snapshot_workspace(const std::filesystem::path& workspace,
                                                                         const WorkspaceListing* listing = nullptr);

/// The paths added, removed or changed since `before` that `writable` does not allow, sorted. A file
/// that decides what git ignores (a .gitignore, info/exclude) is compared like any other; once one
/// changed, whatever git now ignores and did not before is taken for added. Error as for
/// `snapshot_workspace`.
[[nodiscard]] std::expected<std::vector<std::string>, Error> changed_since(
    const std::filesystem::path& workspace, const WorkspaceSnapshot& before,
    const std::function<bool(std::string_view)>& writable);

/// The snapshot of the stage `stage_id`, taken under the approval `approval` (what tells it from
/// another), kept in `folder` (a run's folder in mirvak's home, where no confined command writes), so
/// that a stage resumed later is compared with its own beginning.
[[nodiscard]] std::expected<void, Error> keep_stage_snapshot(const std::filesystem::path& folder,
                                                             const std::string& stage_id, const std::string& approval,
                                                             const WorkspaceSnapshot& snapshot);
/// The kept snapshot when it is the stage's, taken under the same approval; none otherwise (once the
/// user approved again, the workspace as it then is is what they approved).
[[nodiscard]] std::optional<WorkspaceSnapshot> kept_stage_snapshot(const std::filesystem::path& folder,
                                                                   const std::string& stage_id,
                                                                   const std::string& approval);
/// Removes the kept snapshot; a stage that ends, or whose approval is withdrawn, starts afresh.
void drop_stage_snapshot(const std::filesystem::path& folder);

}  // namespace mirvak::app::workflow_run
