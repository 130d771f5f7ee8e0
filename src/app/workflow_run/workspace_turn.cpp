// Taking a workspace's turn, and judging the stage a killed mirvak left holding it.
#include "app/workflow_run/workspace_turn.hpp"
#include "app/workflow_run/record_temporaries.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "adapters/session_lock.hpp"
#include "app/workflow_run/stage_executor.hpp"
#include "app/workflow_run/stage_judgement.hpp"
#include "kernel/util/fd.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"
#include "workflow_compiler/approve_command.hpp"
#include "workflow_compiler/user_approval.hpp"
#include "workflow_compiler/workspace_record_folder.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

/// How often a request looks again while another one judges the workspace.
constexpr std::chrono::milliseconds kTurnPoll{20};
/// A record is one owner: far below this.
constexpr std::uint64_t kRecordMaxBytes = 1 << 20;

/// `folder` made a private folder of mirvak's home, or why it is none with the way out.
std::expected<void, Error> private_home_folder(const fs::path& folder) {
  auto made = kernel::util::create_private_dir(folder);
  if (made) return {};
  return fail_with(ErrorCode::Io, made.error().to_string() + " (it must be a folder only its owner can use); no stage ran: move " +
                                      folder.string() + " aside and send the request again");
}

/// The stage a record names, none without a record; else why it does not read.
std::expected<std::optional<StageSnapshotOwner>, std::string> recorded_stage(const fs::path& record) {
  auto text = kernel::util::read_private_file(record, kRecordMaxBytes);
  if (!text) return std::unexpected(text.error().to_string());
  if (!*text) return std::optional<StageSnapshotOwner>();
  auto owner = stage_owner_of(**text);
  if (!owner) return std::unexpected("read " + record.string() + ": " + owner.error());
  return std::optional<StageSnapshotOwner>(std::move(*owner));
}

/// Whether the run `owner` names is under way in a mirvak: its folder's lock is held.
bool run_under_way(const fs::path& home, const StageSnapshotOwner& owner) {
  if (owner.run.empty()) return false;
  auto locked = adapters::lock_file_now(home / "sessions" / owner.run / "session.lock", /*exclusive=*/true);
  return !locked && locked.error() == kernel::ports::LockError::contended();
}

/// The text of a stage that could not be compared with its start, and what its withdrawal names.
std::pair<std::string, std::string> uncompared(const StageSnapshotOwner& owner, const fs::path& file,
                                               const std::string& why) {
  const std::string named = "what could not be compared with the stage's start (the beginning stage '" +
                            owner.stage_id + "' kept in " + file.string() + " does not read: " + why + ")";
  return {"Workflow stage '" + owner.stage_id + "' cannot be compared with its start: " + named, named};
}

std::string withdrawn_way_out(const fs::path& workspace, const std::string& workflow_id) {
  return "; the workflow's approval is withdrawn: review the change and approve the workflow again with `" +
         workflow_compiler::approve_command_line(workflow_compiler::workflow_ir_path(workspace, workflow_id)) + "`";
}

/// Judges the stage `owner` names, which began and was never judged: against the beginning it kept, or,
/// when that does not read, by withdrawing the approval it ran under. Whatever became of the approval's
/// record since (damaged, deleted, written again) the stage is judged: its change is no one's beginning.
/// The text of a judgement that withdrew goes to `judged`.
std::expected<void, Error> judge_recorded_stage(const fs::path& home, const fs::path& workspace,
                                                const StageSnapshotOwner& owner, std::vector<std::string>& judged) {
  const fs::path file = stage_snapshot_file(home, home / "sessions" / owner.run);
  auto kept = kept_stage_snapshot(file);
  if (kept && kept->owner.workspace == workspace.string()) {
    auto overstep = judge_stage_change(home, kept->owner, kept->snapshot);
    if (overstep && !overstep->withdrawn) return fail_with(ErrorCode::Failed, overstep->text);
    if (overstep) judged.push_back(std::move(overstep->text));
    return {};
  }
  const std::string why = kept ? "it is the beginning of a stage in " + kept->owner.workspace : kept.error();
  auto [text, named] = uncompared(owner, file, why);
  auto withdrawn =
      workflow_compiler::withdraw_user_approval(home, workspace, owner.workflow_id, owner.ir_sha256, {named});
  if (!withdrawn) {
    return fail_with(ErrorCode::Failed, text + "; withdrawing the workflow's approval failed: " + withdrawn.error());
  }
  judged.push_back(text + withdrawn_way_out(workspace, owner.workflow_id));
  return {};
}

