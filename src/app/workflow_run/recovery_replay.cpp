// Rebuilding where a run stopped from the process facts of its recovery journal.
#include "app/workflow_run/recovery_replay.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/workflow_run/fact_kind.hpp"
#include "app/workflow_run/journal_lines.hpp"
#include "app/workflow_run/recovery_checks.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;

namespace {

// A whole number that is not negative, whichever way the value holds it.
std::optional<std::uint64_t> selection_u64(const nlohmann::json& value) {
  // The unsigned test comes first because the library also reports unsigned values as integers,
  // and reading one above the signed range as int64 would turn it negative. So 5 passes in either
  // form, while -1, 1.0 and "1" give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// A termination outside this list makes attempt() clear both attempt flags, whatever else the fact
// says.
bool is_selection_termination_name(std::string_view t) {
  return t == "completed" || t == "turn_limit" || t == "repeated_cycle" || t == "unresolved_final" ||
         t == "cancelled" || t == "runtime_error" || t == "interrupted";
}

// One replay over the recovery journal's lines.
class SelectionRecoveryReplay {
 public:
  // The IR is held by reference and must outlive the replay; the path and both identities are
  // copied.
  SelectionRecoveryReplay(const fs::path& journal, const WorkflowIR& ir, std::string_view workflow_id,
                          std::string_view req_id)
      : path_(journal.string()), ir_(ir), workflow_id_(workflow_id), req_id_(req_id) {}

  // Applies one line to the state. The checks run in a fixed order: JSON, run identity, kind,
  // schema, stage. An error ends the whole replay, so state left behind by a failing line is never
  // handed out.
  std::expected<void, Error> apply(const NumberedLine& line) {
    line_ = std::to_string(line.index + 1);
    auto parsed = kernel::json::parse_value(line.text);
    if (!parsed) return fail("parse Workflow recovery journal '{}' line {}: {}", parsed.error().message);
    const nlohmann::json& fact = *parsed;
    const bool v2 = ir_.schema_version == 2;
    // Gives null for a missing key, a non-string value or a line that is not an object, so a bare
    // array fails below as having no workflow identity. The pointers refer into the parsed value
    // and are valid only during this call.
    auto text = [&](const char* key) -> const std::string* {
      if (!fact.is_object()) return nullptr;
      auto it = fact.find(key);
      return it != fact.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* workflow = text("workflow_id");
    if (workflow == nullptr) return fail("Workflow recovery journal '{}' line {} has no workflow identity");
    const std::string* req = text("req_id");
    if (req == nullptr) return fail("Workflow recovery journal '{}' line {} has no requirement identity");
    // Identity is tested before the kind, so even an evidence line of another run fails the
    // replay.
    if (*workflow != workflow_id_ || *req != req_id_) {
      return fail_with(ErrorCode::IdentityMismatch, identity_mismatch_text("recovery fact", workflow_id_, req_id_));
    }
    const std::string* kind_text = text("kind");
    if (kind_text == nullptr) return fail("Workflow recovery journal '{}' line {} has no process fact kind");
    const std::string& kind_name = *kind_text;
    const FactKind kind = parse_fact_kind(kind_name);
    if (v2) {
      auto schema = fact.find("schema_version");
      // An empty optional never equals 1, so a negative or textual schema version is refused just
      // like a missing one.
      if (schema == fact.end() || selection_u64(*schema) != std::uint64_t{1}) {
        return fail("Workflow recovery journal '{}' line {} has no supported process fact schema");
      }
    }
    // Evidence does not touch last_kind, so an evidence line after a halt still leaves the run
    // counted as stopped.
    if (is_evidence_fact(kind)) return {};
    if (!is_process_fact(kind)) {
      if (v2) return fail("Workflow recovery journal '{}' line {} process fact '{}' is unsupported", kind_name);
      s_.last_kind = kind;
      return {};
    }
    const std::string* stage_ptr = text("stage_id");
    // Completed speaks for the whole run and is the one process fact that may omit its stage.
    if (kind != FactKind::Completed && stage_ptr == nullptr) {
      return fail("Workflow recovery journal '{}' line {} process fact '{}' has no stage identity", kind_name);
    }
    const std::string stage = stage_ptr ? *stage_ptr : std::string();
    const std::string* detail = text("detail");

    switch (kind) {
      case FactKind::EnterStage:
        s_.current_stage = stage;
        s_.fresh_child = false;
        break;
      // The retained child id stays recorded; it is fresh_child that keeps plan_resume from
      // continuing that session.
      case FactKind::RestartStage:
        s_.current_stage = stage;
        s_.fresh_child = true;
        break;
      // For these kinds the detail is the child session id, kept per stage and replaced by a later
      // one.
      case FactKind::ContinueStage:
      case FactKind::SubAgentStarted:
        s_.current_stage = stage;
        if (detail) s_.retained_child[stage] = *detail;
        s_.fresh_child = false;
        break;
      case FactKind::SubAgentCompleted:
      case FactKind::SubAgentContinued:
        if (detail) s_.retained_child[stage] = *detail;
        break;
      case FactKind::StageAttemptResult:
        attempt(fact, stage);
        break;
      // The finished attempt can still be judged on resume, but an attempt after it needs a new
      // child.
      case FactKind::StageAttemptExhausted:
        s_.current_stage = stage;
        s_.terminal_text.reset();
        s_.attempt_finished = true;
        s_.attempt_exhausted = true;
        s_.fresh_child = true;
        break;
      case FactKind::GateFailed:
        if (auto failed = gate_failed(fact, stage, detail, v2); !failed) return failed;
        break;
      // Without a detail the current stage and its boundary stay as they were. The terminal text
      // is cleared, so what marks the run as stopped here is last_kind, read at the end of the
      // replay.
      case FactKind::StageError:
      case FactKind::Halt:
        if (detail) {
          s_.current_stage = stage;
          s_.boundary[stage] = *detail;
        }
        s_.terminal_text.reset();
        s_.attempt_finished = false;
        s_.attempt_exhausted = false;
        break;
      case FactKind::StageCompleted:
        // A repeated completion keeps its first position, since the list is later checked as an
        // ordered prefix of the IR's stages.
        if (std::find(s_.completed_stages.begin(), s_.completed_stages.end(), stage) == s_.completed_stages.end()) {
          s_.completed_stages.push_back(stage);
        }
        // A completion of some other stage leaves the current one pending. Resetting the retry
        // index lets the next stage's retries count from 1 again.
        if (s_.current_stage == stage) s_.current_stage.reset();
        s_.boundary.erase(stage);
        s_.acceptance_feedback.reset();
        s_.terminal_text.reset();
        s_.retry_index = 0;
        s_.attempt_finished = s_.attempt_exhausted = s_.fresh_child = false;
        break;
      case FactKind::AcceptanceRepairStarted:
        if (auto started = repair_started(fact, stage_ptr); !started) return started;
        break;
      case FactKind::ExecutionResumed:
        if (auto resumed = execution_resumed(fact, stage, detail, v2); !resumed) return resumed;
        break;
      case FactKind::Completed:
        s_.execution_completed = true;
        break;
      default:
        // Evidence and unknown kinds returned above.
        break;
    }
    s_.last_kind = kind;
    return {};
  }

  // Moves the state out, so call it once, after the last line.
  ResumeState take() { return std::move(s_); }

 private:
  template <class... A>
  std::unexpected<Error> fail(std::string_view pattern, const A&... more) const {
    // The path and line number fill the first two placeholders, so each pattern passed here must
    // begin with those two, in that order, before its own values.
    return fail_with(ErrorCode::InvalidRecord, fill_text(pattern, path_, line_, more...));
  }

  // Sorts an attempt into one of three outcomes: finished and ready to be judged, cleanly
  // interrupted, or failed with a terminal text.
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
        // A count above the 32-bit range is capped, so 5000000000 becomes 4294967295; an
        // unreadable count stays 0.
        if (auto n = selection_u64(*e))
          llm_errors = std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max());
      }
    }
    const bool known = termination && is_selection_termination_name(*termination);
    if (known) {
      // Reaching a limit still counts as finished if nothing went wrong. "turn_limit" with no
      // errors sets both flags; with llm_errors 2 it is exhausted but not finished, and the text
      // below becomes "sub-agent failed: aborted=false llm_errors=2 termination=turn_limit".
      s_.attempt_finished =
          (*termination == "completed" || *termination == "turn_limit" || *termination == "repeated_cycle") &&
          llm_errors == 0 && !aborted;
      s_.attempt_exhausted = *termination == "turn_limit" || *termination == "repeated_cycle";
    } else {
      s_.attempt_finished = s_.attempt_exhausted = false;
    }
    // A clean interruption must leave no terminal text, because the end of the replay counts a run
    // as interrupted only when there is none.
    if (s_.attempt_finished || (termination == "interrupted" && !aborted && llm_errors == 0)) {
      s_.terminal_text.reset();
    } else {
      s_.terminal_text =
          fill_text("sub-agent failed: aborted={} llm_errors={} termination={}", aborted ? "true" : "false",
                    std::to_string(llm_errors), termination ? *termination : std::string("unknown"));
    }
    s_.fresh_child = s_.attempt_exhausted;
  }

  std::expected<void, Error> gate_failed(const nlohmann::json& fact, const std::string& stage,
                                         const std::string* detail, bool v2) {
    // A null action is treated as a missing one, while any other non-string is refused and quoted
    // in the error.
    auto action_it = fact.find("action");
    std::optional<std::string> action;
    if (action_it != fact.end() && !action_it->is_null()) {
      if (!action_it->is_string())
        return fail("Workflow recovery journal '{}' line {} gate failure action '{}' is unsupported",
                    action_it->dump());
      action = action_it->get<std::string>();
    }
    if (!action && v2) return fail("Workflow recovery journal '{}' line {} gate failure has no action");
    // Returns nothing rather than false for a missing or non-boolean value, so that an absent
    // decision is an error and not a silent "continue".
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
        // The sum is taken in 64 bits so that it cannot wrap to 0 at the 32-bit maximum. With
        // retry_index at 1 only a 2 is accepted; a repeated 1 or a skipped 3 fails.
        if (static_cast<std::uint64_t>(retry) != static_cast<std::uint64_t>(s_.retry_index) + 1) {
          return fail("Workflow recovery journal '{}' line {} retry index is not contiguous");
        }
        restart = restart_session();
        if (!restart) return fail("Workflow recovery journal '{}' line {} retry has no session decision");
      } else if (*action != "rollover" && *action != "halt") {
        return fail("Workflow recovery journal '{}' line {} gate failure action '{}' is unsupported", *action);
      }
    }
    // The action has been fully checked by now, so a refused gate failure changes no state.
    if (detail) {
      s_.current_stage = stage;
      s_.boundary[stage] = *detail;
    }
    s_.terminal_text.reset();
    // Only "halt" sets a terminal text. A rollover asks for a new child but leaves the retry index
    // alone, so the next retry must still carry the following number.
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
    // The gate has already judged this attempt, so a resume must not judge it again.
    s_.attempt_finished = false;
    s_.attempt_exhausted = false;
    return {};
  }

  std::expected<void, Error> repair_started(const nlohmann::json& fact, const std::string* stage) {
    auto feedback = fact.find("feedback");
    if (feedback == fact.end() || !feedback->is_string()) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("Workflow recovery journal '{}' has acceptance repair without feedback", path_));
    }
    auto bound = fact.find("feedback_sha256");
    if (bound == fact.end() || !bound->is_string()) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("Workflow recovery journal '{}' has unbound acceptance feedback", path_));
    }
    // The feedback is handed on to the resumed stage, so its text must hash to the digest recorded
    // beside it.
    const std::string text = feedback->get<std::string>();
    if (bound->get<std::string>() != kernel::util::sha256_hex(text)) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("Workflow recovery journal '{}' acceptance feedback binding drifted", path_));
    }
    if (stage == nullptr) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("Workflow recovery journal '{}' acceptance repair has no stage", path_));
    }
    // The stage becomes pending again: with a and b completed, a repair of b leaves a completed
    // and b current. Its old boundary goes, but its retained child stays so that the repair can
    // continue that session.
    std::erase(s_.completed_stages, *stage);
    s_.current_stage = *stage;
    s_.boundary.erase(*stage);
    s_.acceptance_feedback = text;
    s_.terminal_text.reset();
    s_.retry_index = 0;
    s_.attempt_finished = s_.attempt_exhausted = s_.fresh_child = s_.execution_completed = false;
    return {};
  }

  std::expected<void, Error> execution_resumed(const nlohmann::json& fact, const std::string& stage,
                                               const std::string* detail, bool v2) {
    // Older workflow schemas may lack the session decision, which is then read from a marker
    // inside the detail; schema 2 must state it.
    auto session = fact.find("resume_session");
    bool fresh = false;
    if (session == fact.end() || session->is_null()) {
      if (v2) return fail("Workflow recovery journal '{}' line {} execution resume has no session decision");
      fresh = detail != nullptr && detail->find("-restart-stage:") != std::string::npos;
    } else {
      // A non-string value is dumped only so that the error can quote it; it matches neither word.
      const std::string word = session->is_string() ? session->get<std::string>() : session->dump();
      if (word != "continue" && word != "restart") {
        return fail("Workflow recovery journal '{}' line {} execution resume session decision '{}' is unsupported",
                    word);
      }
      fresh = word == "restart";
    }
    // Boundary, retry index, attempt flags and terminal text survive a resume. As last_kind moves
    // on from a halt, a run that stops again right here can count as interrupted.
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

// The result points into the IR's stage list, or is null when no stage has the id.
const wf::WorkflowStage* selection_ir_stage(const WorkflowIR& ir, std::string_view id) {
  for (const auto& stage : ir.stages) {
    if (stage.id == id) return &stage;
  }
  return nullptr;
}

}  // namespace

