// The texts a workflow stage attempt is given: placeholders, stage prompt, repair boundary and
// retained feedback.
#include "kernel/engine/workflow/workflow_driver.hpp"

#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

#include <variant>

namespace mirvak::kernel::engine {

namespace {

namespace wf = model::workflow;

// Builds the texts for a stage attempt from templates, the user's task and earlier results.
// substitute_placeholders does the basic filling in; interpolate_gate applies it to a gate's
// strings, while interpolate_prompt and render_stage_prompt apply it to the prompt. The two append
// functions add a failed check or retained feedback to the end of a text they are given, and
// return it unchanged when there is none. Nothing here keeps state, so each result depends on the
// arguments alone.
constexpr std::size_t kBoundaryChars = 4096;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Stepping over the inserted text keeps the loop finite when `to` itself contains `from`, as a
    // task that mentions "{user_task}" would.
    pos += to.size();
  }
}

std::string join_or_none(const std::vector<std::string>& items) {
  if (items.empty()) return "(none)";
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The blank line goes only between sections, so whichever section comes first starts the text
// directly with its heading.
void append_section(std::string& out, std::string_view title, std::string_view body) {
  if (!out.empty()) out += "\n\n";
  out += "# ";
  out += title;
  out += "\n\n";
  out += body;
}

// A handoff of nothing but white space counts as absent, which avoids a heading with no content
// under it.
bool has_handoff(const std::optional<std::string>& handoff) { return handoff && !kernel::text::is_blank(*handoff); }

}  // namespace

std::string substitute_placeholders(std::string_view text, std::string_view user_task, std::string_view req_id,
                                    std::string_view workflow_id) {
  std::string out(text);
  replace_all(out, "{user_task}", user_task);
  replace_all(out, "{req_id}", req_id);
  replace_all(out, "{workflow_id}", workflow_id);
  return out;
}

std::string boundary_for_retry(std::string_view failure_text) {
  auto head = kernel::text::truncate_scalars(failure_text, kBoundaryChars);
  std::string out(head);
  // Comparing sizes shows whether anything was cut. The note is added after the cut, so a
  // shortened result is longer than the kept head.
  if (head.size() < failure_text.size()) out += "\n...[check boundary truncated]";
  return out;
}

Gate interpolate_gate(const Gate& gate, std::string_view user_task, std::string_view req_id,
                      std::string_view workflow_id) {
  auto sub = [&](const std::string& s) { return substitute_placeholders(s, user_task, req_id, workflow_id); };
  // Works on a copy, so the caller's gate keeps its placeholders. A gate kind not matched below is
  // returned as it came.
  Gate out = gate;
  if (auto* g = std::get_if<wf::FileExistsGate>(&out)) {
    g->path = sub(g->path);
  } else if (auto* g = std::get_if<wf::FileContainsGate>(&out)) {
    g->path = sub(g->path);
    g->needle = sub(g->needle);
  } else if (auto* g = std::get_if<wf::ScriptGate>(&out)) {
    // The task is outside text: the shell gets a quoted reference to it, never the text itself.
    // A placeholder the author quoted as a whole gets the reference in place of the quotes.
    std::string cmd = g->cmd;
    // The quoted forms must be unwrapped before the substitution, because afterwards the
    // placeholder is gone. With this step, both grep "{user_task}" f and grep '{user_task}' f
    // become grep {user_task} f, and then receive the reference.
    replace_all(cmd, "\"{user_task}\"", "{user_task}");
    replace_all(cmd, "'{user_task}'", "{user_task}");
    g->cmd = substitute_placeholders(cmd, kUserTaskReference, req_id, workflow_id);
  }
  return out;
}

std::string interpolate_prompt(std::string_view prompt, std::string_view user_task, std::string_view req_id,
                               std::string_view workflow_id) {
  std::string out = substitute_placeholders(prompt, user_task, req_id, workflow_id);
  auto task = kernel::text::trim(user_task);
  // The test looks at the original prompt, since `out` no longer holds the placeholder once it is
  // filled. A prompt that places the task itself does not get it a second time, and a blank task
  // adds no heading.
  if (prompt.find("{user_task}") == std::string_view::npos && !task.empty()) {
    out += "\n\n# Invocation task\n\n";
    out += task;
  }
  return out;
}

std::string render_stage_prompt(const WorkflowStage& stage, std::string_view prompt, std::string_view user_task,
                                std::string_view req_id, std::string_view workflow_id,
                                const std::optional<std::string>& handoff) {
  // A stage without a contract gets its prompt as free text, with the task and handoff added
  // behind it. A stage with a contract gets titled sections in a fixed order: requirement,
  // handoff, action, boundary.
  if (!stage.contract) {
    std::string out = interpolate_prompt(prompt, user_task, req_id, workflow_id);
    if (has_handoff(handoff)) {
      out += "\n\n# Verified prerequisite handoff\n\n";
      out += kernel::text::trim(*handoff);
    }
    return out;
  }

  const auto& contract = *stage.contract;
  bool inline_task = contract.task_input == wf::StageTaskInput::Inline;
  // When the contract does not take the task inline, "{user_task}" is replaced by nothing and the
  // requirement section is left out as well, so the task text does not enter through either route.
  std::string action =
      substitute_placeholders(prompt, inline_task ? user_task : std::string_view{}, req_id, workflow_id);
  std::string out;
  if (inline_task && prompt.find("{user_task}") == std::string_view::npos && !kernel::text::trim(user_task).empty()) {
    append_section(out, "Source requirement", user_task);
  }
  if (has_handoff(handoff)) append_section(out, "Verified prerequisite handoff", kernel::text::trim(*handoff));
  append_section(out, "Current stage action", action);
  std::string boundary = "Stage: " + stage.id +
                         "\nTask input: " + std::string(wf::stage_task_input_name(contract.task_input)) +
                         "\nWorkset: " + contract.workset + "\nDeclared inputs: " + join_or_none(contract.inputs) +
                         "\nDeclared outputs: " + join_or_none(contract.outputs) +
                         "\nDeterministic gates: " + std::to_string(stage.gates.size()) +
                         "\nComplete only this stage. Do not perform work reserved for another stage.";
  append_section(out, "Current stage completion boundary", boundary);
  return out;
}

std::string append_repair_boundary(std::string text, const std::optional<std::string>& boundary) {
  // Only a missing boundary skips the section; one that is present but empty still adds the
  // heading and the instructions. The length is not limited here, as that is the work of
  // boundary_for_retry.
  if (!boundary) return text;
  text += "\n\n# Deterministic check boundary from the previous attempt\n\n";
  text += *boundary;
  text +=
      "\n\nUse this failed gate as the completion boundary. Continue from the information already supplied to "
      "this stage, make the smallest stage-scoped correction that can satisfy it, and finish so the Workflow "
      "can rerun the same deterministic gate. Do not repeat an unchanged observation.";
  return text;
}

std::string append_restart_context(std::string text, const std::optional<std::string>& feedback) {
  if (!feedback) return text;
  text += "\n\n# Retained acceptance feedback\n\n";
  text += *feedback;
  text += "\n\nApply this feedback within the current stage and rerun its required acceptance gate.";
  return text;
}

}  // namespace mirvak::kernel::engine
