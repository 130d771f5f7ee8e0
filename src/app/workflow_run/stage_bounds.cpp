// What a contract stage may not change: the workspace outside its write workset, as it began. Before
// the gates that follow an attempt the workspace is compared with that beginning; a change fails the
// gate and withdraws the workflow's approval, kept in mirvak's home where no confined command writes,
// until the user approves again. A gate runs in the room like the stage's own commands: what it runs
// reaches no more than they do, and it is judged by what the stage was given, whatever route a
// change took. What the gates themselves write is the approved code's doing and stays; a gate that
// runs the stage's own code is only as sound as that code while it runs, whatever is compared.
#include "app/workflow_run/stage_executor.hpp"

#include <algorithm>

#include "app/scaffold_contract/workset_patterns.hpp"
#include "app/workflow_run/approval_binding.hpp"
#include "workflow_compiler/canonical.hpp"
#include "workflow_compiler/user_approval.hpp"

namespace mirvak::app::workflow_run {

namespace {

/// The files a message names: the first few, then how many more.
std::string named_files(const std::vector<std::string>& files) {
  constexpr std::size_t kNamed = 10;
  std::string out;
  for (std::size_t i = 0; i < files.size() && i < kNamed; ++i) out += (i == 0 ? "" : ", ") + files[i];
  if (files.size() > kNamed) out += " and " + std::to_string(files.size() - kNamed) + " more";
  return out;
}

}  // namespace

std::expected<void, std::string> HeadlessStageExecutor::begin_stage_bounds(const WorkflowStage& stage, bool resuming) {
  StageBounds bounds{stage.id, stage.contract->workset, write_patterns(stage), {}, {}};
  bounds.approval = workflow_compiler::user_approval_identity(inputs_.home, inputs_.workspace, inputs_.workflow_id,
                                                              workflow_compiler::ir_sha256(inputs_.ir))
                        .value_or(std::string());
  // Resumed after an interruption or a halt, the stage is compared with its own beginning, not with
  // what it left behind.
  auto kept = resuming ? kept_stage_snapshot(inputs_.session_folder, stage.id, bounds.approval) : std::nullopt;
  compared_since_attempt_ = false;
  if (kept) {
    bounds.began = std::move(*kept);
    bounds_ = std::move(bounds);
    return {};
  }
  bounds_ = std::move(bounds);
  return retake_beginning();
}

std::expected<void, std::string> HeadlessStageExecutor::take_gates_output() {
  if (!bounds_ || !compared_since_attempt_) return {};
  return retake_beginning();
}

std::expected<void, std::string> HeadlessStageExecutor::retake_beginning() {
  auto taken = snapshot_workspace(inputs_.workspace);
  if (!taken) return std::unexpected("Workflow stage '" + bounds_->stage_id + "': " + taken.error().message());
  if (auto written = keep_stage_snapshot(inputs_.session_folder, bounds_->stage_id, bounds_->approval, *taken);
      !written) {
    return std::unexpected("Workflow stage '" + bounds_->stage_id + "': " + written.error().message());
  }
  bounds_->began = std::move(*taken);
  compared_since_attempt_ = false;
  return {};
}

std::optional<std::string> HeadlessStageExecutor::refused_before_gate() {
  const auto changed = changed_run_file(inputs_.workspace, inputs_.run_files);
  const auto overstepped = stage_overstepped();
  return changed ? changed : overstepped;
}

std::optional<std::string> HeadlessStageExecutor::stage_overstepped() {
  if (withdrawn_) return withdrawn_;
  if (!bounds_ || compared_since_attempt_) return std::nullopt;
  compared_since_attempt_ = true;
  const std::vector<std::string>& write = bounds_->write;
  const auto writable = [&write](std::string_view path) {
    return std::any_of(write.begin(), write.end(), [path](const std::string& pattern) {
      return scaffold_contract::pattern_covers_path(pattern, path);
    });
  };
  auto changed = changed_since(inputs_.workspace, bounds_->began, writable);
  if (!changed) {
    compared_since_attempt_ = false;
    return "Workflow stage '" + bounds_->stage_id + "' cannot be compared with its start: " + changed.error().message();
  }
  if (changed->empty()) return std::nullopt;
  std::string text = named_files(*changed) + " changed outside the write workset '" + bounds_->workset +
                     "' of stage '" + bounds_->stage_id + "' since the stage began";
  auto withdrawn = workflow_compiler::withdraw_user_approval(inputs_.home, inputs_.workspace, inputs_.workflow_id,
                                                             workflow_compiler::ir_sha256(inputs_.ir), *changed);
  if (withdrawn) {
    text +=
        "; the workflow's approval is withdrawn: review the change and approve the workflow again with "
        "`mirvak workflow approve`";
    // Approved again, the workspace as it then is becomes the stage's beginning.
    end_stage_bounds();
  } else {
    // The kept beginning stays: a resumed stage is refused the same way.
    text += "; withdrawing the workflow's approval failed: " + withdrawn.error();
  }
  withdrawn_ = text;
  return withdrawn_;
}

void HeadlessStageExecutor::end_stage_bounds() {
  bounds_.reset();
  drop_stage_snapshot(inputs_.session_folder);
}

}  // namespace mirvak::app::workflow_run
