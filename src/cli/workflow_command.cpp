// The `workflow` commands: each calls the compiler and turns its result into one line.
#include "cli/workflow_command.hpp"

#include "app/config/headless_opts.hpp"
#include "app/config/store_modes.hpp"
#include "app/compose/make_llm.hpp"
#include "app/workflow_run/approval_binding.hpp"
#include "app/workflow_run/approval_summary.hpp"
#include "app/workflow_run/workflow_stores.hpp"
#include "app/workflow_run/workspace_turn.hpp"
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"
#include "kernel/ports/llm_provider.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "workflow_compiler/approval_lock.hpp"
#include "workflow_compiler/approve_command.hpp"
#include "workflow_compiler/canonical.hpp"
#include "workflow_compiler/compile_pipeline.hpp"
#include "workflow_compiler/ir_file.hpp"
#include "workflow_compiler/ir_checks.hpp"
#include "workflow_compiler/link_out.hpp"
#include "workflow_compiler/user_approval.hpp"
#include "workflow_compiler/workspace_withdrawal.hpp"

#include <cstdio>
#include <iostream>

namespace mirvak::cli {
namespace {

namespace wc = workflow_compiler;

std::string short_digest(const std::string& digest) { return digest.substr(0, 12); }

std::expected<ExitCode, std::string> print_result(const std::string& text) {
  // A diff quotes the IRs' texts, which a model wrote.
  std::fputs(kernel::ports::sanitize_terminal_text(text, /*keep_line_feeds=*/true).c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return ExitCode{0};
}

boost::asio::awaitable<std::expected<ExitCode, std::string>> compile(workflow::Compile c, RunEnv env) {
  auto opts = app::HeadlessOpts::try_from_config(std::nullopt);
  if (!opts) co_return std::unexpected(opts.error().message());
  const Path folder = workflow_out_dir(c.out, c.workflow_id);
  auto llm = app::make_llm(*opts, env.blocking);
  if (!llm) co_return std::unexpected(llm.error().message());
  std::fputs("compiling workflow with the configured local model; this may take a minute...\n", stderr);
  std::fflush(stderr);
  // Named before the co_await (CONTRIBUTING.md).
  wc::CompileInput input{c.file, c.workflow_id, folder, opts->model};
  auto outcome = co_await wc::compile_workflow(std::move(input), std::move(*llm));
  if (!outcome) co_return std::unexpected("compile: " + outcome.error().to_string());
  co_return print_result("compiled " + std::to_string(outcome->stages) + " stages → " + outcome->ir_path.string() +
                         " (source=" + short_digest(outcome->source_sha256) +
                         " ir=" + short_digest(outcome->ir_sha256) + ")");
}

/// The workspace an IR belongs to: the folder holding ".mirvak" when the IR sits where compile puts
/// it (".mirvak/workflows/{id}/workflow.ir.json"), else the current folder.
Path ir_workspace(const Path& ir_path, std::error_code& ec) {
  const Path folder = std::filesystem::absolute(ir_path, ec).lexically_normal().parent_path();
  if (ec) return {};
  const Path workflows = folder.parent_path();
  const Path dot_mirvak = workflows.parent_path();
  if (workflows.filename() == "workflows" && dot_mirvak.filename() == ".mirvak") {
    return std::filesystem::canonical(dot_mirvak.parent_path(), ec);
  }
  return std::filesystem::canonical(std::filesystem::current_path(ec), ec);
}

/// The IR's path below `workspace` when it sits where compile puts it, as requests read it; none else.
std::optional<Path> workspace_ir(const Path& ir_path, const Path& workspace) {
  std::error_code ec;
  const Path file = std::filesystem::absolute(ir_path, ec).lexically_normal();
  if (ec) return std::nullopt;
  const Path workflows = file.parent_path().parent_path();
  if (workflows.filename() != "workflows" || workflows.parent_path().filename() != ".mirvak") return std::nullopt;
  return workspace / ".mirvak" / "workflows" / file.parent_path().filename() / file.filename();
}

std::expected<ExitCode, std::string> approve(const workflow::Approve& a) {
  std::error_code ec;
  // The contract and the record belong to the IR's own workspace, wherever the command runs.
  const Path workspace = ir_workspace(a.ir, ec);
  if (ec) return std::unexpected("approve: io: resolve workspace: " + ec.message());
  // The home's stores settled for their modes and owners as a request settles them; one the approval
  // does not write is for the request to name. One approving cannot use waits for a killed stage to be
  // judged and told first.
  std::optional<std::string> approvals_refused;
  for (const auto& store : app::config::workflow_home_stores(app::default_home())) {
    const bool approvals = store == wc::user_approvals_dir(app::default_home());
    // What the judgement of a killed stage reads must serve before it can judge anything.
    const bool judged = store.filename() == "workspace-turns" || store.filename() == "stage-snapshots";
    // A record the approval writes anew may be shut, and a kept beginning withdraws its approval when
    // read; the folders they lie in may not be shut.
    auto settled = app::config::settle_store(store, /*private_store=*/true,
                                             /*shut_files_told=*/approvals || store.filename() == "stage-snapshots");
    if (!settled && (approvals || judged)) {
      const std::string refusal = "approve: " + settled.error().text + "; nothing was approved: once `" +
                                  settled.error().step + "` gives it back to this user, approve again";
      if (judged) return std::unexpected(refusal);
      approvals_refused = refusal;
    }
    for (const auto& note : settled ? *settled : std::vector<std::string>{}) {
      std::fputs(kernel::ports::sanitize_terminal_text("approve: " + note + "\n", /*keep_line_feeds=*/true).c_str(),
                 stderr);
    }
  }
  std::fflush(stderr);
  if (auto runs = app::workflow_run::settle_workspace_runs(workspace); !runs) {
    return std::unexpected("approve: " + runs.error().text + "; nothing was approved: once `" + runs.error().step +
                           "` gives it back to this user, approve again");
  }
  // A stage a kill left unjudged ran under the approval this one replaces: it is judged first, and a
  // change it made is said before anything else is, whatever became of the approval's record. No stage
  // begins meanwhile. A turn that cannot be taken judges nothing, so nothing is approved untold.
  auto turn = app::workflow_run::take_workspace_turn(app::default_home(), workspace, {});
  if (!turn) return std::unexpected("approve: " + turn.error().message());
  if (!turn->judged().empty()) {
    std::string said;
    for (const auto& text : turn->judged()) said += (said.empty() ? "" : "\n") + ("approve: " + text);
    return std::unexpected(said);
  }
  if (approvals_refused) return std::unexpected(*approvals_refused);
  // The workspace's own IR is read as every request reads it: never through a link out of the
  // workspace, which no request would follow.
  const Path& ir_path = a.ir;
  wc::WorkflowFiles files;
  if (auto inside = workspace_ir(a.ir, workspace)) {
    // Named as the user named it (shown so); read below the workspace where that path starts there.
    if (std::filesystem::absolute(a.ir, ec).lexically_normal() == *inside) {
      auto beneath = wc::WorkflowFiles::beneath(workspace);
      if (!beneath) {
        return std::unexpected("approve: io: open workspace " + workspace.string() + ": " + beneath.error());
      }
      files = std::move(*beneath);
    }
    if (auto link = wc::link_on_way(workspace, *inside, /*only_out=*/true)) {
      return std::unexpected("approve: " + link->link.string() + " leads out of the workspace (to " +
                             link->target.string() + "), and no request reads a workflow through it; nothing is "
                             "approved: put a copy of what it leads to in its place with `" +
                             wc::replace_link_step(*link) + "`, review it, and approve again");
    }
  }
  // A scaffold gate's command is declared in the contract, not in the IR: the approval covers both,
  // and the user sees both before answering.
  auto contract = app::scaffold_contract::ResolvedScaffoldContract::load_optional(workspace);
  if (!contract) return std::unexpected("approve: scaffold contract: " + contract.error().message());
  const auto* resolved = *contract ? &**contract : nullptr;
  // A gate or check whose text does not show what it runs cannot be covered, so it is not approved.
  std::optional<wc::ApprovalRecordFault> damaged;
  if (auto ir = wc::read_ir_file(ir_path, files)) {
    if (auto unreadable = app::workflow_run::unreadable_run_form(workspace, *ir, resolved)) {
      return std::unexpected("approve: " + *unreadable);
    }
    // A stage with a contract runs only beside a scaffold contract: approved without one, every request
    // would halt at it.
    if (resolved == nullptr) {
      for (const auto& stage : ir->stages) {
        if (!stage.contract) continue;
        const Path at = workspace / ".mirvak" / "scaffold.toml";
        return std::unexpected("approve: Workflow stage '" + stage.id + "' v2 contract requires a Scaffold Contract, "
                               "and there is none at " + at.string() + "; nothing is approved: restore it (from "
                               "the repository, `git -C " + wc::shell_word(workspace.string()) +
                               " checkout -- .mirvak/scaffold.toml`, where it was committed) and approve again");
      }
    }
    // A record that approving cannot write over is named before the user is asked.
    damaged = wc::user_approval_fault(app::default_home(), workspace, ir->workflow_id, wc::ir_sha256(*ir));
    if (damaged && !damaged->replaceable) {
      return std::unexpected("approve: io: user approval record: " + damaged->text + "; move " +
                             damaged->path.string() + " aside and approve again");
    }
  }
  // The approval also covers every workspace file a check or a gate of this very IR runs.
  std::optional<std::string> cover;
  // Approving again clears a withdrawal: what withdrew it is shown before, with --yes too.
  std::string withdrawal;
  auto describe = [resolved, &workspace, &cover, &withdrawal](const kernel::model::workflow::WorkflowIR& ir) {
    cover = app::workflow_run::approval_cover_sha256(workspace, ir, resolved);
    const std::string sha256 = wc::ir_sha256(ir);
    auto named = wc::withdrawn_user_approval(app::default_home(), workspace, ir.workflow_id, sha256);
    if (!named) named = wc::workspace_withdrawal(workspace, ir.workflow_id, sha256);
    if (named) {
      std::string files;
      for (const auto& name : *named) files += (files.empty() ? "" : ", ") + name;
      withdrawal = kernel::ports::sanitize_terminal_text(
                       "the approval of workflow '" + ir.workflow_id + "' was withdrawn because a stage changed " +
                           files + " outside its write workset; approving it again accepts that change",
                       /*keep_line_feeds=*/false) +
                   "\n";
    }
    return withdrawal + app::workflow_run::approval_summary(ir, resolved);
  };
  auto outcome = wc::approve(ir_path, a.yes, std::cin, std::cout, describe, files);
  if (!outcome) return std::unexpected("approve: " + outcome.error().to_string());
  if (a.yes && !withdrawal.empty()) {
    std::fputs(("approve: " + withdrawal).c_str(), stderr);
    std::fflush(stderr);
  }
  if (damaged) {
    std::fputs(kernel::ports::sanitize_terminal_text("approve: " + damaged->text + "; approving replaces it\n",
                                                     /*keep_line_feeds=*/true)
                   .c_str(),
               stderr);
    std::fflush(stderr);
  }
  // The lock travels with the repository; the user's consent is recorded where a clone cannot reach.
  wc::UserApproval record{workspace,
                          outcome->workflow_id,
                          outcome->ir_sha256,
                          outcome->approver,
                          outcome->approved_at,
                          cover};
  auto recorded = wc::record_user_approval(app::default_home(), record);
  // Approved with sudo: the records are the user's, as a request would leave them.
  app::workflow_run::hand_back_workflow_stores(app::default_home(), workspace);
  app::config::hand_back_store(outcome->lock_path);
  if (!recorded) return std::unexpected("approve: io: user approval record: " + recorded.error());
  return print_result("approved → " + outcome->lock_path.string() + " (ir_sha256=" + short_digest(outcome->ir_sha256) +
                      ")");
}

std::expected<ExitCode, std::string> verify(const workflow::Verify& v) {
  auto report = wc::verify(v.ir);
  if (!report) return std::unexpected("verify: " + report.error().to_string());
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return print_result("verify OK: source_matches=" + flag(report->source_matches) +
                      " ir_matches=" + flag(report->ir_matches) + " schema_ok=" + flag(report->schema_ok));
}

std::expected<ExitCode, std::string> diff(const workflow::Diff& d) {
  auto text = wc::diff(d.old_ir, d.new_ir);
  if (!text) return std::unexpected("diff: " + text.error().to_string());
  return print_result(text->empty() ? std::string("IRs are structurally equal") : *text);
}

std::expected<ExitCode, std::string> rebind(const workflow::Rebind& r) {
  auto outcome = wc::rebind_authored_source(r.file, r.ir);
  if (!outcome) return std::unexpected("rebind: " + outcome.error().to_string());
  return print_result("rebound " + std::to_string(outcome->stages) + " stages → " + outcome->ir_path.string() +
                      " (source=" + short_digest(outcome->source_sha256) + " ir=" + short_digest(outcome->ir_sha256) +
                      ")");
}

}  // namespace

Path workflow_out_dir(const std::optional<Path>& out, const std::string& workflow_id) {
  if (out) return *out;
  return Path(".mirvak") / "workflows" / workflow_id;
}

boost::asio::awaitable<std::expected<ExitCode, std::string>> run_workflow(WorkflowSub sub, RunEnv env) {
  if (auto* c = std::get_if<workflow::Compile>(&sub)) {
    auto outcome = co_await compile(std::move(*c), env);
    co_return outcome;
  }
  if (auto* a = std::get_if<workflow::Approve>(&sub)) co_return approve(*a);
  if (auto* v = std::get_if<workflow::Verify>(&sub)) co_return verify(*v);
  if (auto* d = std::get_if<workflow::Diff>(&sub)) co_return diff(*d);
  co_return rebind(std::get<workflow::Rebind>(sub));
}

}  // namespace mirvak::cli
