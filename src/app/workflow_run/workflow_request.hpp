// A workflow request typed in the REPL or sent from the phone: the approved workflow run from the
// session, with the request and its outcome kept in the session's conversation history.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/error.hpp"
#include "app/workflow_run/stage_executor.hpp"
#include "app/workflow_run/workflow_history.hpp"
#include "app/workflow_run/workflow_progress.hpp"
#include "app/workflow_run/workflow_report.hpp"
#include "kernel/async/cancellation_token.hpp"

namespace mirvak::app::workflow_run {

/// What a request needs of the session that runs it.
struct WorkflowRequestEnv {
  std::filesystem::path workspace;
  /// The program's home folder (`default_home()`): approvals, sessions, the vault.
  std::filesystem::path home;
  /// The session the request was typed in; the parent of every stage child.
  std::string parent_session_id;
  std::shared_ptr<const WorkflowHistory> history;
  /// The model settings of the stage children, built for each run from the session's configuration.
  std::function<std::expected<StageRunSettings, Error>()> stage_settings;
  /// The session's shared failure flag: set when a workflow does not complete.
  std::shared_ptr<std::atomic<bool>> failed;
  /// The program file whose digest binds the execution; the running program when empty.
  std::filesystem::path executable;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  /// A front end drawing the run as it goes; the streams above still take the report.
  WorkflowRunWatch watch;
  std::chrono::milliseconds script_limit = kScriptGateLimit;
  std::chrono::milliseconds check_limit = kScaffoldCheckLimit;
  /// Cancelled when the session is stopped (Ctrl-C, a termination request): the stage child's turn
  /// is cancelled and the run ends where it stopped, as a killed run would, so the same request
  /// resumes it; a run that has not started yet does not start.
  kernel::async::CancellationToken cancel;
};

enum class WorkflowRequestHandling { NotWorkflow, Handled };

/// Runs `line` when it is a workflow request, to its end. A parse error or a failure to keep the
/// request in the history is the error ("workflow input persistence failed: {}"); every later failure
/// is the run's execution error, printed, answered in the history and flagged, and the line counts as
/// handled. `line_txn`, when given, is the transaction id the request takes in the history.
[[nodiscard]] std::expected<WorkflowRequestHandling, Error> run_workflow_request(
    const WorkflowRequestEnv& env, std::string_view line, const std::optional<std::string>& line_txn = std::nullopt);

/// Steps 3 to 10 alone: the run of an already recorded request.
[[nodiscard]] WorkflowRunResult run_workflow(const WorkflowRequestEnv& env, std::string_view workflow_id,
                                             std::string_view req_id, std::string_view task);

}  // namespace mirvak::app::workflow_run
