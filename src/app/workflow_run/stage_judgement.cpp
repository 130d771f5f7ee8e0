// Judging a stage's change against its beginning, and withdrawing the approval it ran under.
#include "app/workflow_run/stage_judgement.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "adapters/session_lock.hpp"
#include "app/scaffold_contract/workset_patterns.hpp"
#include "app/workflow_run/journal_lines.hpp"
#include "workflow_compiler/approve_command.hpp"
#include "workflow_compiler/user_approval.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

/// The files a message names: the first few, then how many more.
std::string named_files(const std::vector<std::string>& files) {
  constexpr std::size_t kNamed = 10;
  std::string out;
  for (std::size_t i = 0; i < files.size() && i < kNamed; ++i) out += (i == 0 ? "" : ", ") + files[i];
  if (files.size() > kNamed) out += " and " + std::to_string(files.size() - kNamed) + " more";
  return out;
}

/// Whether `key`, added by a stage, is one of the files by which git decides what to run: a `.git`
/// file or link, or in a repository folder its configuration ("config", "config.worktree"), the
/// repository it shares ("commondir"), a hook or what lies in "info". Never what a commit writes.
bool repository_setting(const WorkspaceListing& listing, std::string_view key) {
  std::string_view rest;
  if (key.starts_with('/')) {
    for (const std::string& folder : {listing.git_dir, listing.common_dir}) {
      if (!folder.empty() && key.starts_with(folder + "/")) rest = key.substr(folder.size() + 1);
    }
    if (rest.empty()) return false;
  } else if (key == ".git" || key.ends_with("/.git")) {
    return true;
  } else if (const std::size_t at = key.starts_with(".git/") ? 0 : key.find("/.git/"); at != std::string_view::npos) {
    rest = key.substr(at == 0 ? 5 : at + 6);
  } else {
    return false;
  }
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= rest.size();) {
    const std::size_t slash = std::min(rest.find('/', at), rest.size());
    parts.push_back(rest.substr(at, slash - at));
    at = slash + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "objects" || parts[i] == "refs" || parts[i] == "logs") return false;
    if (parts[i] == "hooks" || parts[i] == "info") return true;
  }
  const std::string_view last = parts.back();
  return last == "config" || last == "config.worktree" || last == "commondir";
}

/// Removes what the stage added among the repositories' settings (`repository_setting`), files first:
/// git outside the room would read them as the user. A folder goes only when emptied so. The keys
/// removed, sorted.
std::vector<std::string> remove_added_settings(const std::string& workspace, const WorkspaceSnapshot& began,
                                               const std::vector<std::string>& changed) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) return {};
  std::vector<std::string> removed;
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    const std::string& key = *it;
    if (began.paths.contains(key) || !repository_setting(began.listing, key)) continue;
    const fs::path path = key.starts_with('/') ? fs::path(key) : root / key;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (fs::remove(path, ec) && !ec) removed.push_back(key);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<StageOverstep> judge_stage_change(const fs::path& home, const StageSnapshotOwner& owner,
                                                const WorkspaceSnapshot& began) {
  const std::vector<std::string>& write = owner.write;
  const auto writable = [&write](std::string_view path) {
    return std::any_of(write.begin(), write.end(), [path](const std::string& pattern) {
      return scaffold_contract::pattern_covers_path(pattern, path);
    });
  };
  auto changed = changed_since(owner.workspace, began, writable);
  if (changed && changed->empty()) return std::nullopt;
  std::string text;
  std::vector<std::string> named;
  if (changed) {
    text = named_files(*changed) + " changed outside the write workset '" + owner.workset + "' of stage '" +
           owner.stage_id + "' since the stage began";
    if (const auto removed = remove_added_settings(owner.workspace, began, *changed); !removed.empty()) {
      text += "; the repository settings it added, which git outside the stage would run, were removed: " +
              named_files(removed);
    }
    named = std::move(*changed);
  } else {
    // Unjudged, a change would be the next request's beginning: it withdraws as a change does.
    text = "Workflow stage '" + owner.stage_id + "' cannot be compared with its start: " + changed.error().message();
    named = {"what could not be compared with the stage's start (" + changed.error().message() + ")"};
  }
  auto withdrawn =
      workflow_compiler::withdraw_user_approval(home, owner.workspace, owner.workflow_id, owner.ir_sha256, named);
  if (!withdrawn)
    return StageOverstep{text + "; withdrawing the workflow's approval failed: " + withdrawn.error(), false,
                         std::move(named)};
  return StageOverstep{text +
                           "; the workflow's approval is withdrawn: review the change and approve the workflow again "
                           "with `" +
                           workflow_compiler::approve_command_line(
                               workflow_compiler::workflow_ir_path(owner.workspace, owner.workflow_id)) +
                           "`",
                       true, std::move(named)};
}

