// JSON form of the workflow IR: key order, omissions and reading defaults.
#include "kernel/model/workflow/workflow_ir.hpp"

#include "kernel/json/record.hpp"

namespace mirvak::kernel::model::workflow {

namespace json = kernel::json;

// Builds the JSON schemas through which a workflow, its stages, contracts and gates are read and
// written, and gives enumeration values their text. Each schema is a function-local static, built
// on the first call and shared by later ones. They nest by type: the workflow holds stages, a
// stage holds its contract and gates, and the gate union tells its variants apart by the "kind"
// key. A gate's kind name is looked up in that same union schema, so the cast here holds only
// while Gate is declared as a tagged union.
std::string_view Gate::kind_name() const {
  return static_cast<const json::TaggedUnionSchema&>(json_schema(json::Tag<Gate>{})).tag_of(this);
}

std::string_view stage_task_input_name(StageTaskInput input) {
  switch (input) {
    case StageTaskInput::Inline:
      return "inline";
    case StageTaskInput::Handoff:
      return "handoff";
    case StageTaskInput::None:
      return "none";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point at a new one.
  return "inline";
}

// These texts are spelled a second time in the StageToolPolicy schema below. Change both together,
// or the name given here and the one in the JSON drift apart.
std::string_view stage_tool_policy_name(StageToolPolicy policy) {
  switch (policy) {
    case StageToolPolicy::Full:
      return "full";
    case StageToolPolicy::ReadOnly:
      return "read_only";
    case StageToolPolicy::FileOnly:
      return "file_only";
    case StageToolPolicy::Workspace:
      return "workspace";
    case StageToolPolicy::Browser:
      return "browser";
  }
  return "full";
}

MIRVAK_JSON_DECLARE(StageTaskInput) {
  // Only texts are passed, no enumerator values, so their order has to match the enumeration:
  // Inline, Handoff, None.
  static const auto schema = json::enumeration<StageTaskInput>("StageTaskInput", {"inline", "handoff", "none"});
  return schema;
}

MIRVAK_JSON_DECLARE(StageToolPolicy) {
  static const auto schema =
      json::enumeration<StageToolPolicy>("StageToolPolicy", {"full", "read_only", "file_only", "workspace", "browser"});
  return schema;
}

MIRVAK_JSON_DECLARE(StageRetrySession) {
  static const auto schema = json::enumeration<StageRetrySession>("StageRetrySession", {"continue", "fresh"});
  return schema;
}

MIRVAK_JSON_DECLARE(ScaffoldOperationStatus) {
  static const auto schema =
      json::enumeration<ScaffoldOperationStatus>("ScaffoldOperationStatus", {"passed", "failed"});
  return schema;
}

MIRVAK_JSON_DECLARE(Gate) {
  // A new alternative of GateVariant needs an entry here as well, since this list is where a gate
  // type gets its kind text and its keys.
  static const auto schema = json::tagged_union<Gate>(
      "Gate", "kind",
      {json::variant<FileExistsGate>("file_exists", "FileExists", {json::field<&FileExistsGate::path>("path")}),
       json::variant<FileContainsGate>(
           "file_contains", "FileContains",
           {json::field<&FileContainsGate::path>("path"), json::field<&FileContainsGate::needle>("needle")}),
       json::variant<ScriptGate>(
           "script", "Script",
           {json::field<&ScriptGate::cmd>("cmd"), json::field<&ScriptGate::expect_exit>("expect_exit")}),
       json::variant<ScaffoldOperationsGate>("scaffold_operations", "ScaffoldOperations",
                                             {json::field<&ScaffoldOperationsGate::purpose>("purpose")}),
       json::variant<ScaffoldOperationGate>("scaffold_operation", "ScaffoldOperation",
                                            {json::field<&ScaffoldOperationGate::operation>("operation"),
                                             json::field<&ScaffoldOperationGate::status>("status")}),
       json::variant<ToolResultGate>(
           "tool_result", "ToolResult",
           {json::field<&ToolResultGate::tool>("tool"), json::field<&ToolResultGate::status>("status"),
            json::field<&ToolResultGate::invalidated_by>("invalidated_by", json::omit_empty)})});
  return schema;
}

MIRVAK_JSON_DECLARE(StageContract) {
  static const auto schema = json::record<StageContract>(
      "StageContract",
      {json::field<&StageContract::task_input>("task_input"), json::field<&StageContract::workset>("workset"),
       json::field<&StageContract::inputs>("inputs", json::omit_empty),
       json::field<&StageContract::outputs>("outputs", json::omit_empty),
       json::field<&StageContract::attempt_max_turns>("attempt_max_turns"),
       json::field<&StageContract::retry_session>("retry_session", json::defaulted),
       json::field<&StageContract::git_snapshot>("git_snapshot")},
      json::deny_unknown_fields);
  return schema;
}

MIRVAK_JSON_DECLARE(WorkflowStage) {
  // The schema settles only the shape of a stage. Rules that span several fields, such as a
  // prompted version 2 stage needing a contract and a gate, are left to validate_schema.
  static const auto schema = json::record<WorkflowStage>(
      "WorkflowStage",
      {json::field<&WorkflowStage::id>("id"), json::field<&WorkflowStage::skill>("skill"),
       json::field<&WorkflowStage::prompt>("prompt"),
       json::field<&WorkflowStage::tool_policy>("tool_policy", json::defaulted),
       json::field<&WorkflowStage::contract>("contract"), json::field<&WorkflowStage::max_turns>("max_turns"),
       json::field<&WorkflowStage::gate_first>("gate_first", json::omit_empty),
       json::field<&WorkflowStage::retryable>("retryable"), json::field<&WorkflowStage::max_retries>("max_retries"),
       json::field<&WorkflowStage::restart_after_unchanged_gate_failures>("restart_after_unchanged_gate_failures"),
       json::field<&WorkflowStage::preconditions>("preconditions", json::defaulted),
       json::field<&WorkflowStage::gates>("gates", json::defaulted)});
  return schema;
}

MIRVAK_JSON_DECLARE(WorkflowIR) {
  // The two hashes are carried as plain text; this record neither computes them nor compares them
  // with the stages.
  static const auto schema = json::record<WorkflowIR>(
      "WorkflowIR",
      {json::field<&WorkflowIR::schema_version>("schema_version"), json::field<&WorkflowIR::workflow_id>("workflow_id"),
       json::field<&WorkflowIR::compiled_from>("compiled_from"),
       json::field<&WorkflowIR::source_sha256>("source_sha256"), json::field<&WorkflowIR::ir_sha256>("ir_sha256"),
       json::field<&WorkflowIR::stages>("stages")});
  return schema;
}

}  // namespace mirvak::kernel::model::workflow
