// The stage driver: the per-stage decisions of a workflow run, every effect through the executor.
#include "kernel/engine/workflow/workflow_driver.hpp"

#include "kernel/text/whitespace.hpp"

#include <algorithm>
#include <limits>
#include <variant>

namespace mirvak::kernel::engine {

namespace {

namespace wf = model::workflow;

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A stage without a contract has no such setting and counts as not fresh.
bool fresh_retry_session(const WorkflowStage& stage) {
  return stage.contract && stage.contract->retry_session == wf::StageRetrySession::Fresh;
}

// Expects a gate whose placeholders are already substituted, as judge_all_gates passes it. File
// gates judge themselves through the executor's reader; the other kinds are handed to the
// executor.
GateVerdict judge_gate(const Gate& gate, StageExecutor& executor, const std::filesystem::path& root) {
  if (std::holds_alternative<wf::FileExistsGate>(gate) || std::holds_alternative<wf::FileContainsGate>(gate)) {
    return gate.judge_file(root, executor.gate_files());
  }
  if (const auto* g = std::get_if<wf::ScriptGate>(&gate)) return executor.judge_script(g->cmd, g->expect_exit);
  if (const auto* g = std::get_if<wf::ScaffoldOperationsGate>(&gate)) {
    return executor.judge_scaffold_operations(g->purpose);
  }
  if (const auto* g = std::get_if<wf::ScaffoldOperationGate>(&gate)) {
    return executor.judge_scaffold_operation(g->operation, g->status);
  }
  // std::get throws if the gate holds another kind, so a new gate kind needs its own branch above
  // this line.
  const auto& g = std::get<wf::ToolResultGate>(gate);
  return executor.judge_tool_result(g.tool, g.status, g.invalidated_by);
}

// One drive over one IR; the members are the inputs every stage needs.
class Drive {
 public:
  // Keeps references and views, not copies, so the arguments must outlive the object;
  // drive_resumable uses it within a single call.
  Drive(const WorkflowIR& ir, std::string_view user_task, std::string_view req_id, StageExecutor& executor,
        std::uint32_t default_max_retries, DriveTrace& trace, const std::optional<DriveResume>& resume)
      : ir_(ir),
        user_task_(user_task),
        req_id_(req_id),
        executor_(executor),
        default_max_(default_max_retries),
        trace_(trace),
        resume_(resume) {}

  DriveOutcome run() {
    if (resume_) completed_ = resume_->completed_stages;
    trace_.push("load_ir");
    for (const auto& stage : ir_.stages) {
      // Stages run in the order the IR lists them. A skipped stage causes no executor call, but
      // its id still satisfies the preconditions of later stages.
      if (contains(completed_, stage.id)) {
        trace_.push("skip_completed:" + stage.id);
        continue;
      }
      if (auto halted = run_stage_to_end(stage)) return std::move(*halted);
    }
    trace_.push("completed");
    return DriveOutcome::completed();
  }

 private:
  using Halt = std::optional<DriveOutcome>;

  // Only builds the outcome. Whatever has to be recorded about the failure must be recorded before
  // this is called.
  Halt halt(const WorkflowStage& stage, std::string reason) {
    return DriveOutcome::halted(stage.id, std::move(reason));
  }

  std::optional<std::string> judge(const WorkflowStage& stage) {
    return judge_all_gates(stage, executor_, user_task_, req_id_, ir_.workflow_id);
  }

  // Called before the chosen action is carried out, so no attempt starts on an unrecorded
  // decision. If recording fails, the run halts with the recording error in place of the gate
  // text.
  Halt record_failure(const WorkflowStage& stage, const std::string& text, GateFailureAction action) {
    auto recorded = executor_.record_gate_failure(stage, text, action);
    if (!recorded) return halt(stage, std::move(recorded.error()));
    return std::nullopt;
  }

  Halt complete(const WorkflowStage& stage) {
    auto recorded = executor_.record_stage_completed(stage);
    if (!recorded) return halt(stage, std::move(recorded.error()));
    // Added after the record succeeds, so preconditions and prepare_stage see no stage from this
    // drive whose completion failed to be recorded.
    completed_.push_back(stage.id);
    return std::nullopt;
  }

