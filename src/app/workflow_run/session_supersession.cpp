// Archiving a run's session folder and putting a fresh one in its place, for an explicit restart.
#include <random>
#include <system_error>

#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/execution_selection.hpp"
#include "app/workflow_run/journal_lines.hpp"
#include "kernel/json/json.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/sha256.hpp"
#include "workflow_compiler/ir_file.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;

namespace {

// Gives 16 hex digits from 8 random bytes, high half first: a byte of 167 (0xa7) adds 'a' (167 >>
// 4 = 10) and then '7' (167 & 15 = 7).
std::string selection_staging_suffix() {
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> byte(0, 255);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    auto b = byte(device);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// Builds the whole replacement in a staging folder beside the session, then swaps it in with two
// renames. Until the first rename the live session is only read, so a failure before that leaves
// it as it was.
std::expected<void, Error> supersede_workflow_session(const fs::path& folder, const WorkflowExecution& replacement,
                                                      const ExecutionBinding& binding) {
  const fs::path parent = folder.parent_path();
  if (parent.empty()) return fail_with(ErrorCode::Failed, "Workflow session has no parent directory");
  const std::string name = folder.filename().string();
  // A path ending in a slash has an empty filename. The name becomes part of the archive and
  // staging names and goes into the JSON note, hence the UTF-8 test.
  if (name.empty() || name == "." || name == ".." || !kernel::text::is_valid_utf8(name)) {
    return fail_with(ErrorCode::Failed, "Workflow session has an invalid basename");
  }
  auto current = workflow_compiler::read_text(folder / wf::kExecutionFileName, kernel::util::FinalLink::refuse);
  if (!current) return fail_with(ErrorCode::Io, "inspect Workflow supersession archive: " + current.error());
  const std::string digest = kernel::util::sha256_hex(*current);
  const std::string base = name + "-superseded-" + digest.substr(0, 16);

  std::optional<fs::path> archive;
  // The first candidate is the bare base name and later ones take "-2", "-3" and so on up to
  // "-10000". A taken name is passed over only if it holds an archive of this same execution;
  // anything else there ends the restart.
  for (std::size_t n = 1; n <= 10000 && !archive; ++n) {
    fs::path candidate = parent / (n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code ec;
    // Does not follow links, so a dangling link still counts as a taken name. A missing candidate
    // may be reported through `ec` as well, and that is the free name being looked for.
    auto status = fs::symlink_status(candidate, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail_with(ErrorCode::Io, "inspect Workflow supersession archive: " + ec.message());
    }
    if (!fs::exists(status)) {
      archive = candidate;
      break;
    }
    if (!fs::is_directory(status)) {
      return fail_with(ErrorCode::Io,
                       "Workflow supersession archive collision is not a directory: " + candidate.string());
    }
    auto earlier = workflow_compiler::read_text(candidate / wf::kExecutionFileName, kernel::util::FinalLink::refuse);
    if (!earlier) {
      return fail_with(ErrorCode::Io,
                       fill_text("Workflow supersession archive collision has no readable execution: {}: {}",
                                 candidate.string(), earlier.error()));
    }
    // The name carries only 16 of the digest's 64 hex digits, so the full texts are compared.
    // Equal texts mean the same execution was archived before, and the search moves on to the next
    // number.
    if (*earlier != *current) {
      return fail_with(ErrorCode::Io,
                       "Workflow supersession archive collision has a different execution: " + candidate.string());
    }
    if (!fs::exists(candidate / wf::kJournalFileName, ec)) {
      return fail_with(ErrorCode::Io, "Workflow supersession archive collision has no journal: " + candidate.string());
    }
  }
  if (!archive) {
    return fail_with(ErrorCode::Failed, "Workflow supersession archive limit reached for " + folder.string());
  }

  // Staging shares the session's parent, so activating it is a rename within one directory and not
  // a copy.
  const fs::path staging = parent / (name + "-replacement-" + selection_staging_suffix());
  std::error_code ec;
  if (fs::exists(fs::symlink_status(staging, ec))) {
    return fail_with(ErrorCode::Io, "Workflow supersession staging directory already exists: " + staging.string());
  }
  if (auto made = kernel::util::create_private_dir(staging); !made) {
    return fail_with(ErrorCode::Io, "create Workflow supersession staging directory: " + made.error().cause);
  }
  // Until it is activated, a failed restart leaves no half-built replacement behind.
  struct StagingCleanup {
    // A reference to `staging`, which is declared earlier and so outlives this guard.
    const fs::path& path;
    bool keep = false;
    ~StagingCleanup() {
      std::error_code ignored;
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      if (!keep) fs::remove_all(path, ignored);
    }
  } cleanup{staging};
  wf::WorkflowSupersession note;
  // Only the folder's name is recorded, not its path; the digest beside it is the full one, not
  // the 16 digits used in the name.
  note.archived_session = archive->filename().string();
  note.archived_execution_sha256 = digest;
  auto note_text = kernel::json::to_json(note);
  if (!note_text) {
    return fail_with(ErrorCode::Io, "serialize Workflow supersession evidence: " + note_text.error().message);
  }
  if (auto written = kernel::util::write_private_file_atomic(staging / wf::kSupersessionFileName, *note_text);
      !written) {
    return fail_with(ErrorCode::Io, "write Workflow supersession evidence: " + written.error().cause);
  }
  // The binding before the record, as a fresh execution writes them.
  if (auto bound = append_execution_binding(staging / wf::kJournalFileName, binding); !bound) {
    return std::unexpected(bound.error());
  }
  if (auto written = write_execution(staging, replacement); !written) {
    return std::unexpected(written.error());
  }

  // The old session must move away first to free its name. Between the two renames nothing exists
  // at `folder`. If this one fails, the session is still in place and the guard removes the
  // staging folder.
  fs::rename(folder, *archive, ec);
  if (ec) return fail_with(ErrorCode::Io, "archive Workflow recovery session: " + ec.message());
  fs::rename(staging, folder, ec);
  // Set only after activation succeeds, so a failed second rename still has the staging folder
  // removed on return.
  cleanup.keep = !ec;
  if (ec) {
    std::error_code back;
    // Puts the archived session back under its own name. A separate error code keeps the
    // activation's cause in `ec` for the message, which ends in "rollback=ok" when the way back
    // worked.
    fs::rename(*archive, folder, back);
    return fail_with(ErrorCode::Io, fill_text("activate replacement Workflow session: {}; rollback={}", ec.message(),
                                              back ? back.message() : std::string("ok")));
  }
  return {};
}
}  // namespace mirvak::app::workflow_run
