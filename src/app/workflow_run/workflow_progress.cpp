// Stage attempt progress of a workflow run.
#include "app/workflow_run/workflow_progress.hpp"

#include <limits>

#include "kernel/util/saturating.hpp"

namespace mirvak::app::workflow_run {
namespace {

std::string first_line(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

}  // namespace

std::string StageAttemptProgress::line() const {
  if (attempt == 0) return "workflow stage " + stage_id + ": " + verdict;
  return "workflow stage " + stage_id + " attempt " + std::to_string(attempt) + ": " + verdict;
}

ProgressReportingExecutor::ProgressReportingExecutor(kernel::engine::StageExecutor& inner,
                                                     std::function<kernel::model::workflow::StageMetrics()> totals,
                                                     std::function<void(const StageAttemptProgress&)> report,
                                                     std::function<std::optional<std::string>()> model_error)
    : inner_(inner), totals_(std::move(totals)), report_(std::move(report)), model_error_(std::move(model_error)) {}

void ProgressReportingExecutor::report(const std::string& stage_id, std::uint32_t attempt, std::string verdict) {
  if (!report_) return;
  const kernel::model::workflow::StageMetrics totals = totals_ ? totals_() : kernel::model::workflow::StageMetrics{};
  report_(StageAttemptProgress{stage_id, attempt, std::move(verdict), kernel::util::saturating_u32(totals.turns),
                               kernel::util::saturating_u32(totals.tool_calls)});
}

ProgressReportingExecutor::Attempt ProgressReportingExecutor::attempted(const WorkflowStage& stage, Attempt result) {
  std::uint32_t& count = attempts_[stage.id];
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  if (!result) {
    awaiting_.reset();
    std::string verdict = "failed: " + first_line(result.error());
    if (auto model = model_error_ ? model_error_() : std::nullopt) verdict += "; model error: " + first_line(*model);
    report(stage.id, count, std::move(verdict));
  } else {
    awaiting_.emplace(stage.id, count);
  }
  return result;
}

std::expected<std::optional<std::string>, std::string> ProgressReportingExecutor::prepare_stage(
    const WorkflowStage& stage, const std::vector<std::string>& completed, bool resuming) {
  return inner_.prepare_stage(stage, completed, resuming);
}

std::expected<void, std::string> ProgressReportingExecutor::run_stage(const WorkflowStage& stage,
                                                                      const std::string& prompt) {
  return attempted(stage, inner_.run_stage(stage, prompt));
}

std::expected<void, std::string> ProgressReportingExecutor::continue_stage(const WorkflowStage& stage,
                                                                           const std::string& prompt) {
  return attempted(stage, inner_.continue_stage(stage, prompt));
}

std::expected<void, std::string> ProgressReportingExecutor::restart_stage(const WorkflowStage& stage,
                                                                          const std::string& prompt) {
  return attempted(stage, inner_.restart_stage(stage, prompt));
}

bool ProgressReportingExecutor::last_attempt_exhausted() { return inner_.last_attempt_exhausted(); }

std::filesystem::path ProgressReportingExecutor::workspace_root() { return inner_.workspace_root(); }

ProgressReportingExecutor::GateVerdict ProgressReportingExecutor::judge_script(const std::string& cmd,
                                                                               std::int32_t expect_exit) {
  return inner_.judge_script(cmd, expect_exit);
}

ProgressReportingExecutor::GateVerdict ProgressReportingExecutor::judge_scaffold_operations(
    kernel::model::workflow::ScaffoldOperationPurpose purpose) {
  return inner_.judge_scaffold_operations(purpose);
}

ProgressReportingExecutor::GateVerdict ProgressReportingExecutor::judge_scaffold_operation(
    const std::string& operation, kernel::model::workflow::ScaffoldOperationStatus status) {
  return inner_.judge_scaffold_operation(operation, status);
}

ProgressReportingExecutor::GateVerdict ProgressReportingExecutor::judge_tool_result(
    const std::string& tool, const std::string& status, const std::vector<std::string>& invalidated_by) {
  return inner_.judge_tool_result(tool, status, invalidated_by);
}

ProgressReportingExecutor::GateVerdict ProgressReportingExecutor::judge_stage_contract(const WorkflowStage& stage) {
  return inner_.judge_stage_contract(stage);
}

std::expected<void, std::string> ProgressReportingExecutor::record_gate_failure(
    const WorkflowStage& stage, const std::string& failure_text, kernel::engine::GateFailureAction action) {
  auto recorded = inner_.record_gate_failure(stage, failure_text, action);
  // A failure judged before any attempt (a gate-first stage) is no attempt's verdict.
  if (awaiting_ && awaiting_->first == stage.id) {
    const std::uint32_t attempt = awaiting_->second;
    awaiting_.reset();
    report(stage.id, attempt, "gates failed: " + first_line(failure_text));
  }
  return recorded;
}

std::expected<void, std::string> ProgressReportingExecutor::record_stage_completed(const WorkflowStage& stage) {
  auto recorded = inner_.record_stage_completed(stage);
  std::uint32_t attempt = 0;
  if (awaiting_ && awaiting_->first == stage.id) attempt = awaiting_->second;
  awaiting_.reset();
  report(stage.id, attempt, "passed");
  return recorded;
}

}  // namespace mirvak::app::workflow_run
