// The records of a workflow session folder: the execution record ("execution.json"), the typed facts
// of the workflow journal ("journal.jsonl") and the supersession note left by a restart.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json/document.hpp"
#include "kernel/json/fwd.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"

namespace mirvak::kernel::model::workflow {

/// How a stage was carried out. Written "gate_first_skip", "model_attempts", "deterministic_only".
enum class StageExecutionMode { GateFirstSkip, ModelAttempts, DeterministicOnly };
/// How a stage's sub-agent child ended. Written in snake_case ("completed", "turn_limit", ...).
enum class SubAgentTermination {
  Completed,
  TurnLimit,
  RepeatedCycle,
  UnresolvedFinal,
  Cancelled,
  RuntimeError,
  Interrupted
};
/// What the driver does after a failed gate. Written "start_attempt", "retry", "rollover", "halt".
enum class GateActionKind { StartAttempt, Retry, Rollover, Halt };
/// Whether a resumed stage continues its retained child or restarts fresh. Written "continue", "restart".
enum class ResumeSession { Continue, Restart };

inline constexpr std::string_view kExecutionFileName = "execution.json";
inline constexpr std::string_view kJournalFileName = "journal.jsonl";
inline constexpr std::string_view kSupersessionFileName = "supersession.json";

inline constexpr std::string_view kStageResultKind = "stage_result";
inline constexpr std::string_view kStageResultSupersededKind = "stage_result_superseded";
inline constexpr std::string_view kStageAttemptKind = "stage_attempt_result";
inline constexpr std::string_view kGateFailedKind = "gate_failed";
inline constexpr std::string_view kExecutionResumedKind = "execution_resumed";
inline constexpr std::string_view kAcceptanceRepairStartedKind = "acceptance_repair_started";
inline constexpr std::string_view kExecutionBindingKind = "execution_binding";
inline constexpr std::string_view kExecutionReboundKind = "execution_rebound";
inline constexpr std::string_view kReboundReason = "verified_runtime_workflow_or_guarded_scaffold_upgrade";

/// Binds a run to the approved workflow, the program and the user's task. Keys written in this order.
struct WorkflowExecution {
  std::uint32_t schema_version = 1;
  std::string workflow_id;
  std::string req_id;
  std::string workflow_sha256;
  std::string executable_sha256;
  std::string user_task;
  std::string user_task_sha256;
  /// The resolved scaffold contract's digests; null without a scaffold contract.
  std::optional<std::string> scaffold_contract_sha256;
  std::optional<std::string> scaffold_sha256;
  friend bool operator==(const WorkflowExecution&, const WorkflowExecution&) = default;
};

struct StageArtifactIdentity {
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
  friend bool operator==(const StageArtifactIdentity&, const StageArtifactIdentity&) = default;
};

/// A stage's counters; the two action counters are left out of the JSON when 0.
struct StageMetrics {
  std::uint64_t turns = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t tool_errors = 0;
  std::uint64_t llm_errors = 0;
  std::uint64_t action_rejections = 0;
  std::uint64_t action_boundary_episodes = 0;
  friend bool operator==(const StageMetrics&, const StageMetrics&) = default;
};

struct StageGitSnapshot {
  std::string head;
  std::string checkpoint_ref;
  std::string checkpoint_commit;
  std::string checkpoint_tree;
  std::vector<std::string> paths;
  friend bool operator==(const StageGitSnapshot&, const StageGitSnapshot&) = default;
};

// Journal facts. Each is written as a value tree (keys in byte order), so the member order below
// is only for reading.

/// The result a stage settled on ("stage_result").
struct StageResultFact {
  std::uint32_t schema_version = 1;
  std::string kind{kStageResultKind};
  std::string workflow_id;
  std::string req_id;
  std::string stage_id;
  std::string detail;
  StageExecutionMode execution_mode = StageExecutionMode::ModelAttempts;
  StageTaskInput task_input = StageTaskInput::Inline;
  StageToolPolicy tool_policy = StageToolPolicy::Full;
  std::string workset;
  std::vector<StageArtifactIdentity> inputs;
  std::vector<StageArtifactIdentity> outputs;
  std::vector<std::string> observed_reads;
  std::vector<std::string> observed_writes;
  std::vector<Gate> gates;
  std::string gate_status;
  /// The stage's retained child session; null when none.
  std::optional<std::string> child_session_id;
  StageMetrics metrics;
  /// Null without a snapshot.
  std::optional<StageGitSnapshot> git;
  friend bool operator==(const StageResultFact&, const StageResultFact&) = default;
};

/// One finished attempt of a stage's child ("stage_attempt_result").
struct StageAttemptFact {
  std::uint32_t schema_version = 1;
  std::string kind{kStageAttemptKind};
  std::string workflow_id;
  std::string req_id;
  std::string stage_id;
  std::uint64_t attempt_index = 0;
  std::string child_session_id;
  /// The child session's journal cursor after the attempt.
  std::uint64_t journal_entries = 0;
  StageMetrics metrics;
  SubAgentTermination termination = SubAgentTermination::Completed;
  bool incomplete = false;
  bool aborted_by_orchestrator = false;
  friend bool operator==(const StageAttemptFact&, const StageAttemptFact&) = default;
};

/// A failed gate and what the driver does next ("gate_failed").
struct GateFailureFact {
  std::uint32_t schema_version = 1;
  std::string kind{kGateFailedKind};
  std::string workflow_id;
  std::string req_id;
  std::string stage_id;
  /// The gate's full failure text.
  std::string detail;
  GateActionKind action = GateActionKind::Halt;
  /// The new retry index for a retry; null otherwise.
  std::optional<std::uint64_t> retry_index;
  bool restart_session = false;
  friend bool operator==(const GateFailureFact&, const GateFailureFact&) = default;
};

/// A run picked up again at a stage ("execution_resumed").
struct ExecutionResumeFact {
  std::uint32_t schema_version = 1;
  std::string kind{kExecutionResumedKind};
  std::string workflow_id;
  std::string req_id;
  std::string stage_id;
  /// See `execution_resume_detail`.
  std::string detail;
  ResumeSession resume_session = ResumeSession::Continue;
  friend bool operator==(const ExecutionResumeFact&, const ExecutionResumeFact&) = default;
};

/// A plain process or evidence fact: the common fields, and `stage_id` and `detail` only when given.
struct WorkflowFact {
  std::uint32_t schema_version = 1;
  std::string kind;
  std::string workflow_id;
  std::string req_id;
  std::optional<std::string> stage_id;
  std::optional<std::string> detail;
  friend bool operator==(const WorkflowFact&, const WorkflowFact&) = default;
};

/// Binds the journal to what is run ("execution_binding"). The scaffold fields are present only with a
/// scaffold contract, and then all of them; without one they are left out.
struct ExecutionBinding {
  std::uint32_t schema_version = 1;
  std::string kind{kExecutionBindingKind};
  std::string workflow_id;
  std::string req_id;
  std::string executable_sha256;
  std::string workflow_sha256;
  std::string user_task_sha256;
  std::optional<std::string> contract_path;
  std::optional<std::string> contract_sha256;
  std::optional<std::string> scaffold_sha256;
  std::optional<std::vector<std::string>> asset_paths;
  std::optional<std::vector<std::string>> operation_ids;
  friend bool operator==(const ExecutionBinding&, const ExecutionBinding&) = default;
};

/// The proof of a starter knowledge lock rotation.
struct UpgradeProof {
  std::uint32_t schema_version = 1;
  std::string kind{"starter_knowledge_lock_rotation"};
  std::string path{".mirvak/starter-knowledge.lock.json"};
  std::string previous_sha256;
  friend bool operator==(const UpgradeProof&, const UpgradeProof&) = default;
};

/// A verified change of the binding in force ("execution_rebound").
struct ExecutionRebound {
  std::uint32_t schema_version = 1;
  std::string kind{kExecutionReboundKind};
  std::string workflow_id;
  std::string req_id;
  /// Hex SHA-256 of the previous binding's compact JSON text.
  std::string previous_binding_sha256;
  ExecutionBinding replacement_binding;
  /// Null when the upgrade passed without a lock proof.
  std::optional<UpgradeProof> upgrade_proof;
  std::string reason{kReboundReason};
  friend bool operator==(const ExecutionRebound&, const ExecutionRebound&) = default;
};

/// "supersession.json": the folder a restart archived and the digest of its "execution.json".
struct WorkflowSupersession {
  std::uint32_t schema_version = 1;
  std::string kind{"workflow_execution_supersession"};
  std::string archived_session;
  std::string archived_execution_sha256;
  friend bool operator==(const WorkflowSupersession&, const WorkflowSupersession&) = default;
};

/// The detail of an "execution_resumed" fact: reason ("halted", "interrupted", "acceptance-repair"),
/// "-", "continue-session" or "restart-stage", ":", the stage id. halted-restart-stage:build.
[[nodiscard]] std::string execution_resume_detail(std::string_view reason, ResumeSession resume,
                                                  std::string_view stage_id);

/// The fifteen kinds that form the recovery record of a run.
[[nodiscard]] bool is_process_fact_kind(std::string_view kind);
/// The thirteen kinds that are evidence only.
[[nodiscard]] bool is_evidence_fact_kind(std::string_view kind);

MIRVAK_JSON_DECLARE(StageExecutionMode);
MIRVAK_JSON_DECLARE(SubAgentTermination);
MIRVAK_JSON_DECLARE(GateActionKind);
MIRVAK_JSON_DECLARE(ResumeSession);
MIRVAK_JSON_DECLARE(WorkflowExecution);
MIRVAK_JSON_DECLARE(StageArtifactIdentity);
MIRVAK_JSON_DECLARE(StageMetrics);
MIRVAK_JSON_DECLARE(StageGitSnapshot);
MIRVAK_JSON_DECLARE(StageResultFact);
MIRVAK_JSON_DECLARE(StageAttemptFact);
MIRVAK_JSON_DECLARE(GateFailureFact);
MIRVAK_JSON_DECLARE(ExecutionResumeFact);
MIRVAK_JSON_DECLARE(WorkflowFact);
MIRVAK_JSON_DECLARE(WorkflowSupersession);
MIRVAK_JSON_DECLARE(ExecutionBinding);
MIRVAK_JSON_DECLARE(UpgradeProof);
MIRVAK_JSON_DECLARE(ExecutionRebound);

/// Reads a "stage_result" line's value. The result text at position 5 is written "detail"; other
/// writers call it "status", and either name is read (both in one object: "duplicate field `detail`").
[[nodiscard]] std::expected<StageResultFact, json::ReadError> read_stage_result_fact(
    const json::Node& node, const json::Document* doc = nullptr);

}  // namespace mirvak::kernel::model::workflow
