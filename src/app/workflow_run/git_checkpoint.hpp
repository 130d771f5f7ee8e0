// Git stage checkpoints: the paths a passed stage may write, recorded as a commit of their own that a
// ref under "refs/mirvak/workflows/" keeps alive. Built through a private index, so the user's HEAD,
// branch, index and working tree are never touched.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"
#include "app/workflow_run/child_run.hpp"
#include "app/workflow_run/git_command.hpp"
#include "kernel/model/workflow/execution_records.hpp"

namespace mirvak::app::workflow_run {

using kernel::model::workflow::StageGitSnapshot;

/// The fixed identity of every checkpoint commit (author and committer alike).
inline constexpr std::string_view kCheckpointName = "Mirvak Workflow";
inline constexpr std::string_view kCheckpointEmail = "workflow@mirvak.invalid";

/// The tree of `base_commit` with `roots` replaced by what the workspace holds under them now (a
/// tracked root that is gone is recorded as deleted), built in a private index. Files are hashed as
/// they are, without filters; what git ignores stays out unless it is tracked; a protected folder's
/// content is left as the base has it.
[[nodiscard]] std::expected<std::string, Error> write_checkpoint_tree(const std::filesystem::path& workspace,
                                                                      const std::string& base_commit,
                                                                      const std::vector<std::string>& roots);

/// "refs/mirvak/workflows/{first 32 hex of sha256(workflow id, 0, req id)}/{stage}/{attempt}".
[[nodiscard]] std::string checkpoint_ref(std::string_view workflow_id, std::string_view req_id,
                                         std::string_view stage_id, std::uint64_t attempt);

struct CheckpointRequest {
  std::string workflow_id;
  std::string req_id;
  std::string stage_id;
  /// Model attempts recorded for the stage; 0 counts as 1.
  std::uint64_t attempt = 1;
  /// The stage ids in approved order.
  std::vector<std::string> stage_order;
  /// The active results of the run, by stage id (their snapshots give the base).
  const std::map<std::string, kernel::model::workflow::StageResultFact>* active = nullptr;
  /// The declared write roots of the scaffold contract.
  std::vector<std::string> roots;
  /// When set, the workspace's repository as the stage began (`workspace_repository`): a `.git` that
  /// leads elsewhere now is refused, whatever its form.
  std::optional<std::optional<GitRepository>> began_with;
};

/// Records the checkpoint of a passed stage. Error, besides git's: the `.git` leads elsewhere than
/// `began_with`, or a link lies on the way to what the checkpoint writes in a repository folder below
/// the workspace ("... a checkpoint writes only into the workspace's own .git folder").
[[nodiscard]] std::expected<StageGitSnapshot, Error> create_stage_checkpoint(const std::filesystem::path& workspace,
                                                                             const CheckpointRequest& request);

/// Whether the ref still names the commit and the commit still has the tree.
[[nodiscard]] bool verify_checkpoint_commit(const std::filesystem::path& workspace, const StageGitSnapshot& snapshot);

/// Whether the workspace still matches the snapshot: the checkpoint is intact, HEAD has not moved and
/// the roots rebuild to the same tree. Only a failure to run git or build the tree is an error.
[[nodiscard]] std::expected<bool, Error> verify_stage_snapshot(const std::filesystem::path& workspace,
                                                               const StageGitSnapshot& snapshot);

}  // namespace mirvak::app::workflow_run