std::string stage_running_elsewhere(const StageSnapshotOwner& owner) {
  return fill_text("Workflow '{}' requirement '{}' is running its stage '{}' in this workspace in another mirvak, "
                   "and what that stage changes is judged only when it ends; no stage of this request begins from "
                   "it: send this request again once that stage has ended",
                   owner.workflow_id, owner.req_id, owner.stage_id);
}

std::optional<std::string> approval_withdrawn_text(const fs::path& home, const fs::path& workspace,
                                                   std::string_view workflow_id, std::string_view ir_sha256) {
  const auto files = workflow_compiler::withdrawn_user_approval(home, workspace, workflow_id, ir_sha256);
  if (!files) return std::nullopt;
  std::string named;
  for (const auto& file : *files) named += (named.empty() ? "" : ", ") + file;
  return "the approval of workflow '" + std::string(workflow_id) + "' was withdrawn because a stage changed " + named +
         " outside its write workset; review the change and approve the workflow again with `" +
         workflow_compiler::approve_command_line(workflow_compiler::workflow_ir_path(workspace, workflow_id)) + "`";
}

std::expected<void, Error> judge_unended_stages(const fs::path& home, const fs::path& workspace,
                                                std::vector<std::string>* judged_texts) {
  std::error_code ec;
  const fs::path folder = stage_snapshots_folder(home);
  if (!fs::is_directory(folder, ec)) return {};
  // The run a kept snapshot, or the temporary a kill left while keeping one, belongs to.
  const auto run_of = [](const std::string& name) -> std::optional<std::string> {
    if (name.ends_with(".json")) return name.substr(0, name.size() - 5);
    const std::size_t json = name.rfind(".json.");
    if (name.starts_with('.') && name.ends_with(".tmp") && json != std::string::npos) return name.substr(1, json - 1);
    return std::nullopt;
  };
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (run_of(it->path().filename().string())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string run = *run_of(file.filename().string());
    // A run under way holds its folder's lock: its stage, not judged yet, is no beginning for another.
    std::optional<adapters::detail::Fd> held;
    const fs::path run_folder = home / "sessions" / run;
    if (fs::is_directory(run_folder, ec)) {
      auto locked = adapters::lock_file_now(run_folder / "session.lock", /*exclusive=*/true);
      if (!locked && locked.error() == kernel::ports::LockError::contended()) {
        std::expected<KeptStageSnapshot, std::string> kept = std::unexpected(std::string());
        if (file.extension() == ".json") kept = kept_stage_snapshot(file);
        if (kept && same_folder(kept->owner.workspace, workspace)) {
          return fail_with(ErrorCode::Failed, stage_running_elsewhere(kept->owner));
        }
        continue;
      }
      if (locked) held = std::move(*locked);
    }
    if (file.extension() == ".tmp") {
      drop_stage_snapshot(file);
      continue;
    }
    auto kept = kept_stage_snapshot(file);
    struct stat st {};
    if (!kept && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Whose workspace it began in cannot be told: it may be a stage of this one, never judged. (One of
      // another form is named when a stage of its run begins.)
      return fail_with(ErrorCode::InvalidRecord,
                       "the beginning of a stage kept in " + file.string() + " does not read: " + kept.error() +
                           "; it may be of a stage that began in this workspace and was never judged; no stage ran: "
                           "review what changed in the workspace, then move " +
                           file.string() + " aside and send the request again");
    }
    if (!kept || !same_folder(kept->owner.workspace, workspace)) continue;
    const StageSnapshotOwner& owner = kept->owner;
    // Judged whatever became of the approval's record since: a record damaged, deleted or written again
    // by hand never makes the stage's change the next request's beginning.
    auto judged = judge_stage_change(home, owner, kept->snapshot);
    if (judged && !judged->withdrawn) return fail_with(ErrorCode::Failed, judged->text);
    // Kept through another path of the folder: the approval under this path ran it as well.
    if (judged && owner.workspace != workspace.string()) {
      auto here = workflow_compiler::withdraw_user_approval(home, workspace, owner.workflow_id, owner.ir_sha256,
                                                            judged->named);
      if (!here) {
        return fail_with(ErrorCode::Failed, judged->text + "; withdrawing the workflow's approval in " +
                                                workspace.string() + " failed: " + here.error());
      }
    }
    if (judged && judged_texts != nullptr) judged_texts->push_back(std::move(judged->text));
    drop_stage_snapshot(file);
  }
  return {};
}

}  // namespace mirvak::app::workflow_run