  // Requires stage.prompt to be set; the attempt loop calls it only in the branch that has checked
  // this.
  std::string stage_prompt(const WorkflowStage& stage, const std::optional<std::string>& handoff) {
    return render_stage_prompt(stage, *stage.prompt, user_task_, req_id_, ir_.workflow_id, handoff);
  }

  // Drives one stage until it completes (nothing) or the run halts (the outcome).
  Halt run_stage_to_end(const WorkflowStage& stage) {
    const std::string& id = stage.id;
    trace_.push("enter:" + id);
    const PendingStageResume* pending = nullptr;
    // The resume data applies to the one stage it names; for the others pending stays null and
    // they start afresh.
    if (resume_ && resume_->pending_stage && resume_->pending_stage->stage_id == id) {
      pending = &*resume_->pending_stage;
    }

    // Preconditions are checked, not scheduled: a stage listed ahead of one it depends on halts
    // the run here.
    for (const auto& pre : stage.preconditions) {
      if (!contains(completed_, pre)) {
        trace_.push("precondition_halt:" + id);
        return halt(stage, "precondition '" + pre + "' not completed");
      }
    }

    auto prepared = executor_.prepare_stage(stage, completed_, pending != nullptr);
    if (!prepared) {
      trace_.push("stage_prepare_halt:" + id);
      return halt(stage, std::move(prepared.error()));
    }
    const std::optional<std::string> handoff = std::move(*prepared);

    // This bounds retries, not attempts: with 2, a first attempt may be followed by two retries,
    // rollovers aside. A stage's own 0 is honoured and does not fall back to the default.
    const std::uint32_t max = stage.max_retries.value_or(default_max_);
    std::uint32_t retry_index = pending ? pending->retry_index : 0;
    std::optional<std::string> boundary = pending ? pending->boundary : std::nullopt;
    // A restored boundary means its failure text has been seen once already, so the count of equal
    // failures starts at 1.
    std::uint32_t unchanged_boundary_count = boundary ? 1 : 0;
    bool restart_next = false;
    bool resume_attempt = pending != nullptr;

    // The halt is already on record, so the stage ends again with the same reason, without judging
    // gates or recording anything.
    if (pending && pending->terminal_halt) {
      trace_.push("post_attempt_terminal_halt:" + id);
      return halt(stage, *pending->terminal_halt);
    }

    if (pending && pending->judge_before_attempt) {
      auto failure = judge(stage);
      if (!failure) {
        trace_.push("post_attempt_gates_pass:" + id);
        trace_.push("gates_pass:" + id);
        return complete(stage);
      }
      // Exhaustion is tested before the retry limit, so a rollover is chosen even for a stage that
      // is not retryable. Otherwise, with retry_index 1 and a maximum of 2, the action is retry 2;
      // at retry_index 2 it stays a halt.
      GateFailureAction action = GateFailureAction::halt();
      if (pending->attempt_exhausted) {
        action = GateFailureAction::rollover();
      } else if (retry_index < max && stage.retryable) {
        action = GateFailureAction::retry(retry_index + 1, fresh_retry_session(stage));
      }
      if (auto h = record_failure(stage, *failure, action)) return h;
      trace_.push("post_attempt_gates_fail:" + id);
      boundary = boundary_for_retry(*failure);
      switch (action.kind) {
        case GateFailureAction::Kind::Retry:
          retry_index += 1;
          trace_.push("retry:" + id + ":" + std::to_string(retry_index));
          if (action.restart_session) trace_.push("restart_scheduled:" + id + ":" + std::to_string(retry_index));
          restart_next = action.restart_session;
          break;
        case GateFailureAction::Kind::Rollover:
          trace_.push("attempt_rollover:" + id);
          restart_next = true;
          break;
        case GateFailureAction::Kind::Halt:
          trace_.push("halt:" + id);
          return halt(stage, std::move(*failure));
        // Not chosen above; the case only completes the switch.
        case GateFailureAction::Kind::StartAttempt:
          break;
      }
      // The interrupted attempt has now been judged, so the loop must treat the next one as an
      // ordinary retry or restart and leave the saved continuation unused.
      resume_attempt = false;
      unchanged_boundary_count = 1;
    } else if (!stage.gates.empty() && (stage.gate_first || (pending && pending->boundary))) {
      // Passing here completes the stage without any model attempt. A failure spends no retry,
      // since the attempt it leads to is the one that was due anyway.
      auto failure = judge(stage);
      if (!failure) {
        trace_.push("gate_first_pass:" + id);
        trace_.push("gates_pass:" + id);
        return complete(stage);
      }
      // Matches the choice the loop makes below: a resumed stage that does not continue its
      // session gets a new one.
      bool restart_session = pending && !pending->continue_session;
      if (auto h = record_failure(stage, *failure, GateFailureAction::start_attempt(restart_session))) return h;
      trace_.push("gate_first_fail:" + id);
      boundary = boundary_for_retry(*failure);
      unchanged_boundary_count = 1;
    }

    while (true) {
      // Stays false for a stage without a prompt, whose retries simply judge the gates again.
      bool exhausted = false;
      if (!stage.prompt) {
        trace_.push("gate_only:" + id);
      } else {
        std::string prompt;
        // resume_attempt is true only while pending is set, so the pointer can be followed here
        // and in the branches below.
        if (resume_attempt && !kernel::text::trim(pending->continuation).empty()) {
          prompt = std::string(kernel::text::trim(pending->continuation));
        } else {
          prompt = stage_prompt(stage, handoff);
        }
        prompt = append_repair_boundary(std::move(prompt), boundary);
        if (stage.skill) trace_.push("load_skill:" + *stage.skill);
        trace_.push("run_llm:" + id);

        std::expected<void, std::string> attempt;
        // The order of these branches matters. Resuming goes first because it depends on the saved
        // session, and a scheduled restart must win over the retry index, since a rollover at
        // index 0 would otherwise look like a first run.
        if (resume_attempt && pending->continue_session) {
          trace_.push("resume_llm:" + id);
          attempt = executor_.continue_stage(stage, prompt);
        } else if (resume_attempt) {
          trace_.push("resume_restart_llm:" + id);
          // Built from the stage prompt again, because prompt may hold just the continuation,
          // which a new child could not follow without the original instructions.
          auto restart_prompt = append_restart_context(append_repair_boundary(stage_prompt(stage, handoff), boundary),
                                                       pending->acceptance_feedback);
          attempt = executor_.restart_stage(stage, restart_prompt);
        } else if (restart_next) {
          trace_.push("restart_llm:" + id + ":" + std::to_string(retry_index));
          attempt = executor_.restart_stage(stage, prompt);
          // The new session gets a full count before another restart. With a threshold of 3,
          // restarts follow the third and fifth equal failures.
          unchanged_boundary_count = 1;
        } else if (retry_index == 0) {
          attempt = executor_.run_stage(stage, prompt);
        } else {
          trace_.push("continue_llm:" + id + ":" + std::to_string(retry_index));
          attempt = executor_.continue_stage(stage, prompt);
        }
        resume_attempt = false;
        // An attempt that fails outright halts the run at once; retries are for gate failures.
        if (!attempt) {
          trace_.push("stage_error:" + id);
          return halt(stage, std::move(attempt.error()));
        }
        exhausted = executor_.last_attempt_exhausted();
      }

      // Judged even after an exhausted attempt, because the work may be finished although the
      // budget ran out.
      auto failure = judge(stage);
      if (!failure) {
        trace_.push("gates_pass:" + id);
        return complete(stage);
      }
      // Tested before the retry limit, so an exhausted attempt rolls over even when no retries
      // remain.
      if (exhausted) {
        // A rollover spends no retry.
        if (auto h = record_failure(stage, *failure, GateFailureAction::rollover())) return h;
        boundary = boundary_for_retry(*failure);
        trace_.push("attempt_rollover:" + id);
        restart_next = true;
        unchanged_boundary_count = 1;
        continue;
      }
      if (stage.retryable && retry_index < max) {
        std::string next_boundary = boundary_for_retry(*failure);
        // Compares the bounded texts, so failures that differ only beyond the cut may count as
        // unchanged.
        if (boundary && next_boundary == *boundary) {
          // Stops at the largest value, since wrapping to 0 would put the count back below the
          // restart threshold.
          if (unchanged_boundary_count < std::numeric_limits<std::uint32_t>::max()) ++unchanged_boundary_count;
        } else {
          unchanged_boundary_count = 1;
        }
        // With a threshold of 2 and the same text twice, the first failure sets the count to 1 and
        // continues the session; the second makes it 2 and schedules a restart. A fresh-session
        // contract restarts on every retry.
        bool restart =
            fresh_retry_session(stage) || (stage.restart_after_unchanged_gate_failures &&
                                           unchanged_boundary_count >= *stage.restart_after_unchanged_gate_failures);
        std::uint32_t n = retry_index + 1;
        if (auto h = record_failure(stage, *failure, GateFailureAction::retry(n, restart))) return h;
        retry_index = n;
        boundary = std::move(next_boundary);
        trace_.push("retry:" + id + ":" + std::to_string(n));
        if (restart) trace_.push("restart_scheduled:" + id + ":" + std::to_string(n));
        restart_next = restart;
        continue;
      }
      // Reached when the stage is not retryable or its retries are spent. The outcome carries the
      // full failure text, not the bounded one used for prompts.
      if (auto h = record_failure(stage, *failure, GateFailureAction::halt())) return h;
      trace_.push("halt:" + id);
      return halt(stage, std::move(*failure));
    }
  }

