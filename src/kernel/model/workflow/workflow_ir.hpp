// The workflow IR: the frozen, validated form of a workflow, its stages and completion gates.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/json/fwd.hpp"
#include "kernel/model/workflow/gate_file_reader.hpp"
#include "kernel/model/workflow/gate_verdict.hpp"
#include "kernel/model/workflow/scaffold/scaffold_operation_purpose.hpp"

namespace mirvak::kernel::model::workflow {

// The scaffold model's enumeration names what a scaffold-operation gate runs.
using scaffold::ScaffoldOperationPurpose;

/// How the user task reaches a stage. Written "inline", "handoff", "none".
enum class StageTaskInput { Inline, Handoff, None };
/// The stage's static tool profile. Written "full", "read_only", "file_only", "workspace", "browser".
enum class StageToolPolicy { Full, ReadOnly, FileOnly, Workspace, Browser };
/// The written names of the two enumerations above.
[[nodiscard]] std::string_view stage_task_input_name(StageTaskInput input);
[[nodiscard]] std::string_view stage_tool_policy_name(StageToolPolicy policy);
/// Whether a retry continues the retained child session or starts a fresh one. Written "continue", "fresh".
enum class StageRetrySession { Continue, Fresh };
/// Expected outcome of a scaffold operation gate. Written "passed", "failed".
enum class ScaffoldOperationStatus { Passed, Failed };

struct FileExistsGate {
  std::string path;
  friend bool operator==(const FileExistsGate&, const FileExistsGate&) = default;
};

struct FileContainsGate {
  std::string path;
  std::string needle;
  friend bool operator==(const FileContainsGate&, const FileContainsGate&) = default;
};

struct ScriptGate {
  std::string cmd;
  std::int32_t expect_exit = 0;
  friend bool operator==(const ScriptGate&, const ScriptGate&) = default;
};

struct ScaffoldOperationsGate {
  ScaffoldOperationPurpose purpose = ScaffoldOperationPurpose::Check;
  friend bool operator==(const ScaffoldOperationsGate&, const ScaffoldOperationsGate&) = default;
};

struct ScaffoldOperationGate {
  std::string operation;
  ScaffoldOperationStatus status = ScaffoldOperationStatus::Passed;
  friend bool operator==(const ScaffoldOperationGate&, const ScaffoldOperationGate&) = default;
};

struct ToolResultGate {
  std::string tool;
  std::string status;
  /// Tool names whose later call invalidates the result; left out of the JSON when empty.
  std::vector<std::string> invalidated_by;
  friend bool operator==(const ToolResultGate&, const ToolResultGate&) = default;
};

using GateVariant = std::variant<FileExistsGate, FileContainsGate, ScriptGate, ScaffoldOperationsGate,
                                 ScaffoldOperationGate, ToolResultGate>;

/// A deterministic completion gate, written as {"kind":"file_exists","path":...}.
struct Gate : GateVariant {
  using GateVariant::GateVariant;
  using GateVariant::operator=;

  /// The kind name written under "kind".
  [[nodiscard]] std::string_view kind_name() const;

  /// Judges a "file_exists" or "file_contains" gate against the workspace (an absolute gate path
  /// replaces the root), the file's text read through `files` up to `kFileGateBytesLimit`. Never
  /// fails as an operation: every file problem is a failing verdict, a file past the bound with the
  /// bound after the fixed text ("file_contains: '{}' unreadable: larger than {n} bytes"). Any other
  /// kind is not a file gate and answers with an error verdict.
  [[nodiscard]] GateVerdict judge_file(const std::filesystem::path& workspace_root, const GateFileReader& files) const;

  friend bool operator==(const Gate&, const Gate&) = default;
};

/// The "v2 contract" of a stage. Unknown keys are refused when reading.
struct StageContract {
  StageTaskInput task_input = StageTaskInput::Inline;
  std::string workset;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::optional<std::uint32_t> attempt_max_turns;
  StageRetrySession retry_session = StageRetrySession::Continue;
  bool git_snapshot = false;
  friend bool operator==(const StageContract&, const StageContract&) = default;
};

struct WorkflowStage {
  std::string id;
  std::optional<std::string> skill;
  /// Absent for a gate-only stage.
  std::optional<std::string> prompt;
  StageToolPolicy tool_policy = StageToolPolicy::Full;
  std::optional<StageContract> contract;
  std::optional<std::uint32_t> max_turns;
  bool gate_first = false;
  bool retryable = false;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint32_t> restart_after_unchanged_gate_failures;
  std::vector<std::string> preconditions;
  std::vector<Gate> gates;
  friend bool operator==(const WorkflowStage&, const WorkflowStage&) = default;
};

struct WorkflowIR {
  std::uint8_t schema_version = 1;
  std::string workflow_id;
  std::string compiled_from;
  std::string source_sha256;
  std::string ir_sha256;
  std::vector<WorkflowStage> stages;

  /// Checks the schema rules in order; the first broken rule decides the message. The error is of
  /// the configuration kind ("config: workflow IR: ...").
  [[nodiscard]] std::expected<void, kernel::error::Error> validate_schema() const;

  friend bool operator==(const WorkflowIR&, const WorkflowIR&) = default;
};

MIRVAK_JSON_DECLARE(StageTaskInput);
MIRVAK_JSON_DECLARE(StageToolPolicy);
MIRVAK_JSON_DECLARE(StageRetrySession);
MIRVAK_JSON_DECLARE(ScaffoldOperationStatus);
MIRVAK_JSON_DECLARE(Gate);
MIRVAK_JSON_DECLARE(StageContract);
MIRVAK_JSON_DECLARE(WorkflowStage);
MIRVAK_JSON_DECLARE(WorkflowIR);

}  // namespace mirvak::kernel::model::workflow
