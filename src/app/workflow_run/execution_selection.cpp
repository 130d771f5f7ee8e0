// Directives, the stored execution's binding, the recovery journal replay and supersession.
#include "app/workflow_run/execution_selection.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/workflow_run/execution_binding.hpp"
#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/journal_lines.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/sha256.hpp"
#include "workflow_compiler/ir_file.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;

namespace {

constexpr std::string_view kRestartDirective = "@restart-workflow";
constexpr std::string_view kRepairDirective = "@repair-stage:";
constexpr std::size_t kMaxFeedbackChars = 4096;

// A whole number that is not negative, whichever way the value holds it.
std::optional<std::uint64_t> selection_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

bool is_selection_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_selection_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

std::vector<std::string_view> selection_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_selection_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_selection_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::size_t selection_char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::expected<WorkflowDirectives, std::string> parse_workflow_directives(std::string_view user_task) {
  WorkflowDirectives out;
  std::string_view task = kernel::text::trim(user_task);
  auto words = selection_words(task);
  auto restarts = std::count(words.begin(), words.end(), kRestartDirective);
  if (restarts > 1 || (restarts == 1 && words.front() != kRestartDirective)) {
    return std::unexpected(std::string("Workflow restart directive must appear exactly once at task start"));
  }
  if (restarts == 1) {
    task = kernel::text::trim(task.substr(kRestartDirective.size()));
    if (task.empty()) return std::unexpected(std::string("Workflow restart requires a non-empty task"));
    out.restart = true;
  }
  out.task = std::string(task);

  if (task.starts_with(kRepairDirective)) {
    std::string_view rest = task.substr(kRepairDirective.size());
    std::size_t end = 0;
    while (end < rest.size() && !is_selection_space(rest[end])) ++end;
    std::string_view stage = rest.substr(0, end);
    if (stage.empty() || !std::all_of(stage.begin(), stage.end(), is_selection_id_char)) {
      return std::unexpected(std::string("Workflow acceptance repair has an invalid stage id"));
    }
    std::string_view feedback = kernel::text::trim(rest.substr(end));
    if (feedback.empty() || selection_char_count(feedback) > kMaxFeedbackChars) {
      return std::unexpected(std::string("Workflow acceptance repair feedback is empty or exceeds 4096 characters"));
    }
    out.repair = AcceptanceRepair{std::string(stage), std::string(feedback),
                                  kernel::util::sha256_hex(feedback)};
  }
  if (out.restart && out.repair) {
    return std::unexpected(std::string("Workflow restart cannot be combined with an acceptance repair directive"));
  }
  return out;
}

namespace {

bool is_selection_termination_name(std::string_view t) {
  return t == "completed" || t == "turn_limit" || t == "repeated_cycle" || t == "unresolved_final" ||
         t == "cancelled" || t == "runtime_error" || t == "interrupted";
}

// One replay over the recovery journal's lines.
class SelectionRecoveryReplay {
 public:
  SelectionRecoveryReplay(const fs::path& journal, const WorkflowIR& ir, std::string_view workflow_id, std::string_view req_id)
      : path_(journal.string()), ir_(ir), workflow_id_(workflow_id), req_id_(req_id) {}

