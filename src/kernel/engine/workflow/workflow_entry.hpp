// Recognising a workflow request ("@workflow:" and "@task:" markers) in a prompt.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mirvak::kernel::engine {

/// A prompt read as a workflow request, or as plain text when it names no workflow.
struct WorkflowEntry {
  enum class Kind { Plain, Workflow };

  Kind kind = Kind::Plain;
  /// Plain: the prompt unchanged. Workflow: the prompt without its markers, blanks collapsed.
  std::string task;
  std::string workflow_id;
  std::string req_id;

  friend bool operator==(const WorkflowEntry&, const WorkflowEntry&) = default;
};

/// Reads the "@workflow:" and "@task:" markers of `text`. Errors: "multiple @workflow markers
/// (ambiguous)", "workflow requires a @task:<req-id>", "multiple @task markers (ambiguous)", and
/// "requirement id '{}' is not allowed: ..." for ".", ".." and ids that begin with "-".
[[nodiscard]] std::expected<WorkflowEntry, std::string> parse_entry(std::string_view text);

}  // namespace mirvak::kernel::engine
