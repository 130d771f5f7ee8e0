// Choosing what a workflow request runs from its directives and the stored execution's binding.
#include "app/workflow_run/execution_selection.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "app/workflow_run/execution_binding.hpp"
#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/fact_kind.hpp"
#include "app/workflow_run/journal_lines.hpp"
#include "kernel/json/json.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/sha256.hpp"
#include "workflow_compiler/ir_file.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;

namespace {

// A record or journal that cannot be gone on from: the requirement starts over in a fresh folder.
std::string move_folder_aside(const fs::path& folder) {
  return "move " + folder.string() + " aside to start the requirement over, or use a new requirement id";
}

}  // namespace

// The way out of a run whose records cannot be gone on from: a restart where the journal allows one
// (the matching record's restart needs the task it recorded), the verdict of a completed run, or a
// fresh folder where not even a restart reads the journal.
std::string way_out_of_run(const fs::path& folder, const WorkflowExecution& recorded, const SelectionRequest& r) {
  auto allowed = check_restart_allowed(folder / wf::kJournalFileName, r.workflow_id, r.req_id);
  if (allowed) {
    return "send the request again with @restart-workflow before its task (\"" + recorded.user_task +
           "\") to start it over, or use a new requirement id";
  }
  if (allowed.error().code() == ErrorCode::Failed) return "the run completed, use a new requirement id for new intent";
  return move_folder_aside(folder);
}

// A journal replay that fails on what the journal holds: its text, then the way out.
Error journal_refusal(Error failed, const fs::path& folder, const WorkflowExecution& recorded,
                      const SelectionRequest& r) {
  // A journal that does not read (no permission, an input/output error) may be whole: its run goes on once
  // it reads again.
  if (failed.code() == ErrorCode::Io) {
    return Error(failed.code(), failed.message() + "; no stage ran: make the journal readable again, or " +
                                    move_folder_aside(folder));
  }
  if (failed.code() != ErrorCode::InvalidRecord && failed.code() != ErrorCode::IdentityMismatch) return failed;
  return Error(failed.code(),
               failed.message() + "; the run cannot go on from this journal: " + way_out_of_run(folder, recorded, r));
}

