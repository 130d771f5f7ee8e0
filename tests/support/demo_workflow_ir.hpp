// The hand-built "demo" workflow IRs the workflow tests approve and run, as JSON.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kernel/util/sha256.hpp"

namespace mirvak::test_support {

/// The scaffold contract of the "demo" workflows: the "code" workset (src/**), the "unit" operation
/// that passes once src/main.c has content, and notes.txt as a mutable asset.
inline constexpr std::string_view kDemoScaffoldContract = R"(schema_version = 1
contract_id = "demo/app"
instruction_paths = ["AGENTS.md"]

[[operations]]
id = "unit"
purpose = "check"
argv = ["sh", "-c", "test -s src/main.c"]
working_directory = "."

[[assets]]
path = "notes.txt"
role = "configuration"
mutability = "mutable"

[[worksets]]
id = "code"
read = ["src/**"]
write = ["src/**"]
)";

/// `ir` with "ir_sha256" set to the digest of its compact text (with that field empty), as the tests
/// that approve a hand-built IR fill it.
inline nlohmann::json with_text_digest(nlohmann::json ir) {
  ir["ir_sha256"] = "";
  ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
  return ir;
}

/// Schema 2, two stages with contracts in the "code" workset: "plan" writes src/plan.md from the task;
/// "build" reads it as its handoff, writes src/main.c and passes when the scaffold's "unit" operation
/// passed. Digests empty.
inline nlohmann::json contract_demo_ir() {
  return nlohmann::json::parse(R"({
    "schema_version": 2, "workflow_id": "demo", "compiled_from": "workflow.md", "source_sha256": "", "ir_sha256": "",
    "stages": [
      {"id": "plan", "prompt": "Write the plan for {user_task}.", "tool_policy": "workspace", "retryable": true, "max_turns": 6,
       "preconditions": [], "gates": [{"kind": "file_exists", "path": "src/plan.md"}],
       "contract": {"task_input": "inline", "workset": "code", "inputs": [], "outputs": ["src/plan.md"],
                    "attempt_max_turns": 3, "retry_session": "continue", "git_snapshot": true}},
      {"id": "build", "prompt": "Build it.", "tool_policy": "workspace", "retryable": true, "max_turns": 6,
       "preconditions": ["plan"], "gates": [{"kind": "scaffold_operation", "operation": "unit", "status": "passed"}],
       "contract": {"task_input": "handoff", "workset": "code", "inputs": ["src/plan.md"], "outputs": ["src/main.c"],
                    "attempt_max_turns": 3, "retry_session": "continue", "git_snapshot": true}}
    ]})");
}

/// Schema 1, stages with the full tool policy and no contract: "plan" must leave plan.md and, with two
/// stages, "build" after it main.c. Its "ir_sha256" is filled by `with_text_digest`.
inline nlohmann::json full_policy_demo_ir(std::size_t stages) {
  auto ir = nlohmann::json::parse(R"({
    "schema_version": 1, "workflow_id": "demo", "compiled_from": "workflow.md", "source_sha256": "",
    "ir_sha256": "", "stages": [
      {"id": "plan", "prompt": "Write the plan for {user_task}.", "tool_policy": "full", "retryable": true,
       "max_turns": 6, "preconditions": [], "gates": [{"kind": "file_exists", "path": "plan.md"}]},
      {"id": "build", "prompt": "Build it.", "tool_policy": "full", "retryable": true,
       "max_turns": 6, "preconditions": ["plan"], "gates": [{"kind": "file_exists", "path": "main.c"}]}
    ]})");
  ir["stages"].erase(ir["stages"].begin() + static_cast<std::ptrdiff_t>(stages), ir["stages"].end());
  return with_text_digest(std::move(ir));
}

}  // namespace mirvak::test_support
