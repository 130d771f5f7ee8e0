// The files a workflow runs, digested with its approval.
#include "app/workflow_run/approval_binding.hpp"

#include <system_error>
#include <variant>

#include "app/workflow_run/run_inputs.hpp"
#include "kernel/tools/workspace_file.hpp"
#include "kernel/util/sha256.hpp"
#include "workflow_compiler/approve_command.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

// A name that leads out of the workspace runs its target: the digest binds where it leads and what
// that holds, so pointing the link elsewhere and changing the target are both changes.
std::optional<std::string> target_digest(const fs::path& target) {
  // Hashing goes through the descriptor just opened, so the bytes digested belong to the file that
  // passed the regular-file test, even if the name is pointed elsewhere in between.
  auto opened = kernel::util::open_regular_file(target, kernel::util::FileAccess::read);
  if (!opened) return std::nullopt;
  auto content = kernel::util::fd_sha256(opened->get());
  if (!content) return std::nullopt;
  kernel::util::Sha256 hasher;
  // The zero bytes keep label, target path and content digest apart, since a path cannot hold one.
  // Two targets with the same bytes therefore still get different digests.
  hasher.update("link out").update_zero().update(target.string()).update_zero();
  return hasher.update(*content).finish_hex();
}

std::optional<std::string> link_out_digest(const kernel::tools::WorkspaceFolder& folder, const std::string& relative) {
  const fs::path root = folder.canonical();
  // The name is already relative to the workspace, so the root serves as both the workspace and
  // the folder it is resolved from.
  auto out = workspace_link_out(root, root, relative);
  // The link must be found under exactly the name that was asked for. Any other place gives no
  // digest, which add_file records as "unreadable" and changed_run_file reports as a change.
  if (!out || out->place != relative) return std::nullopt;
  return target_digest(out->target);
}

// A path out of the workspace, kept absolute, is digested the same way: where it leads now and what
// that holds, whoever changed either.
std::optional<std::string> path_out_digest(const kernel::tools::WorkspaceFolder* folder, const std::string& named) {
  // Without an open workspace folder the root stays empty and the relative path is set to "..", so
  // the target counts as outside and is still digested.
  std::error_code ec;
  const fs::path root = folder != nullptr ? fs::path(folder->canonical()) : fs::path();
  // Canonicalising follows every link and needs the target to exist, so a deleted target or a
  // dangling link ends here without a digest.
  const fs::path target = fs::canonical(named, ec);
  if (ec) return std::nullopt;
  // Led back into the workspace, it is a workspace file by another name: not what was approved.
  const fs::path relative = root.empty() ? fs::path("..") : target.lexically_relative(root);
  // With root /w, a target /w/a.sh becomes "a.sh" and is turned away, while /opt/a.sh becomes
  // "../opt/a.sh" and goes on to be digested.
  if (!relative.empty() && *relative.begin() != "..") return std::nullopt;
  return target_digest(target);
}

// A run file is read as every workspace file is: a FIFO put in its place is never waited on and has no
// digest; a link out is digested with its target.
std::optional<std::string> run_file_digest(const kernel::tools::WorkspaceFolder* folder, const std::string& relative) {
  // A leading slash is what marks a path kept absolute because it lies outside. Other names are
  // read through the workspace folder and have no digest when that could not be opened.
  if (relative.starts_with('/')) return path_out_digest(folder, relative);
  if (folder == nullptr) return std::nullopt;
  auto digest = kernel::tools::workspace_file_sha256(*folder, relative);
  if (!digest) {
    // Only a refusal leads to the attempt to read the name as a link out. Other read errors give
    // no digest at once.
    const bool refused = digest.error().kind == kernel::tools::WorkspaceFileError::Kind::refused;
    return refused ? link_out_digest(*folder, relative) : std::nullopt;
  }
  return std::move(*digest);
}

// Records each name once, however many operations or gates lead to it, so a shared script is
// hashed only the first time. A file without a digest is kept as "unreadable" rather than dropped;
// changed_run_file then reports it whether or not it can be read later, because no hex digest
// equals that word.
void add_file(const kernel::tools::WorkspaceFolder* folder, std::map<std::string, std::string>& files,
              std::string relative) {
  if (files.contains(relative)) return;
  std::string digest = run_file_digest(folder, relative).value_or("unreadable");
  files.emplace(std::move(relative), std::move(digest));
}