  const WorkflowIR& ir_;
  std::string_view user_task_;
  std::string_view req_id_;
  StageExecutor& executor_;
  std::uint32_t default_max_;
  DriveTrace& trace_;
  const std::optional<DriveResume>& resume_;
  // Seeded from the resume data and extended by complete(); a separate copy, so the caller's list
  // stays unchanged.
  std::vector<std::string> completed_;
};

}  // namespace

std::string_view GateFailureAction::name() const {
  switch (kind) {
    case Kind::StartAttempt:
      return "start_attempt";
    case Kind::Retry:
      return "retry";
    case Kind::Rollover:
      return "rollover";
    case Kind::Halt:
      return "halt";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "halt";
}

std::optional<std::string> judge_all_gates(const WorkflowStage& stage, StageExecutor& executor,
                                           std::string_view user_task, std::string_view req_id,
                                           std::string_view workflow_id) {
  const auto root = executor.workspace_root();
  for (const auto& gate : stage.gates) {
    auto verdict = judge_gate(interpolate_gate(gate, user_task, req_id, workflow_id), executor, root);
    switch (verdict.kind) {
      case GateVerdict::Kind::Pass:
        // Leaves the switch, not the loop, so the next gate is judged. A failure returns at once
        // and later gates are not run.
        break;
      case GateVerdict::Kind::Fail:
        return std::move(verdict.text);
      case GateVerdict::Kind::Error:
        // The driver handles this like any other failure, so it can lead to a retry. The text is
        // fixed, so repeated errors compare as unchanged.
        return std::string("workflow gate could not be judged");
    }
  }
  // The contract is judged once all gates have passed. A stage with neither gates nor contract
  // passes straight away.
  if (!stage.contract) return std::nullopt;
  auto verdict = executor.judge_stage_contract(stage);
  switch (verdict.kind) {
    case GateVerdict::Kind::Pass:
      return std::nullopt;
    case GateVerdict::Kind::Fail:
      return std::move(verdict.text);
    case GateVerdict::Kind::Error:
      return std::string("workflow stage contract could not be judged");
  }
  return std::nullopt;
}

DriveOutcome drive_resumable(const WorkflowIR& ir, std::string_view user_task, std::string_view req_id,
                             StageExecutor& executor, std::uint32_t default_max_retries, DriveTrace& trace,
                             const std::optional<DriveResume>& resume) {
  Drive drive(ir, user_task, req_id, executor, default_max_retries, trace, resume);
  return drive.run();
}

}  // namespace mirvak::kernel::engine