  std::expected<void, std::string> apply(const NumberedLine& line) {
    line_ = std::to_string(line.index + 1);
    auto parsed = kernel::json::parse_value(line.text);
    if (!parsed) return fail("parse Workflow recovery journal '{}' line {}: {}", parsed.error().message);
    const nlohmann::json& fact = *parsed;
    const bool v2 = ir_.schema_version == 2;
    auto text = [&](const char* key) -> const std::string* {
      if (!fact.is_object()) return nullptr;
      auto it = fact.find(key);
      return it != fact.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* workflow = text("workflow_id");
    if (workflow == nullptr) return fail("Workflow recovery journal '{}' line {} has no workflow identity");
    const std::string* req = text("req_id");
    if (req == nullptr) return fail("Workflow recovery journal '{}' line {} has no requirement identity");
    if (*workflow != workflow_id_ || *req != req_id_) {
      return std::unexpected(identity_mismatch_text("recovery fact", workflow_id_, req_id_));
    }
    const std::string* kind_text = text("kind");
    if (kind_text == nullptr) return fail("Workflow recovery journal '{}' line {} has no process fact kind");
    const std::string kind = *kind_text;
    if (v2) {
      auto schema = fact.find("schema_version");
      if (schema == fact.end() || selection_u64(*schema) != std::uint64_t{1}) {
        return fail("Workflow recovery journal '{}' line {} has no supported process fact schema");
      }
    }
    if (wf::is_evidence_fact_kind(kind)) return {};
    if (!wf::is_process_fact_kind(kind)) {
      if (v2) return fail("Workflow recovery journal '{}' line {} process fact '{}' is unsupported", kind);
      s_.last_kind = kind;
      return {};
    }
    const std::string* stage_ptr = text("stage_id");
    if (kind != "completed" && stage_ptr == nullptr) {
      return fail("Workflow recovery journal '{}' line {} process fact '{}' has no stage identity", kind);
    }
    const std::string stage = stage_ptr ? *stage_ptr : std::string();
    const std::string* detail = text("detail");

    if (kind == "enter_stage") {
      s_.current_stage = stage;
      s_.fresh_child = false;
    } else if (kind == "restart_stage") {
      s_.current_stage = stage;
      s_.fresh_child = true;
    } else if (kind == "continue_stage" || kind == "sub_agent_started") {
      s_.current_stage = stage;
      if (detail) s_.retained_child[stage] = *detail;
      s_.fresh_child = false;
    } else if (kind == "sub_agent_completed" || kind == "sub_agent_continued") {
      if (detail) s_.retained_child[stage] = *detail;
    } else if (kind == "stage_attempt_result") {
      attempt(fact, stage);
    } else if (kind == "stage_attempt_exhausted") {
      s_.current_stage = stage;
      s_.terminal_text.reset();
      s_.attempt_finished = true;
      s_.attempt_exhausted = true;
      s_.fresh_child = true;
    } else if (kind == "gate_failed") {
      if (auto failed = gate_failed(fact, stage, detail, v2); !failed) return failed;
    } else if (kind == "stage_error" || kind == "halt") {
      if (detail) {
        s_.current_stage = stage;
        s_.boundary[stage] = *detail;
      }
      s_.terminal_text.reset();
      s_.attempt_finished = false;
      s_.attempt_exhausted = false;
    } else if (kind == "stage_completed") {
      if (std::find(s_.completed_stages.begin(), s_.completed_stages.end(), stage) == s_.completed_stages.end()) {
        s_.completed_stages.push_back(stage);
      }
      if (s_.current_stage == stage) s_.current_stage.reset();
      s_.boundary.erase(stage);
      s_.acceptance_feedback.reset();
      s_.terminal_text.reset();
      s_.retry_index = 0;
      s_.attempt_finished = s_.attempt_exhausted = s_.fresh_child = false;
    } else if (kind == "acceptance_repair_started") {
      if (auto started = repair_started(fact, stage_ptr); !started) return started;
    } else if (kind == "execution_resumed") {
      if (auto resumed = execution_resumed(fact, stage, detail, v2); !resumed) return resumed;
    } else if (kind == "completed") {
      s_.execution_completed = true;
    }
    s_.last_kind = kind;
    return {};
  }

  ResumeState take() { return std::move(s_); }

 private:
  template <class... A>
  std::unexpected<std::string> fail(std::string_view pattern, const A&... more) const {
    return std::unexpected(fill_text(pattern, path_, line_, more...));
  }

  void attempt(const nlohmann::json& fact, const std::string& stage) {
    s_.current_stage = stage;
    auto child = fact.find("child_session_id");
    if (child != fact.end() && child->is_string()) s_.retained_child[stage] = child->get<std::string>();
    std::optional<std::string> termination;
    if (auto t = fact.find("termination"); t != fact.end() && t->is_string()) termination = t->get<std::string>();
    bool aborted = false;
    if (auto a = fact.find("aborted_by_orchestrator"); a != fact.end() && a->is_boolean()) aborted = a->get<bool>();
    std::uint64_t llm_errors = 0;
    if (auto m = fact.find("metrics"); m != fact.end() && m->is_object()) {
      if (auto e = m->find("llm_errors"); e != m->end()) {
        if (auto n = selection_u64(*e)) llm_errors = std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max());
      }
    }
    const bool known = termination && is_selection_termination_name(*termination);
    if (known) {
      s_.attempt_finished = (*termination == "completed" || *termination == "turn_limit" ||
                             *termination == "repeated_cycle") &&
                            llm_errors == 0 && !aborted;
      s_.attempt_exhausted = *termination == "turn_limit" || *termination == "repeated_cycle";
    } else {
      s_.attempt_finished = s_.attempt_exhausted = false;
    }
    if (s_.attempt_finished || (termination == "interrupted" && !aborted && llm_errors == 0)) {
      s_.terminal_text.reset();
    } else {
      s_.terminal_text = fill_text("sub-agent failed: aborted={} llm_errors={} termination={}",
                                   aborted ? "true" : "false", std::to_string(llm_errors),
                                   termination ? *termination : std::string("unknown"));
    }
    s_.fresh_child = s_.attempt_exhausted;
  }

