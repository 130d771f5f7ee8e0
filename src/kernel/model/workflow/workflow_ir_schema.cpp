// The schema rules of the workflow IR, checked in a fixed order; the first broken rule is reported.
#include "kernel/model/workflow/workflow_ir.hpp"

#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

#include <set>
#include <string>

namespace mirvak::kernel::model::workflow {

using kernel::error::Error;

namespace {

// Decides whether a workflow IR is well formed, stopping at the first broken rule and turning it
// into a configuration error. validate_schema checks the version and that there are stages, then
// hands each stage in order to check_stage together with the ids accepted so far. That set grows
// only after a stage has passed, so it serves both to find duplicate ids and to limit
// preconditions to earlier stages. A second walk then checks the ids as Git ref components. The
// order of the rules decides which message a caller sees, so moving a check changes behaviour.
constexpr std::size_t kMaxBoundedBytes = 128;
constexpr std::size_t kMaxArtifactPathBytes = 4096;

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Works on code points because U+0080 to U+009F take two bytes in UTF-8, and a test on single
// bytes would also hit the continuation bytes of ordinary letters. An invalid sequence is stepped
// over and does not count as a control character.
bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = kernel::text::decode_utf8(text, pos);
    if (d.valid && is_control(d.code_point)) return true;
    pos += d.length;
  }
  return false;
}

// Non-empty after trimming, at most 128 bytes as written, no control character.
bool is_bounded(std::string_view text) {
  return !kernel::text::trim(text).empty() && text.size() <= kMaxBoundedBytes && !has_control(text);
}

bool is_workset_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool is_workset_id(std::string_view text) {
  // Needed before the loop, which would accept an empty text and has no length limit.
  if (!is_bounded(text)) return false;
  for (char c : text) {
    if (!is_workset_char(c)) return false;
  }
  return true;
}

