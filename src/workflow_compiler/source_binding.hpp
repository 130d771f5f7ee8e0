// What the compiler decides without the model: binding the authored stage sections into the IR and
// checking that every gate literal occurs in the source.
#pragma once

#include "kernel/json/fwd.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"
#include "workflow_compiler/compile_error.hpp"
#include "workflow_compiler/stage_candidates.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::workflow_compiler {

using kernel::model::workflow::StageContract;
using kernel::model::workflow::StageToolPolicy;
using kernel::model::workflow::WorkflowIR;

/// The JSON object of a "#### Contract" section; any other key is refused.
struct AuthoredStageContract {
  StageToolPolicy tool_policy = StageToolPolicy::Full;
  std::optional<std::uint32_t> max_turns;
  bool gate_first = false;
  bool retryable = false;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint32_t> restart_after_unchanged_gate_failures;
  std::vector<std::string> preconditions;
  StageContract contract;
};
MIRVAK_JSON_DECLARE(AuthoredStageContract);

/// A text in double quotes with `\"`, `\\` and escapes for control characters, as errors show ids
/// and gate values.
[[nodiscard]] std::string quoted(std::string_view text);

/// Binds the authored Prompt, Gates and Contract sections over the model's IR, raises the schema
/// version to 2 when any Contract exists, takes the runtime flags from the source and gives a stage
/// without a prompt its trimmed body. Fails with a schema error.
[[nodiscard]] CompileResult<void> bind_stage_source_contracts(WorkflowIR& ir,
                                                              const std::vector<StageCandidate>& candidates);

/// Every gate value must be empty or occur verbatim in the source (in schema version 2, in the
/// stage's own body). Fails with schema "stage {} gate {} {} is not grounded in workflow.md".
[[nodiscard]] CompileResult<void> validate_gate_provenance(const WorkflowIR& ir, std::string_view source);

}  // namespace mirvak::workflow_compiler
