// The workflow compiler's fixed prompt texts, written out here so that a test compares the prompts the
// compiler sends with these and never with the compiler's own constants.
#pragma once

#include <string_view>

namespace mirvak::test_support::expected {

/// The system message of every compile request, 508 bytes, one line.
inline constexpr std::string_view kCompilerSystemPrompt =
    "You are a deterministic workflow compiler. Output exactly one JSON object matching the WorkflowIR schema. "
    "Never invent gate paths, needles, or commands: gate literals must be copied verbatim from workflow.md, "
    "otherwise emit an empty gates array. No prose, no markdown fences. When the user supplies an exact "
    "host-bound skeleton, copy it byte for byte without analysis or section bodies. If the input is malformed, "
    "return an IR with a single placeholder stage whose id is `_compile_error` so the caller halts.";

/// The IR schema section of the full compile prompt, 4188 bytes (a line end first and last).
inline constexpr std::string_view kCompilerIrSchema = R"TXT(
Output JSON shape (no commentary, JSON only):

{
  "schema_version": 1|2,
  "workflow_id": "<copied from instruction>",
  "compiled_from": "workflow.md",
  "source_sha256": "<filled by host, leave as empty string>",
  "ir_sha256": "<filled by host, leave as empty string>",
  "stages": [
    {
      "id": "<kebab-case stage id, unique, non-empty>",
      "skill": "<optional: a SKILL.md identifier or null>",
      "prompt": "<non-empty template with {user_task} / {req_id} / {workflow_id}; omit when an explicit #### Prompt is host-bound after the model response>",
      "tool_policy": "full|read_only|workspace|browser (default full)",
      "contract": {
        "task_input": "inline|handoff|none",
        "workset": "<Scaffold-owned named workset>",
        "inputs": ["<declared artifact path>"],
        "outputs": ["<declared artifact path>"],
        "attempt_max_turns": <optional positive integer>,
        "retry_session": "continue|fresh",
        "git_snapshot": true|false
      },
      "max_turns": <optional positive integer; stage-only deterministic boundary>,
      "gate_first": true|false (default false),
      "retryable": true|false,
      "max_retries": <optional positive integer>,
      "restart_after_unchanged_gate_failures": <optional positive integer>,
      "preconditions": ["<id of a PRIOR stage>"],
      "gates": [
        { "kind": "file_exists",   "path": "..." },
        { "kind": "file_contains", "path": "...", "needle": "..." },
        { "kind": "script",        "cmd":  "...", "expect_exit": 0 },
        { "kind": "scaffold_operations", "purpose": "check" },
        { "kind": "scaffold_operation", "operation": "...", "status": "passed|failed" },
        { "kind": "tool_result", "tool": "...", "status": "...",
          "invalidated_by": ["<optional Tool name>"] }
      ]
    }
  ]
}

Rules (deterministic schema invariants):
- `stages` is non-empty and in execution order (linear).
- Every final host-bound stage has a non-empty `prompt` or at least one
  deterministic gate. A model skeleton may omit an explicit authored prompt.
- A stage with `skill` MUST also have a non-empty `prompt`.
- Every `preconditions[]` entry MUST be a stage id that appears earlier.
- `id` values are globally unique within the workflow.
- Only the six gate kinds above are allowed.
- `scaffold_operations` may use only purpose `check`; it executes the validated
  project-owned exact argv check operations without shell interpolation.
- `scaffold_operation` executes exactly one named project-owned operation and
  compares its mechanical process status without shell interpolation.
- `tool_result` judges the most recent direct result from the named Tool in the current
  stage, requires its top-level JSON `status` to equal the declared value, and fails when
  a later Tool named by `invalidated_by` was observed. It requires a work-stage `prompt`
  and does not judge business semantics.
- Gates are optional. Never infer or invent a gate from a stage description.
- `gate_first=true` requires a prompt and at least one gate. It evaluates the exact
  gates before the first model request, skips that request when they pass, and injects
  the first failure boundary when repair is required.
- `restart_after_unchanged_gate_failures` requires a retryable stage with at least one
  gate. It preserves same-session continuation while the bounded gate boundary changes,
  then starts the next retry in a fresh stage child after the declared number of
  consecutive byte-identical boundaries.
- Every gate `path`, `needle`, `cmd`, `purpose`, `tool`, `status`, and `invalidated_by`
  value must appear verbatim in workflow.md.
- When workflow.md does not explicitly declare a deterministic gate, emit `"gates": []`.
- Copy an explicit stage `tool_policy`, `max_turns`, `gate_first=true`, and
  `restart_after_unchanged_gate_failures` from workflow.md; otherwise use `full`,
  omit the optional boundaries, and use `gate_first=false`.
- A stage-local `#### Contract` JSON block is authoritative. Copy its complete
  Tool policy, runtime/retry fields, preconditions, and nested v2 contract
  exactly; the host deterministically binds it after compilation.
)TXT";

/// The few-shot example section of the full compile prompt, 700 bytes (a line end first and last).
inline constexpr std::string_view kCompilerExample = R"TXT(
Example NL:
### spec
Write spec.md describing the feature.
Gate: file_exists path spec.md.
### release
Cut a release. Depends on spec.
Gate: script command ./release.sh with expected exit 0.

Example IR:
{
  "schema_version": 1,
  "workflow_id": "<id>",
  "compiled_from": "workflow.md",
  "source_sha256": "",
  "ir_sha256": "",
  "stages": [
    {"id":"spec","prompt":"Write spec.md describing {user_task}.",
     "retryable":true,"preconditions":[],
     "gates":[{"kind":"file_exists","path":"spec.md"}]},
    {"id":"release","prompt":"Cut a release for {user_task}.",
     "retryable":false,"preconditions":["spec"],
     "gates":[{"kind":"script","cmd":"./release.sh","expect_exit":0}]}
  ]
}
)TXT";

}  // namespace mirvak::test_support::expected
