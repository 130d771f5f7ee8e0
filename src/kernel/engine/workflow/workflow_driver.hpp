// The stage driver: walks an approved workflow stage by stage through a stage executor, deciding
// for each stage whether to skip, judge its gates, attempt, retry, restart, roll over or halt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/model/workflow/gate_verdict.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"

namespace mirvak::kernel::engine {

using model::workflow::Gate;
using model::workflow::GateVerdict;
using model::workflow::WorkflowIR;
using model::workflow::WorkflowStage;

/// The labels of one drive, in order; the caller keeps it after the drive.
struct DriveTrace {
  std::vector<std::string> labels;
  void push(std::string label) { labels.push_back(std::move(label)); }
};

/// The stage that was in flight when an earlier run of the execution stopped.
struct PendingStageResume {
  std::string stage_id;
  /// The text a resumed child goes on with (the acceptance feedback of a repair); empty: the
  /// stage's own prompt.
  std::string continuation;
  /// Bounded gate-failure text of the last failed judgement.
  std::optional<std::string> boundary;
  std::optional<std::string> acceptance_feedback;
  /// Reason of a terminal halt already recorded for this stage.
  std::optional<std::string> terminal_halt;
  std::uint32_t retry_index = 0;
  bool continue_session = false;
  /// The interrupted attempt finished: judge its gates before anything else.
  bool judge_before_attempt = false;
  bool attempt_exhausted = false;
};

struct DriveResume {
  std::vector<std::string> completed_stages;
  std::optional<PendingStageResume> pending_stage;
};

struct DriveOutcome {
  enum class Kind { Completed, Halted };

  Kind kind = Kind::Completed;
  std::string stage_id;
  std::string reason;

  [[nodiscard]] static DriveOutcome completed() { return {}; }
  [[nodiscard]] static DriveOutcome halted(std::string stage_id, std::string reason) {
    return {Kind::Halted, std::move(stage_id), std::move(reason)};
  }
  friend bool operator==(const DriveOutcome&, const DriveOutcome&) = default;
};

/// What the driver does after a failed judgement; the journal records it by `name()`.
struct GateFailureAction {
  enum class Kind { StartAttempt, Retry, Rollover, Halt };

  Kind kind = Kind::Halt;
  /// Only for a retry.
  std::uint32_t retry_index = 0;
  /// Meaningful for a start attempt and a retry; a rollover always restarts, a halt never does.
  bool restart_session = false;

  [[nodiscard]] static GateFailureAction start_attempt(bool restart_session) {
    return {Kind::StartAttempt, 0, restart_session};
  }
  [[nodiscard]] static GateFailureAction retry(std::uint32_t index, bool restart_session) {
    return {Kind::Retry, index, restart_session};
  }
  [[nodiscard]] static GateFailureAction rollover() { return {Kind::Rollover, 0, true}; }
  [[nodiscard]] static GateFailureAction halt() { return {Kind::Halt, 0, false}; }

  /// "start_attempt", "retry", "rollover" or "halt".
  [[nodiscard]] std::string_view name() const;
  friend bool operator==(const GateFailureAction&, const GateFailureAction&) = default;
};

/// Everything the driver does to the world. Failures are error texts; the driver halts with them.
class StageExecutor {
 public:
  virtual ~StageExecutor() = default;

  /// The handoff text for a contract stage, or nothing.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> prepare_stage(
      const WorkflowStage& stage, const std::vector<std::string>& completed, bool resuming) = 0;
  /// One model attempt each: a fresh child, the retained child, or a new child replacing it.
  [[nodiscard]] virtual std::expected<void, std::string> run_stage(const WorkflowStage& stage,
                                                                   const std::string& prompt) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> continue_stage(const WorkflowStage& stage,
                                                                        const std::string& prompt) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> restart_stage(const WorkflowStage& stage,
                                                                       const std::string& prompt) = 0;
  /// Whether the attempt just made used up its turn budget.
  [[nodiscard]] virtual bool last_attempt_exhausted() = 0;
  /// The folder file gates are judged against.
  [[nodiscard]] virtual std::filesystem::path workspace_root() = 0;
  /// How file gates read its files.
  [[nodiscard]] virtual const model::workflow::GateFileReader& gate_files() = 0;

