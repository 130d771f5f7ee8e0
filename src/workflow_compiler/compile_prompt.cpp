// The compile request's fixed texts and the two forms of its user prompt.
#include "workflow_compiler/compile_prompt.hpp"

#include "workflow_compiler/canonical.hpp"

namespace mirvak::workflow_compiler {
namespace {

// Holds the fixed request texts and assembles the user prompt from them. The stage candidates
// decide the form: when the source spells out each stage in full, the model gets only a short JSON
// skeleton to echo; otherwise it gets the schema, an example, the candidate ids and the whole
// source. One system prompt serves both forms, which is why it speaks of a skeleton as well as of
// gate literals. The functions only build strings and keep no state, so the same input gives the
// same prompt.
constexpr std::string_view kSystemPrompt =
    "You are a deterministic workflow compiler. Output exactly one JSON object matching the WorkflowIR schema. "
    "Never invent gate paths, needles, or commands: gate literals must be copied verbatim from workflow.md, "
    "otherwise emit an empty gates array. No prose, no markdown fences. When the user supplies an exact "
    "host-bound skeleton, copy it byte for byte without analysis or section bodies. If the input is malformed, "
    "return an IR with a single placeholder stage whose id is `_compile_error` so the caller halts.";

// Instructs the model but enforces nothing here; the host runs its own checks on the reply. The
// custom raw-string delimiter is needed because the text itself contains a closing parenthesis
// followed by a quote, after "default full", which would end a plain raw string.
constexpr std::string_view kSchemaText = R"mirvak(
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
)mirvak";

// Shows how prose maps to fields: "Depends on spec" becomes the precondition spec, and spec.md and
// ./release.sh reach the gates unchanged, as the verbatim rule demands. Both digests stay empty
// because the host fills them.
constexpr std::string_view kExampleText = R"mirvak(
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
)mirvak";

// Its statement that every stage has all three sections is true only after uses_exact_skeleton has
// said so, hence its single use behind that test.
constexpr std::string_view kSkeletonIntro =
    "# Task\nReturn the exact JSON object below without analysis, prose, fences, or any additional fields. "
    "Every source stage already declares complete `#### Contract`, `#### Prompt`, and `#### Gates` sections. "
    "The host replaces every omitted prompt, contract, runtime field, and gate from those exact source sections "
    "before schema validation. Do not repeat or paraphrase their bodies.\n\n# Exact output\n";

// Writes the JSON by hand, in candidate order, with a comma before each entry but the first. For
// the candidates spec and release, the stages array holds an object with id spec, a comma, and an
// object with id release.
std::string skeleton(std::string_view workflow_id, const std::vector<StageCandidate>& candidates) {
  std::string out = R"({"schema_version":2,"workflow_id":)";
  // The literal before this ends without an opening quote, so json_string has to supply the quotes
  // along with the escaping.
  out += json_string(workflow_id);
  out += R"(,"compiled_from":"workflow.md","source_sha256":"","ir_sha256":"","stages":[)";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != 0) out += ',';
    out += R"({"id":)";
    out += json_string(candidates[i].id);
    // Placeholder values: a stage without prompt and gates breaks the schema rules told to the
    // model and becomes complete only when the host binds the authored sections.
    out += R"(,"preconditions":[],"retryable":false,"gates":[]})";
  }
  out += "]}";
  return out;
}

}  // namespace

std::string_view compiler_system_prompt() { return kSystemPrompt; }

// One incomplete stage sends the whole workflow to the full form: with three candidates of which
// one lacks Gates, the result is false.
bool uses_exact_skeleton(const std::vector<StageCandidate>& candidates) {
  // Without this test the loop would accept an empty list, and the skeleton would ask for an empty
  // stages array, which the schema rules forbid.
  if (candidates.empty()) return false;
  for (const auto& c : candidates) {
    if (!explicit_contract(c) || !explicit_prompt(c) || !explicit_gates(c)) return false;
  }
  return true;
}

std::string build_compile_prompt(std::string_view workflow_id, std::string_view source,
                                 const std::vector<StageCandidate>& candidates) {
  // The source text is left out of this form, so the model sees only the ids and has nothing to
  // paraphrase.
  if (uses_exact_skeleton(candidates)) return std::string(kSkeletonIntro) + skeleton(workflow_id, candidates);
  std::string out = "# Task\n";
  out += "Translate the natural-language workflow below into a frozen WorkflowIR JSON object.\n";
  out += "Use workflow_id = \"";
  // The model's copy of the id is not relied on: compile_workflow overwrites the field after the
  // reply.
  out += workflow_id;
  out += "\".\n\n";
  out += "# IR Schema\n";
  out += kSchemaText;
  out += "\n";
  out += "# Few-shot example\n";
  out += kExampleText;
  out += "\n";
  out += "# Parsed stage candidates (advisory)\n";
  // Only the ids are listed, as a hint. With no candidates the heading stands over an empty list
  // and the model works from the source alone.
  for (const auto& c : candidates) {
    out += "- ";
    out += c.id;
    out += "\n";
  }
  out += "\n";
  out += "# Source (workflow.md verbatim)\n";
  // Passed whole because the model must copy gate literals verbatim from it, and compile_workflow
  // later checks the gates against this same text.
  out += source;
  out += "\n";
  // Repeats the ban on fences after the long source; compile_workflow still runs the reply through
  // strip_json_fences before parsing.
  out += "\n# Output\nReturn JSON only. Do not wrap in fences. Do not add prose before or after.";
  return out;
}

}  // namespace mirvak::workflow_compiler
