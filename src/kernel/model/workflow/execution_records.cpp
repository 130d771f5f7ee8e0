// JSON forms of the workflow session folder's records.
#include "kernel/model/workflow/execution_records.hpp"

#include <algorithm>
#include <array>

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"

namespace mirvak::kernel::model::workflow {

namespace json = kernel::json;

// Defines how workflow records look as JSON, sorts fact kinds into process and evidence, and words
// the detail of a resumed execution. Each schema is a function-local static, built on first use
// and returned from then on. Stage results have an extra step before their schema:
// read_stage_result_fact renames an alternative key. The detail joins reason, action and stage:
// "crash", Continue and "build" give "crash-continue-session:build", and any value other than
// Continue gives "crash-restart-stage:build".
std::string execution_resume_detail(std::string_view reason, ResumeSession resume, std::string_view stage_id) {
  std::string out(reason);
  out += resume == ResumeSession::Continue ? "-continue-session:" : "-restart-stage:";
  out += stage_id;
  return out;
}

namespace {

// The size must match the number of names. A size set too high would leave empty entries at the
// end, and an empty kind would then count as a process fact. No name here also stands in
// kEvidenceKinds, so a kind belongs to one group at most.
constexpr std::array<std::string_view, 15> kProcessKinds{"enter_stage",
                                                         "restart_stage",
                                                         "continue_stage",
                                                         "sub_agent_started",
                                                         "stage_attempt_result",
                                                         "stage_attempt_exhausted",
                                                         "stage_completed",
                                                         "gate_failed",
                                                         "stage_error",
                                                         "halt",
                                                         "sub_agent_completed",
                                                         "sub_agent_continued",
                                                         "acceptance_repair_started",
                                                         "execution_resumed",
                                                         "completed"};

constexpr std::array<std::string_view, 13> kEvidenceKinds{"execution_binding",
                                                          "execution_rebound",
                                                          "load_skill",
                                                          "llm_request",
                                                          "stage_resume_fallback",
                                                          "scaffold_preflight_failed",
                                                          "scaffold_policy_failed",
                                                          "scaffold_operation_passed",
                                                          "scaffold_operation_failed",
                                                          "scaffold_operation_expected_status",
                                                          "scaffold_operation_expected_failure",
                                                          "stage_result",
                                                          "stage_result_superseded"};

}  // namespace

// Compares the whole kind, case included: "halt" matches, "Halt" and "halted" do not.
bool is_process_fact_kind(std::string_view kind) {
  return std::ranges::find(kProcessKinds, kind) != kProcessKinds.end();
}

// A false result does not make the kind a process fact, because an unknown kind is in neither
// list.
bool is_evidence_fact_kind(std::string_view kind) {
  return std::ranges::find(kEvidenceKinds, kind) != kEvidenceKinds.end();
}

// The names are passed without their enumerators, so position ties each one to its value. A new or
// moved enumerator needs the same change in this list, and renaming an entry changes what is
// written and accepted.
MIRVAK_JSON_DECLARE(StageExecutionMode) {
  static const auto schema = json::enumeration<StageExecutionMode>(
      "StageExecutionMode", {"gate_first_skip", "model_attempts", "deterministic_only"});
  return schema;
}

// StageAttemptFact carries this value as its termination and may lack it. As with the other
// enumerations, the order of the names has to follow the enumerators.
MIRVAK_JSON_DECLARE(SubAgentTermination) {
  static const auto schema = json::enumeration<SubAgentTermination>(
      "SubAgentTermination",
      {"completed", "turn_limit", "repeated_cycle", "unresolved_final", "cancelled", "runtime_error", "interrupted"});
  return schema;
}

MIRVAK_JSON_DECLARE(GateActionKind) {
  static const auto schema =
      json::enumeration<GateActionKind>("GateActionKind", {"start_attempt", "retry", "rollover", "halt"});
  return schema;
}

// These names are separate from the wording in execution_resume_detail, which writes
// "-continue-session:" or "-restart-stage:". Changing one spelling does not change the other.
MIRVAK_JSON_DECLARE(ResumeSession) {
  static const auto schema = json::enumeration<ResumeSession>("ResumeSession", {"continue", "restart"});
  return schema;
}

// Holds the user's task both as text and as a hash, so a change to one needs the other updated.
// The two scaffold hashes are written as null when there is none, which keeps their keys present.
MIRVAK_JSON_DECLARE(WorkflowExecution) {
  using T = WorkflowExecution;
  static const auto schema =
      json::record<T>("WorkflowExecution",
                      {json::field<&T::schema_version>("schema_version"), json::field<&T::workflow_id>("workflow_id"),
                       json::field<&T::req_id>("req_id"), json::field<&T::workflow_sha256>("workflow_sha256"),
                       json::field<&T::executable_sha256>("executable_sha256"), json::field<&T::user_task>("user_task"),
                       json::field<&T::user_task_sha256>("user_task_sha256"),
                       json::field<&T::scaffold_contract_sha256>("scaffold_contract_sha256", json::null_when_absent),
                       json::field<&T::scaffold_sha256>("scaffold_sha256", json::null_when_absent)});
  return schema;
}

// The facts below declare their keys in the order of their positional (array) form; the journal gets
// them through value trees, so on disk their keys stand in byte order whatever is declared here.

MIRVAK_JSON_DECLARE(StageArtifactIdentity) {
  using T = StageArtifactIdentity;
  // In positional form this is [path, sha256, bytes], for example ["a.txt", "d1", 12], so swapping
  // two fields here would change the meaning of such arrays.
  static const auto schema = json::record<T>(
      "StageArtifactIdentity",
      {json::field<&T::path>("path"), json::field<&T::sha256>("sha256"), json::field<&T::bytes>("bytes")});
  return schema;
}

// The two action counts are left out when empty, so an object may have four keys instead of six.
// They stand last, which leaves the positions of the first four the same either way.
MIRVAK_JSON_DECLARE(StageMetrics) {
  using T = StageMetrics;
  static const auto schema = json::record<T>(
      "StageMetrics", {json::field<&T::turns>("turns"), json::field<&T::tool_calls>("tool_calls"),
                       json::field<&T::tool_errors>("tool_errors"), json::field<&T::llm_errors>("llm_errors"),
                       json::field<&T::action_rejections>("action_rejections", json::omit_empty),
                       json::field<&T::action_boundary_episodes>("action_boundary_episodes", json::omit_empty)});
  return schema;
}

// StageResultFact holds this under "git" and writes null there when a stage has no snapshot.
// Inside the snapshot no field has an absent form, so it is recorded in full or not at all.
MIRVAK_JSON_DECLARE(StageGitSnapshot) {
  using T = StageGitSnapshot;
  static const auto schema = json::record<T>(
      "StageGitSnapshot", {json::field<&T::head>("head"), json::field<&T::checkpoint_ref>("checkpoint_ref"),
                           json::field<&T::checkpoint_commit>("checkpoint_commit"),
                           json::field<&T::checkpoint_tree>("checkpoint_tree"), json::field<&T::paths>("paths")});
  return schema;
}

// Counting from zero, schema_version is 0, stage_id is 4 and detail is 5, so a key inserted before
// the end moves every later position. A record without execution_mode can still be read. The keys
// child_session_id and git stay in place as null when absent, which keeps metrics at 17 and git at
// 18.
MIRVAK_JSON_DECLARE(StageResultFact) {
  using T = StageResultFact;
  // Position 5 is the stage's result text: written "detail"; read_stage_result_fact also takes "status".
  static const auto schema = json::record<T>(
      "StageResultFact",
      {json::field<&T::schema_version>("schema_version"), json::field<&T::kind>("kind"),
       json::field<&T::workflow_id>("workflow_id"), json::field<&T::req_id>("req_id"),
       json::field<&T::stage_id>("stage_id"), json::field<&T::detail>("detail"),
       json::field<&T::execution_mode>("execution_mode", json::defaulted), json::field<&T::task_input>("task_input"),
       json::field<&T::tool_policy>("tool_policy"), json::field<&T::workset>("workset"),
       json::field<&T::inputs>("inputs"), json::field<&T::outputs>("outputs"),
       json::field<&T::observed_reads>("observed_reads"), json::field<&T::observed_writes>("observed_writes"),
       json::field<&T::gates>("gates"), json::field<&T::gate_status>("gate_status"),
       json::field<&T::child_session_id>("child_session_id", json::null_when_absent),
       json::field<&T::metrics>("metrics"), json::field<&T::git>("git", json::null_when_absent)});
  return schema;
}

// Positions 0 to 4 agree with StageResultFact, but position 5 is attempt_index here and detail
// there, so an array of one cannot be read as the other. Records without journal_entries or
// termination are still accepted. Unlike in StageResultFact, child_session_id has no absent form,
// so an attempt must name its child session.
MIRVAK_JSON_DECLARE(StageAttemptFact) {
  using T = StageAttemptFact;
  static const auto schema = json::record<T>(
      "StageAttemptFact",
      {json::field<&T::schema_version>("schema_version"), json::field<&T::kind>("kind"),
       json::field<&T::workflow_id>("workflow_id"), json::field<&T::req_id>("req_id"),
       json::field<&T::stage_id>("stage_id"), json::field<&T::attempt_index>("attempt_index"),
       json::field<&T::child_session_id>("child_session_id"),
       json::field<&T::journal_entries>("journal_entries", json::defaulted), json::field<&T::metrics>("metrics"),
       json::field<&T::termination>("termination", json::defaulted), json::field<&T::incomplete>("incomplete"),
       json::field<&T::aborted_by_orchestrator>("aborted_by_orchestrator")});
  return schema;
}

// Accepts both names of the result text and passes everything else on unchanged. The schema itself
// knows just "detail", so reading a record directly with from_node would miss the "status" form.
std::expected<StageResultFact, json::ReadError> read_stage_result_fact(const json::Node& node,
                                                                       const json::Document* doc) {
  // The key names matter in the object form alone; an array is read by position and goes straight
  // to the last line.
  if (node.kind == json::NodeKind::kObject) {
    const json::Node* status = node.find("status");
    if (status != nullptr) {
      // Other writers name the result text "status": one name per record, never both.
      if (node.find("detail") != nullptr) {
        // The wording treats the pair as the same field given twice, which is what it would be
        // after renaming.
        return std::unexpected(json::ReadError{"duplicate field `detail`"});
      }
      // The node is const, so the renaming is done on a copy. Each "status" member is renamed, not
      // just the first, so a repeated "status" reaches the schema as a repeated "detail". The copy
      // is a new node outside doc, and doc is passed along just for the unrenamed node.
      json::Node renamed = node;
      for (auto& member : renamed.members) {
        if (member.key == "status") member.key = "detail";
      }
      return json::from_node<StageResultFact>(renamed);
    }
  }
  return json::from_node<StageResultFact>(node, doc);
}

// The keys are declared in byte order, so the positional form starts with action and has
// schema_version at 6, unlike the stage facts, which start with schema_version. An absent
// retry_index is written as null and so keeps its place at 5.
MIRVAK_JSON_DECLARE(GateFailureFact) {
  using T = GateFailureFact;
  static const auto schema = json::record<T>(
      "GateFailureFact",
      {json::field<&T::action>("action"), json::field<&T::detail>("detail"), json::field<&T::kind>("kind"),
       json::field<&T::req_id>("req_id"), json::field<&T::restart_session>("restart_session"),
       json::field<&T::retry_index>("retry_index", json::null_when_absent),
       json::field<&T::schema_version>("schema_version"), json::field<&T::stage_id>("stage_id"),
       json::field<&T::workflow_id>("workflow_id")});
  return schema;
}

// Has the keys of WorkflowFact plus resume_session at position 3. That moves schema_version from 3
// to 4, so the positional forms of the two are not interchangeable although their objects look
// alike.
MIRVAK_JSON_DECLARE(ExecutionResumeFact) {
  using T = ExecutionResumeFact;
  static const auto schema = json::record<T>(
      "ExecutionResumeFact",
      {json::field<&T::detail>("detail"), json::field<&T::kind>("kind"), json::field<&T::req_id>("req_id"),
       json::field<&T::resume_session>("resume_session"), json::field<&T::schema_version>("schema_version"),
       json::field<&T::stage_id>("stage_id"), json::field<&T::workflow_id>("workflow_id")});
  return schema;
}

// The plain form for facts that need no more than a kind, a detail and the stage they concern.
// Extra data calls for a record of its own, as GateFailureFact and ExecutionResumeFact show.
MIRVAK_JSON_DECLARE(WorkflowFact) {
  using T = WorkflowFact;
  static const auto schema = json::record<T>(
      "WorkflowFact", {json::field<&T::detail>("detail"), json::field<&T::kind>("kind"),
                       json::field<&T::req_id>("req_id"), json::field<&T::schema_version>("schema_version"),
                       json::field<&T::stage_id>("stage_id"), json::field<&T::workflow_id>("workflow_id")});
  return schema;
}

// Points to the archived session by name and to its execution by hash. It has no workflow_id,
// req_id or stage_id, so code that handles facts in general cannot count on those keys.
MIRVAK_JSON_DECLARE(WorkflowSupersession) {
  using T = WorkflowSupersession;
  static const auto schema = json::record<T>(
      "WorkflowSupersession", {json::field<&T::schema_version>("schema_version"), json::field<&T::kind>("kind"),
                               json::field<&T::archived_session>("archived_session"),
                               json::field<&T::archived_execution_sha256>("archived_execution_sha256")});
  return schema;
}

// Repeats the identifying hashes of WorkflowExecution but carries the user's task as a hash alone,
// without its text. Here scaffold_sha256 has no absent form, whereas WorkflowExecution may write
// it as null.
MIRVAK_JSON_DECLARE(ExecutionBinding) {
  using T = ExecutionBinding;
  static const auto schema = json::record<T>(
      "ExecutionBinding",
      {json::field<&T::schema_version>("schema_version"), json::field<&T::kind>("kind"),
       json::field<&T::workflow_id>("workflow_id"), json::field<&T::req_id>("req_id"),
       json::field<&T::executable_sha256>("executable_sha256"), json::field<&T::workflow_sha256>("workflow_sha256"),
       json::field<&T::user_task_sha256>("user_task_sha256"), json::field<&T::contract_path>("contract_path"),
       json::field<&T::contract_sha256>("contract_sha256"), json::field<&T::scaffold_sha256>("scaffold_sha256"),
       json::field<&T::asset_paths>("asset_paths"), json::field<&T::operation_ids>("operation_ids")});
  return schema;
}

// Has its own schema_version and kind although ExecutionRebound holds it as a nested value, so its
// format is versioned separately from the record around it.
MIRVAK_JSON_DECLARE(UpgradeProof) {
  using T = UpgradeProof;
  static const auto schema = json::record<T>(
      "UpgradeProof", {json::field<&T::schema_version>("schema_version"), json::field<&T::kind>("kind"),
                       json::field<&T::path>("path"), json::field<&T::previous_sha256>("previous_sha256")});
  return schema;
}

// The previous binding appears as a hash, so its content has to be found elsewhere, while the
// replacement has a field of its own. Without a proof, upgrade_proof is written as null, which
// keeps reason at position 7.
MIRVAK_JSON_DECLARE(ExecutionRebound) {
  using T = ExecutionRebound;
  static const auto schema = json::record<T>(
      "ExecutionRebound",
      {json::field<&T::schema_version>("schema_version"), json::field<&T::kind>("kind"),
       json::field<&T::workflow_id>("workflow_id"), json::field<&T::req_id>("req_id"),
       json::field<&T::previous_binding_sha256>("previous_binding_sha256"),
       json::field<&T::replacement_binding>("replacement_binding"),
       json::field<&T::upgrade_proof>("upgrade_proof", json::null_when_absent), json::field<&T::reason>("reason")});
  return schema;
}

}  // namespace mirvak::kernel::model::workflow
