// The application's stage executor: prepares each stage (contract checks, the handoff), runs every
// model attempt as a sub-agent child on a thread of its own, judges the gates that need the world
// outside the kernel and writes every decision to the workflow journal before the run goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"
#include "app/workflow_run/scaffold_check.hpp"
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"
#include "app/workflow_run/git_command.hpp"
#include "app/workflow_run/script_gate.hpp"
#include "app/workflow_run/stage_tool_records.hpp"
#include "app/workflow_run/tool_contract_freeze.hpp"
#include "app/workflow_run/workspace_snapshot.hpp"
#include "app/workflow_run/workspace_turn.hpp"
#include "kernel/async/cancellation_token.hpp"
#include "kernel/engine/workflow/workflow_driver.hpp"
#include "kernel/model/config.hpp"
#include "kernel/model/workflow/execution_records.hpp"

namespace mirvak::kernel::ports {
class LlmProvider;
class OutputSink;
}  // namespace mirvak::kernel::ports

namespace mirvak::app::workflow_run {

/// What every stage child is run with.
struct StageRunSettings {
  std::string model;
  std::shared_ptr<kernel::ports::LlmProvider> provider;
  std::optional<kernel::model::ContextCfg> context;
  std::optional<kernel::model::ToolsCfg> tools;
};

struct StageExecutorInputs {
  std::filesystem::path workspace;
  /// The workflow session folder; its "journal.jsonl" is the workflow journal.
  std::filesystem::path session_folder;
  /// The program's home folder; children live in its "sessions".
  std::filesystem::path home;
  kernel::model::workflow::WorkflowIR ir;
  std::string workflow_id;
  std::string req_id;
  std::string user_task;
  std::string user_task_sha256;
  std::string parent_session_id;
  /// The child retained by each stage in an earlier run of this execution.
  std::map<std::string, std::string> retained_children;
  std::optional<scaffold_contract::ResolvedScaffoldContract> contract;
  StageRunSettings run;
  /// Limits of the gates that run programs; the defaults outside tests.
  std::chrono::milliseconds script_limit = kScriptGateLimit;
  std::chrono::milliseconds check_limit = kScaffoldCheckLimit;
  /// Stops the run: the child running is cancelled and the gate's program running killed, and once
  /// it is, no attempt, judgement or completion is made or recorded any more (each fails with
  /// `kRunInterrupted`).
  kernel::async::CancellationToken cancel;
  /// The workspace files the approval covers that checks and gates run, with their digests: a gate
  /// whose file changed since does not run.
  std::map<std::string, std::string> run_files;
  /// Where a stage child shows what it does, when a front end watches the run; silent when none.
  std::shared_ptr<kernel::ports::OutputSink> stage_output;
};

/// The failure of an attempt the run's cancellation stopped.
inline constexpr std::string_view kRunInterrupted = "workflow run interrupted";

/// One model attempt, in order. The driver looks only at the error.
struct AttemptOutcome {
  std::string stage_id;
  std::string prompt;
  std::optional<std::string> skill;
  std::string child_session_id;
  std::optional<std::string> final_text;
  std::optional<std::string> error;
  /// The model error that failed the attempt, for the user: kept out of the journal, the halt and
  /// the conversation, which get `error` alone.
  std::optional<std::string> model_error;
};

/// Not thread-safe: the driver and the executor run on one thread, which waits while a child runs.
class HeadlessStageExecutor final : public kernel::engine::StageExecutor {
 public:
  using WorkflowStage = kernel::model::workflow::WorkflowStage;
  using GateVerdict = kernel::model::workflow::GateVerdict;

  /// Replays the journal (active results, attempts, child cursors) and reads each retained child's
  /// tool journal. Failures: the replay's texts, "read stage Tool journal ...", "recover Workflow child
  /// '{}' durable progress: {}", "Workflow child '{}' durable cursor {} exceeds {} entries".
  [[nodiscard]] static std::expected<std::unique_ptr<HeadlessStageExecutor>, Error> create(StageExecutorInputs inputs);

  /// Freezes the workflow-wide tool contract on the first call; a later recomputation must agree.
  [[nodiscard]] std::expected<void, Error> freeze_workflow_tool_contract();

  /// Appends one process fact; creates the journal when missing.
  [[nodiscard]] std::expected<void, Error> write_fact(std::string_view kind,
                                                      std::optional<std::string_view> stage_id = std::nullopt,
                                                      std::optional<std::string_view> detail = std::nullopt);

  // StageExecutor
  std::expected<std::optional<std::string>, std::string> prepare_stage(const WorkflowStage& stage,
                                                                       const std::vector<std::string>& completed,
                                                                       bool resuming) override;
  std::expected<void, std::string> run_stage(const WorkflowStage& stage, const std::string& prompt) override;
  std::expected<void, std::string> continue_stage(const WorkflowStage& stage, const std::string& prompt) override;
  std::expected<void, std::string> restart_stage(const WorkflowStage& stage, const std::string& prompt) override;
  bool last_attempt_exhausted() override { return last_exhausted_; }
  std::filesystem::path workspace_root() override { return inputs_.workspace; }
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

