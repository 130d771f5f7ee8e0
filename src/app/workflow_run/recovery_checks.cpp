// Recovery checks of a resumed workflow run and the resume and repair records.
#include "app/workflow_run/recovery_checks.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/compose/kill_leftovers.hpp"
#include "app/compose/reopened_session.hpp"
#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/git_checkpoint.hpp"
#include "app/workflow_run/journal_lines.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/sha256.hpp"
#include "workflow_compiler/ir_file.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;

// Decides whether an interrupted workflow run can be taken up again, and appends the facts that
// record a resume or a repair. The checks hold the journal, the active stage results, their Git
// checkpoints and the retained child session against the workflow and the workspace, and the first
// mismatch ends a check with an error. Two functions also change state: `validate_stage_session`
// clears what a kill left behind, and `write_acceptance_repair_started` drops the superseded
// result from the caller's map.
std::string identity_mismatch_text(std::string_view label, std::string_view workflow_id, std::string_view req_id) {
  return fill_text("Workflow {} identity does not match workflow '{}' requirement '{}'", label, workflow_id, req_id);
}

// Looks for a "completed" fact that names both this workflow and this requirement. A missing
// journal has no lines, so it allows the restart, while a line that does not parse stops it.
std::expected<void, Error> check_restart_allowed(const fs::path& journal, std::string_view workflow_id,
                                                 std::string_view req_id) {
  auto lines = read_numbered_journal_lines(journal);
  if (!lines) return fail_with(lines.error().code(), "read Workflow restart journal: " + lines.error().message());
  for (const auto& line : *lines) {
    auto value = kernel::json::parse_value(line.text);
    if (!value) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("parse Workflow restart journal '{}' line {}: {}", journal.string(),
                                 std::to_string(line.index + 1), value.error().message));
    }
    if (!value->is_object()) continue;
    auto field = [&](const char* key) -> std::string {
      // A missing field or one that is not a string reads as empty, so an odd record does not make
      // `get` throw.
      auto it = value->find(key);
      return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (field("kind") == "completed" && field("workflow_id") == workflow_id && field("req_id") == req_id) {
      return fail_with(
          ErrorCode::Failed,
          fill_text("Workflow '{}' requirement '{}' completed execution cannot be restarted", workflow_id, req_id));
    }
  }
  return {};
}

// Completed ids must match the workflow's stages position by position, and a pending one must be
// the very next. With stages a, b, c and a completed, only b may be pending. The named stages need
// only exist, in whatever order.
std::expected<void, Error> check_stage_prefix(const WorkflowIR& ir, const std::vector<std::string>& completed,
                                              const std::optional<std::string>& pending,
                                              const std::vector<std::string>& named_stages) {
  auto invalid = [&] {
    return fail_with(
        ErrorCode::InvalidRecord,
        fill_text("Workflow '{}' recovery journal does not describe a valid stage prefix", ir.workflow_id));
  };
  // Keeps the indexing in the loop below within range.
  if (completed.size() > ir.stages.size()) return invalid();
  for (std::size_t i = 0; i < completed.size(); ++i) {
    if (ir.stages[i].id != completed[i]) return invalid();
  }
  if (pending) {
    // Once all stages are completed there is no next one, so a pending stage is invalid; testing
    // the size first also keeps the index in range.
    if (completed.size() >= ir.stages.size() || ir.stages[completed.size()].id != *pending) return invalid();
  }
  for (const auto& name : named_stages) {
    auto known = std::any_of(ir.stages.begin(), ir.stages.end(), [&](const auto& s) { return s.id == name; });
    if (!known) return invalid();
  }
  return {};
}

std::expected<void, Error> validate_recovered_completed_stages(const WorkflowIR& ir,
                                                               const std::map<std::string, StageResultFact>& active,
                                                               const fs::path& workspace,
                                                               const std::vector<std::string>& stage_ids,
                                                               bool check_final) {
  for (const auto& id : stage_ids) {
    auto result = active.find(id);
    if (result == active.end()) {
      return fail_with(ErrorCode::Failed, fill_text("completed Workflow stage '{}' has no active StageResult", id));
    }
    // The lookup uses the stage id inside the result, not the key it was filed under.
    auto stage = std::find_if(ir.stages.begin(), ir.stages.end(),
                              [&](const auto& s) { return s.id == result->second.stage_id; });
    if (stage == ir.stages.end()) {
      return fail_with(ErrorCode::Failed,
                       fill_text("StageResult references unknown Workflow stage '{}'", result->second.stage_id));
    }
    if (ir.schema_version == 2 && !stage->contract) {
      return fail_with(ErrorCode::Failed, fill_text("schema v2 completed stage '{}' has no executable contract", id));
    }
  }
  // Covers all active results, including those outside `stage_ids`. A result without a Git
  // checkpoint passes.
  for (const auto& [id, result] : active) {
    if (result.git && !verify_checkpoint_commit(workspace, *result.git)) {
      return fail_with(ErrorCode::Failed,
                       fill_text("recovered Workflow stage '{}' retained Git checkpoint is invalid", id));
    }
  }
  // Only the last completed stage is compared with the files, since later stages may have changed
  // what earlier checkpoints recorded.
  if (check_final && !stage_ids.empty()) {
    const auto& last = stage_ids.back();
    auto result = active.find(last);
    if (result != active.end() && result->second.git) {
      auto matches = verify_stage_snapshot(workspace, *result->second.git);
      // A comparison that fails to run is treated like a mismatch: the stage stands only when
      // equality was shown.
      if (!matches || !*matches) {
        return fail_with(ErrorCode::Failed,
                         fill_text("recovered final Workflow stage '{}' no longer matches its Git checkpoint", last));
      }
    }
  }
  return {};
}