  std::expected<void, std::string> gate_failed(const nlohmann::json& fact, const std::string& stage,
                                               const std::string* detail, bool v2) {
    auto action_it = fact.find("action");
    std::optional<std::string> action;
    if (action_it != fact.end() && !action_it->is_null()) {
      if (!action_it->is_string()) return fail("Workflow recovery journal '{}' line {} gate failure action '{}' is unsupported", action_it->dump());
      action = action_it->get<std::string>();
    }
    if (!action && v2) return fail("Workflow recovery journal '{}' line {} gate failure has no action");
    auto restart_session = [&]() -> std::optional<bool> {
      auto r = fact.find("restart_session");
      if (r == fact.end() || !r->is_boolean()) return std::nullopt;
      return r->get<bool>();
    };
    std::optional<bool> restart;
    std::uint32_t retry = 0;
    if (action) {
      if (*action == "start_attempt") {
        restart = restart_session();
        if (!restart) return fail("Workflow recovery journal '{}' line {} initial attempt has no session decision");
      } else if (*action == "retry") {
        auto index = fact.find("retry_index");
        auto number = index == fact.end() ? std::nullopt : selection_u64(*index);
        if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
          return fail("Workflow recovery journal '{}' line {} retry has no valid index");
        }
        retry = static_cast<std::uint32_t>(*number);
        if (static_cast<std::uint64_t>(retry) != static_cast<std::uint64_t>(s_.retry_index) + 1) {
          return fail("Workflow recovery journal '{}' line {} retry index is not contiguous");
        }
        restart = restart_session();
        if (!restart) return fail("Workflow recovery journal '{}' line {} retry has no session decision");
      } else if (*action != "rollover" && *action != "halt") {
        return fail("Workflow recovery journal '{}' line {} gate failure action '{}' is unsupported", *action);
      }
    }
    if (detail) {
      s_.current_stage = stage;
      s_.boundary[stage] = *detail;
    }
    s_.terminal_text.reset();
    if (action) {
      if (*action == "start_attempt") {
        s_.fresh_child = *restart;
      } else if (*action == "retry") {
        s_.retry_index = retry;
        s_.fresh_child = *restart;
      } else if (*action == "rollover") {
        s_.fresh_child = true;
      } else {
        s_.terminal_text = detail ? *detail : std::string("stage gate failed");
      }
    }
    s_.attempt_finished = false;
    s_.attempt_exhausted = false;
    return {};
  }