// Judges the text alone, without touching the file system: "out/report.md" passes, while "/out",
// "out//a", "out/" and "../a" fail.
bool is_artifact_path(std::string_view path) {
  if (kernel::text::trim(path).empty() || path.size() > kMaxArtifactPathBytes || path.front() == '/') return false;
  if (has_control(path)) return false;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    // For "out/" the second round starts at 4, the length of the path, where substr still gives an
    // empty part instead of throwing. That is how a trailing slash is refused.
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool are_artifact_paths(const std::vector<std::string>& paths) {
  std::set<std::string_view> seen;
  for (const auto& p : paths) {
    // Duplicates are found by exact text. The set holds views into `paths`, so no string is
    // copied.
    if (!is_artifact_path(p) || !seen.insert(p).second) return false;
  }
  return true;
}

std::string stage_message(std::string_view id, std::string_view rest) {
  std::string m = "workflow IR: stage '";
  m += id;
  m += "' ";
  m += rest;
  return m;
}

// The rules for one stage; `seen` holds the ids of the stages before it.
std::optional<std::string> check_stage(const WorkflowStage& s, std::uint8_t schema_version,
                                       const std::set<std::string_view>& seen) {
  // The id rules come first because the later messages quote the id.
  if (s.id.empty()) return "workflow IR: stage id must be non-empty";
  if (seen.contains(s.id)) return "workflow IR: duplicate stage id '" + s.id + "'";
  auto fail = [&](std::string_view rest) { return std::optional<std::string>(stage_message(s.id, rest)); };

  const bool prompted = s.prompt.has_value();
  if (prompted && kernel::text::trim(*s.prompt).empty()) return fail("prompt must be non-empty when present");

  if (schema_version == 1) {
    if (s.contract) return fail("v2 contract requires schema_version 2");
    if (s.tool_policy != StageToolPolicy::Full && s.tool_policy != StageToolPolicy::ReadOnly) {
      return fail("v2 Tool profile requires schema_version 2");
    }
  }
  // A version 2 stage without a prompt may go without a contract.
  if (schema_version == 2 && prompted) {
    if (!s.contract) return fail("requires a v2 contract");
    if (s.gates.empty()) return fail("v2 prompted stage requires at least one deterministic gate");
  }

  if (s.contract) {
    const StageContract& c = *s.contract;
    if (!is_workset_id(c.workset)) return fail("workset must be a non-empty bounded identifier");
    // Comparing an empty optional with 0u gives false, so an absent limit passes here and is
    // refused by the next rule only when the stage has a prompt.
    if (c.attempt_max_turns == 0u) return fail("attempt_max_turns must be greater than zero");
    if (prompted && (!c.attempt_max_turns || !s.max_turns)) {
      return fail("prompted v2 contract requires max_turns and attempt_max_turns");
    }
    // Equal limits are allowed: with max_turns 10, an attempt limit of 10 passes and 11 fails.
    if (c.attempt_max_turns && s.max_turns && *c.attempt_max_turns > *s.max_turns) {
      return fail("attempt_max_turns may not exceed max_turns");
    }
    if (c.retry_session == StageRetrySession::Fresh && !s.retryable) {
      return fail("fresh retry_session requires a retryable stage");
    }
    if (!are_artifact_paths(c.inputs)) return fail("inputs must contain unique bounded relative artifact paths");
    if (!are_artifact_paths(c.outputs)) return fail("outputs must contain unique bounded relative artifact paths");
    if (prompted && c.task_input == StageTaskInput::None) {
      return fail("task_input none is only valid for a gate-only stage");
    }
    // None was refused just above for prompted stages, so only Handoff can reach the search for
    // the placeholder.
    if (prompted && c.task_input != StageTaskInput::Inline && s.prompt->find("{user_task}") != std::string::npos) {
      return fail("non-inline task_input may not reference user_task");
    }
  }

  if (!prompted) {
    if (s.skill) return fail("skill requires a prompt");
    if (s.gates.empty()) return fail("must define a prompt or at least one gate");
    for (const auto& g : s.gates) {
      if (std::holds_alternative<ToolResultGate>(g)) {
        return fail("tool_result gate requires a prompt so the Tool result belongs to the current stage");
      }
    }
  }

  // Catches a zero that the contract rules let through. With max_turns 0 and an attempt limit of
  // 1, the stage has already failed with the "may not exceed" message.
  if (s.max_turns == 0u) return fail("max_turns must be greater than zero");
  if (s.gate_first && (!prompted || s.gates.empty())) return fail("gate_first requires a prompt and at least one gate");
  if (s.restart_after_unchanged_gate_failures) {
    if (*s.restart_after_unchanged_gate_failures == 0) {
      return fail("restart_after_unchanged_gate_failures must be greater than zero");
    }
    if (!s.retryable || s.gates.empty()) {
      return fail("restart_after_unchanged_gate_failures requires a retryable stage with at least one gate");
    }
  }

  // This loop finishes before the next begins, so a wrong purpose on the last gate is reported
  // ahead of a bad operation name on the first. Merging the two would change the message.
  for (const auto& g : s.gates) {
    const auto* ops = std::get_if<ScaffoldOperationsGate>(&g);
    if (ops && ops->purpose != ScaffoldOperationPurpose::Check) {
      return fail("scaffold_operations gate may only use purpose 'check'");
    }
  }
  for (const auto& g : s.gates) {
    if (const auto* op = std::get_if<ScaffoldOperationGate>(&g); op && !is_bounded(op->operation)) {
      return fail("scaffold_operation operation must be a non-empty bounded value");
    }
    if (const auto* tr = std::get_if<ToolResultGate>(&g)) {
      if (!is_bounded(tr->tool) || !is_bounded(tr->status)) {
        return fail("tool_result tool and status must be non-empty bounded values");
      }
      // The set is made anew for each gate, so two gates may list the same tool name.
      std::set<std::string_view> names;
      for (const auto& name : tr->invalidated_by) {
        if (!is_bounded(name) || !names.insert(name).second) {
          return fail("tool_result invalidated_by values must be unique non-empty bounded values");
        }
      }
    }
  }

  // A stage that names itself fails too, as its id joins `seen` only after this function has
  // returned without a message.
  for (const auto& pre : s.preconditions) {
    if (!seen.contains(pre)) return fail("precondition '" + pre + "' does not reference a prior stage");
  }
  return std::nullopt;
}

// Stage ids name Git refs of stage checkpoints, so each must be one valid ref component.
bool is_ref_component(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.front() == '-' || id.back() == '.') return false;
  if (id.ends_with(".lock") || id.find("..") != std::string_view::npos || id.find("@{") != std::string_view::npos) {
    return false;
  }
  for (char ch : id) {
    // Bytes from 0x80 up pass as unsigned values, so ids with UTF-8 letters are accepted. Where
    // plain char is signed they would be negative and fall under the 0x20 test.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case ' ':
      case '~':
      case '^':
      case ':':
      case '?':
      case '*':
      case '[':
      case '\\':
      case '/':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::expected<void, Error> WorkflowIR::validate_schema() const {
  if (schema_version != 1 && schema_version != 2) {
    return std::unexpected(Error::config("workflow IR: schema_version must be 1 or 2"));
  }
  if (stages.empty()) return std::unexpected(Error::config("workflow IR: stages must be non-empty"));
  // Holds views of the ids inside `stages`, which must not change during the walk.
  std::set<std::string_view> seen;
  for (const auto& stage : stages) {
    if (auto message = check_stage(stage, schema_version, seen)) return std::unexpected(Error::config(*message));
    seen.insert(stage.id);
  }
  // Checked after every other rule so that an IR broken in several ways keeps its earlier message.
  for (const auto& stage : stages) {
    if (!is_ref_component(stage.id)) {
      return std::unexpected(Error::config(stage_message(stage.id, "id must be a valid Git ref component")));
    }
  }
  return {};
}

}  // namespace mirvak::kernel::model::workflow
