// Taking a workspace's turn, and judging the stage a killed mirvak left holding it.
#include "app/workflow_run/workspace_turn.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "adapters/session_lock.hpp"
#include "app/workflow_run/stage_executor.hpp"
#include "app/workflow_run/stage_judgement.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/sha256.hpp"
#include "workflow_compiler/user_approval.hpp"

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

/// Judges the stage `owner` names, which began and was never judged: against the beginning it kept, or,
/// when that does not read, by withdrawing the approval it ran under. An approval renewed since stands.
std::expected<void, Error> judge_recorded_stage(const fs::path& home, const fs::path& workspace,
                                                const StageSnapshotOwner& owner) {
  const auto approval =
      workflow_compiler::user_approval_identity(home, workspace, owner.workflow_id, owner.ir_sha256);
  if (!approval || *approval != owner.approval) return {};
  const fs::path file = stage_snapshot_file(home, home / "sessions" / owner.run);
  auto kept = kept_stage_snapshot(file);
  if (kept && kept->owner.workspace == workspace.string()) {
    auto judged = judge_stage_change(home, kept->owner, kept->snapshot);
    if (judged && !judged->withdrawn) return fail_with(ErrorCode::Failed, judged->text);
    return {};
  }
  const std::string why = kept ? "it is the beginning of a stage in " + kept->owner.workspace : kept.error();
  const std::string named = "what could not be compared with the stage's start (the beginning stage '" +
                            owner.stage_id + "' kept in " + file.string() + " does not read: " + why + ")";
  auto withdrawn =
      workflow_compiler::withdraw_user_approval(home, workspace, owner.workflow_id, owner.ir_sha256, {named});
  if (!withdrawn) {
    return fail_with(ErrorCode::Failed, "Workflow stage '" + owner.stage_id + "' cannot be compared with its start: " +
                                            named + "; withdrawing the workflow's approval failed: " + withdrawn.error());
  }
  return {};
}

}  // namespace

fs::path workspace_turns_folder(const fs::path& home) { return home / "workspace-turns"; }

std::expected<void, Error> WorkspaceTurn::stage_began(const StageSnapshotOwner& owner) {
  if (auto written = kernel::util::write_private_file_atomic(record_, stage_owner_text(owner) + "\n"); !written) {
    return fail_with(ErrorCode::Io, "record the stage under way: " + written.error().to_string());
  }
  return {};
}

void WorkspaceTurn::stage_judged() {
  std::error_code ec;
  fs::remove(record_, ec);
}

std::expected<WorkspaceTurn, Error> take_workspace_turn(const fs::path& home, const fs::path& workspace,
                                                        const std::function<bool()>& stopped) {
  const fs::path folder = workspace_turns_folder(home);
  if (auto made = private_home_folder(folder); !made) return std::unexpected(made.error());
  if (auto made = private_home_folder(stage_snapshots_folder(home)); !made) return std::unexpected(made.error());
  const std::string key = kernel::util::sha256_hex(workspace.string());
  const fs::path lock = folder / (key + ".lock");
  const fs::path record = folder / (key + ".json");
  std::optional<adapters::detail::Fd> held;
  for (;;) {
    auto locked = adapters::lock_file_now(lock, /*exclusive=*/true);
    if (locked) {
      held = std::move(*locked);
      break;
    }
    if (locked.error() != kernel::ports::LockError::contended()) {
      return fail_with(ErrorCode::Io, "lock " + lock.string() + ": " + locked.error().to_string() +
                                          "; no stage ran: move " + folder.string() +
                                          " aside and send the request again");
    }
    // A stage holds the turn until it is judged: its record names it while its run is under way.
    if (auto holder = recorded_stage(record); holder && *holder && run_under_way(home, **holder)) {
      return fail_with(ErrorCode::Failed, stage_running_elsewhere(**holder));
    }
    if (stopped && stopped()) return fail_with(ErrorCode::Failed, std::string(kRunInterrupted));
    std::this_thread::sleep_for(kTurnPoll);
  }
  WorkspaceTurn turn(record, std::move(*held));
  auto holder = recorded_stage(record);
  if (!holder) {
    return fail_with(ErrorCode::InvalidRecord,
                     holder.error() + "; it names a stage that began in this workspace and was never judged; no "
                                      "stage ran: review what changed in the workspace, then move " +
                         record.string() + " aside and send the request again");
  }
  if (*holder) {
    if (auto judged = judge_recorded_stage(home, workspace, **holder); !judged) return std::unexpected(judged.error());
    turn.stage_judged();
    drop_stage_snapshot(stage_snapshot_file(home, home / "sessions" / (*holder)->run));
  }
  if (auto judged = judge_unended_stages(home, workspace); !judged) return std::unexpected(judged.error());
  return turn;
}

}  // namespace mirvak::app::workflow_run
