// What a contract stage may not change: the workspace outside its write workset, as it began. Before
// each gate that follows an attempt or a gate that ran a program, and when the stage ends (it
// completes, halts, fails or is stopped), the workspace is compared with that beginning; a change,
// whichever of them made it, or a comparison that cannot run, fails the gate and withdraws the
// workflow's approval, kept in mirvak's home where no confined command writes, until the user
// approves again; nothing more of the request runs. A gate runs in the room like the stage's own
// commands: what it runs reaches no more than they do. The beginning is kept in mirvak's home while
// the stage runs, so that a stage whose mirvak was killed is judged by the next request.
#include "app/workflow_run/stage_executor.hpp"

#include "app/workflow_run/approval_binding.hpp"
#include "app/workflow_run/stage_judgement.hpp"
#include "kernel/tools/acceptance/repository_settings.hpp"
#include "workflow_compiler/canonical.hpp"
#include "workflow_compiler/user_approval.hpp"

namespace mirvak::app::workflow_run {

std::expected<WorkspaceTurn, std::string> HeadlessStageExecutor::take_turn(const WorkflowStage& stage) {
  // No stage begins from another's change before it is judged, a killed one's included; judged so,
  // it may have withdrawn the approval this run was given.
  auto turn = take_workspace_turn(inputs_.home, inputs_.workspace, stopped_check());
  if (!turn) return std::unexpected(turn.error().message());
  const std::string ir_sha256 = workflow_compiler::ir_sha256(inputs_.ir);
  if (auto withdrawn = approval_withdrawn_text(inputs_.home, inputs_.workspace, inputs_.workflow_id, ir_sha256)) {
    return std::unexpected("Workflow stage '" + stage.id + "' cannot begin: " + *withdrawn);
  }
  return std::move(*turn);
}

std::expected<void, std::string> HeadlessStageExecutor::begin_stage_bounds(const WorkflowStage& stage) {
  if (withdrawn_) return std::unexpected(*withdrawn_);
  if (auto ended = end_stage()) return std::unexpected(*ended);
  auto turn = take_turn(stage);
  if (!turn) return std::unexpected(turn.error());
  const std::string ir_sha256 = workflow_compiler::ir_sha256(inputs_.ir);
  StageBounds bounds;
  bounds.owner = StageSnapshotOwner{
      inputs_.workspace.string(),
      inputs_.workflow_id,
      ir_sha256,
      workflow_compiler::user_approval_identity(inputs_.home, inputs_.workspace, inputs_.workflow_id, ir_sha256)
          .value_or(std::string()),
      stage.id,
      stage.contract->workset,
      write_patterns(stage),
      inputs_.req_id,
      inputs_.session_folder.filename().string()};
  bounds.file = stage_snapshot_file(inputs_.home, inputs_.session_folder);
  const auto failed = [&](const Error& error) {
    return std::unexpected("Workflow stage '" + stage.id + "': " + error.message());
  };
  auto repository = workspace_repository(inputs_.workspace);
  if (!repository) return failed(repository.error());
  bounds.repository = std::move(*repository);
  auto taken = snapshot_workspace(inputs_.workspace, inputs_.home);
  if (!taken) return failed(taken.error());
  // The room binds the settings of every repository nested in the workspace read-only, as it does the
  // workspace's own.
  std::error_code ec;
  if (const std::filesystem::path root = std::filesystem::canonical(inputs_.workspace, ec); !ec) {
    std::vector<std::string> trees;
    for (const auto& [key, state] : taken->paths) {
      if (key.ends_with("/.git") && !key.starts_with('/') && !key.starts_with(".git/")) {
        trees.push_back((root / key.substr(0, key.size() - 5)).string());
      }
    }
    kernel::tools::acceptance::set_nested_repositories(root.string(), std::move(trees));
  }
  if (auto written = keep_stage_snapshot(bounds.file, bounds.owner, *taken); !written) {
    return std::unexpected("Workflow stage '" + stage.id + "': " + written.error().message() +
                           "; nothing of the stage ran: move " + bounds.file.string() +
                           " aside and send the request again");
  }
  // Recorded once its beginning is kept: a kill from here on leaves the stage to the next request,
  // whatever becomes of what it kept.
  if (auto recorded = turn->stage_began(bounds.owner); !recorded) {
    drop_stage_snapshot(bounds.file);
    return failed(recorded.error());
  }
  bounds.turn = std::move(*turn);
  bounds.began = std::move(*taken);
  bounds_ = std::move(bounds);
  unjudged_ = false;
  return {};
}

std::optional<std::string> HeadlessStageExecutor::refused_before_gate() {
  const auto changed = changed_run_file(inputs_.workspace, inputs_.workflow_id, inputs_.run_files);
  const auto overstepped = stage_overstepped();
  return changed ? changed : overstepped;
}

std::optional<std::string> HeadlessStageExecutor::stage_overstepped() {
  if (withdrawn_) return withdrawn_;
  if (!bounds_ || !unjudged_) return std::nullopt;
  auto judged = judge_stage_change(inputs_.home, bounds_->owner, bounds_->began);
  if (!judged) {
    unjudged_ = false;
    return std::nullopt;
  }
  // Withdrawn, the change is judged: approved again, the workspace as it then is becomes the stage's
  // beginning. Not withdrawn, the kept beginning stays, to be judged again.
  if (judged->withdrawn) {
    bounds_->turn->stage_judged();
    drop_stage_snapshot(bounds_->file);
  }
  bounds_.reset();
  withdrawn_ = std::move(judged->text);
  return withdrawn_;
}

void HeadlessStageExecutor::stage_ran() {
  if (bounds_) unjudged_ = true;
}

void HeadlessStageExecutor::end_stage_bounds() {
  if (!bounds_) return;
  // The record first: a kill between the two leaves a beginning that reads, judged again.
  bounds_->turn->stage_judged();
  drop_stage_snapshot(bounds_->file);
  bounds_.reset();
}

std::optional<std::string> HeadlessStageExecutor::end_stage() {
  if (!bounds_) return std::nullopt;
  auto overstepped = stage_overstepped();
  end_stage_bounds();
  return overstepped;
}

}  // namespace mirvak::app::workflow_run