  [[nodiscard]] const std::vector<AttemptOutcome>& attempt_outcomes() const { return outcomes_; }
  /// The model error of the last attempt, when one failed it.
  [[nodiscard]] std::optional<std::string> last_model_error() const;
  [[nodiscard]] const kernel::model::workflow::StageMetrics& totals() const { return totals_; }
  [[nodiscard]] const std::filesystem::path& journal() const { return journal_; }
  [[nodiscard]] kernel::async::CancellationToken cancellation() const { return cancel_; }
  [[nodiscard]] std::optional<std::string> retained_child(const std::string& stage_id) const;
  [[nodiscard]] const std::optional<WorkflowToolContract>& frozen_tool_contract() const { return freeze_.frozen(); }
  /// Ends the stage that did not complete (it halted, failed or was stopped): its change is judged
  /// when anything ran since it last was. The failure text when that withdrew the approval.
  std::optional<std::string> end_stage();

 private:
  struct StageState {
    std::vector<StageToolRecord> tool_records;
    std::optional<std::string> retained_child;
    std::uint32_t turns_used = 0;
    kernel::model::workflow::StageMetrics metrics;
    std::uint64_t attempts = 0;
  };

  explicit HeadlessStageExecutor(StageExecutorInputs inputs);

  std::expected<void, std::string> run_child_attempt(const WorkflowStage& stage, const std::string& prompt,
                                                     std::optional<std::string> continue_child, bool restart);
  std::expected<void, std::string> child_attempt_steps(const WorkflowStage& stage, const std::string& prompt,
                                                       const std::optional<std::string>& continue_child, bool restart,
                                                       AttemptOutcome& outcome);
  /// What the gates' programs ask while they run: whether the run was stopped.
  [[nodiscard]] std::function<bool()> stopped_check() const {
    return [cancel = cancel_] { return cancel.is_cancelled(); };
  }
  /// Writes "stage_error" with `text` and returns it as the failure (or the fact's write error).
  std::unexpected<std::string> stage_error(const WorkflowStage& stage, const std::string& text);

  std::expected<kernel::model::workflow::StageArtifactIdentity, std::string> resolve_artifact(
      const std::string& declared, bool output) const;
  std::expected<std::vector<kernel::model::workflow::StageArtifactIdentity>, std::string> resolve_artifacts(
      const std::vector<std::string>& declared, bool outputs) const;
  std::expected<void, std::string> check_worksets(const WorkflowStage& stage) const;
  /// The write patterns of the stage's workset, placeholders replaced; none without one.
  std::vector<std::string> write_patterns(const WorkflowStage& stage) const;
  std::string substituted(std::string_view path) const;

  // What a stage may not change (stage_bounds.cpp).
  /// The workspace's turn, taken as a stage begins; refused while the approval is withdrawn.
  std::expected<WorkspaceTurn, std::string> take_turn(const WorkflowStage& stage);
  /// Takes the workspace as the contract stage begins and keeps it in mirvak's home until the stage's
  /// change is judged.
  std::expected<void, std::string> begin_stage_bounds(const WorkflowStage& stage);
  /// Asked before each gate and when the stage ends: none while nothing outside the stage's write
  /// workset changed since it began, or nothing ran since the last comparison; else the failure
  /// naming the files or what stopped the comparison, once the workflow's approval is withdrawn.
  std::optional<std::string> stage_overstepped();
  /// Before a gate that runs a program: a run file changed since the approval, or the stage's change
  /// outside its write workset (which withdraws the approval either way).
  std::optional<std::string> refused_before_gate();
  /// An attempt or a gate's program ran: what it changed is judged before the next gate and when the
  /// stage ends.
  void stage_ran();
  /// Ends the stage's bounds once it completed.
  void end_stage_bounds();

  StageExecutorInputs inputs_;
  std::filesystem::path journal_;
  std::filesystem::path children_;
  std::map<std::string, kernel::model::workflow::StageResultFact> active_;
  std::map<std::string, StageState> stages_;
  std::map<std::string, std::uint64_t> child_cursor_;
  StageToolRecords current_records_{std::vector<StageToolRecord>{}};
  kernel::model::workflow::StageMetrics totals_;
  std::vector<AttemptOutcome> outcomes_;
  bool last_exhausted_ = false;
  WorkflowToolContractFreeze freeze_;
  kernel::async::CancellationToken cancel_;
  /// The stage whose gates are judged: whose it is, the workspace's turn it holds until it is judged,
  /// where its beginning is kept, the repository its `.git` led to and the workspace as it began.
  struct StageBounds {
    StageSnapshotOwner owner;
    std::optional<WorkspaceTurn> turn;
    std::filesystem::path file;
    std::optional<GitRepository> repository;
    WorkspaceSnapshot began;
  };
  std::optional<StageBounds> bounds_;
  /// Whether an attempt or a gate's program ran since the workspace was last found unchanged.
  bool unjudged_ = false;
  /// Set once a stage changed what it is judged by: the approval is withdrawn, and no attempt runs and
  /// no gate passes in this run any more.
  std::optional<std::string> withdrawn_;
};

}  // namespace mirvak::app::workflow_run
