// Verification, diff, rebinding and the approved-workflow test.
#include "workflow_compiler/ir_checks.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/pretty.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/utf8.hpp"
#include "workflow_compiler/approval_lock.hpp"
#include "workflow_compiler/canonical.hpp"
#include "workflow_compiler/ir_file.hpp"
#include "workflow_compiler/source_binding.hpp"
#include "workflow_compiler/stage_candidates.hpp"
#include "workflow_compiler/user_approval.hpp"

#include <dtl/dtl.hpp>

#include <vector>

namespace mirvak::workflow_compiler {

namespace json = kernel::json;
namespace wf = kernel::model::workflow;

namespace {

// Checks, compares and refreshes compiled IRs on disk without asking a model. Verification
// recomputes the digests that a compile or a rebind stored, so both sides have to hash the same
// source text and the same IR content. A rebind writes what a later verify reads: the source copy
// beside the IR, then the IR with its new digests. The approval test needs the lock, the folder
// name and the user's record to agree before it yields a name. Nothing is cached between calls.
const wf::WorkflowStage* first_stage(const WorkflowIR& ir, const std::string& id) {
  for (const auto& s : ir.stages) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Gives the line diff its units: the stage as pretty JSON, cut into lines. Each line is copied
// into its own string because the text is local to this function.
std::vector<std::string> pretty_lines(const wf::WorkflowStage& stage) {
  const std::string text = json::pretty_json(json::to_json_lossy(stage));
  std::vector<std::string> out;
  for (auto line : kernel::text::split_lines(text)) out.emplace_back(line);
  return out;
}

// Prints the whole stage, unchanged lines included, so a change is seen in its place. A line x
// replaced by y comes out as "    - x" and "    + y"; a common line has a space where the sign
// would be.
void append_stage_diff(std::string& out, const wf::WorkflowStage& a, const wf::WorkflowStage& b) {
  const auto old_lines = pretty_lines(a);
  const auto new_lines = pretty_lines(b);
  dtl::Diff<std::string, std::vector<std::string>> d(old_lines, new_lines);
  // Computes the edit script; getSes has nothing to return before this call.
  d.compose();
  // Both are returned by value: keep them alive for the loop.
  const auto ses = d.getSes();
  const auto sequence = ses.getSequence();
  for (const auto& [line, info] : sequence) {
    const char tag = info.type == dtl::SES_DELETE ? '-' : info.type == dtl::SES_ADD ? '+' : ' ';
    out += "    ";
    out += tag;
    out += ' ';
    out += line;
    out += '\n';
  }
}

// Checks neither schema nor digests, so IRs that would not verify can still be compared. Both
// errors name the path, because diff loads two files and the reader must know which one failed.
CompileResult<WorkflowIR> load_for_diff(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(CompileError::io("read " + path.string() + ": " + text.error()));
  auto ir = json::from_json<WorkflowIR>(*text);
  if (!ir) return std::unexpected(CompileError::parse(path.string() + ": " + ir.error().message));
  return std::move(*ir);
}

// Keeps the order of the ids, so the rebind error shows a swap as well as a missing stage; no ids
// give [].
std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ", ";
    out += workflow_compiler::quoted(ids[i]);
  }
  out += "]";
  return out;
}

}  // namespace

// Works on the path text alone, so the returned file need not exist. For
// /w/.mirvak/workflows/a/workflow.ir.json and the name workflow.md the result is /w/workflow.md.
std::optional<std::filesystem::path> authored_source_path(const std::filesystem::path& ir_path,
                                                          const std::string& compiled_from) {
  // ".mirvak/workflows/{id}/workflow.ir.json": the workspace is the folder holding ".mirvak".
  const auto folder = std::filesystem::absolute(ir_path).lexically_normal().parent_path();
  const auto workflows = folder.parent_path();
  const auto dot_mirvak = workflows.parent_path();
  // Only these two folder names are tested; neither the id folder nor the IR's own file name
  // matters here.
  if (workflows.filename() != "workflows" || dot_mirvak.filename() != ".mirvak") return std::nullopt;
  const std::filesystem::path name(compiled_from);
  // Keeps the result directly in the workspace folder: sub/workflow.md and /x/workflow.md have a
  // parent path and are refused, while "." and ".." have none and need their own comparison.
  if (compiled_from.empty() || name.has_parent_path() || name == "." || name == "..") return std::nullopt;
  return dot_mirvak.parent_path() / name;
}