namespace {

std::string selection_ids(std::string_view pattern, const SelectionRequest& r) {
  return fill_text(pattern, r.workflow_id, r.req_id);
}

bool selection_same_scaffold(const WorkflowExecution& e, const SelectionRequest& r) {
  if (r.contract == nullptr) return !e.scaffold_contract_sha256 && !e.scaffold_sha256;
  return e.scaffold_contract_sha256 == r.contract->contract_sha256() &&
         e.scaffold_sha256 == r.contract->resolved_sha256();
}

bool selection_self_consistent(const WorkflowExecution& e, const SelectionRequest& r) {
  return e.schema_version == 1 && e.workflow_id == r.workflow_id && e.req_id == r.req_id &&
         e.user_task_sha256 == kernel::util::sha256_hex(e.user_task);
}

WorkflowExecution selection_bound_record(const SelectionRequest& r, std::string task) {
  WorkflowExecution e;
  e.workflow_id = r.workflow_id;
  e.req_id = r.req_id;
  e.workflow_sha256 = r.workflow_sha256;
  e.executable_sha256 = r.executable_sha256;
  e.user_task_sha256 = kernel::util::sha256_hex(task);
  e.user_task = std::move(task);
  if (r.contract != nullptr) {
    e.scaffold_contract_sha256 = r.contract->contract_sha256();
    e.scaffold_sha256 = r.contract->resolved_sha256();
  }
  return e;
}

// The execution binding the run is to carry.
ExecutionBinding selection_binding(const SelectionRequest& r, const ExecutionDecision& decision) {
  const BindingIdentity identity{r.workflow_id, r.req_id, r.executable_sha256, r.workflow_sha256,
                                 decision.binding_task_sha256};
  return current_execution_binding(identity, r.contract);
}

// Whether a stored record bound to other digests may be carried over to the current ones.
std::expected<bool, Error> may_rebind_record(const WorkflowExecution& e, const SelectionRequest& r,
                                             const fs::path& journal) {
  if (!selection_self_consistent(e, r)) return false;
  if (selection_same_scaffold(e, r)) {
    // As recorded: a changed program alone is no reason to carry a run over.
    return e.workflow_sha256 != r.workflow_sha256 || e.executable_sha256 == r.executable_sha256;
  }
  auto chain = read_binding_chain(journal);
  if (!chain) return std::unexpected(chain.error());
  if (!chain->bound) return false;
  const ExecutionBinding& p = chain->in_force;
  if (p.workflow_id != e.workflow_id || p.req_id != e.req_id || p.workflow_sha256 != e.workflow_sha256 ||
      p.executable_sha256 != e.executable_sha256 || p.user_task_sha256 != e.user_task_sha256 ||
      p.contract_sha256 != e.scaffold_contract_sha256 || p.scaffold_sha256 != e.scaffold_sha256) {
    return false;
  }
  BindingIdentity identity{r.workflow_id, r.req_id, r.executable_sha256, r.workflow_sha256, e.user_task_sha256};
  auto current = current_execution_binding(identity, r.contract);
  auto found = find_accepted_upgrade(r.workspace, journal, p, current, r.contract);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

// Whether the journal holds any fact but the binding a fresh execution writes first: a run of this
// requirement was recorded there. A journal that does not read is left to the binding's own reader.
bool journal_records_a_run(const fs::path& journal) {
  auto lines = read_numbered_journal_lines(journal);
  if (!lines) return false;
  for (const auto& line : *lines) {
    auto value = kernel::json::parse_value(line.text);
    if (!value || !value->is_object()) return true;
    auto kind = value->find("kind");
    const FactKind k = kind != value->end() && kind->is_string() ? parse_fact_kind(kind->get_ref<const std::string&>())
                                                                 : FactKind::Unknown;
    if (k != FactKind::ExecutionBinding && k != FactKind::ExecutionRebound) return true;
  }
  return false;
}

// "missing", "empty" or "holds no whole fact" when the journal beside a record holds nothing to go on
// from; none otherwise, a journal that does not read included (its reader names it).
std::optional<std::string> journal_without_facts(const fs::path& journal) {
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string("missing");
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size == 0) return std::string("empty");
  auto lines = read_numbered_journal_lines(journal);
  if (lines && lines->empty()) return std::string("holds no whole fact");
  return std::nullopt;
}

// A line that runs `task` afresh under a requirement id no run has used yet: a completed run is never
// started over, so new intent goes under a new id.
std::string fresh_requirement_line(const SelectionRequest& r, std::string_view task) {
  std::string req;
  std::error_code ec;
  for (unsigned n = 2;; ++n) {
    req = r.req_id + "-" + std::to_string(n);
    if (!fs::exists(workflow_session_folder(r.home, r.workflow_id, req), ec) && !ec) break;
  }
  return "@workflow:" + r.workflow_id + " @task:" + req + " " + std::string(task);
}

// The way out of a restart refused because the run completed.
std::string completed_run_way_out(const SelectionRequest& r, std::string_view task) {
  return "the run completed; for new intent send " + fresh_requirement_line(r, task);
}

// A restart whose line gave no text: the requirement's id is easily taken for the task, so the refusal
// says where the text goes and, when the run's record reads, which text it is. A completed run is not
// started over: the line named then is one that runs.
Error restart_without_text(Error failed, const SelectionRequest& r, const fs::path& record_path) {
  std::string task = "<the request as first sent>";
  if (auto text = workflow_compiler::read_text(record_path, kernel::util::FinalLink::refuse)) {
    if (auto stored = kernel::json::from_json<WorkflowExecution>(*text); stored && !stored->user_task.empty()) {
      task = stored->user_task;
    }
  }
  std::string told = failed.message() + ": the request's text follows @restart-workflow (@task:" + r.req_id +
                     " names the requirement, not the text); ";
  auto allowed = check_restart_allowed(record_path.parent_path() / wf::kJournalFileName, r.workflow_id, r.req_id);
  if (!allowed && allowed.error().code() == ErrorCode::Failed) {
    told += completed_run_way_out(r, task);
  } else {
    told += "send @workflow:" + r.workflow_id + " @task:" + r.req_id + " @restart-workflow " + task;
  }
  return Error(failed.code(), std::move(told));
}

}  // namespace