/// The workspace's `.mirvak/runs` when it and `.mirvak` are folders of their own, made when missing
/// with `create`; none when either is a link or of another form: the record never leads out.
std::optional<fs::path> own_runs_folder(const fs::path& workspace, bool create) {
  return workflow_compiler::own_workspace_folder(workspace, {".mirvak", "runs"}, create);
}

/// A stage recorded in the workspace: the home that ran it, and the stage.
struct FolderStage {
  fs::path home;
  StageSnapshotOwner owner;
};

/// Why the workspace's record of a stage does not read, and the step that mends it.
struct UnreadRecord {
  std::string why;
  std::string way_out;
};

/// The stage the workspace's record names, none without a record; else why it does not read. A
/// `.mirvak/runs` replaced or closed may hold one: never taken for none.
std::expected<std::optional<FolderStage>, UnreadRecord> folder_stage(const fs::path& workspace) {
  const fs::path record = workspace_turn_record(workspace);
  if (auto found = workflow_compiler::inspect_workspace_folder(workspace, {".mirvak", "runs"}); !found) {
    return std::unexpected(UnreadRecord{found.error().text, found.error().way_out});
  } else if (!*found) {
    return std::optional<FolderStage>();
  }
  const auto unread = [&](std::string why) {
    return std::unexpected(UnreadRecord{std::move(why), "move " + record.string() + " aside"});
  };
  auto text = kernel::util::read_private_file(record, kRecordMaxBytes);
  if (!text) return unread(text.error().to_string());
  if (!*text) return std::optional<FolderStage>();
  // The stage's line, then the home's path whole (it may hold any byte), each ended by a line feed.
  const std::string& all = **text;
  const std::size_t line = all.find('\n');
  if (line == std::string::npos || all.size() < line + 3 || all.back() != '\n' || all[line + 1] != '/') {
    return unread("read " + record.string() + ": it names no stage and home");
  }
  auto owner = stage_owner_of(std::string_view(all).substr(0, line));
  if (!owner) return unread("read " + record.string() + ": " + owner.error());
  // A run is a folder's name in its home: never a way out of it.
  if (owner->run.empty() || owner->run == "." || owner->run == ".." || owner->run.find('/') != std::string::npos) {
    return unread("read " + record.string() + ": it names no run");
  }
  return std::optional<FolderStage>(FolderStage{all.substr(line + 1, all.size() - line - 2), std::move(*owner)});
}

/// Whether the run `owner` of `home` may be under way: its folder's lock is held, or cannot be told
/// (another user's home).
bool run_may_be_under_way(const fs::path& home, const StageSnapshotOwner& owner) {
  if (owner.run.empty()) return false;
  std::error_code ec;
  const fs::path folder = home / "sessions" / owner.run;
  if (!fs::is_directory(folder, ec)) return ec && ec != std::errc::no_such_file_or_directory;
  auto locked = adapters::lock_file_now(folder / "session.lock", /*exclusive=*/true);
  return !locked;
}

