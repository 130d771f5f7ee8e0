// Loading the approved workflow of a request, and the report, history and guidance texts.
#include "app/workflow_run/workflow_report.hpp"

#include "app/workflow_run/approval_binding.hpp"
#include "app/workflow_run/stage_judgement.hpp"

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/compose/session_files.hpp"
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/text/whitespace.hpp"
#include "workflow_compiler/approval_lock.hpp"
#include "workflow_compiler/approve_command.hpp"
#include "workflow_compiler/canonical.hpp"
#include "workflow_compiler/ir_checks.hpp"
#include "workflow_compiler/ir_file.hpp"
#include "workflow_compiler/link_out.hpp"
#include "workflow_compiler/user_approval.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace wc = workflow_compiler;

namespace {

// The command that lets this user read the regular file at `path`, when its mode is what refuses it.
std::optional<std::string> mode_refuses(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (errno != EACCES) return std::nullopt;
  return app::read_access_step(path);
}

}  // namespace

std::expected<kernel::model::workflow::WorkflowIR, Error> load_approved_workflow(
    const fs::path& workspace, const fs::path& home, std::string_view workflow_id,
    const wc::ApprovalCover& cover) {
  // The id names a folder and may come from the phone: it must stay one plain folder name.
  if (workflow_id.empty() || workflow_id == "." || workflow_id == ".." ||
      workflow_id.find('/') != std::string_view::npos || workflow_id.find('\0') != std::string_view::npos) {
    return fail_with(ErrorCode::Failed, "workflow id '" + std::string(workflow_id) + "' is not a workflow folder name");
  }
  const fs::path ir_path = wc::workflow_ir_path(workspace, workflow_id);
  // Every way out names the command that approves this very IR, as the user types it.
  const std::string approve = "`" + wc::approve_command_line(ir_path) + "`";
  // Read as every workspace file is: a stage may have replaced the IR or its lock with a link or a FIFO.
  auto files = wc::WorkflowFiles::beneath(workspace);
  if (!files) return fail_with(ErrorCode::Io, "workflow IR not found at " + ir_path.string() + ": " + files.error());
  // An IR that does not read as the one approved is brought back from where it came, or made anew.
  const auto compile_again = wc::compile_again_command_line(ir_path, workflow_id);
  const std::string way_out = "; no stage ran: restore " + ir_path.string() +
                              " as approved, or compile the workflow again" +
                              (compile_again ? " with `" + *compile_again + "`" : std::string(" from its text")) +
                              " and approve it with " + approve;
  const std::string restore = ": " + ir_path.string() + way_out;
  auto text = files->read(ir_path);
  if (!text) {
    // One its mode keeps from this user has one way out, which changes nothing else.
    if (auto refused = mode_refuses(ir_path)) {
      return fail_with(ErrorCode::Io, "workflow IR not found at " + ir_path.string() + ": " +
                                          std::system_category().message(EACCES) + "; no stage ran: once `" + *refused +
                                          "` lets this user read it, make the request again");
    }
    std::string message = "workflow IR not found at " + ir_path.string() + ": " + text.error();
    // A link out is never read through: what it leads to is copied in, then approved as it stands.
    if (auto link = wc::link_on_way(workspace, ir_path, /*only_out=*/true)) {
      return fail_with(ErrorCode::Io, message + "; no stage ran: " + link->link.string() +
                                          " leads out of the workspace (to " + link->target.string() +
                                          "): put a copy of what it leads to in its place with `" +
                                          wc::replace_link_step(*link) + "`, review it, and approve it with " +
                                          approve);
    }
    // One that is there but does not read (no permission, a FIFO, a link out) is told as such.
    if (struct stat st {}; ::lstat(ir_path.c_str(), &st) == 0) message += " (the file is there but does not read)";
    message += way_out;
    return fail_with(ErrorCode::Io, std::move(message));
  }
  auto ir = wc::read_ir_file(ir_path, *files);
  if (!ir) {
    // read_ir_file words a parse failure "parse: IR parse: ..."; the request shows the cause alone.
    std::string detail = ir.error().detail;
    if (detail.starts_with("IR parse: ")) detail.erase(0, 10);
    return fail_with(ErrorCode::Failed, "workflow IR parse: " + detail + restore);
  }
  if (auto valid = ir->validate_schema(); !valid) {
    return fail_with(ErrorCode::Failed, "workflow IR schema invalid: " + valid.error().to_string() + restore);
  }
  if (ir->workflow_id != workflow_id) {
    return fail_with(ErrorCode::Failed, "workflow IR at " + ir_path.string() + " declares workflow_id '" +
                                            ir->workflow_id + "', not '" + std::string(workflow_id) + "'");
  }
  // What a kill during `workflow approve` left: the lock's temporary, never renamed into place. It is
  // removed (only a regular file of that name), and the approval it belonged to never finished.
  const fs::path lock_path = wc::lock_path_for(ir_path);
  const fs::path lock_tmp = wc::with_extension(lock_path, ".lock.tmp");
  bool approval_cut_short = false;
  if (struct stat st {}; ::lstat(lock_tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    approval_cut_short = ::unlink(lock_tmp.c_str()) == 0 || errno == ENOENT;
  }
  auto lock = wc::verify_lock(ir_path, *files);
  if (!lock && approval_cut_short) {
    return fail_with(ErrorCode::Failed, "workflow approval: the approval of workflow '" + std::string(workflow_id) +
                                            "' was cut short before it wrote its lock " + lock_path.string() +
                                            " (what it left, " + lock_tmp.string() +
                                            ", is removed); no stage ran: approve it again with " + approve);
  }
  if (!lock) {
    std::string message = "workflow approval: " + lock.error().to_string();
    // A lock that does not match stands beside an IR changed since it was approved, as the authoring loop
    // (edit, rebind, verify) leaves it: the way on is named on a line of its own.
    if (lock.error().kind == wc::CompileErrorKind::parse) {
      // A lock cut, emptied or of junk: approving the IR, which was read above, writes it anew.
      message += "; no stage ran: review the workflow and approve it again with " + approve +
                 ", which writes its lock anew";
    }
    if (lock.error().kind == wc::CompileErrorKind::io) {
      struct stat st {};
      if (::lstat(lock_path.c_str(), &st) != 0 && errno == ENOENT) {
        // Never approved here, or its lock deleted: approving writes it.
        message += "; no stage ran: workflow '" + std::string(workflow_id) +
                   "' has no approval lock: review it and approve it with " + approve;
      } else {
        // A lock that is there and does not read (a FIFO, a folder, a link, no permission) stands in the
        // way of the one approving writes.
        message += "; no stage ran: move " + lock_path.string() + " aside, then review the workflow and approve it "
                   "again with " + approve + ", which writes its lock anew";
      }
    }
    if (lock.error().kind == wc::CompileErrorKind::tampered) {
      message += "; no stage ran\nworkflow '" + std::string(workflow_id) +
                 "' changed since it was approved (a rebind or an edit of its IR): restore " + ir_path.string() +
                 " as approved, or review it and approve it again with " + approve;
    }
    return fail_with(ErrorCode::Failed, std::move(message));
  }
  std::error_code ec;
  const fs::path canonical_workspace = fs::canonical(workspace, ec);
  const auto standing =
      ec ? wc::ApprovalStanding::Missing
         : wc::user_approval_standing(home, canonical_workspace, workflow_id, lock->ir_sha256, cover(*ir));
  const std::string id(workflow_id);
  switch (standing) {
    case wc::ApprovalStanding::Approved:
      return std::move(*ir);
    case wc::ApprovalStanding::Damaged:
      // Approving writes over a record it can replace; anything else must first be moved out of its way.
      if (auto fault = wc::user_approval_fault(home, canonical_workspace, workflow_id, lock->ir_sha256)) {
        return fail_with(ErrorCode::Failed,
                         "workflow approval: " + fault->text + "; " +
                             (fault->replaceable ? "" : "move " + fault->path.string() + " aside and ") +
                             "approve the workflow again with " + approve);
      }
      [[fallthrough]];
    case wc::ApprovalStanding::Missing:
      return fail_with(ErrorCode::Failed, "workflow approval: no approval record for workflow '" + id +
                                              "' of this workspace in the home folder " + home.string() +
                                              "; review it and approve it with " + approve);
    case wc::ApprovalStanding::PredatesScaffoldBinding:
      return fail_with(ErrorCode::Failed,
                       "workflow approval: the approval of workflow '" + id +
                           "' does not cover the scaffold contract; approve it again with " + approve);
    case wc::ApprovalStanding::Withdrawn:
      return fail_with(ErrorCode::Failed,
                       "workflow approval: " +
                           approval_withdrawn_text(home, canonical_workspace, workflow_id, lock->ir_sha256)
                               .value_or("the approval of workflow '" + id + "' was withdrawn"));
    case wc::ApprovalStanding::ScaffoldChanged:
      return fail_with(ErrorCode::Failed,
                       "workflow approval: the scaffold contract (.mirvak/scaffold.toml and the files it names) "
                       "or a file the workflow runs changed since workflow '" +
                           id + "' was approved; review it and approve again with " + approve);
  }
  return fail_with(ErrorCode::Failed, "workflow approval: unknown approval standing");
}

std::expected<kernel::model::workflow::WorkflowIR, Error> load_approved_workflow(
    const fs::path& workspace, const fs::path& home, std::string_view workflow_id,
    const std::optional<std::string>& cover_sha256) {
  return load_approved_workflow(workspace, home, workflow_id,
                                [&](const kernel::model::workflow::WorkflowIR&) { return cover_sha256; });
}

std::string visible_stage_text(std::string_view text) {
  constexpr std::string_view kThinkEnd = "</think>";
  auto at = text.rfind(kThinkEnd);
  if (at != std::string_view::npos) text = text.substr(at + kThinkEnd.size());
  return std::string(kernel::text::trim(text));
}

std::string terminal_safe(std::string_view text) {
  return kernel::ports::sanitize_terminal_text(text, /*keep_line_feeds=*/true);
}

bool print_workflow_report(const WorkflowRunResult& result, std::ostream& out, std::ostream& err) {
  // Stage answers come from the model and ids and reasons from the repository: neither may drive
  // the terminal.
  if (!result) {
    err << terminal_safe("workflow execution failed: " + result.error().message()) << "\n";
    err.flush();
    return false;
  }
  for (const auto& text : result->judged) err << terminal_safe(text) << "\n";
  err.flush();
  for (const auto& stage : result->stages) {
    if (stage.final_text) out << terminal_safe(visible_stage_text(*stage.final_text)) << "\n";
  }
  out.flush();
  if (result->halt) {
    std::string line = "workflow halted at " + result->halt->stage_id + ": " + result->halt->reason;
    if (result->halt->model_error) line += "; model error: " + *result->halt->model_error;
    err << terminal_safe(line) << "\n";
    err.flush();
    return false;
  }
  return true;
}

std::string workflow_history_response(const WorkflowRunResult& result) {
  if (!result) return "Workflow execution failed: " + result.error().message();
  std::vector<std::string> pieces(result->judged.begin(), result->judged.end());
  const std::size_t told = pieces.size();
  for (const auto& stage : result->stages) {
    if (stage.final_text) pieces.push_back(visible_stage_text(*stage.final_text));
  }
  if (result->halt) {
    pieces.push_back("Workflow halted at " + result->halt->stage_id + ": " + result->halt->reason);
  } else if (pieces.size() == told) {
    pieces.emplace_back("Workflow completed.");
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += "\n\n";
    out += pieces[i];
  }
  return out;
}

std::optional<std::string> workflow_guidance(const fs::path& workspace, const fs::path& home) {
  std::error_code ec;
  const fs::path canonical_workspace = fs::canonical(workspace, ec);
  if (ec) return std::nullopt;
  // An approval covers the scaffold contract too; with an unreadable one nothing can run.
  auto contract = scaffold_contract::ResolvedScaffoldContract::load_optional(canonical_workspace);
  if (!contract) return std::nullopt;
  const auto* resolved = *contract ? &**contract : nullptr;
  const wc::ApprovalCover cover = [&](const kernel::model::workflow::WorkflowIR& ir) {
    return approval_cover_sha256(canonical_workspace, ir, resolved);
  };
  fs::directory_iterator it(canonical_workspace / ".mirvak" / "workflows", ec);
  if (ec) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& entry : it) {
    if (auto id = wc::approved_workflow_from_dir(entry.path(), home, canonical_workspace, cover)) {
      ids.push_back(*id);
    }
  }
  if (ids.empty()) return std::nullopt;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string lines;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) lines += "\n";
    lines += "- @workflow:" + ids[i] + " @task:<task-id> <request>";
  }
  return "Connected. This chat accepts the same Workflow instructions as the CLI REPL.\n\nRegistered Workflows:\n" +
         lines;
}

}  // namespace mirvak::app::workflow_run