std::expected<ExecutionDecision, Error> select_execution(const SelectionRequest& r) {
  auto directives = parse_workflow_directives(r.user_task);
  if (!directives) {
    if (kernel::text::trim(r.user_task) == "@restart-workflow") {
      return std::unexpected(restart_without_text(
          std::move(directives.error()), r,
          workflow_session_folder(r.home, r.workflow_id, r.req_id) / wf::kExecutionFileName));
    }
    return std::unexpected(directives.error());
  }

  ExecutionDecision decision;
  decision.session_folder = workflow_session_folder(r.home, r.workflow_id, r.req_id);
  decision.binding_task_sha256 = kernel::util::sha256_hex(directives->task);
  const fs::path record_path = decision.session_folder / wf::kExecutionFileName;
  const fs::path journal = decision.session_folder / wf::kJournalFileName;

  std::error_code ec;
  if (!fs::exists(record_path, ec)) {
    if (directives->repair) {
      return fail_with(
          ErrorCode::Failed,
          selection_ids("Workflow '{}' requirement '{}' acceptance repair requires an existing completed execution",
                        r));
    }
    if (directives->restart) {
      return fail_with(
          ErrorCode::Failed,
          selection_ids("Workflow '{}' requirement '{}' explicit restart requires an existing incomplete execution",
                        r));
    }
    // A journal that records a run lost the record it ran under: starting afresh over it would run
    // its stages again as if they never ran.
    if (journal_records_a_run(journal)) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("{}: missing beside the workflow journal {}, which records a run of workflow '{}' "
                                 "requirement '{}'; no stage ran: ",
                                 record_path.string(), journal.string(), r.workflow_id, r.req_id) +
                           move_folder_aside(decision.session_folder));
    }
    decision.kind = SelectionKind::Enter;
    decision.execution = selection_bound_record(r, directives->task);
    if (auto made = ensure_workflow_session_folder(decision.session_folder); !made) {
      return std::unexpected(made.error());
    }
    // The binding goes into the journal before the record: a record never stands beside a journal that
    // holds nothing, so such a journal is always a lost one.
    if (auto bound = ensure_execution_binding(r.workspace, journal, selection_binding(r, decision), r.contract);
        !bound) {
      return std::unexpected(bound.error());
    }
    if (auto written = write_execution(decision.session_folder, decision.execution); !written) {
      return std::unexpected(written.error());
    }
    return decision;
  }

  auto text = workflow_compiler::read_text(record_path, kernel::util::FinalLink::refuse);
  if (!text) {
    return fail_with(ErrorCode::Io, fill_text("read {}: {}; no stage ran: ", record_path.string(), text.error()) +
                                        move_folder_aside(decision.session_folder));
  }
  auto stored = kernel::json::from_json<WorkflowExecution>(*text);
  if (!stored) {
    return fail_with(ErrorCode::InvalidRecord,
                     fill_text("parse {}: {}; no stage ran: ", record_path.string(), stored.error().message) +
                         move_folder_aside(decision.session_folder));
  }
  // A restart is the way out of a lost journal, so it alone goes on without one.
  if (!directives->restart) {
    if (auto lost = journal_without_facts(journal)) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("{}: {} beside {}, which binds an execution of workflow '{}' requirement '{}'; no "
                                 "stage ran: ",
                                 journal.string(), *lost, record_path.string(), r.workflow_id, r.req_id) +
                           way_out_of_run(decision.session_folder, *stored, r));
    }
  }

  const bool matches = selection_self_consistent(*stored, r) && stored->workflow_sha256 == r.workflow_sha256 &&
                       stored->executable_sha256 == r.executable_sha256 && selection_same_scaffold(*stored, r);
  decision.execution = *stored;
  if (matches && directives->restart && directives->task != stored->user_task) {
    return fail_with(
        ErrorCode::Failed,
        selection_ids("Workflow '{}' requirement '{}' matching-bound restart requires the exact original task", r));
  }
  if (!matches && !directives->restart) {
    auto rebind = may_rebind_record(*stored, r, journal);
    if (!rebind) return std::unexpected(rebind.error());
    if (!*rebind) {
      return fail_with(ErrorCode::Failed, selection_ids("Workflow '{}' requirement '{}' recovery binding does not "
                                                        "match the current executable, Workflow, task, or "
                                                        "Scaffold",
                                                        r) +
                                              "; " + record_path.string() + " binds another execution; no stage ran: " +
                                              way_out_of_run(decision.session_folder, *stored, r));
    }
    decision.execution = selection_bound_record(r, stored->user_task);
    decision.execution_replaced = true;
  }

  if (directives->restart) {
    if (auto allowed = check_restart_allowed(journal, r.workflow_id, r.req_id); !allowed) {
      if (allowed.error().code() != ErrorCode::Failed) return std::unexpected(allowed.error());
      return fail_with(ErrorCode::Failed,
                       allowed.error().message() + "; " + completed_run_way_out(r, directives->task));
    }
    decision.kind = SelectionKind::Restart;
    decision.execution = selection_bound_record(r, directives->task);
    decision.execution_replaced = false;
    if (auto superseded =
            supersede_workflow_session(decision.session_folder, decision.execution, selection_binding(r, decision));
        !superseded) {
      return std::unexpected(superseded.error());
    }
    return decision;
  }

  if (directives->repair) {
    if (r.ir->stages.empty()) {
      return fail_with(ErrorCode::Failed,
                       fill_text("Workflow '{}' has no final stage for acceptance repair", r.workflow_id));
    }
    const std::string& final_stage = r.ir->stages.back().id;
    if (directives->repair->stage_id != final_stage) {
      return fail_with(ErrorCode::Failed, fill_text("Workflow '{}' acceptance repair may reopen only final stage '{}'",
                                                    r.workflow_id, final_stage));
    }
    decision.binding_task_sha256 = decision.execution.user_task_sha256;
  }

  auto state = replay_recovery_journal(journal, *r.ir, r.workflow_id, r.req_id);
  if (!state) return std::unexpected(journal_refusal(state.error(), decision.session_folder, *stored, r));

  decision.kind = SelectionKind::Continue;
  if (state->execution_completed) {
    if (!directives->repair) {
      return fail_with(
          ErrorCode::Failed,
          selection_ids("Workflow '{}' requirement '{}' already completed; use a new requirement id for new intent",
                        r));
    }
    if (!state->completed_stages.empty()) state->completed_stages.pop_back();
    state->current_stage = directives->repair->stage_id;
    state->pending_boundary.reset();
    state->acceptance_feedback = directives->repair->feedback;
    state->terminal_text.reset();
    state->retry_index = 0;
    state->execution_completed = state->interrupted = state->attempt_finished = state->attempt_exhausted = false;
    if (auto prefix =
            check_stage_prefix(*r.ir, state->completed_stages, state->current_stage, named_recovery_stages(*state));
        !prefix) {
      return std::unexpected(prefix.error());
    }
    decision.kind = SelectionKind::AcceptanceRepair;
    decision.repair = directives->repair;
  } else if (directives->repair) {
    // Only the same repair, interrupted, may be asked for again: it then simply continues.
    if (state->current_stage != directives->repair->stage_id ||
        state->acceptance_feedback != directives->repair->feedback) {
      return fail_with(
          ErrorCode::Failed,
          selection_ids("Workflow '{}' requirement '{}' acceptance repair requires a completed execution", r));
    }
  }
  decision.resume = std::move(*state);
  return decision;
}
}  // namespace mirvak::app::workflow_run