  std::expected<void, std::string> repair_started(const nlohmann::json& fact, const std::string* stage) {
    auto feedback = fact.find("feedback");
    if (feedback == fact.end() || !feedback->is_string()) {
      return std::unexpected(fill_text("Workflow recovery journal '{}' has acceptance repair without feedback", path_));
    }
    auto bound = fact.find("feedback_sha256");
    if (bound == fact.end() || !bound->is_string()) {
      return std::unexpected(fill_text("Workflow recovery journal '{}' has unbound acceptance feedback", path_));
    }
    const std::string text = feedback->get<std::string>();
    if (bound->get<std::string>() != kernel::util::sha256_hex(text)) {
      return std::unexpected(fill_text("Workflow recovery journal '{}' acceptance feedback binding drifted", path_));
    }
    if (stage == nullptr) {
      return std::unexpected(fill_text("Workflow recovery journal '{}' acceptance repair has no stage", path_));
    }
    std::erase(s_.completed_stages, *stage);
    s_.current_stage = *stage;
    s_.boundary.erase(*stage);
    s_.acceptance_feedback = text;
    s_.terminal_text.reset();
    s_.retry_index = 0;
    s_.attempt_finished = s_.attempt_exhausted = s_.fresh_child = s_.execution_completed = false;
    return {};
  }

  std::expected<void, std::string> execution_resumed(const nlohmann::json& fact, const std::string& stage,
                                                     const std::string* detail, bool v2) {
    auto session = fact.find("resume_session");
    bool fresh = false;
    if (session == fact.end() || session->is_null()) {
      if (v2) return fail("Workflow recovery journal '{}' line {} execution resume has no session decision");
      fresh = detail != nullptr && detail->find("-restart-stage:") != std::string::npos;
    } else {
      const std::string word = session->is_string() ? session->get<std::string>() : session->dump();
      if (word != "continue" && word != "restart") {
        return fail("Workflow recovery journal '{}' line {} execution resume session decision '{}' is unsupported",
                    word);
      }
      fresh = word == "restart";
    }
    s_.current_stage = stage;
    s_.fresh_child = fresh;
    return {};
  }

  std::string path_;
  const WorkflowIR& ir_;
  std::string workflow_id_;
  std::string req_id_;
  std::string line_;
  ResumeState s_;
};

const wf::WorkflowStage* selection_ir_stage(const WorkflowIR& ir, std::string_view id) {
  for (const auto& stage : ir.stages) {
    if (stage.id == id) return &stage;
  }
  return nullptr;
}

std::vector<std::string> selection_named_stages(const ResumeState& state) {
  std::vector<std::string> named;
  for (const auto& [stage, _] : state.retained_child) named.push_back(stage);
  for (const auto& [stage, _] : state.boundary) named.push_back(stage);
  return named;
}

}  // namespace

