// The workflow request path: load and check the approved workflow, bind and select the execution,
// drive the stages, export the trajectory, close the journal, and answer in the history.
#include "app/workflow_run/workflow_request.hpp"

#include <iostream>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "adapters/detail/posix_file.hpp"
#include "adapters/session_lock.hpp"
#include "adapters/vault/model_exchange_vault.hpp"
#include "app/workflow_run/agent_trajectory.hpp"
#include "app/workflow_run/approval_binding.hpp"
#include "app/workflow_run/execution_binding.hpp"
#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/record_temporaries.hpp"
#include "app/workflow_run/execution_selection.hpp"
#include "app/workflow_run/recovery_checks.hpp"
#include "app/workflow_run/workspace_turn.hpp"
#include "app/workflow_run/workflow_stores.hpp"
#include "kernel/engine/workflow/workflow_driver.hpp"
#include "kernel/engine/workflow/workflow_entry.hpp"
#include "kernel/model/message.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"
#include "workflow_compiler/canonical.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;

namespace {

std::expected<std::string, Error> executable_digest(const WorkflowRequestEnv& env) {
  if (env.executable.empty()) return running_executable_sha256();
  auto digest = sha256_file(env.executable);
  if (!digest)
    return fail_with(digest.error().code(),
                     "resolve current executable for Workflow binding: " + digest.error().message());
  return digest;
}

// The visible text of the last successful attempt of each stage, in IR order.
WorkflowReport report_of(const wf::WorkflowIR& ir, const HeadlessStageExecutor& executor,
                         const kernel::engine::DriveOutcome& outcome, const std::optional<std::string>& withdrawn) {
  WorkflowReport report;
  for (const auto& stage : ir.stages) {
    std::optional<std::string> text;
    bool attempted = false;
    for (const auto& attempt : executor.attempt_outcomes()) {
      if (attempt.stage_id != stage.id) continue;
      attempted = true;
      if (!attempt.error && attempt.final_text) text = attempt.final_text;
    }
    if (attempted) report.stages.push_back(WorkflowStageReport{stage.id, text});
  }
  if (outcome.kind == kernel::engine::DriveOutcome::Kind::Halted) {
    report.halt = WorkflowHalt{outcome.stage_id, outcome.reason, std::nullopt};
    // A halt on an attempt that a model error failed names that error.
    for (const auto& attempt : executor.attempt_outcomes()) {
      if (attempt.stage_id != outcome.stage_id) continue;
      report.halt->model_error = attempt.error == outcome.reason ? attempt.model_error : std::nullopt;
    }
    if (withdrawn) report.halt->reason += "; " + *withdrawn;
  }
  return report;
}

// The lock of a run's folder, held for the whole run: one run of a workflow and requirement at a time
// writes its records, so a temporary of the execution record found under it is a kill's leftover.
class RunFolderLock {
 public:
  std::expected<void, Error> hold(const fs::path& folder, std::string_view workflow_id, std::string_view req_id) {
    const fs::path path = folder / "session.lock";
    struct stat st {};
    if (held_ && ::stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) return {};
    auto locked = adapters::lock_file_now(path, /*exclusive=*/true);
    if (!locked) {
      if (locked.error() == kernel::ports::LockError::contended()) {
        return fail_with(ErrorCode::Failed, fill_text("Workflow '{}' requirement '{}' is running in another mirvak",
                                                      workflow_id, req_id));
      }
      return fail_with(ErrorCode::Io, fill_text("lock {}: {}", path.string(), locked.error().to_string()));
    }
    if (::fstat(locked->get(), &st) == 0) {
      device_ = st.st_dev;
      inode_ = st.st_ino;
    }
    held_ = std::move(*locked);
    sweep_record_temporaries(folder, wf::kExecutionFileName);
    return {};
  }

