// The git command lines of stage checkpoints.
#include "app/workflow_run/git_checkpoint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "app/workflow_run/git_staging.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "kernel/util/fd.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

// Git ends its output with a newline, while the ids read here are compared and passed on as
// arguments: "abc\n" becomes "abc". Text of whitespace alone gives an empty string; without that
// early return, `substr` would throw on `npos`.
std::string trimmed_output(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A child that left no exit code counts as failed, just like one with a nonzero code.
bool succeeded(const ChildResult& r) { return r.exit_code && *r.exit_code == 0; }

std::unexpected<Error> writes_leave(const fs::path& path) {
  return fail_with(ErrorCode::Failed, "Workflow Git checkpoint: " + kernel::tools::quote_path(path.string()) +
                                          " is a link; a checkpoint writes only into the workspace's own .git folder");
}

/// Fails when a name on the way to `relative` below the open folder is a link or no folder (the last
/// name: a link); the way may end early, where git makes real folders.
std::expected<void, Error> no_link_on_the_way(int git_dir, const fs::path& shown, const std::string& relative) {
  // Works on a duplicate because the loop replaces, and so closes, its folder descriptor at each
  // step; the caller's descriptor must stay open for the next path it checks.
  kernel::util::Fd folder(::fcntl(git_dir, F_DUPFD_CLOEXEC, 0));
  fs::path reached = shown;
  const auto parts = kernel::tools::path_components(relative);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name(parts[i]);
    reached /= name;
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
    // For "refs/a/b", "refs" and "refs/a" must be real folders, while "b" may be a file or a
    // folder but not a link.
    if (S_ISLNK(info.st_mode) || (i + 1 < parts.size() && !S_ISDIR(info.st_mode))) return writes_leave(reached);
    if (i + 1 == parts.size()) return {};
    // Opens relative to the folder already held and with `O_NOFOLLOW`, so a name swapped for a
    // link after the `fstatat` above is still refused.
    kernel::util::Fd next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return writes_leave(reached);
    folder = std::move(next);
  }
  return {};
}