std::expected<ResumeState, std::string> replay_recovery_journal(const fs::path& journal, const WorkflowIR& ir,
                                                                std::string_view workflow_id, std::string_view req_id) {
  auto lines = read_numbered_journal_lines(journal);
  if (!lines) return std::unexpected(fill_text("read Workflow recovery journal '{}': {}", journal.string(), lines.error()));
  SelectionRecoveryReplay replay(journal, ir, workflow_id, req_id);
  for (const auto& line : *lines) {
    if (auto applied = replay.apply(line); !applied) return std::unexpected(applied.error());
  }
  ResumeState state = replay.take();
  if (state.current_stage) {
    auto b = state.boundary.find(*state.current_stage);
    if (b != state.boundary.end()) state.pending_boundary = b->second;
  }
  const bool stopped = state.last_kind == "halt" || state.last_kind == "stage_error" || state.last_kind == "completed";
  state.interrupted = state.current_stage && !state.attempt_finished && !state.terminal_text && !stopped;
  if (ir.schema_version == 2 && state.interrupted && state.pending_boundary) {
    const auto* stage = selection_ir_stage(ir, *state.current_stage);
    if (stage != nullptr && stage->contract && stage->contract->retry_session == wf::StageRetrySession::Fresh) {
      state.fresh_child = true;
    }
  }
  if (auto prefix = check_stage_prefix(ir, state.completed_stages, state.current_stage, selection_named_stages(state));
      !prefix) {
    return std::unexpected(prefix.error());
  }
  return state;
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

// Whether a stored record bound to other digests may be carried over to the current ones.
std::expected<bool, std::string> may_rebind_record(const WorkflowExecution& e, const SelectionRequest& r,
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

}  // namespace

std::expected<ExecutionDecision, std::string> select_execution(const SelectionRequest& r) {
  auto directives = parse_workflow_directives(r.user_task);
  if (!directives) return std::unexpected(directives.error());

  ExecutionDecision decision;
  decision.session_folder = workflow_session_folder(r.home, r.workflow_id, r.req_id);
  decision.binding_task_sha256 = kernel::util::sha256_hex(directives->task);
  const fs::path record_path = decision.session_folder / wf::kExecutionFileName;
  const fs::path journal = decision.session_folder / wf::kJournalFileName;

  std::error_code ec;
  if (!fs::exists(record_path, ec)) {
    if (directives->repair) {
      return std::unexpected(
          selection_ids("Workflow '{}' requirement '{}' acceptance repair requires an existing completed execution", r));
    }
    if (directives->restart) {
      return std::unexpected(
          selection_ids("Workflow '{}' requirement '{}' explicit restart requires an existing incomplete execution", r));
    }
    decision.kind = SelectionKind::Enter;
    decision.execution = selection_bound_record(r, directives->task);
    if (auto made = ensure_workflow_session_folder(decision.session_folder); !made) {
      return std::unexpected(made.error());
    }
    if (auto written = write_execution(decision.session_folder, decision.execution); !written) {
      return std::unexpected(written.error());
    }
    return decision;
  }

  auto text = workflow_compiler::read_text(record_path);
  if (!text) return std::unexpected(fill_text("read {}: {}", record_path.string(), text.error()));
  auto stored = kernel::json::from_json<WorkflowExecution>(*text);
  if (!stored) return std::unexpected(fill_text("parse {}: {}", record_path.string(), stored.error().message));

  const bool matches = selection_self_consistent(*stored, r) && stored->workflow_sha256 == r.workflow_sha256 &&
                       stored->executable_sha256 == r.executable_sha256 && selection_same_scaffold(*stored, r);
  decision.execution = *stored;
  if (matches && directives->restart && directives->task != stored->user_task) {
    return std::unexpected(
        selection_ids("Workflow '{}' requirement '{}' matching-bound restart requires the exact original task", r));
  }
  if (!matches && !directives->restart) {
    auto rebind = may_rebind_record(*stored, r, journal);
    if (!rebind) return std::unexpected(rebind.error());
    if (!*rebind) {
      return std::unexpected(selection_ids(
          "Workflow '{}' requirement '{}' recovery binding does not match the current executable, Workflow, task, or "
          "Scaffold",
          r));
    }
    decision.execution = selection_bound_record(r, stored->user_task);
    decision.execution_replaced = true;
  }

  if (directives->restart) {
    if (auto allowed = check_restart_allowed(journal, r.workflow_id, r.req_id); !allowed) {
      return std::unexpected(allowed.error());
    }
    decision.kind = SelectionKind::Restart;
    decision.execution = selection_bound_record(r, directives->task);
    decision.execution_replaced = false;
    if (auto superseded = supersede_workflow_session(decision.session_folder, decision.execution); !superseded) {
      return std::unexpected(superseded.error());
    }
    return decision;
  }

  if (directives->repair) {
    if (r.ir->stages.empty()) {
      return std::unexpected(fill_text("Workflow '{}' has no final stage for acceptance repair", r.workflow_id));
    }
    const std::string& final_stage = r.ir->stages.back().id;
    if (directives->repair->stage_id != final_stage) {
      return std::unexpected(
          fill_text("Workflow '{}' acceptance repair may reopen only final stage '{}'", r.workflow_id, final_stage));
    }
    decision.binding_task_sha256 = decision.execution.user_task_sha256;
  }

  auto state = replay_recovery_journal(journal, *r.ir, r.workflow_id, r.req_id);
  if (!state) return std::unexpected(state.error());

  decision.kind = SelectionKind::Continue;
  if (state->execution_completed) {
    if (!directives->repair) {
      return std::unexpected(
          selection_ids("Workflow '{}' requirement '{}' already completed; use a new requirement id for new intent", r));
    }
    if (!state->completed_stages.empty()) state->completed_stages.pop_back();
    state->current_stage = directives->repair->stage_id;
    state->pending_boundary.reset();
    state->acceptance_feedback = directives->repair->feedback;
    state->terminal_text.reset();
    state->retry_index = 0;
    state->execution_completed = state->interrupted = state->attempt_finished = state->attempt_exhausted = false;
    if (auto prefix = check_stage_prefix(*r.ir, state->completed_stages, state->current_stage, selection_named_stages(*state));
        !prefix) {
      return std::unexpected(prefix.error());
    }
    decision.kind = SelectionKind::AcceptanceRepair;
    decision.repair = directives->repair;
  } else if (directives->repair) {
    // Only the same repair, interrupted, may be asked for again: it then simply continues.
    if (state->current_stage != directives->repair->stage_id ||
        state->acceptance_feedback != directives->repair->feedback) {
      return std::unexpected(
          selection_ids("Workflow '{}' requirement '{}' acceptance repair requires a completed execution", r));
    }
  }
  decision.resume = std::move(*state);
  return decision;
}

namespace {

std::string selection_staging_suffix() {
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> byte(0, 255);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    auto b = byte(device);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::expected<void, std::string> supersede_workflow_session(const fs::path& folder,
                                                            const WorkflowExecution& replacement) {
  const fs::path parent = folder.parent_path();
  if (parent.empty()) return std::unexpected(std::string("Workflow session has no parent directory"));
  const std::string name = folder.filename().string();
  if (name.empty() || name == "." || name == ".." || !kernel::text::is_valid_utf8(name)) {
    return std::unexpected(std::string("Workflow session has an invalid basename"));
  }
  auto current = workflow_compiler::read_text(folder / wf::kExecutionFileName);
  if (!current) return std::unexpected("inspect Workflow supersession archive: " + current.error());
  const std::string digest = kernel::util::sha256_hex(*current);
  const std::string base = name + "-superseded-" + digest.substr(0, 16);

  std::optional<fs::path> archive;
  for (std::size_t n = 1; n <= 10000 && !archive; ++n) {
    fs::path candidate = parent / (n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code ec;
    auto status = fs::symlink_status(candidate, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected("inspect Workflow supersession archive: " + ec.message());
    }
    if (!fs::exists(status)) {
      archive = candidate;
      break;
    }
    if (!fs::is_directory(status)) {
      return std::unexpected("Workflow supersession archive collision is not a directory: " + candidate.string());
    }
    auto earlier = workflow_compiler::read_text(candidate / wf::kExecutionFileName);
    if (!earlier) {
      return std::unexpected(fill_text("Workflow supersession archive collision has no readable execution: {}: {}",
                                       candidate.string(), earlier.error()));
    }
    if (*earlier != *current) {
      return std::unexpected("Workflow supersession archive collision has a different execution: " + candidate.string());
    }
    if (!fs::exists(candidate / wf::kJournalFileName, ec)) {
      return std::unexpected("Workflow supersession archive collision has no journal: " + candidate.string());
    }
  }
  if (!archive) return std::unexpected("Workflow supersession archive limit reached for " + folder.string());

  const fs::path staging = parent / (name + "-replacement-" + selection_staging_suffix());
  std::error_code ec;
  if (fs::exists(fs::symlink_status(staging, ec))) {
    return std::unexpected("Workflow supersession staging directory already exists: " + staging.string());
  }
  if (auto made = kernel::util::create_private_dir(staging); !made) {
    return std::unexpected("create Workflow supersession staging directory: " + made.error().cause);
  }
  // Until it is activated, a failed restart leaves no half-built replacement behind.
  struct StagingCleanup {
    const fs::path& path;
    bool keep = false;
    ~StagingCleanup() {
      std::error_code ignored;
      if (!keep) fs::remove_all(path, ignored);
    }
  } cleanup{staging};
  wf::WorkflowSupersession note;
  note.archived_session = archive->filename().string();
  note.archived_execution_sha256 = digest;
  auto note_text = kernel::json::to_json(note);
  if (!note_text) return std::unexpected("serialize Workflow supersession evidence: " + note_text.error().message);
  if (auto written = kernel::util::write_private_file_atomic(staging / wf::kSupersessionFileName, *note_text);
      !written) {
    return std::unexpected("write Workflow supersession evidence: " + written.error().cause);
  }
  if (auto written = write_execution(staging, replacement); !written) return std::unexpected(written.error());

  fs::rename(folder, *archive, ec);
  if (ec) return std::unexpected("archive Workflow recovery session: " + ec.message());
  fs::rename(staging, folder, ec);
  cleanup.keep = !ec;
  if (ec) {
    std::error_code back;
    fs::rename(*archive, folder, back);
    return std::unexpected(fill_text("activate replacement Workflow session: {}; rollback={}", ec.message(),
                                     back ? back.message() : std::string("ok")));
  }
  return {};
}

std::expected<ResumePlan, std::string> plan_resume(const ExecutionDecision& decision, const SelectionRequest& r) {
  ResumePlan plan;
  if (!decision.resume) return plan;
  const ResumeState& s = *decision.resume;
  kernel::engine::DriveResume drive;
  drive.completed_stages = s.completed_stages;

  if (s.current_stage) {
    const std::string& stage = *s.current_stage;
    const bool repair = s.acceptance_feedback.has_value();
    bool usable = true;
    std::optional<std::string> reason;
    if (!s.attempt_finished && !s.terminal_text) {
      auto child = s.retained_child.find(stage);
      if (child == s.retained_child.end()) {
        usable = false;
        reason = "no retained Sub-Agent session was recorded";
      } else if (auto valid = validate_stage_session(r.home, r.workspace, child->second); !valid) {
        usable = false;
        reason = valid.error();
      } else if (!s.interrupted && !repair) {
        reason =
            "previous Workflow stage invocation reached a terminal halt; restart only the current stage from its "
            "approved prompt and retained deterministic boundary";
      }
    }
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
    pending.judge_before_attempt = s.attempt_finished;
    pending.attempt_exhausted = s.attempt_exhausted;
    drive.pending_stage = std::move(pending);

    const char* why = repair ? "acceptance-repair" : (s.interrupted ? "interrupted" : "halted");
    plan.resumed_stage = stage;
    plan.restart_session = !continue_session;
    plan.resumed_detail = wf::execution_resume_detail(
        why, continue_session ? wf::ResumeSession::Continue : wf::ResumeSession::Restart, stage);
    plan.fallback_reason = std::move(reason);
  }

  if (r.ir->schema_version == 2) {
    std::vector<std::string> stages = s.completed_stages;
    if (decision.repair) stages.push_back(decision.repair->stage_id);
    auto results = read_stage_results(decision.session_folder / wf::kJournalFileName, r.workflow_id, r.req_id);
    if (!results) return std::unexpected(results.error());
    const bool check_final = !s.current_stage || decision.repair.has_value();
    if (auto valid = validate_recovered_completed_stages(*r.ir, results->active, r.workspace, stages, check_final);
        !valid) {
      return std::unexpected(valid.error());
    }
  }
  plan.drive = std::move(drive);
  return plan;
}

std::expected<void, std::string> write_resume_records(const fs::path& journal, std::string_view workflow_id,
                                                      std::string_view req_id, const ResumePlan& plan) {
  if (!plan.resumed_stage) return {};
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
