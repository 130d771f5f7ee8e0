// Binding of the authored stage sections and the gate provenance check.
#include "workflow_compiler/source_binding.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/reader.hpp"
#include "kernel/json/record.hpp"
#include "kernel/text/whitespace.hpp"

#include <utility>
#include <variant>

namespace mirvak::workflow_compiler {

namespace json = kernel::json;
namespace wf = kernel::model::workflow;

// Puts what the author wrote in the source over the IR the model gave, then tests the gates
// against that source. bind_stage_source_contracts reads the sections of each candidate,
// bind_sections writes them into the stage of the same id, and two later passes settle the runtime
// flags and the missing prompts. validate_gate_provenance changes nothing but reads the schema
// version, which binding may raise, so binding has to come first for the narrower search to apply.
MIRVAK_JSON_DECLARE(AuthoredStageContract) {
  using A = AuthoredStageContract;
  static const auto schema =
      json::record<A>("AuthoredStageContract",
                      {json::field<&A::tool_policy>("tool_policy"), json::field<&A::max_turns>("max_turns"),
                       json::field<&A::gate_first>("gate_first"), json::field<&A::retryable>("retryable"),
                       json::field<&A::max_retries>("max_retries"),
                       json::field<&A::restart_after_unchanged_gate_failures>("restart_after_unchanged_gate_failures"),
                       json::field<&A::preconditions>("preconditions"), json::field<&A::contract>("contract")},
                      json::deny_unknown_fields);
  return schema;
}

std::string quoted(std::string_view text) { return json::debug_string(text); }

namespace {

// The pointer goes into ir.stages and holds only while no stage is added or removed; an id that
// occurs twice gives the first stage.
wf::WorkflowStage* find_stage(WorkflowIR& ir, std::string_view id) {
  for (auto& s : ir.stages) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

CompileResult<void> bind_sections(wf::WorkflowStage& stage, const StageCandidate& candidate,
                                  const std::optional<std::string>& prompt, const std::optional<std::string>& gates,
                                  const std::optional<std::string>& contract) {
  if (prompt) stage.prompt = *prompt;
  if (gates) {
    // An authored list replaces the model's gates as a whole, so "[]" leaves the stage with none.
    auto parsed = json::from_json<std::vector<wf::Gate>>(*gates);
    if (!parsed) {
      return std::unexpected(CompileError::schema("stage " + workflow_compiler::quoted(candidate.id) +
                                                  " explicit gates are invalid: " + parsed.error().message));
    }
    stage.gates = std::move(*parsed);
  }
  if (contract) {
    auto parsed = json::from_json<AuthoredStageContract>(*contract);
    if (!parsed) {
      return std::unexpected(CompileError::schema("stage " + workflow_compiler::quoted(candidate.id) +
                                                  " explicit contract is invalid: " + parsed.error().message));
    }
    // The contract overwrites these fields without merging anything from the model. The flag pass
    // in bind_stage_source_contracts passes over a candidate with a contract, so its runtime
    // tokens do not undo gate_first or the restart limit.
    stage.tool_policy = parsed->tool_policy;
    stage.max_turns = parsed->max_turns;
    stage.gate_first = parsed->gate_first;
    stage.retryable = parsed->retryable;
    stage.max_retries = parsed->max_retries;
    stage.restart_after_unchanged_gate_failures = parsed->restart_after_unchanged_gate_failures;
    stage.preconditions = std::move(parsed->preconditions);
    stage.contract = std::move(parsed->contract);
  }
  return {};
}

// The gate's tested values in order, each with the field name errors show.
std::vector<std::pair<std::string_view, std::string>> tested_values(const wf::Gate& gate) {
  std::vector<std::pair<std::string_view, std::string>> out;
  std::visit(
      [&](const auto& g) {
        using G = std::decay_t<decltype(g)>;
        // The order of the values decides which one an error names first. The last branch takes
        // the remaining gate types, so a new type without tool, status and invalidated_by does not
        // compile until it gets a branch.
        if constexpr (std::is_same_v<G, wf::FileExistsGate>) {
          out.emplace_back("path", g.path);
        } else if constexpr (std::is_same_v<G, wf::FileContainsGate>) {
          out.emplace_back("path", g.path);
          out.emplace_back("needle", g.needle);
        } else if constexpr (std::is_same_v<G, wf::ScriptGate>) {
          out.emplace_back("cmd", g.cmd);
        } else if constexpr (std::is_same_v<G, wf::ScaffoldOperationsGate>) {
          out.emplace_back("purpose", std::string(kernel::model::scaffold::scaffold_operation_purpose_name(g.purpose)));
        } else if constexpr (std::is_same_v<G, wf::ScaffoldOperationGate>) {
          out.emplace_back("operation", g.operation);
          out.emplace_back("status", g.status == wf::ScaffoldOperationStatus::Passed ? "passed" : "failed");
        } else {
          out.emplace_back("tool", g.tool);
          out.emplace_back("status", g.status);
          for (const auto& name : g.invalidated_by) out.emplace_back("invalidated_by", name);
        }
      },
      static_cast<const wf::GateVariant&>(gate));
  return out;
}

}  // namespace

CompileResult<void> bind_stage_source_contracts(WorkflowIR& ir, const std::vector<StageCandidate>& candidates) {
  bool any_contract = false;
  for (const auto& candidate : candidates) {
    auto prompt = explicit_prompt(candidate);
    auto gates = explicit_gates(candidate);
    auto contract = explicit_contract(candidate);
    if (contract) any_contract = true;
    // A heading without authored sections may be absent from the IR; only authored text makes a
    // missing stage an error.
    if (!prompt && !gates && !contract) continue;
    auto* stage = find_stage(ir, candidate.id);
    if (!stage) {
      return std::unexpected(
          CompileError::schema("stage " + workflow_compiler::quoted(candidate.id) +
                               " declares an explicit prompt or gates but is missing from compiled IR"));
    }
    // A failure returns at once and leaves in ir what was bound before it, even this stage's
    // prompt when its gates do not parse.
    if (auto r = bind_sections(*stage, candidate, prompt, gates, contract); !r) return r;
  }
  // One contract anywhere raises the version for the whole IR, so validate_gate_provenance then
  // narrows its search for stages without a contract too.
  if (any_contract) ir.schema_version = 2;
  for (auto& stage : ir.stages) {
    const auto* candidate = find_candidate(candidates, stage.id);
    // A stage the source has no heading for cannot keep flags that only the model gave it.
    if (!candidate) {
      stage.gate_first = false;
      stage.restart_after_unchanged_gate_failures.reset();
    } else if (!explicit_contract(*candidate)) {
      stage.gate_first = gate_first(*candidate);
      stage.restart_after_unchanged_gate_failures = restart_after_unchanged_gate_failures(*candidate);
    }
  }
  for (auto& stage : ir.stages) {
    // Runs after the sections are bound, so an authored prompt wins over the body. A "#### Prompt"
    // heading with nothing under it binds a blank prompt, which is filled here from the whole
    // body, section headings included.
    if (stage.prompt && !kernel::text::is_blank(*stage.prompt)) continue;
    const auto* candidate = find_candidate(candidates, stage.id);
    if (!candidate) continue;
    auto body = kernel::text::trim(candidate->body);
    if (!body.empty()) stage.prompt = std::string(body);
  }
  return {};
}

CompileResult<void> validate_gate_provenance(const WorkflowIR& ir, std::string_view source) {
  const auto candidates = extract_stage_candidates(source).candidates;
  for (const auto& stage : ir.stages) {
    std::string_view haystack = source;
    if (ir.schema_version == 2) {
      // A stage without a candidate keeps the whole source as its haystack, even in version 2.
      if (const auto* c = find_candidate(candidates, stage.id)) haystack = c->body;
    }
    for (const auto& gate : stage.gates) {
      for (const auto& [field, value] : tested_values(gate)) {
        // The match is a plain substring, with case and spacing exact: "ok" is found inside
        // "token", but "Ok" is not. The first value not found ends the check.
        if (value.empty() || haystack.find(value) != std::string_view::npos) continue;
        return std::unexpected(CompileError::schema("stage " + workflow_compiler::quoted(stage.id) + " gate " +
                                                    std::string(field) + " " + workflow_compiler::quoted(value) +
                                                    " is not grounded in workflow.md"));
      }
    }
  }
  return {};
}

}  // namespace mirvak::workflow_compiler
