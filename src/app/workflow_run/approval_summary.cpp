// The text `workflow approve` shows before it asks.
#include "app/workflow_run/approval_summary.hpp"

#include <nlohmann/json.hpp>

#include "app/scaffold_contract/resolved_scaffold_contract.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/util/overloaded.hpp"

namespace mirvak::app::workflow_run {

namespace wf = kernel::model::workflow;

namespace {

// JSON quoting keeps blanks, quotes and empty values visible.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Dumping the arguments as a JSON array keeps their boundaries visible: ["sh","-c","a b"] cannot
// be mistaken for four words.
std::string operation_text(const scaffold_contract::OperationEntry& entry) {
  return entry.operation.id + " runs " + nlohmann::json(entry.operation.argv).dump() + " in " +
         quoted(entry.operation.working_directory);
}

// An operation that cannot be resolved is still shown, with the reason in brackets, so the reader
// sees that the gate names something without a known command.
std::string named_operation(const std::string& id, const scaffold_contract::ResolvedScaffoldContract* contract) {
  if (contract == nullptr) return id + " (no scaffold contract declares it)";
  const auto* entry = contract->operation(id);
  if (entry == nullptr) return id + " (not declared in .mirvak/scaffold.toml)";
  return operation_text(*entry);
}

// Resolves a gate to one line of text by its variant type. The visitor needs a case for each gate
// type, so a newly added type does not compile until its wording is written here.
std::string gate_text(const wf::Gate& gate, const scaffold_contract::ResolvedScaffoldContract* contract) {
  const std::string kind(gate.kind_name());
  return std::visit(
      kernel::util::Overloaded{
          [&](const wf::FileExistsGate& g) { return kind + " " + quoted(g.path); },
          [&](const wf::FileContainsGate& g) { return kind + " " + quoted(g.path) + " needle " + quoted(g.needle); },
          [&](const wf::ScriptGate& g) {
            // A command `make test` that should succeed reads: sh -c "make test" expecting exit 0.
            return kind + " sh -c " + quoted(g.cmd) + " expecting exit " + std::to_string(g.expect_exit);
          },
          [&](const wf::ScaffoldOperationsGate& g) {
            std::string text =
                kind + " " + std::string(kernel::model::scaffold::scaffold_operation_purpose_name(g.purpose)) + ":";
            if (contract == nullptr) return text + " (no scaffold contract)";
            bool any = false;
            for (const auto& entry : contract->operations()) {
              if (entry.operation.purpose != g.purpose) continue;
              // The first match follows the colon after a blank and later ones after "; ", so two
              // operations read "purpose: a runs ...; b runs ...". The flag also tells an empty
              // selection apart, which ends in "(none declared)".
              text += (any ? "; " : " ") + operation_text(entry);
              any = true;
            }
            return any ? text : text + " (none declared)";
          },
          [&](const wf::ScaffoldOperationGate& g) {
            // Any status other than Passed is worded as "failed".
            const char* expected = g.status == wf::ScaffoldOperationStatus::Passed ? "passed" : "failed";
            return kind + " " + named_operation(g.operation, contract) + ", expected " + expected;
          },
          [&](const wf::ToolResultGate& g) { return kind + " " + quoted(g.tool) + " status " + quoted(g.status); },
      },
      static_cast<const wf::GateVariant&>(gate));
}

// The one place where text enters the summary after its heading. Dropping line feeds keeps a stage
// id or command from starting a line of its own that looks like another gate. The indent is not
// sanitised, so it must remain fixed text.
void add_line(std::string& out, std::string_view indent, const std::string& text) {
  out += indent;
  out += kernel::ports::sanitize_terminal_text(text, /*keep_line_feeds=*/false);
  out += '\n';
}

}  // namespace

// Builds the text from the workflow and contract alone, without touching the disk. Stages and
// gates appear in workflow order, and a stage without gates says so instead of showing an empty
// block.
std::string approval_summary(const wf::WorkflowIR& ir, const scaffold_contract::ResolvedScaffoldContract* contract) {
  std::string out = "Stages:\n";
  for (const auto& stage : ir.stages) {
    add_line(out, "  ", stage.id);
    if (stage.gates.empty()) add_line(out, "    ", "no gates");
    for (const auto& gate : stage.gates) add_line(out, "    gate ", gate_text(gate, contract));
  }
  if (contract == nullptr) {
    add_line(out, "", "No scaffold contract (.mirvak/scaffold.toml) in this workspace.");
  } else {
    // Twelve characters are enough to compare by eye; the approval digest is computed over the
    // full value.
    add_line(out, "",
             "Scaffold contract .mirvak/scaffold.toml, resolved sha256 " + contract->resolved_sha256().substr(0, 12) +
                 ", is approved with it.");
  }
  return out;
}

}  // namespace mirvak::app::workflow_run