// The first failing check decides the error, so the order matters when several things are wrong.
// Success means all of them passed, which is why the report returned at the end has its three
// flags set to true.
CompileResult<VerifyReport> verify(const std::filesystem::path& ir_path) {
  auto ir = read_ir_file(ir_path);
  if (!ir) return std::unexpected(ir.error());
  // Worked out early but held back: a provenance or source error is reported before a bad schema.
  const bool schema_ok = ir->validate_schema().has_value();
  const std::string recomputed_ir = ir_sha256(*ir);

  std::filesystem::path folder = ir_path.parent_path();
  // A bare file name has an empty parent; the dot makes the source path ./workflow.md instead.
  if (folder.empty()) folder = ".";
  const auto source_path = folder / ir->compiled_from;
  // The IR is the user's to name; the sources it leads to in a workspace are read as every workspace
  // file is.
  WorkflowFiles files;
  // In the workspace layout both source reads below go through a handle on the workspace folder.
  // In another layout files stays default-constructed, and its read falls back to read_text.
  if (auto authored = authored_source_path(ir_path, ir->compiled_from)) {
    auto beneath = WorkflowFiles::beneath(authored->parent_path());
    if (!beneath) return std::unexpected(CompileError::io("read source " + source_path.string() + ": " + beneath.error()));
    files = std::move(*beneath);
  }
  auto source = files.read(source_path);
  if (!source) return std::unexpected(CompileError::io("read source " + source_path.string() + ": " + source.error()));

  if (auto grounded = validate_gate_provenance(*ir, *source); !grounded) return std::unexpected(grounded.error());
  auto source_mismatch = [&](const std::string& recomputed, const std::filesystem::path& file) {
    return std::unexpected(CompileError::tampered("source_sha256 mismatch: ir=" + ir->source_sha256 +
                                                  ", recomputed=" + recomputed + " in " + file.string()));
  };
  const std::string recomputed_source = sha256_hex(*source);
  if (recomputed_source != ir->source_sha256) return source_mismatch(recomputed_source, source_path);
  // The author edits the workspace's copy: an edit not yet rebound must not verify.
  if (auto authored = authored_source_path(ir_path, ir->compiled_from)) {
    // This second copy is optional: when it cannot be read, the copy beside the IR decides alone.
    if (auto text = files.read(*authored)) {
      if (const std::string recomputed = sha256_hex(*text); recomputed != ir->source_sha256) {
        return source_mismatch(recomputed, *authored);
      }
    }
  }
  // The digest is taken from the parsed IR, not from the file's bytes, so mere reformatting of the
  // JSON does not count as a mismatch.
  if (recomputed_ir != ir->ir_sha256) {
    return std::unexpected(
        CompileError::tampered("ir_sha256 mismatch: ir=" + ir->ir_sha256 + ", recomputed=" + recomputed_ir));
  }
  if (!schema_ok) return std::unexpected(CompileError::schema("schema invalid"));
  return VerifyReport{true, true, true};
}

// Matches stages by id, not by position: removals come first in old order, then additions in new
// order, then changes in old order. Old stages a, b against new b, c give "- a" and "+ c", then "~
// b" only if b differs. A pure reordering, or a change outside the stages, gives no output.
CompileResult<std::string> diff(const std::filesystem::path& old_ir, const std::filesystem::path& new_ir) {
  auto a = load_for_diff(old_ir);
  if (!a) return std::unexpected(a.error());
  auto b = load_for_diff(new_ir);
  if (!b) return std::unexpected(b.error());
  std::string out;
  for (const auto& s : a->stages) {
    if (!first_stage(*b, s.id)) out += "- " + s.id + "\n";
  }
  for (const auto& s : b->stages) {
    if (!first_stage(*a, s.id)) out += "+ " + s.id + "\n";
  }
  for (const auto& s : a->stages) {
    const auto* mine = first_stage(*a, s.id);
    const auto* theirs = first_stage(*b, s.id);
    // A repeated id is compared once, by its first stage on each side.
    if (!theirs || mine != &s || *mine == *theirs) continue;
    out += "~ " + s.id + "\n";
    append_stage_diff(out, *mine, *theirs);
  }
  return out;
}