// A stage with both a child and a boundary is listed twice.
std::vector<std::string> named_recovery_stages(const ResumeState& state) {
  std::vector<std::string> named;
  for (const auto& [stage, _] : state.retained_child) named.push_back(stage);
  for (const auto& [stage, _] : state.boundary) named.push_back(stage);
  return named;
}

std::expected<ResumeState, Error> replay_recovery_journal(const fs::path& journal, const WorkflowIR& ir,
                                                          std::string_view workflow_id, std::string_view req_id) {
  auto lines = read_numbered_journal_lines(journal);
  if (!lines) {
    return fail_with(ErrorCode::Io,
                     fill_text("read Workflow recovery journal '{}': {}", journal.string(), lines.error().message()));
  }
  // Lines are applied in journal order, and the first faulty one ends the replay.
  SelectionRecoveryReplay replay(journal, ir, workflow_id, req_id);
  for (const auto& line : *lines) {
    if (auto applied = replay.apply(line); !applied) return std::unexpected(applied.error());
  }
  ResumeState state = replay.take();
  // Boundaries of other stages stay in the map but are not pending.
  if (state.current_stage) {
    auto b = state.boundary.find(*state.current_stage);
    if (b != state.boundary.end()) state.pending_boundary = b->second;
  }
  const bool stopped = state.last_kind == FactKind::Halt || state.last_kind == FactKind::StageError ||
                       state.last_kind == FactKind::Completed;
  // Interrupted means a stage was under way and nothing closed it: no finished attempt to judge,
  // no failure text, and no halt, error or completion as the last process fact.
  state.interrupted = state.current_stage && !state.attempt_finished && !state.terminal_text && !stopped;
  // A pending boundary shows that the stage had already been turned back. If its contract wants
  // retries in a fresh session, that overrides a recorded decision to continue.
  if (ir.schema_version == 2 && state.interrupted && state.pending_boundary) {
    const auto* stage = selection_ir_stage(ir, *state.current_stage);
    if (stage != nullptr && stage->contract && stage->contract->retry_session == wf::StageRetrySession::Fresh) {
      state.fresh_child = true;
    }
  }
  // The prefix is checked on the final state only, because a repair may take a stage out of the
  // completed list midway.
  if (auto prefix = check_stage_prefix(ir, state.completed_stages, state.current_stage, named_recovery_stages(state));
      !prefix) {
    return std::unexpected(prefix.error());
  }
  return state;
}
}  // namespace mirvak::app::workflow_run