/// Judges the stage the workspace's record names, begun from another home or through another path of
/// this folder, with the beginning its home kept: compared where it began, while that path still leads
/// here (the repository's own files are kept by their path); a change, or a beginning that cannot be
/// compared, withdraws the approval under this home and path, and the one it ran under where that lies
/// in this home. Another home judges the stage again for itself from its own record.
std::expected<void, Error> judge_folder_stage(const fs::path& home, const fs::path& workspace,
                                              const FolderStage& left, std::vector<std::string>& judged) {
  const StageSnapshotOwner& owner = left.owner;
  const bool this_home = same_folder(left.home, home);
  const fs::path file = stage_snapshot_file(left.home, left.home / "sessions" / owner.run);
  auto kept = kept_stage_snapshot(file);
  std::optional<StageOverstep> overstep;
  if (kept && same_folder(kept->owner.workspace, workspace)) {
    overstep = judge_stage_change(home, kept->owner, kept->snapshot);
  } else {
    const std::string why = kept ? "it is the beginning of a stage in " + kept->owner.workspace : kept.error();
    auto [text, named] = uncompared(owner, file, why);
    overstep = StageOverstep{text + withdrawn_way_out(workspace, owner.workflow_id), true, {named}};
    if (this_home) {
      auto withdrawn =
          workflow_compiler::withdraw_user_approval(home, owner.workspace, owner.workflow_id, owner.ir_sha256, {named});
      if (!withdrawn) overstep = StageOverstep{text + "; withdrawing the workflow's approval failed: " +
                                                   withdrawn.error(), false, {named}};
    }
  }
  if (overstep && !overstep->withdrawn) return fail_with(ErrorCode::Failed, overstep->text);
  if (overstep && (!kept || kept->owner.workspace != workspace.string())) {
    auto withdrawn = workflow_compiler::withdraw_user_approval(home, workspace, owner.workflow_id, owner.ir_sha256,
                                                               overstep->named);
    if (!withdrawn) {
      return fail_with(ErrorCode::Failed,
                       overstep->text + "; withdrawing the workflow's approval failed: " + withdrawn.error());
    }
  }
  if (this_home) {
    // Judged: the record of it kept under the path it began by goes with its beginning.
    const fs::path record = workspace_turns_folder(home) / (kernel::util::sha256_hex(owner.workspace) + ".json");
    if (auto recorded = recorded_stage(record); recorded && *recorded && (*recorded)->run == owner.run) {
      std::error_code ec;
      fs::remove(record, ec);
    }
    drop_stage_snapshot(file);
  }
  if (overstep) judged.push_back(std::move(overstep->text));
  return {};
}

}  // namespace

fs::path workspace_turns_folder(const fs::path& home) { return home / "workspace-turns"; }

fs::path workspace_turn_record(const fs::path& workspace) { return workspace / ".mirvak" / "runs" / "workspace-turn"; }

std::expected<void, Error> WorkspaceTurn::stage_began(const StageSnapshotOwner& owner) {
  const std::string line = stage_owner_text(owner) + "\n";
  if (auto written = kernel::util::write_private_file_atomic(record_, line); !written) {
    return fail_with(ErrorCode::Io, "record the stage under way: " + written.error().to_string());
  }
  // Seen by a mirvak of any home; its home is named whole, so that one of another home finds the
  // beginning it kept.
  const fs::path record = workspace_turn_record(workspace_);
  std::error_code ec;
  const fs::path home = fs::absolute(home_, ec).lexically_normal();
  if (!own_runs_folder(workspace_, /*create=*/true)) {
    stage_judged();
    return fail_with(ErrorCode::Io, "record the stage under way: " + record.parent_path().string() +
                                        " is no folder of the workspace's own (a link, or a file)");
  }
  if (auto written = kernel::util::write_private_file_atomic(record, line + home.native() + "\n"); !written) {
    stage_judged();
    return fail_with(ErrorCode::Io, "record the stage under way: " + written.error().to_string());
  }
  return {};
}

void WorkspaceTurn::stage_judged() {
  std::error_code ec;
  fs::remove(record_, ec);
  if (own_runs_folder(workspace_, /*create=*/false)) fs::remove(workspace_turn_record(workspace_), ec);
}