  [[nodiscard]] virtual GateVerdict judge_script(const std::string& cmd, std::int32_t expect_exit) = 0;
  [[nodiscard]] virtual GateVerdict judge_scaffold_operations(model::workflow::ScaffoldOperationPurpose purpose) = 0;
  [[nodiscard]] virtual GateVerdict judge_scaffold_operation(const std::string& operation,
                                                             model::workflow::ScaffoldOperationStatus status) = 0;
  [[nodiscard]] virtual GateVerdict judge_tool_result(const std::string& tool, const std::string& status,
                                                      const std::vector<std::string>& invalidated_by) = 0;
  [[nodiscard]] virtual GateVerdict judge_stage_contract(const WorkflowStage& stage) = 0;

  [[nodiscard]] virtual std::expected<void, std::string> record_gate_failure(const WorkflowStage& stage,
                                                                             const std::string& failure_text,
                                                                             GateFailureAction action) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> record_stage_completed(const WorkflowStage& stage) = 0;
};

/// Walks `ir` from the start (or from `resume`), appending labels to `trace`. `default_max_retries`
/// applies to stages without their own maximum. Every executor failure becomes `Halted`.
[[nodiscard]] DriveOutcome drive_resumable(const WorkflowIR& ir, std::string_view user_task, std::string_view req_id,
                                           StageExecutor& executor, std::uint32_t default_max_retries,
                                           DriveTrace& trace, const std::optional<DriveResume>& resume);

/// Judges the stage's gates in order, then its contract; the first failure text, or nothing when
/// everything passed. A judge that cannot decide counts as a failure with a fixed text.
[[nodiscard]] std::optional<std::string> judge_all_gates(const WorkflowStage& stage, StageExecutor& executor,
                                                         std::string_view user_task, std::string_view req_id,
                                                         std::string_view workflow_id);

// The texts a stage attempt is given.

/// "{user_task}", then "{req_id}", then "{workflow_id}" replaced over the whole text in turn.
[[nodiscard]] std::string substitute_placeholders(std::string_view text, std::string_view user_task,
                                                  std::string_view req_id, std::string_view workflow_id);
/// The first 4096 characters of a failure text, marked when cut.
[[nodiscard]] std::string boundary_for_retry(std::string_view failure_text);
/// What "{user_task}" becomes in a script gate's command; the script runner sets the variable to the task.
inline constexpr std::string_view kUserTaskVariable = "MIRVAK_USER_TASK";
inline constexpr std::string_view kUserTaskReference = "\"$MIRVAK_USER_TASK\"";
/// The gate with its paths, needle or command substituted; other kinds unchanged. In a script gate's
/// command "{user_task}" becomes `kUserTaskReference`, so the task is never parsed as shell text.
[[nodiscard]] Gate interpolate_gate(const Gate& gate, std::string_view user_task, std::string_view req_id,
                                    std::string_view workflow_id);
/// The substituted prompt of a stage without contract, with the task appended when the prompt does not
/// place it itself.
[[nodiscard]] std::string interpolate_prompt(std::string_view prompt, std::string_view user_task,
                                             std::string_view req_id, std::string_view workflow_id);
[[nodiscard]] std::string render_stage_prompt(const WorkflowStage& stage, std::string_view prompt,
                                              std::string_view user_task, std::string_view req_id,
                                              std::string_view workflow_id, const std::optional<std::string>& handoff);
[[nodiscard]] std::string append_repair_boundary(std::string text, const std::optional<std::string>& boundary);
[[nodiscard]] std::string append_restart_context(std::string text, const std::optional<std::string>& feedback);

}  // namespace mirvak::kernel::engine