// The order matters: the id is checked before it becomes part of a path, and leftovers are cleared
// only after the folder proved to be a non-empty Sub-Agent session of this workspace. That
// clearing stays done even if the last check then fails.
std::expected<void, Error> validate_stage_session(const fs::path& home, const fs::path& workspace,
                                                  std::string_view child_id) {
  const fs::path name(child_id);
  // The id must be one plain folder name. "abc" passes, while "", ".." and "a/b" do not, because
  // joining them would lead to a folder other than a direct child of "sessions".
  if (child_id.empty() || child_id == "." || child_id == ".." || name.has_parent_path() ||
      child_id.find('/') != std::string_view::npos) {
    return fail_with(ErrorCode::Failed, "retained Sub-Agent session identity is unsafe");
  }
  const fs::path folder = home / "sessions" / name;

  auto marker = workflow_compiler::read_text(folder / "workspace", kernel::util::FinalLink::refuse);
  if (!marker) return fail_with(ErrorCode::Io, "retained Sub-Agent workspace marker: " + marker.error());
  std::error_code ec;
  // Trimming drops a line end after the recorded path. Both sides are made canonical so that two
  // spellings of one folder, such as through a link, compare equal.
  const fs::path recorded = fs::weakly_canonical(fs::path(std::string(kernel::text::trim(*marker))), ec);
  const fs::path expected = fs::weakly_canonical(workspace, ec);
  if (recorded != expected) return fail_with(ErrorCode::Failed, "retained Sub-Agent belongs to another workspace");

  auto kind = workflow_compiler::read_text(folder / "session_kind", kernel::util::FinalLink::refuse);
  if (!kind) return fail_with(ErrorCode::Io, "retained Sub-Agent session kind: " + kind.error());
  if (kernel::text::trim(*kind) != "sub-agent") {
    return fail_with(ErrorCode::Failed, "retained Workflow stage session is not a Sub-Agent");
  }

  auto reopened = read_stored_session(folder, std::string(child_id), workspace);
  if (!reopened) return fail_with(ErrorCode::Failed, "retained Sub-Agent typed history: " + reopened.error().message);
  if (reopened->stored_entries == 0) return fail_with(ErrorCode::Failed, "retained Sub-Agent typed history is empty");
  // What a kill left half-made goes, whether the stage goes on in this child or starts over in a new one.
  remove_kill_leftovers(folder, workspace, reopened->session);
  // A child left inside a tool call cannot be asked again; the stage starts over in a new child.
  if (auto blocked = continue_blocker(*reopened)) {
    return fail_with(ErrorCode::Failed, "retained Sub-Agent cannot continue: " + *blocked);
  }
  return {};
}

// Records how the stage goes on: `restart` true means a new session, false the retained one.
// Nothing is validated here, so the checks belong before this call.
std::expected<void, Error> write_execution_resumed(const fs::path& journal, std::string_view workflow_id,
                                                   std::string_view req_id, std::string_view stage_id,
                                                   std::string_view detail, bool restart) {
  wf::ExecutionResumeFact fact;
  fact.workflow_id = workflow_id;
  fact.req_id = req_id;
  fact.stage_id = stage_id;
  fact.detail = detail;
  fact.resume_session = restart ? wf::ResumeSession::Restart : wf::ResumeSession::Continue;
  return append_execution_resume(journal, fact);
}

// Opens a repair of a stage by putting its current result out of force, first in the journal and
// then in `active`.
std::expected<void, Error> write_acceptance_repair_started(const fs::path& journal, const WorkflowIR& ir,
                                                           std::map<std::string, StageResultFact>& active,
                                                           std::string_view workflow_id, std::string_view req_id,
                                                           const AcceptanceRepair& repair) {
  auto stage = std::find_if(ir.stages.begin(), ir.stages.end(), [&](const auto& s) { return s.id == repair.stage_id; });
  const bool has_active = active.contains(repair.stage_id);
  // A stage with a contract must have a result to supersede. A stage without one, or an id the
  // workflow does not know, goes on, and the fact then says whether a result was there.
  if (stage != ir.stages.end() && stage->contract && !has_active) {
    return fail_with(
        ErrorCode::Failed,
        fill_text("Workflow stage '{}' acceptance repair has no active StageResult to supersede", repair.stage_id));
  }
  nlohmann::json fact{{"schema_version", 1},
                      {"kind", std::string(wf::kAcceptanceRepairStartedKind)},
                      {"workflow_id", std::string(workflow_id)},
                      {"req_id", std::string(req_id)},
                      {"stage_id", repair.stage_id},
                      {"feedback", repair.feedback},
                      {"feedback_sha256", repair.feedback_sha256},
                      {"supersedes_stage_result", has_active}};
  if (auto appended = append_workflow_fact(journal, fact); !appended) return appended;
  // Erased only after the append succeeded, so a failed write leaves the map in step with the
  // journal.
  active.erase(repair.stage_id);
  return {};
}

}  // namespace mirvak::app::workflow_run