std::expected<WorkspaceTurn, Error> take_workspace_turn(const fs::path& home, const fs::path& workspace,
                                                        const std::function<bool()>& stopped) {
  const fs::path folder = workspace_turns_folder(home);
  if (auto made = private_home_folder(folder); !made) return std::unexpected(made.error());
  if (auto made = private_home_folder(stage_snapshots_folder(home)); !made) return std::unexpected(made.error());
  // The folder's own lock: the same for every mirvak that reaches the folder, whatever its home or path.
  adapters::detail::Fd folder_lock(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_lock.valid()) {
    return fail_with(ErrorCode::Io, "open the workspace " + workspace.string() + ": " + std::strerror(errno));
  }
  const fs::path folder_record = workspace_turn_record(workspace);
  const std::string key = kernel::util::sha256_hex(workspace.string());
  const fs::path lock = folder / (key + ".lock");
  const fs::path record = folder / (key + ".json");
  std::optional<adapters::detail::Fd> held;
  for (;;) {
    if (kernel::util::flock_retry(folder_lock.get(), LOCK_EX | LOCK_NB)) {
      auto locked = adapters::lock_file_now(lock, /*exclusive=*/true);
      if (locked) {
        held = std::move(*locked);
        break;
      }
      (void)kernel::util::flock_retry(folder_lock.get(), LOCK_UN);
      if (locked.error() != kernel::ports::LockError::contended()) {
        return fail_with(ErrorCode::Io, "lock " + lock.string() + ": " + locked.error().to_string() +
                                            "; no stage ran: move " + folder.string() +
                                            " aside and send the request again");
      }
      // A stage holds the turn until it is judged: its record names it while its run is under way.
      if (auto holder = recorded_stage(record); holder && *holder && run_under_way(home, **holder)) {
        return fail_with(ErrorCode::Failed, stage_running_elsewhere(**holder));
      }
    } else if (errno != EWOULDBLOCK && errno != EAGAIN) {
      return fail_with(ErrorCode::Io, "lock the workspace " + workspace.string() + ": " + std::strerror(errno));
    } else if (auto holder = folder_stage(workspace); !holder) {
      return fail_with(ErrorCode::Failed,
                       "a workflow stage holds this workspace in another mirvak and its record does not read (" +
                           holder.error().why + "); no stage of this request begins: send this request again once it "
                                                "has ended");
    } else if (*holder && run_may_be_under_way((*holder)->home, (*holder)->owner)) {
      return fail_with(ErrorCode::Failed, stage_running_elsewhere((*holder)->owner));
    }
    if (stopped && stopped()) return fail_with(ErrorCode::Failed, std::string(kRunInterrupted));
    std::this_thread::sleep_for(kTurnPoll);
  }
  WorkspaceTurn turn(home, workspace, record, std::move(*held), std::move(folder_lock));
  // What a kill left while writing a record of the turn.
  sweep_record_temporaries(folder, key + ".json");
  if (auto runs = own_runs_folder(workspace, /*create=*/false)) sweep_record_temporaries(*runs, "workspace-turn");
  const auto unjudged = [&](const std::string& why, const std::string& way_out) {
    return fail_with(ErrorCode::InvalidRecord,
                     why + "; it may name a stage that began in this workspace and was never judged; no stage ran: "
                           "review what changed in the workspace, then " +
                         way_out + " and send the request again");
  };
  auto holder = recorded_stage(record);
  if (!holder) return unjudged(holder.error(), "move " + record.string() + " aside");
  auto left = folder_stage(workspace);
  if (!left) return unjudged(left.error().why, left.error().way_out);
  if (*holder) {
    if (auto judged = judge_recorded_stage(home, workspace, **holder, turn.judged()); !judged) {
      return std::unexpected(judged.error());
    }
    std::error_code ec;
    fs::remove(record, ec);
    drop_stage_snapshot(stage_snapshot_file(home, home / "sessions" / (*holder)->run));
  }
  if (*left) {
    const bool judged_here = *holder && (*holder)->run == (*left)->owner.run && same_folder((*left)->home, home);
    if (!judged_here) {
      if (auto judged = judge_folder_stage(home, workspace, **left, turn.judged()); !judged) {
        return std::unexpected(judged.error());
      }
    }
    if (own_runs_folder(workspace, /*create=*/false)) {
      std::error_code ec;
      fs::remove(folder_record, ec);
    }
  }
  if (auto judged = judge_unended_stages(home, workspace, &turn.judged()); !judged) {
    return std::unexpected(judged.error());
  }
  return turn;
}

}  // namespace mirvak::app::workflow_run
