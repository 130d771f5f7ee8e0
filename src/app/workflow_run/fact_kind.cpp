/*
 * Turns the kind text of a journal fact into its enum value by a linear search through a constant
 * table. A name that is not in the table yields `Unknown` instead of an error, so the caller
 * decides what an unrecognized fact means.
 */
#include "app/workflow_run/fact_kind.hpp"

#include <array>
#include <utility>

namespace mirvak::app::workflow_run {

namespace {

// The size is written out, so a 29th entry does not compile until it is raised. A size larger than
// the list would add value-initialized pairs, which map the empty name to `EnterStage`, the
// enumerator with value 0.
constexpr std::array<std::pair<std::string_view, FactKind>, 28> kFactKindNames{{
    {"enter_stage", FactKind::EnterStage},
    {"restart_stage", FactKind::RestartStage},
    {"continue_stage", FactKind::ContinueStage},
    {"sub_agent_started", FactKind::SubAgentStarted},
    {"stage_attempt_result", FactKind::StageAttemptResult},
    {"stage_attempt_exhausted", FactKind::StageAttemptExhausted},
    {"stage_completed", FactKind::StageCompleted},
    {"gate_failed", FactKind::GateFailed},
    {"stage_error", FactKind::StageError},
    {"halt", FactKind::Halt},
    {"sub_agent_completed", FactKind::SubAgentCompleted},
    {"sub_agent_continued", FactKind::SubAgentContinued},
    {"acceptance_repair_started", FactKind::AcceptanceRepairStarted},
    {"execution_resumed", FactKind::ExecutionResumed},
    {"completed", FactKind::Completed},
    {"execution_binding", FactKind::ExecutionBinding},
    {"execution_rebound", FactKind::ExecutionRebound},
    {"load_skill", FactKind::LoadSkill},
    {"llm_request", FactKind::LlmRequest},
    {"stage_resume_fallback", FactKind::StageResumeFallback},
    {"scaffold_preflight_failed", FactKind::ScaffoldPreflightFailed},
    {"scaffold_policy_failed", FactKind::ScaffoldPolicyFailed},
    {"scaffold_operation_passed", FactKind::ScaffoldOperationPassed},
    {"scaffold_operation_failed", FactKind::ScaffoldOperationFailed},
    {"scaffold_operation_expected_status", FactKind::ScaffoldOperationExpectedStatus},
    {"scaffold_operation_expected_failure", FactKind::ScaffoldOperationExpectedFailure},
    {"stage_result", FactKind::StageResult},
    {"stage_result_superseded", FactKind::StageResultSuperseded},
}};

}  // namespace

FactKind parse_fact_kind(std::string_view name) {
  // The match is exact and case-sensitive: "halt" is found, "Halt" is not.
  for (const auto& [text, kind] : kFactKindNames) {
    if (text == name) return kind;
  }
  // `Unknown` lies past both enum ranges, so neither `is_process_fact` nor `is_evidence_fact`
  // holds for it.
  return FactKind::Unknown;
}

}  // namespace mirvak::app::workflow_run