/// Where a checkpoint writes in a repository folder below the workspace, which a stage could have
/// turned into a way to another repository: its objects (hash-object writes below every folder of
/// objects), its ref and the ref's log, and a reftable.
std::expected<void, Error> checkpoint_writes_stay_inside(const fs::path& git_dir, const std::string& ref) {
  kernel::util::Fd top(::open(git_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return writes_leave(git_dir);
  // The ref's log has the ref's own path below "logs", so both ways are walked.
  for (const std::string& way : {std::string("objects"), ref, "logs/" + ref, std::string("reftable")}) {
    if (auto held = no_link_on_the_way(top.get(), git_dir, way); !held) return held;
  }
  // An `O_PATH` descriptor cannot be listed, so the objects folder is opened a second time for
  // reading.
  kernel::util::Fd objects(::openat(top.get(), "objects", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!objects.valid()) return {};
  // On success the stream owns the descriptor and `closedir` closes it, hence the `release` that
  // follows. On failure the `Fd` still owns it and closes it on return.
  DIR* listing = ::fdopendir(objects.get());
  if (listing == nullptr) return {};
  (void)objects.release();
  // Holds a copy of the name, because the entry's memory belongs to the listing and ends with
  // `closedir`.
  std::optional<std::string> linked;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      linked = entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  if (linked) return writes_leave(git_dir / "objects" / *linked);
  return {};
}

}  // namespace

std::expected<std::string, Error> write_checkpoint_tree(const fs::path& workspace, const std::string& base_commit,
                                                        const std::vector<std::string>& roots) {
  // One scratch folder serves read-tree, staging and write-tree, since the index file in it
  // carries the state from step to step. Its destructor removes the folder on every return.
  auto scratch = GitScratch::create();
  if (!scratch) return std::unexpected(scratch.error());
  auto read = run_git(workspace, &*scratch, {"read-tree", base_commit});
  if (!read) return std::unexpected(read.error());
  if (!succeeded(*read))
    return fail_with(ErrorCode::Failed, "read Workflow checkpoint base tree: " + trimmed_output(read->stderr_bytes));

  std::vector<std::string> staged;
  for (const auto& root : roots) {
    // Reads only the commit, so it needs no shared index. Success with empty output means that the
    // base tracks nothing under this root.
    auto listed = run_git(workspace, nullptr, {"ls-tree", "-r", "--name-only", base_commit, "--", root});
    if (!listed) return std::unexpected(listed.error());
    if (!succeeded(*listed)) {
      return fail_with(ErrorCode::Failed,
                       "inspect Workflow checkpoint base path '" + root + "': " + trimmed_output(listed->stderr_bytes));
    }
    std::error_code ec;
    // `symlink_status` does not follow the link, so a dangling link still counts as existing. A
    // root found neither here nor in the base is left out, as there is nothing to add or delete.
    const bool exists = fs::exists(fs::symlink_status(workspace / root, ec));
    // A tracked root that is gone is staged too, so its deletion is recorded.
    if (exists || !listed->stdout_bytes.empty()) staged.push_back(root);
  }
  // With nothing staged, the result is the base commit's own tree.
  if (!staged.empty()) {
    if (auto added = stage_without_filters(workspace, *scratch, staged); !added) {
      return fail_with(added.error().code(), "stage Workflow checkpoint paths: " + added.error().message());
    }
  }
  auto tree = run_git(workspace, &*scratch, {"write-tree"});
  if (!tree) return std::unexpected(tree.error());
  if (!succeeded(*tree))
    return fail_with(ErrorCode::Failed, "write Workflow checkpoint tree: " + trimmed_output(tree->stderr_bytes));
  return trimmed_output(tree->stdout_bytes);
}

// The zero byte between the ids keeps pairs such as "ab", "c" and "a", "bc" from hashing alike.
std::string checkpoint_ref(std::string_view workflow_id, std::string_view req_id, std::string_view stage_id,
                           std::uint64_t attempt) {
  kernel::util::Sha256 hasher;
  hasher.update(workflow_id).update_zero().update(req_id);
  return "refs/mirvak/workflows/" + hasher.finish_hex().substr(0, 32) + "/" + std::string(stage_id) + "/" +
         std::to_string(attempt);
}

// The repository checks come before the first git command, and the ref is written last. A failure
// before that leaves at most unreferenced objects, never a ref to an incomplete checkpoint.
std::expected<StageGitSnapshot, Error> create_stage_checkpoint(const fs::path& workspace,
                                                               const CheckpointRequest& request) {
  auto repository = workspace_repository(workspace);
  if (!repository)
    return fail_with(repository.error().code(), "Workflow Git checkpoint: " + repository.error().message());
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  // The outer optional says whether to compare at all. An empty inner one means the stage began
  // without a repository, so one that has appeared since is a mismatch too.
  if (request.began_with && *repository != *request.began_with) {
    const auto shown = [](const std::optional<GitRepository>& r) {
      if (!r) return std::string("no repository");
      std::string text = "the repository " + kernel::tools::quote_path(r->git_dir.string());
      if (r->common_dir != r->git_dir) text += " sharing " + kernel::tools::quote_path(r->common_dir.string());
      return text;
    };
    return fail_with(ErrorCode::Failed,
                     "Workflow Git checkpoint: " + kernel::tools::quote_path((root / ".git").string()) + " leads to " +
                         shown(*repository) + ", not to " + shown(*request.began_with) +
                         " of the stage's start; a checkpoint uses only the workspace's own "
                         "repository");
  }
  const std::uint64_t attempt = std::max<std::uint64_t>(request.attempt, 1);
  const std::string ref = checkpoint_ref(request.workflow_id, request.req_id, request.stage_id, attempt);
  // Folders outside the workspace are out of a stage's reach.
  if (*repository && !ec) {
    // In a linked worktree the objects and shared refs live in the common folder, so both folders
    // are checked when they differ.
    std::vector<fs::path> folders{(*repository)->git_dir};
    if ((*repository)->common_dir != (*repository)->git_dir) folders.push_back((*repository)->common_dir);
    for (const fs::path& folder : folders) {
      if (!kernel::tools::path_starts_with(folder.string(), root.string())) continue;
      if (auto inside = checkpoint_writes_stay_inside(folder, ref); !inside) return std::unexpected(inside.error());
    }
  }
  // Also fails while the repository has no commit, so a checkpoint needs at least one. The id goes
  // into the snapshot even when the base is an earlier checkpoint, because `verify_stage_snapshot`
  // compares it with HEAD later.
  auto head_run = run_git(workspace, nullptr, {"rev-parse", "HEAD"});
  if (!head_run) return std::unexpected(head_run.error());
  if (!succeeded(*head_run)) return fail_with(ErrorCode::Failed, "Workflow Git checkpoint requires a Git worktree");
  const std::string head = trimmed_output(head_run->stdout_bytes);

  const auto at = std::ranges::find(request.stage_order, request.stage_id);
  if (at == request.stage_order.end()) {
    return fail_with(ErrorCode::Failed, "Workflow stage '" + request.stage_id + "' is not in approved order");
  }
  std::string base = head;
  if (request.active != nullptr) {
    // The reverse iterator starts at the element before `at`, so a stage never builds on its own
    // earlier result. With the order plan, build, test and the stage test, it looks at build, then
    // plan. For the first stage the loop does not run and the base stays HEAD.
    for (auto it = std::make_reverse_iterator(at); it != request.stage_order.rend(); ++it) {
      auto found = request.active->find(*it);
      if (found == request.active->end()) continue;
      if (found->second.git) base = found->second.git->checkpoint_commit;
      // The nearest earlier stage with a result ends the search even when it has no snapshot; the
      // base is then HEAD, not an older checkpoint.
      break;
    }
  }

  auto tree = write_checkpoint_tree(workspace, base, request.roots);
  if (!tree) return std::unexpected(tree.error());

  const std::string message = "Mirvak Workflow checkpoint " + request.workflow_id + "/" + request.req_id + "/" +
                              request.stage_id + "/" + std::to_string(attempt) + "\n";
  const std::map<std::string, std::string> identity{{"GIT_AUTHOR_NAME", std::string(kCheckpointName)},
                                                    {"GIT_AUTHOR_EMAIL", std::string(kCheckpointEmail)},
                                                    {"GIT_COMMITTER_NAME", std::string(kCheckpointName)},
                                                    {"GIT_COMMITTER_EMAIL", std::string(kCheckpointEmail)}};
  // `commit-tree` only creates a commit object and moves no branch. The message goes in through
  // stdin, and the identity in the environment overrides the user's configured one. With the base
  // as parent, a later checkpoint's ref also keeps the earlier checkpoints it builds on reachable.
  auto commit = run_git(workspace, nullptr, {"commit-tree", *tree, "-p", base}, message, identity);
  if (!commit)
    return fail_with(commit.error().code(), "create Workflow Git checkpoint commit: " + commit.error().message());
  if (!succeeded(*commit)) {
    return fail_with(ErrorCode::Failed,
                     "create Workflow Git checkpoint commit: " + trimmed_output(commit->stderr_bytes));
  }
  const std::string commit_id = trimmed_output(commit->stdout_bytes);

  // No expected old value is passed, so a second checkpoint for the same stage and attempt
  // replaces the first, whose snapshot then fails `verify_checkpoint_commit`.
  auto updated = run_git(workspace, nullptr, {"update-ref", ref, commit_id});
  if (!updated) return std::unexpected(updated.error());
  if (!succeeded(*updated)) {
    return fail_with(ErrorCode::Failed,
                     "retain Workflow Git checkpoint ref '" + ref + "': " + trimmed_output(updated->stderr_bytes));
  }
  return StageGitSnapshot{head, ref, commit_id, *tree, request.roots};
}

// A git command that cannot be run gives false here, the same as a mismatch.
bool verify_checkpoint_commit(const fs::path& workspace, const StageGitSnapshot& snapshot) {
  auto ref = run_git(workspace, nullptr, {"rev-parse", "--verify", snapshot.checkpoint_ref});
  if (!ref || !succeeded(*ref) || trimmed_output(ref->stdout_bytes) != snapshot.checkpoint_commit) return false;
  auto tree = run_git(workspace, nullptr, {"show", "-s", "--format=%T", snapshot.checkpoint_commit});
  return tree && succeeded(*tree) && trimmed_output(tree->stdout_bytes) == snapshot.checkpoint_tree;
}

std::expected<bool, Error> verify_stage_snapshot(const fs::path& workspace, const StageGitSnapshot& snapshot) {
  // The cheap comparisons come first; the tree is rebuilt only when the ref, the commit and HEAD
  // all still match.
  if (!verify_checkpoint_commit(workspace, snapshot)) return false;
  auto head = run_git(workspace, nullptr, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(head.error());
  if (!succeeded(*head) || trimmed_output(head->stdout_bytes) != snapshot.head) return false;
  // Rebuilds on the checkpoint itself, so entries outside the paths are equal from the start and
  // only changes under them alter the tree id. A root recorded as deleted and still gone is in
  // neither place, is not staged, and leaves the tree equal.
  auto tree = write_checkpoint_tree(workspace, snapshot.checkpoint_commit, snapshot.paths);
  if (!tree) return std::unexpected(tree.error());
  return *tree == snapshot.checkpoint_tree;
}

}  // namespace mirvak::app::workflow_run
