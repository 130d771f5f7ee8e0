// What a REPL or phone workflow request shows: the approved workflow it may run, the printed report,
// the assistant answer kept in the conversation history and the guidance listing the workflows.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"
#include "workflow_compiler/ir_checks.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"

namespace mirvak::app::workflow_run {

/// The approved workflow a request names: the IR of ".mirvak/workflows/{id}/workflow.ir.json" when
/// its lock verifies and the user's home holds the approval record for this workspace that covers
/// what `cover` gives for that IR (`approval_cover_sha256`: the scaffold contract and the files the
/// workflow runs).
/// Failures: "workflow id '{}' is not a workflow folder name" (empty, ".", "..", or a path),
/// "workflow IR not found at {}: {}" (one its mode keeps from this user goes on "; no stage ran: once
/// `chmod u+rw {}` lets this user read it, make the request again"), "workflow IR parse: {}", "workflow IR
/// schema invalid: {}",
/// "workflow approval: {}" (no lock, another lock, no approval record naming the home folder, a
/// record older than the scaffold binding, a changed scaffold contract or run file, or an approval
/// withdrawn because a stage changed files outside its write workset, naming them), and
/// "workflow IR at {} declares workflow_id '{}', not '{}'".
[[nodiscard]] std::expected<kernel::model::workflow::WorkflowIR, Error> load_approved_workflow(
    const std::filesystem::path& workspace, const std::filesystem::path& home, std::string_view workflow_id,
    const workflow_compiler::ApprovalCover& cover);
/// The same with one digest whatever the IR.
[[nodiscard]] std::expected<kernel::model::workflow::WorkflowIR, Error> load_approved_workflow(
    const std::filesystem::path& workspace, const std::filesystem::path& home, std::string_view workflow_id,
    const std::optional<std::string>& cover_sha256);

struct WorkflowStageReport {
  std::string stage_id;
  std::optional<std::string> final_text;
};

struct WorkflowHalt {
  std::string stage_id;
  std::string reason;
  /// The model error that failed the stage's last attempt: printed with the reason, never kept in
  /// the conversation or a record.
  std::optional<std::string> model_error;
};

/// The stage results in IR order and an optional halt.
struct WorkflowReport {
  std::vector<WorkflowStageReport> stages;
  std::optional<WorkflowHalt> halt;
  /// What the request judged before it began: a stage a kill left unjudged whose change withdrew an
  /// approval. Told before anything else.
  std::vector<std::string> judged;
};

/// A run's result: the report, or the execution error text.
using WorkflowRunResult = std::expected<WorkflowReport, Error>;

/// The text after the last "</think>" (all of it when there is none), trimmed.
[[nodiscard]] std::string visible_stage_text(std::string_view text);

/// `text` with its terminal control characters written visibly (line feeds and tabs kept): every
/// text a workflow run prints goes through it.
[[nodiscard]] std::string terminal_safe(std::string_view text);

/// Prints the report, made terminal-safe: what the request judged first on `err`, stage texts on `out`; "workflow halted at {}: {}\n" (with
/// "; model error: {}" before the line end when a model error failed the stage) or "workflow execution
/// failed: {}\n" on `err`. False when the workflow did not complete.
bool print_workflow_report(const WorkflowRunResult& result, std::ostream& out, std::ostream& err);

/// The assistant answer: "Workflow execution failed: {}"; else what the request judged, the stage texts, then
/// "Workflow halted at {}: {}" or, with neither, "Workflow completed.", joined by a blank line.
[[nodiscard]] std::string workflow_history_response(const WorkflowRunResult& result);

/// "Connected. ..." with one "- @workflow:{} @task:<task-id> <request>" line per approved workflow of
/// the workspace; nothing without any.
[[nodiscard]] std::optional<std::string> workflow_guidance(const std::filesystem::path& workspace,
                                                           const std::filesystem::path& home);

}  // namespace mirvak::app::workflow_run
