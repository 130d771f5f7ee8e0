// Approving an IR and checking it against its lock.
#include "workflow_compiler/approval_lock.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/pretty.hpp"
#include "kernel/json/record.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "workflow_compiler/canonical.hpp"
#include "workflow_compiler/ir_file.hpp"

#include <chrono>
#include <cstdlib>
#include <istream>
#include <ostream>

namespace mirvak::workflow_compiler {

namespace json = kernel::json;

// Ties an approval to the exact content of a workflow IR. Approving validates the IR, asks for
// confirmation unless told not to, and writes the recomputed digest to a lock beside it; verifying
// reads both again and compares. Both sides share one read-and-validate helper and one digest
// function, so changed content fails verification while reordered keys or new whitespace do not.
MIRVAK_JSON_DECLARE(LockFile) {
  static const auto schema = json::record<LockFile>(
      "LockFile",
      {json::field<&LockFile::schema_version>("schema_version"), json::field<&LockFile::ir_sha256>("ir_sha256"),
       json::field<&LockFile::approver>("approver"), json::field<&LockFile::approved_at>("approved_at")});
  return schema;
}

namespace {

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number:
  // -1 would become 2^64 - 1.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

CompileResult<WorkflowIR> read_valid_ir(const std::filesystem::path& ir_path, const WorkflowFiles& files = {}) {
  auto ir = read_ir_file(ir_path, files);
  if (!ir) return ir;
  if (auto valid = ir->validate_schema(); !valid) {
    return std::unexpected(CompileError::schema(valid.error().to_string()));
  }
  return ir;
}

}  // namespace

std::filesystem::path lock_path_for(const std::filesystem::path& ir_path) {
  std::filesystem::path out = ir_path;
  // Appends to the whole name and keeps the existing extension: workflow.ir.json becomes
  // workflow.ir.json.lock.
  out += ".lock";
  return out;
}

std::string approver_from_environment() {
  const char* user = std::getenv("USER");
  // The strict JSON writer fails on invalid UTF-8, so such a name would otherwise make the whole
  // approval fail.
  if (user == nullptr || !kernel::text::is_valid_utf8(user)) return "unknown";
  return user;
}

CompileResult<ApproveOutcome> approve(const std::filesystem::path& ir_path, bool yes, std::istream& in,
                                      std::ostream& out, const ApprovalDescription& describe,
                                      const WorkflowFiles& files) {
  auto ir = read_valid_ir(ir_path, files);
  if (!ir) return std::unexpected(ir.error());

  // Described from the very IR locked, with --yes too: the caller may keep what the description saw.
  const std::string description = describe ? describe(*ir) : std::string();
  std::string approver = "--yes";
  if (!yes) {
    out << "About to lock IR " << ir_path.string() << "\n";
    out << description;
    out << "type YES to approve: ";
    out.flush();
    // If the question could not be written, no answer is read, since the user may not have seen
    // what they would be approving.
    if (!out) return std::unexpected(CompileError::io("stdout: write failed"));
    std::string line;
    if (!std::getline(in, line)) {
      // Only a real read error is reported as I/O; plain end of input, such as a closed stdin,
      // counts as declining.
      if (in.bad()) return std::unexpected(CompileError::io("stdin: read failed"));
      return std::unexpected(CompileError::declined());
    }
    if (kernel::text::trim(line) != "YES") return std::unexpected(CompileError::declined());
    approver = approver_from_environment();
  }

  // The digest is of the IR in memory, the one described above. If the file's content changes
  // while the prompt waits, the lock will not match it and verify_lock reports tampering.
  LockFile lock{1, ir_sha256(*ir), approver, now_seconds()};
  auto compact = json::to_json(lock);
  if (!compact) return std::unexpected(CompileError::io("lock serialize: " + compact.error().message));
  const auto lock_path = lock_path_for(ir_path);
  if (auto r = replace_through(with_extension(lock_path, ".lock.tmp"), lock_path, json::pretty_json(*compact)); !r) {
    return std::unexpected(r.error());
  }
  return ApproveOutcome{lock_path, lock.ir_sha256, ir->workflow_id, lock.approver, lock.approved_at};
}

CompileResult<LockFile> verify_lock(const std::filesystem::path& ir_path, const WorkflowFiles& files) {
  auto ir = read_valid_ir(ir_path, files);
  if (!ir) return std::unexpected(ir.error());
  const auto lock_path = lock_path_for(ir_path);
  auto text = files.read(lock_path);
  if (!text) return std::unexpected(CompileError::io("approval lock " + lock_path.string() + ": " + text.error()));
  auto lock = json::from_json<LockFile>(*text);
  if (!lock) {
    return std::unexpected(CompileError::parse("approval lock parse " + lock_path.string() + ": " + lock.error().message));
  }
  // The digest field stored inside the IR plays no part here, so editing that field neither breaks
  // nor repairs a match.
  if (lock->schema_version != 1 || lock->ir_sha256 != ir_sha256(*ir)) {
    return std::unexpected(CompileError::tampered("approval lock does not match current IR: " + lock_path.string()));
  }
  return std::move(*lock);
}

}  // namespace mirvak::workflow_compiler
