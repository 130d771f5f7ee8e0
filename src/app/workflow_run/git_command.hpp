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

/// The repository folder every git call for `workspace` uses: its own `.git` folder, or the folder of a
/// linked worktree that a `.git` file names when that folder lies outside the workspace and names the
/// workspace's `.git` back; none when the workspace has no `.git` (git finds the repository above it,
/// out of a stage's reach). Error: the `.git` is a link, another kind of file, a file naming anything
/// else, or a folder whose "commondir" names another repository; the text names it and ends "a
/// checkpoint uses only the workspace's own .git folder".
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, Error> workspace_git_dir(
    const std::filesystem::path& workspace);

/// Runs `git` with `args` in `workspace`; with `index_in`, GIT_INDEX_FILE points to its private index
/// for this run. Path arguments are taken literally, and a GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE or
/// configuration of our own environment never redirects it: git is given `workspace_git_dir` and the
/// workspace as its work tree when both are the caller's own (else git's own discovery and its
/// ownership rules decide). Only a failure to start, and a `workspace_git_dir` refusal, are errors:
/// "run git {args}: {cause}".
[[nodiscard]] std::expected<ChildResult, Error> run_git(const std::filesystem::path& workspace,
                                                        const GitScratch* index_in,
                                                        const std::vector<std::string>& args,
                                                        std::optional<std::string> stdin_bytes = std::nullopt,
                                                        const std::map<std::string, std::string>& extra_env = {});

/// The `-c` settings that turn off every program repository or user configuration could name, with
/// `hooks` as the hooks folder.
[[nodiscard]] std::vector<std::string> git_safety_options(const std::filesystem::path& hooks);

}  // namespace mirvak::app::workflow_run