 private:
  std::optional<adapters::detail::Fd> held_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Every run ends by opening the vault, whose folders, key and receipt log must then serve: one that does
// not is found before any stage leaves its effects behind a failed end.
std::expected<void, Error> check_vault(const fs::path& home) {
  using Vault = adapters::vault::EncryptedModelExchangeVault;
  auto checked = Vault::check_openable(home);
  if (checked) return {};
  const std::string path = checked.error().path.string();
  const bool log = checked.error().path == Vault::retention_log_path(home);
  return fail_with(ErrorCode::Failed, checked.error().text + "; no stage ran: move " + path + " aside (" +
                                          (log ? "a new log starts a new chain" : "the vault makes a new one") +
                                          ") and send the request again");
}

}  // namespace

namespace {

/// The request, with what taking the workspace's turn judged kept in `judged`, and what was closed again
/// of its stores in `notes`.
WorkflowRunResult run_judged_workflow(const WorkflowRequestEnv& env, std::string_view workflow_id,
                                      std::string_view req_id, std::string_view task,
                                      std::vector<std::string>& judged, std::vector<std::string>& notes) {
  if (env.cancel.is_cancelled()) return fail_with(ErrorCode::Failed, std::string(kRunInterrupted));
  auto workspace = resolve_workflow_workspace(env.workspace);
  if (!workspace) return std::unexpected(workspace.error());
  // Modes and owners first: a store opened to others is closed again, one this user cannot use names the
  // step that gives it back, before any of them is read.
  const auto refused = [](const config::StoreRefusal& refusal) {
    return fail_with(ErrorCode::Failed, refusal.text + "; no stage ran: once `" + refusal.step +
                                            "` gives it back to this user, send the request again");
  };
  auto settled = settle_workflow_stores(env.home, *workspace);
  if (!settled) return refused(settled.error());
  notes = std::move(settled->notes);
  // A stage whose mirvak was killed left its change unjudged: judged before anything of this request
  // runs, whatever its task, so that it never becomes this request's beginning, and told before any
  // other refusal; one still running in another mirvak refuses the request.
  {
    const auto stopped = [cancel = env.cancel] { return cancel.is_cancelled(); };
    auto turn = take_workspace_turn(env.home, *workspace, stopped);
    if (!turn) return std::unexpected(turn.error());
    judged.insert(judged.end(), turn->judged().begin(), turn->judged().end());
  }
  // A store the judgement does not read waits for a killed stage to be judged and told first.
  if (settled->held) return refused(*settled->held);
  if (auto checked = check_vault(env.home); !checked) return std::unexpected(checked.error());
  // 4. before 3: the approval covers the scaffold contract, where a gate's command is declared.
  auto contract = scaffold_contract::ResolvedScaffoldContract::load_optional(*workspace);
  if (!contract) return std::unexpected(contract.error());
  // 3. The approved workflow: an unapproved, changed or misnamed one never runs, nor one whose
  // scaffold contract changed since it was approved.
  // It covers the files the workflow runs as well: a script a check or a gate runs is part of what runs.
  const auto* resolved = *contract ? &**contract : nullptr;
  ApprovalCoverage coverage;
  const workflow_compiler::ApprovalCover cover = [&](const kernel::model::workflow::WorkflowIR& loaded) {
    coverage = approval_coverage(*workspace, loaded, resolved);
    return coverage.sha256;
  };
  auto ir = load_approved_workflow(env.workspace, env.home, workflow_id, cover);
  if (!ir) {
    // A gate whose text cannot be read is never approved: the request says why.
    if (coverage.unreadable) {
      return fail_with(ErrorCode::Failed,
                       "workflow approval: " + *coverage.unreadable + "; such a workflow is not approved");
    }
    return std::unexpected(ir.error());
  }
  auto run_files = std::move(coverage.run_files);
  // 5.
  auto executable = executable_digest(env);
  if (!executable) return std::unexpected(executable.error());
  // 6.
  SelectionRequest selection;
  selection.home = env.home;
  selection.workspace = *workspace;
  selection.ir = &*ir;
  selection.workflow_id = std::string(workflow_id);
  selection.req_id = std::string(req_id);
  selection.user_task = std::string(task);
  selection.workflow_sha256 = workflow_compiler::ir_sha256(*ir);
  selection.executable_sha256 = *executable;
  selection.contract = *contract ? &**contract : nullptr;
  // Held before the folder's records are read or a new run's binding is written there, and taken again
  // on the folder a restarted run makes: two requests of one requirement never both bind it.
  RunFolderLock folder_lock;
  const fs::path run_folder = workflow_session_folder(env.home, workflow_id, req_id);
  if (auto made = ensure_workflow_session_folder(run_folder); !made) return std::unexpected(made.error());
  if (auto held = folder_lock.hold(run_folder, workflow_id, req_id); !held) return std::unexpected(held.error());
  auto decision = select_execution(selection);
  if (!decision) return std::unexpected(decision.error());
  if (auto held = folder_lock.hold(decision->session_folder, workflow_id, req_id); !held) {
    return std::unexpected(held.error());
  }
  // The stage results and attempts replay before anything is written, so that a journal the stage
  // executor cannot take stops the request here rather than after its resume was recorded.
  if (decision->resume) {
    if (auto results =
            read_stage_results(decision->session_folder / std::string(wf::kJournalFileName), workflow_id, req_id);
        !results) {
      return std::unexpected(
          journal_refusal(results.error(), decision->session_folder, decision->execution, selection));
    }
  }
  auto plan = plan_resume(*decision, selection);
  if (!plan) return std::unexpected(plan.error());
  // 7.
  auto settings = env.stage_settings ? env.stage_settings() : std::expected<StageRunSettings, Error>{};
  if (!settings) return std::unexpected(settings.error());

  // 9. The records of what runs, before anything runs.
  const fs::path journal = decision->session_folder / std::string(wf::kJournalFileName);
  if (decision->kind == SelectionKind::Restart || decision->execution_replaced) {
    if (auto written = write_execution(decision->session_folder, decision->execution); !written) {
      return std::unexpected(written.error());
    }
  }
  const BindingIdentity identity{std::string(workflow_id), std::string(req_id), *executable, selection.workflow_sha256,
                                 decision->binding_task_sha256};
  const auto binding = current_execution_binding(identity, selection.contract);
  if (auto bound = ensure_execution_binding(*workspace, journal, binding, selection.contract); !bound) {
    return std::unexpected(journal_refusal(bound.error(), decision->session_folder, decision->execution, selection));
  }
  if (decision->repair) {
    auto results = read_stage_results(journal, workflow_id, req_id);
    if (!results) return std::unexpected(results.error());
    if (auto started =
            write_acceptance_repair_started(journal, *ir, results->active, workflow_id, req_id, *decision->repair);
        !started) {
      return std::unexpected(started.error());
    }
  }
  if (auto resumed = write_resume_records(journal, workflow_id, req_id, *plan); !resumed) {
    return std::unexpected(resumed.error());
  }

  // 8. The executor over the journal as it now stands, and the frozen tool contract.
  StageExecutorInputs inputs;
  inputs.workspace = *workspace;
  inputs.session_folder = decision->session_folder;
  inputs.home = env.home;
  inputs.ir = *ir;
  inputs.workflow_id = std::string(workflow_id);
  inputs.req_id = std::string(req_id);
  inputs.user_task = decision->execution.user_task;
  inputs.user_task_sha256 = decision->execution.user_task_sha256;
  inputs.parent_session_id = env.parent_session_id;
  if (decision->resume) inputs.retained_children = decision->resume->retained_child;
  if (*contract) inputs.contract = std::move(**contract);
  inputs.run = std::move(*settings);
  inputs.script_limit = env.script_limit;
  inputs.check_limit = env.check_limit;
  inputs.cancel = env.cancel;
  inputs.run_files = std::move(run_files);
  if (env.watch.answer) inputs.stage_output = std::make_shared<StageAnswerSink>(env.watch.answer, env.watch.answer_ended);
  auto executor = HeadlessStageExecutor::create(std::move(inputs));
  if (!executor) {
    const ErrorCode code = executor.error().code();
    if (code != ErrorCode::InvalidRecord && code != ErrorCode::IdentityMismatch &&
        code != ErrorCode::ChildCursorPastJournal) {
      return std::unexpected(executor.error());
    }
    // What the run recorded cannot be gone on from: the text says how to start over.
    return fail_with(code, executor.error().message() + "; the run cannot go on from its records: " +
                               way_out_of_run(decision->session_folder, decision->execution, selection));
  }
  if (auto frozen = (*executor)->freeze_workflow_tool_contract(); !frozen) return std::unexpected(frozen.error());

  // 10.
  kernel::engine::DriveTrace trace;
  HeadlessStageExecutor& inner = **executor;
  ProgressReportingExecutor watched(
      inner, [&inner] { return inner.totals(); }, env.watch.attempt, [&inner] { return inner.last_model_error(); });
  kernel::engine::StageExecutor& driven =
      env.watch.attempt ? static_cast<kernel::engine::StageExecutor&>(watched) : **executor;
  const auto outcome = kernel::engine::drive_resumable(*ir, decision->execution.user_task, req_id, driven,
                                                       /*default_max_retries=*/1, trace, plan->drive);
  // A stage that halted, failed or was stopped is judged as it ends.
  const auto withdrawn = inner.end_stage();
  // Stopped from outside: no halt and no trajectory; the journal ends where the run stopped, and the
  // same request resumes it unless the stage's change withdrew the approval.
  if (outcome.kind == kernel::engine::DriveOutcome::Kind::Halted && env.cancel.is_cancelled()) {
    return fail_with(ErrorCode::Failed, std::string(kRunInterrupted) + " in stage '" + outcome.stage_id + "'" +
                                            (withdrawn ? ": " + *withdrawn : "; the same request resumes it"));
  }
  TrajectoryExport request{*workspace,
                           env.home,
                           decision->session_folder.filename().string(),
                           std::string(workflow_id),
                           std::string(req_id),
                           journal,
                           std::nullopt};
  if (outcome.kind == kernel::engine::DriveOutcome::Kind::Completed) {
    // The trajectory first, saying what the closing fact will: a journal that says "completed" must
    // never stand beside a failed export, and a run that cannot close is exported again when resumed.
    request.closing_status = "completed";
    if (auto exported = export_workflow_trajectory(request); !exported) return std::unexpected(exported.error());
    if (auto closed = (*executor)->write_fact("completed"); !closed) return std::unexpected(closed.error());
  } else {
    const std::string reason = withdrawn ? outcome.reason + "; " + *withdrawn : outcome.reason;
    if (auto closed = (*executor)->write_fact("halt", outcome.stage_id, reason); !closed) {
      return std::unexpected(closed.error());
    }
    if (auto exported = export_workflow_trajectory(request); !exported) return std::unexpected(exported.error());
  }
  return report_of(*ir, **executor, outcome, withdrawn);
}

}  // namespace

WorkflowRunResult run_workflow(const WorkflowRequestEnv& env, std::string_view workflow_id, std::string_view req_id,
                               std::string_view task) {
  std::vector<std::string> judged;
  std::vector<std::string> notes;
  auto result = run_judged_workflow(env, workflow_id, req_id, task, judged, notes);
  // A run with sudo leaves what it made to the user whose home and workspace it ran in.
  if (auto workspace = resolve_workflow_workspace(env.workspace)) hand_back_workflow_stores(env.home, *workspace);
  if (judged.empty() && notes.empty()) return result;
  // A killed stage's change judged here is told first, whatever else stops the request; what was closed
  // again of the stores after it.
  std::string told;
  for (const auto& text : judged) told += text + "\n";
  if (!result) {
    std::string closed;
    for (const auto& text : notes) closed += "\n" + text;
    return fail_with(result.error().code(), told + result.error().message() + closed);
  }
  judged.insert(judged.end(), notes.begin(), notes.end());
  result->judged = std::move(judged);
  return result;
}

std::expected<WorkflowRequestHandling, Error> run_workflow_request(const WorkflowRequestEnv& env, std::string_view line,
                                                                   const std::optional<std::string>& line_txn) {
  auto entry = kernel::engine::parse_entry(line);
  if (!entry) return fail_with(ErrorCode::Failed, entry.error());
  if (entry->kind != kernel::engine::WorkflowEntry::Kind::Workflow) return WorkflowRequestHandling::NotWorkflow;
  if (env.history) {
    if (auto kept = env.history->publish(kernel::model::Message::user(std::string(line)), line_txn); !kept) {
      return fail_with(kept.error().code(), "workflow input persistence failed: " + kept.error().message());
    }
  }

  if (env.watch.started) env.watch.started(line);
  const WorkflowRunResult result = run_workflow(env, entry->workflow_id, entry->req_id, entry->task);

  std::ostream& out = env.out ? *env.out : std::cout;
  std::ostream& err = env.err ? *env.err : std::cerr;
  if (env.history) {
    if (auto kept = env.history->publish(kernel::model::Message::assistant(workflow_history_response(result), {}));
        !kept) {
      err << terminal_safe("workflow response persistence failed: " + kept.error().message()) << "\n" << std::flush;
      if (env.failed) env.failed->store(true);
    }
  }
  const bool completed = print_workflow_report(result, out, err);
  out << std::flush;
  err << std::flush;
  if (!completed && env.failed) env.failed->store(true);
  if (env.watch.ended) env.watch.ended();
  return WorkflowRequestHandling::Handled;
}

}  // namespace mirvak::app::workflow_run
