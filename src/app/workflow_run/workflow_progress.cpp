// Stage attempt progress of a workflow run.
#include "app/workflow_run/workflow_progress.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "kernel/util/saturating.hpp"

namespace mirvak::app::workflow_run {
namespace {

// Keeps a verdict on one line: "a\nb" gives "a". Without a line feed, end is npos and substr takes
// the whole text.
std::string first_line(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

}  // namespace

StageAnswerSink::StageAnswerSink(std::function<void(std::string_view)> piece, std::function<void()> ended)
    : piece_(std::move(piece)), ended_(std::move(ended)) {}

boost::asio::awaitable<kernel::ports::SinkResult> StageAnswerSink::write_assistant(std::string text) {
  bool shown = false;
  {
    std::lock_guard lock(mu_);
    // Reads and clears the flag in one locked step, so a later answer that was not streamed is
    // still shown whole. The lock is gone before the callbacks run, since one that came back into
    // this sink would deadlock on mu_.
    shown = std::exchange(streamed_, false);
  }
  // An answer the model did not stream comes whole once its reply is complete.
  if (!shown && piece_) piece_(text);
  if (!shown && ended_) ended_();
  co_return kernel::ports::SinkResult{};
}

boost::asio::awaitable<kernel::ports::SinkResult> StageAnswerSink::write_event(kernel::model::EventView view) {
  using View = kernel::model::EventView;
  if (std::holds_alternative<View::LlmRequest>(view.value)) {
    std::lock_guard lock(mu_);
    // Pieces of an earlier response, such as one that broke off with an error, must not make the
    // next answer count as shown.
    streamed_ = false;
  } else if (std::holds_alternative<View::LlmResponse>(view.value) ||
             std::holds_alternative<View::LlmError>(view.value)) {
    bool shown = false;
    {
      std::lock_guard lock(mu_);
      // Only read here, not cleared: the write_assistant that follows needs the flag to know it
      // must not show the same text again. For a streamed answer this event has to come before
      // write_assistant, which clears the flag and then leaves ended_ uncalled.
      shown = streamed_;
    }
    if (shown && ended_) ended_();
  }
  co_return kernel::ports::SinkResult{};
}

boost::asio::awaitable<kernel::ports::SinkResult> StageAnswerSink::write_assistant_delta(std::string text) {
  {
    std::lock_guard lock(mu_);
    streamed_ = true;
  }
  if (piece_) piece_(text);
  co_return kernel::ports::SinkResult{};
}

// A child's runtime replies are not its answer.
boost::asio::awaitable<kernel::ports::SinkResult> StageAnswerSink::write_reply(std::string) {
  co_return kernel::ports::SinkResult{};
}

std::string StageAttemptProgress::line() const {
  // Attempt 0 means no attempt, so stage "build" gives "workflow stage build: started", and with
  // attempt 2 "workflow stage build attempt 2: started".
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
  // Figures are fetched at the moment of each report, and not at all when nobody listens; without
  // a totals_ source they are zero.
  const kernel::model::workflow::StageMetrics totals = totals_ ? totals_() : kernel::model::workflow::StageMetrics{};
  report_(StageAttemptProgress{stage_id, attempt, std::move(verdict), kernel::util::saturating_u32(totals.turns),
                               kernel::util::saturating_u32(totals.tool_calls)});
}

// Announces the number the coming attempt will get without storing it; attempted() does the
// counting once the inner call returns. With 2 attempts counted it reports 3, and attempted() then
// moves the count to 3.
void ProgressReportingExecutor::attempt_starts(const WorkflowStage& stage) {
  const auto found = attempts_.find(stage.id);
  const std::uint32_t count = found == attempts_.end() ? 0 : found->second;
  report(stage.id, count < std::numeric_limits<std::uint32_t>::max() ? count + 1 : count, "started");
}

// Closes an attempt that has run. A failure is final and reported here; a success is only parked
// in awaiting_, because its verdict depends on the gates and comes through record_gate_failure or
// record_stage_completed.
ProgressReportingExecutor::Attempt ProgressReportingExecutor::attempted(const WorkflowStage& stage, Attempt result) {
  std::uint32_t& count = attempts_[stage.id];
  // Stops at the maximum: wrapping to 0 would make line() print the attempt as the stage itself.
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  if (!result) {
    // Drops any attempt still waiting, so a later gate failure is not pinned on it.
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
  // Sent before the inner call, so the stage is seen to start even if its preparation fails.
  report(stage.id, 0, "started");
  return inner_.prepare_stage(stage, completed, resuming);
}

std::expected<void, std::string> ProgressReportingExecutor::run_stage(const WorkflowStage& stage,
                                                                      const std::string& prompt) {
  attempt_starts(stage);
  // The inner call is evaluated as an argument, so it finishes before attempted() counts. Run,
  // continue and restart share one count per stage: a run followed by a continue are attempts 1
  // and 2.
  return attempted(stage, inner_.run_stage(stage, prompt));
}

std::expected<void, std::string> ProgressReportingExecutor::continue_stage(const WorkflowStage& stage,
                                                                           const std::string& prompt) {
  attempt_starts(stage);
  return attempted(stage, inner_.continue_stage(stage, prompt));
}

std::expected<void, std::string> ProgressReportingExecutor::restart_stage(const WorkflowStage& stage,
                                                                          const std::string& prompt) {
  attempt_starts(stage);
  return attempted(stage, inner_.restart_stage(stage, prompt));
}

// This and the forwards below leave attempts_ and awaiting_ alone: a gate's verdict reaches the
// report only through the two record methods.
bool ProgressReportingExecutor::last_attempt_exhausted() { return inner_.last_attempt_exhausted(); }

std::filesystem::path ProgressReportingExecutor::workspace_root() { return inner_.workspace_root(); }

const kernel::model::workflow::GateFileReader& ProgressReportingExecutor::gate_files() { return inner_.gate_files(); }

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
  // Recorded first, then reported whatever the recording returned; the caller gets that result
  // unchanged.
  auto recorded = inner_.record_gate_failure(stage, failure_text, action);
  // A failure judged before any attempt (a gate-first stage) is no attempt's verdict.
  if (awaiting_ && awaiting_->first == stage.id) {
    const std::uint32_t attempt = awaiting_->second;
    // Cleared so that a second failure recorded for the same attempt is not reported again.
    awaiting_.reset();
    report(stage.id, attempt, "gates failed: " + first_line(failure_text));
  }
  return recorded;
}

// Unlike a gate failure, a completion is reported even when no attempt of this stage waits, then
// with attempt 0.
std::expected<void, std::string> ProgressReportingExecutor::record_stage_completed(const WorkflowStage& stage) {
  auto recorded = inner_.record_stage_completed(stage);
  std::uint32_t attempt = 0;
  if (awaiting_ && awaiting_->first == stage.id) attempt = awaiting_->second;
  // Cleared even when the waiting attempt belongs to another stage, so nothing stays pending past
  // a completed stage.
  awaiting_.reset();
  report(stage.id, attempt, "passed");
  return recorded;
}

}  // namespace mirvak::app::workflow_run
