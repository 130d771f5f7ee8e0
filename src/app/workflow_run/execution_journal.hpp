// The workflow session folder on disk: the execution record, the append-only workflow journal and its
// replay into the active stage results and the attempt history.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/error/error.hpp"
#include "kernel/model/workflow/execution_records.hpp"

namespace mirvak::app::workflow_run {

using kernel::model::workflow::ExecutionBinding;
using kernel::model::workflow::ExecutionRebound;
using kernel::model::workflow::ExecutionResumeFact;
using kernel::model::workflow::GateFailureFact;
using kernel::model::workflow::StageAttemptFact;
using kernel::model::workflow::StageResultFact;
using kernel::model::workflow::WorkflowExecution;
using kernel::model::workflow::WorkflowFact;

/// The folder of one run: `home`/"sessions"/"workflow-" + hex SHA-256 of the workflow id, a zero byte
/// and the requirement id. `home` is the program's home folder (`default_home()`).
[[nodiscard]] std::filesystem::path workflow_session_folder(const std::filesystem::path& home,
                                                            std::string_view workflow_id, std::string_view req_id);

/// Lower-case hex SHA-256 of a file's bytes.
/// Failure: "read executable digest input '{path}': {cause}".
[[nodiscard]] std::expected<std::string, Error> sha256_file(const std::filesystem::path& path);
/// The same for the file open at `fd`, read from where it stands to its end; `path` names it in a failure.
[[nodiscard]] std::expected<std::string, Error> sha256_open_file(int fd, const std::filesystem::path& path);

/// Replaces `folder`/"execution.json" with the record as a private file (written in full, flushed,
/// renamed over the target). Failures: "serialize Workflow execution: {}", "write {path}: {cause}".
[[nodiscard]] std::expected<void, Error> write_execution(const std::filesystem::path& folder,
                                                         const WorkflowExecution& execution);

/// Appends one fact (a JSON object) to the journal as its canonical compact text and a line end, in
/// one write, forced to disk. A new journal is a private file (0600): it holds task texts and check
/// output. A torn last line left by a crash is set aside first, so the new fact
/// never lands glued onto it. Failures: "open Workflow evidence journal '{path}': {cause}",
/// "write Workflow evidence journal '{path}': {cause}".
[[nodiscard]] std::expected<void, Error> append_workflow_fact(const std::filesystem::path& journal,
                                                              const nlohmann::json& fact);

/// Where an append of a fact stopped, for a caller that words the failure its own way: the record
/// did not serialise (`cause` is the writer's text), the journal did not open, or the line was not
/// written in full and forced to disk (`cause` is the operating system's text).
struct FactAppendFailure {
  enum class Step { serialize, open, write };
  Step step;
  std::string cause;
};

/// `append_fact` with the failing step instead of a finished text.
[[nodiscard]] std::expected<void, FactAppendFailure> append_fact_step(const std::filesystem::path& journal,
                                                                      const WorkflowFact& fact);

// Typed appends: the record is serialised first ("serialize Workflow evidence: {}"), then appended as
// above with its keys in byte order.
[[nodiscard]] std::expected<void, Error> append_stage_attempt(const std::filesystem::path& journal,
                                                              const StageAttemptFact& fact);
[[nodiscard]] std::expected<void, Error> append_stage_result(const std::filesystem::path& journal,
                                                             const StageResultFact& fact);
[[nodiscard]] std::expected<void, Error> append_gate_failure(const std::filesystem::path& journal,
                                                             const GateFailureFact& fact);
[[nodiscard]] std::expected<void, Error> append_execution_resume(const std::filesystem::path& journal,
                                                                 const ExecutionResumeFact& fact);
[[nodiscard]] std::expected<void, Error> append_execution_binding(const std::filesystem::path& journal,
                                                                  const ExecutionBinding& fact);
[[nodiscard]] std::expected<void, Error> append_execution_rebound(const std::filesystem::path& journal,
                                                                  const ExecutionRebound& fact);
/// Hex SHA-256 of a binding's compact JSON text (the journal's form: keys in byte order), the value a
/// rebound names as `previous_binding_sha256`.
[[nodiscard]] std::expected<std::string, Error> binding_sha256(const ExecutionBinding& binding);

/// Makes the run's folder a private folder (0700), creating it and its "sessions" parent as needed.
/// Failure: "create Workflow session folder '{path}': {cause}".
[[nodiscard]] std::expected<void, Error> ensure_workflow_session_folder(const std::filesystem::path& folder);

[[nodiscard]] std::expected<void, Error> append_fact(const std::filesystem::path& journal, const WorkflowFact& fact);

/// The canonical text a record's digest is taken over: object members sorted by key, compact, arrays in
/// order.
[[nodiscard]] std::expected<std::string, Error> canonical_json_text(const nlohmann::json& value);

/// The workspace path made canonical (absolute, links resolved).
/// Failure: "resolve Workflow workspace '{path}': {cause}".
[[nodiscard]] std::expected<std::filesystem::path, Error> resolve_workflow_workspace(
    const std::filesystem::path& workspace);

/// What a replay of the journal yields.
struct StageResults {
  /// The active result of each stage, by stage id.
  std::map<std::string, StageResultFact> active;
  /// Every attempt, in journal order.
  std::vector<StageAttemptFact> attempts;
};

/// Replays the journal of the run (`workflow_id`, `req_id`). A missing journal yields nothing; an
/// incomplete last line left by a crash is set aside with a notice. Every other fault fails with its text.
[[nodiscard]] std::expected<StageResults, Error> read_stage_results(const std::filesystem::path& journal,
                                                                    std::string_view workflow_id,
                                                                    std::string_view req_id);

}  // namespace mirvak::app::workflow_run
