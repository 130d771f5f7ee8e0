// The kinds of fact a workflow journal holds, read from their names once where a fact is read.
#pragma once

#include <string_view>

namespace mirvak::app::workflow_run {

enum class FactKind {
  // The process facts: together they are the recovery record of a run.
  EnterStage,
  RestartStage,
  ContinueStage,
  SubAgentStarted,
  StageAttemptResult,
  StageAttemptExhausted,
  StageCompleted,
  GateFailed,
  StageError,
  Halt,
  SubAgentCompleted,
  SubAgentContinued,
  AcceptanceRepairStarted,
  ExecutionResumed,
  Completed,
  // The evidence facts: kept for audit, never replayed.
  ExecutionBinding,
  ExecutionRebound,
  LoadSkill,
  LlmRequest,
  StageResumeFallback,
  ScaffoldPreflightFailed,
  ScaffoldPolicyFailed,
  ScaffoldOperationPassed,
  ScaffoldOperationFailed,
  ScaffoldOperationExpectedStatus,
  ScaffoldOperationExpectedFailure,
  StageResult,
  StageResultSuperseded,
  /// A name this program does not write.
  Unknown,
};

/// The kind a fact's "kind" names; `Unknown` for any other name.
[[nodiscard]] FactKind parse_fact_kind(std::string_view name);

[[nodiscard]] constexpr bool is_process_fact(FactKind kind) { return kind <= FactKind::Completed; }
[[nodiscard]] constexpr bool is_evidence_fact(FactKind kind) {
  return kind >= FactKind::ExecutionBinding && kind < FactKind::Unknown;
}

}  // namespace mirvak::app::workflow_run
