// Turning a continued run's replayed state into the stage driver's resume input and its records.
#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/execution_selection.hpp"
#include "app/workflow_run/recovery_checks.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;

// Decides whether the pending stage continues its child session or restarts, then checks the
// recovered results. It writes nothing; write_resume_records records the decision.
std::expected<ResumePlan, Error> plan_resume(const ExecutionDecision& decision, const SelectionRequest& r) {
  ResumePlan plan;
  // Without a replayed state the plan stays empty, and write_resume_records then appends nothing.
  if (!decision.resume) return plan;
  const ResumeState& s = *decision.resume;
  kernel::engine::DriveResume drive;
  drive.completed_stages = s.completed_stages;

  if (s.current_stage) {
    const std::string& stage = *s.current_stage;
    const bool repair = s.acceptance_feedback.has_value();
    bool usable = true;
    std::optional<std::string> reason;
    // The retained session is examined only if the stage has neither a finished attempt to judge
    // nor a terminal text.
    if (!s.attempt_finished && !s.terminal_text) {
      auto child = s.retained_child.find(stage);
      if (child == s.retained_child.end()) {
        usable = false;
        reason = "no retained Sub-Agent session was recorded";
      } else if (auto valid = validate_stage_session(r.home, r.workspace, child->second); !valid) {
        usable = false;
        reason = valid.error().message();
      } else if (!s.interrupted && !repair) {
        // The session itself is valid here; the reason explains why it is restarted anyway.
        reason =
            "previous Workflow stage invocation reached a terminal halt; restart only the current stage from its "
            "approved prompt and retained deterministic boundary";
      }
    }
    // An interrupted stage with a valid child continues, but the same stage with fresh_child set
    // restarts.
    const bool continue_session = usable && !s.fresh_child && (s.interrupted || repair);

    kernel::engine::PendingStageResume pending;
    pending.stage_id = stage;
    // An interrupted stage goes on from its own instructions, rendered by the driver, not from the
    // bare task: the child may have stopped before its first request carried them.
    if (repair) pending.continuation = *s.acceptance_feedback;
    pending.boundary = s.pending_boundary;
    pending.acceptance_feedback = s.acceptance_feedback;
    pending.terminal_halt = s.terminal_text;
    pending.retry_index = s.retry_index;
    pending.continue_session = continue_session;
    // A finished attempt goes to the judge first instead of being run again.
    pending.judge_before_attempt = s.attempt_finished;
    pending.attempt_exhausted = s.attempt_exhausted;
    drive.pending_stage = std::move(pending);

    // A repair takes precedence, even when the repaired stage was itself interrupted.
    const char* why = repair ? "acceptance-repair" : (s.interrupted ? "interrupted" : "halted");
    plan.resumed_stage = stage;
    plan.restart_session = !continue_session;
    plan.resumed_detail = wf::execution_resume_detail(
        why, continue_session ? wf::ResumeSession::Continue : wf::ResumeSession::Restart, stage);
    plan.fallback_reason = std::move(reason);
  }

  if (r.ir->schema_version == 2) {
    std::vector<std::string> stages = s.completed_stages;
    // The stage under repair is added so that its recorded result and checkpoint are checked too.
    if (decision.repair) stages.push_back(decision.repair->stage_id);
    auto results = read_stage_results(decision.session_folder / wf::kJournalFileName, r.workflow_id, r.req_id);
    if (!results) return std::unexpected(results.error());
    // A pending stage may already have changed the workspace, so the last snapshot is compared
    // only when no stage is pending or a repair is about to start.
    const bool check_final = !s.current_stage || decision.repair.has_value();
    if (auto valid = validate_recovered_completed_stages(*r.ir, results->active, r.workspace, stages, check_final);
        !valid) {
      return std::unexpected(valid.error());
    }
  }
  // Set last, so a plan carries a drive only after the checks have passed.
  plan.drive = std::move(drive);
  return plan;
}

std::expected<void, Error> write_resume_records(const fs::path& journal, std::string_view workflow_id,
                                                std::string_view req_id, const ResumePlan& plan) {
  if (!plan.resumed_stage) return {};
  // The resume is recorded before its fallback reason; if this append fails, no fallback is
  // written.
  if (auto resumed = write_execution_resumed(journal, workflow_id, req_id, *plan.resumed_stage, plan.resumed_detail,
                                             plan.restart_session);
      !resumed) {
    return resumed;
  }
  if (!plan.fallback_reason) return {};
  wf::WorkflowFact fallback;
  fallback.kind = "stage_resume_fallback";
  fallback.workflow_id = workflow_id;
  fallback.req_id = req_id;
  fallback.stage_id = *plan.resumed_stage;
  fallback.detail = *plan.fallback_reason;
  return append_fact(journal, fallback);
}
}  // namespace mirvak::app::workflow_run
