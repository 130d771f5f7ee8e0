// git as mirvak runs it: no program that repository or user configuration names ever runs (hooks
// point at an empty private folder, no fsmonitor, no signing, no transport and so no credential or
// ssh helper), and the environment cannot redirect it. Content is taken into the object store
// without filters by the callers (hash-object --no-filters), never through `git add`.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/error/error.hpp"
#include "app/workflow_run/child_run.hpp"

namespace mirvak::app::workflow_run {

/// A private folder (0700) for one piece of git work: an empty hooks folder and the place of a private
/// index; removed with everything in it when the scratch ends, on every path.
class GitScratch {
 public:
  /// Error: "create private git folder: {cause}".
  [[nodiscard]] static std::expected<GitScratch, Error> create();
  GitScratch(GitScratch&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  GitScratch& operator=(GitScratch&&) = delete;
  GitScratch(const GitScratch&) = delete;
  ~GitScratch();

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] std::filesystem::path hooks() const { return folder_ / "hooks"; }
  /// The private index (mode 0600 once written; git writes it, `run_git` narrows it).
  [[nodiscard]] std::filesystem::path index() const { return folder_ / "index"; }

 private:
  explicit GitScratch(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

/// Where git finds the workspace's repository through its `.git`, whatever its form: the folder
/// itself, the folder a link leads to, or the folder a `.git` file names (a submodule checkout, a
/// separate git folder, a linked worktree); and the common folder that one names (its own without a
/// "commondir").
struct GitRepository {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
  friend bool operator==(const GitRepository&, const GitRepository&) = default;
};

/// The repository of `workspace`'s `.git`, canonical; none when the workspace has no `.git` (git
/// finds the repository above it) or its `.git` leads to no folder (git then says why). Which form
/// is the user's is told by change, not by form: what a stage may not change is judged by the
/// comparison with its start. Error: the `.git` cannot be inspected.
[[nodiscard]] std::expected<std::optional<GitRepository>, Error> workspace_repository(
    const std::filesystem::path& workspace);

/// Runs `git` with `args` in `workspace`; with `index_in`, GIT_INDEX_FILE points to its private index
/// for this run. Path arguments are taken literally, and a GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE or
/// configuration of our own environment never redirects it: git is given `workspace_repository` and
/// the workspace as its work tree when the repository is the caller's own (else git's own discovery
/// and its ownership rules decide). Only a failure to start or to inspect the `.git` are errors:
/// "run git {args}: {cause}".
[[nodiscard]] std::expected<ChildResult, Error> run_git(const std::filesystem::path& workspace,
                                                        const GitScratch* index_in,
                                                        const std::vector<std::string>& args,
                                                        std::optional<std::string> stdin_bytes = std::nullopt,
                                                        const std::map<std::string, std::string>& extra_env = {});

/// The `-c` settings that turn off every program repository or user configuration could name, with
/// `hooks` as the hooks folder, and keep what git writes to the caller's umask.
[[nodiscard]] std::vector<std::string> git_safety_options(const std::filesystem::path& hooks);

}  // namespace mirvak::app::workflow_run
