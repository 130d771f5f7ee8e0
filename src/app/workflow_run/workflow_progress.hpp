// What a workflow run shows while it goes: one line per stage attempt with its verdict and the run's
// figures so far, for a front end that draws the run as it happens.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/engine/workflow/workflow_driver.hpp"
#include "kernel/model/workflow/execution_records.hpp"
#include "kernel/ports/output_sink.hpp"

namespace mirvak::app::workflow_run {

/// A stage or one of its attempts starting, or an attempt's end.
struct StageAttemptProgress {
  std::string stage_id;
  /// 1-based within the stage in this run; 0 for the stage itself, and when the stage's gates passed
  /// without an attempt.
  std::uint32_t attempt = 0;
  /// "started"; at an attempt's end "passed", "gates failed: {}" or "failed: {}" (the first line of
  /// the failure, and "; model error: {}" when a model error failed the attempt).
  std::string verdict;
  /// The run's model requests and tool calls so far.
  std::uint32_t requests = 0;
  std::uint32_t tool_calls = 0;

  /// "workflow stage {} attempt {}: {}", or "workflow stage {}: {}" without an attempt.
  [[nodiscard]] std::string line() const;
};

/// A front end's view of a run; every member may be empty. Called one call at a time, on the thread
/// that runs the workflow or, for the answer, on the stage child's while that thread waits for it.
struct WorkflowRunWatch {
  /// The run starts for this request line.
  std::function<void(std::string_view request)> started;
  /// A stage or an attempt starts, an attempt ends.
  std::function<void(const StageAttemptProgress&)> attempt;
  /// A piece of the running attempt's answer as the model streams it (the whole answer when it does
  /// not stream); `answer_ended` once that response is over.
  std::function<void(std::string_view piece)> answer;
  std::function<void()> answer_ended;
  std::function<void()> ended;
};

/// What a stage child shows, when a front end watches the run: the pieces of its answers, nothing of
/// its other events.
class StageAnswerSink final : public kernel::ports::OutputSink {
 public:
  StageAnswerSink(std::function<void(std::string_view)> piece, std::function<void()> ended);

  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> write_assistant(std::string text) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> write_event(kernel::model::EventView view) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> write_assistant_delta(std::string text) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> write_reply(std::string text) override;

 private:
  std::function<void(std::string_view)> piece_;
  std::function<void()> ended_;
  std::mutex mu_;
  // The current response's pieces were shown as they came.
  bool streamed_ = false;
};

/// The executor as the driver sees it, reporting to `report` each stage and attempt as it starts
/// ("started") and each attempt's verdict once the driver has judged it: a stage completed or its
/// gates failed after the attempt, or the attempt failed. Everything else is the inner executor's.
class ProgressReportingExecutor final : public kernel::engine::StageExecutor {
 public:
  using WorkflowStage = kernel::model::workflow::WorkflowStage;
  using GateVerdict = kernel::model::workflow::GateVerdict;

  /// `totals` gives the run's figures so far (the stage executor's totals), `model_error` the model
  /// error that failed the last attempt.
  ProgressReportingExecutor(kernel::engine::StageExecutor& inner,
                            std::function<kernel::model::workflow::StageMetrics()> totals,
                            std::function<void(const StageAttemptProgress&)> report,
                            std::function<std::optional<std::string>()> model_error = {});

  std::expected<std::optional<std::string>, std::string> prepare_stage(const WorkflowStage& stage,
                                                                       const std::vector<std::string>& completed,
                                                                       bool resuming) override;
  std::expected<void, std::string> run_stage(const WorkflowStage& stage, const std::string& prompt) override;
  std::expected<void, std::string> continue_stage(const WorkflowStage& stage, const std::string& prompt) override;
  std::expected<void, std::string> restart_stage(const WorkflowStage& stage, const std::string& prompt) override;
  bool last_attempt_exhausted() override;
  std::filesystem::path workspace_root() override;
  const kernel::model::workflow::GateFileReader& gate_files() override;
  GateVerdict judge_script(const std::string& cmd, std::int32_t expect_exit) override;
  GateVerdict judge_scaffold_operations(kernel::model::workflow::ScaffoldOperationPurpose purpose) override;
  GateVerdict judge_scaffold_operation(const std::string& operation,
                                       kernel::model::workflow::ScaffoldOperationStatus status) override;
  GateVerdict judge_tool_result(const std::string& tool, const std::string& status,
                                const std::vector<std::string>& invalidated_by) override;
  GateVerdict judge_stage_contract(const WorkflowStage& stage) override;
  std::expected<void, std::string> record_gate_failure(const WorkflowStage& stage, const std::string& failure_text,
                                                       kernel::engine::GateFailureAction action) override;
  std::expected<void, std::string> record_stage_completed(const WorkflowStage& stage) override;

 private:
  using Attempt = std::expected<void, std::string>;
  Attempt attempted(const WorkflowStage& stage, Attempt result);
  void attempt_starts(const WorkflowStage& stage);
  void report(const std::string& stage_id, std::uint32_t attempt, std::string verdict);

  kernel::engine::StageExecutor& inner_;
  std::function<kernel::model::workflow::StageMetrics()> totals_;
  std::function<void(const StageAttemptProgress&)> report_;
  std::function<std::optional<std::string>()> model_error_;
  std::map<std::string, std::uint32_t> attempts_;
  // The attempt whose verdict the driver has yet to give: (stage id, attempt number).
  std::optional<std::pair<std::string, std::uint32_t>> awaiting_;
};

}  // namespace mirvak::app::workflow_run