// All checks run in memory before the first write, so a refused source leaves both files as they
// were. The existing IR is parsed but not verified, since after an edit its source digest is
// expected to be stale.
CompileResult<RebindOutcome> rebind_authored_source(const std::filesystem::path& source_path,
                                                    const std::filesystem::path& ir_path) {
  auto source = read_text(source_path);
  if (!source) return std::unexpected(CompileError::io("read " + source_path.string() + ": " + source.error()));
  auto ir_text = read_text(ir_path);
  if (!ir_text) return std::unexpected(CompileError::io("read " + ir_path.string() + ": " + ir_text.error()));
  auto parsed = json::from_json<WorkflowIR>(*ir_text);
  if (!parsed) return std::unexpected(CompileError::parse("existing Workflow IR: " + parsed.error().message));
  WorkflowIR ir = std::move(*parsed);

  const auto candidates = extract_stage_candidates(*source).candidates;
  std::vector<std::string> source_ids;
  std::vector<std::string> ir_ids;
  for (const auto& c : candidates) source_ids.push_back(c.id);
  for (const auto& s : ir.stages) ir_ids.push_back(s.id);
  // Compares count, order and spelling at once: spec, release against release, spec is refused, as
  // is an added, dropped or renamed stage.
  if (source_ids != ir_ids) {
    return std::unexpected(CompileError::schema("deterministic rebind requires unchanged ordered stage IDs: source=" +
                                                id_list(source_ids) + " ir=" + id_list(ir_ids)));
  }
  if (auto bound = bind_stage_source_contracts(ir, candidates); !bound) return std::unexpected(bound.error());

  const std::string name = source_path.filename().string();
  // Follows the source's own file name, because verify looks for it beside the IR and in the
  // workspace. A name that is empty or not UTF-8, which JSON text cannot carry, falls back to
  // workflow.md.
  ir.compiled_from = !name.empty() && kernel::text::is_valid_utf8(name) ? name : "workflow.md";
  ir.source_sha256 = sha256_hex(*source);
  // Comes after the binding and the source digest, since the IR must have its final content when
  // it is hashed.
  ir.ir_sha256.clear();
  ir.ir_sha256 = ir_sha256(ir);

  if (auto valid = ir.validate_schema(); !valid)
    return std::unexpected(CompileError::schema(valid.error().to_string()));
  // The gates are judged against the edited text, not against the one the IR was first compiled
  // from.
  if (auto grounded = validate_gate_provenance(ir, *source); !grounded) return std::unexpected(grounded.error());

  auto pretty = pretty_ir(ir);
  if (!pretty) return std::unexpected(CompileError::io("serialize rebound IR: " + pretty.error()));
  // The copy beside the IR is the source verify reads: it must follow the edit the IR now binds.
  std::filesystem::path folder = ir_path.parent_path();
  if (folder.empty()) folder = ".";
  const auto source_copy = folder / ir.compiled_from;
  // Goes before the IR on purpose: if the next step fails and the name is unchanged, an edited
  // copy no longer hashes to the old IR's digest, so verify reports a mismatch instead of passing
  // a stale IR.
  if (auto r = replace_through(source_copy.string() + ".tmp", source_copy, *source); !r)
    return std::unexpected(r.error());
  if (auto r = replace_through(with_extension(ir_path, ".json.tmp"), ir_path, *pretty); !r) {
    return std::unexpected(r.error());
  }
  return RebindOutcome{ir_path, ir.stages.size(), ir.source_sha256, ir.ir_sha256};
}

// Every failure gives an empty result without a reason, so a caller can skip the entry but not
// explain why. The cover function must be callable; it runs only after the lock and the name have
// matched.
std::optional<std::string> approved_workflow_from_dir(const std::filesystem::path& entry,
                                                      const std::filesystem::path& home,
                                                      const std::filesystem::path& workspace,
                                                      const ApprovalCover& cover) {
  const std::string name = entry.filename().string();
  if (!kernel::text::is_valid_utf8(name)) return std::nullopt;
  const auto ir_path = entry / "workflow.ir.json";
  // One handle serves both the lock check and the IR read, so both look beneath the same opened
  // workspace folder.
  auto files = WorkflowFiles::beneath(workspace);
  if (!files) return std::nullopt;
  auto lock = verify_lock(ir_path, *files);
  if (!lock) return std::nullopt;
  auto ir = read_ir_file(ir_path, *files);
  // The id has to equal the folder's name, so a workflow folder copied under a new name does not
  // count as approved under that name.
  if (!ir || ir->workflow_id != name) return std::nullopt;
  // The record is looked up with the digest verify_lock returned, while the cover is worked out
  // from the IR just parsed; the name is given only for Approved.
  if (user_approval_standing(home, workspace, name, lock->ir_sha256, cover(*ir)) != ApprovalStanding::Approved) {
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> approved_workflow_from_dir(const std::filesystem::path& entry,
                                                      const std::filesystem::path& home,
                                                      const std::filesystem::path& workspace,
                                                      const std::optional<std::string>& cover_sha256) {
  // The lambda ignores the IR and converts to ApprovalCover, which selects the overload above.
  // Capturing by reference is enough because the call ends before this function returns.
  return approved_workflow_from_dir(entry, home, workspace, [&](const WorkflowIR&) { return cover_sha256; });
}

}  // namespace mirvak::workflow_compiler