/// The run files, or the first form the approval cannot read.
std::expected<std::map<std::string, std::string>, std::string> read_run_files(
    const fs::path& workspace, const kernel::model::workflow::WorkflowIR& ir,
    const scaffold_contract::ResolvedScaffoldContract* contract) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  std::map<std::string, std::string> files;
  if (ec) return files;
  const auto opened = kernel::tools::WorkspaceFolder::open(root.string());
  // A null folder does not stop the collection: workspace files found below are then entered as
  // "unreadable".
  const kernel::tools::WorkspaceFolder* folder = opened ? opened->get() : nullptr;
  if (contract != nullptr) {
    for (const auto& entry : contract->operations()) {
      const auto& argv = entry.operation.argv;
      for (const auto& arg : argv) {
        // An argument is first tried as a file inside the workspace, and only then as a link
        // leading out, which counts when its target is a regular file. The link is stored under
        // its own place, which run_file_digest resolves again.
        if (auto file = workspace_file(root, entry.working_directory, arg)) {
          add_file(folder, files, std::move(*file));
        } else if (auto out = workspace_link_out(root, entry.working_directory, arg);
                   out && fs::is_regular_file(out->target, ec)) {
          add_file(folder, files, std::move(out->place));
        }
      }
      // The loop above sees only files named outright in the arguments. This adds what the started
      // program is in turn handed to run; names found both ways collapse in add_file.
      auto run = argv_run_inputs(root, entry.working_directory, argv);
      // One unreadable form discards the files gathered so far, since a partial list would pass
      // for the whole.
      if (!run) return std::unexpected("scaffold operation '" + entry.operation.id + "': " + run.error());
      for (const auto& file : *run) add_file(folder, files, file);
    }
  }
  for (const auto& stage : ir.stages) {
    for (const auto& gate : stage.gates) {
      // Only script gates carry a command of their own. Operations that other gates refer to were
      // covered in the contract loop, which visits every operation whether or not a gate uses it.
      if (const auto* script = std::get_if<kernel::model::workflow::ScriptGate>(&gate)) {
        auto run = shell_run_inputs(root, root, script->cmd);
        if (!run) return std::unexpected("stage '" + stage.id + "' gate: " + run.error());
        for (const auto& file : *run) add_file(folder, files, file);
      }
    }
  }
  return files;
}

}  // namespace

// Computes digest, file list and unreadable form from a single reading, so the three agree with
// each other. An unreadable form leaves run_files empty; a readable workflow leaves unreadable
// unset.
ApprovalCoverage approval_coverage(const fs::path& workspace, const kernel::model::workflow::WorkflowIR& ir,
                                   const scaffold_contract::ResolvedScaffoldContract* contract) {
  ApprovalCoverage coverage;
  auto files = read_run_files(workspace, ir, contract);
  kernel::util::Sha256 hasher;
  hasher.update("workflow approval cover").update_zero();
  hasher.update(contract != nullptr ? contract->resolved_sha256() : std::string()).update_zero();
  if (!files) {
    // Never approved, so never equal to an approval's digest.
    coverage.sha256 = hasher.update("unreadable").update_zero().update(files.error()).finish_hex();
    coverage.unreadable = std::move(files.error());
    return coverage;
  }
  // With nothing to run from the workspace, the contract's own digest is used as it stands and the
  // hasher is dropped. Without a contract too, sha256 stays unset.
  if (files->empty()) {
    if (contract != nullptr) coverage.sha256 = contract->resolved_sha256();
    return coverage;
  }
  // The map iterates in path order, so the digest does not depend on the order in which stages or
  // operations named the files. Changing the order or the separators would change the digest of
  // every workflow with run files.
  for (const auto& [path, digest] : *files) hasher.update(path).update_zero().update(digest).update_zero();
  coverage.sha256 = hasher.finish_hex();
  coverage.run_files = std::move(*files);
  return coverage;
}

// This and the two functions below each compute the whole coverage, reading and hashing the files
// anew. A caller that needs more than one part should call approval_coverage once.
std::map<std::string, std::string> workflow_run_files(const fs::path& workspace,
                                                      const kernel::model::workflow::WorkflowIR& ir,
                                                      const scaffold_contract::ResolvedScaffoldContract* contract) {
  return approval_coverage(workspace, ir, contract).run_files;
}

std::optional<std::string> unreadable_run_form(const fs::path& workspace,
                                               const kernel::model::workflow::WorkflowIR& ir,
                                               const scaffold_contract::ResolvedScaffoldContract* contract) {
  return approval_coverage(workspace, ir, contract).unreadable;
}

std::optional<std::string> approval_cover_sha256(const fs::path& workspace,
                                                 const kernel::model::workflow::WorkflowIR& ir,
                                                 const scaffold_contract::ResolvedScaffoldContract* contract) {
  return approval_coverage(workspace, ir, contract).sha256;
}

// Rereads just the paths in the approved map, in path order, and stops at the first difference; it
// does not derive the list from the workflow again. Digests are made by run_file_digest as at
// approval time, so a link out pointed to another target counts as changed even if the bytes are
// the same.
std::optional<std::string> changed_run_file(const fs::path& workspace, std::string_view workflow_id,
                                            const std::map<std::string, std::string>& approved) {
  const auto opened = kernel::tools::WorkspaceFolder::open(workspace.string());
  const kernel::tools::WorkspaceFolder* folder = opened ? opened->get() : nullptr;
  for (const auto& [path, digest] : approved) {
    auto now = run_file_digest(folder, path);
    if (!now || *now != digest) {
      return path + " changed since the workflow was approved; review it and approve the workflow again with `" +
             workflow_compiler::approve_command_line(workflow_compiler::workflow_ir_path(workspace, workflow_id)) +
             "`";
    }
  }
  return std::nullopt;
}

}  // namespace mirvak::app::workflow_run
