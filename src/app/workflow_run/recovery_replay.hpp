// Rebuilding where a run stopped from the process facts of its recovery journal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"
#include "app/workflow_run/fact_kind.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"

namespace mirvak::app::workflow_run {

using kernel::model::workflow::WorkflowIR;

/// The state a replay of the recovery journal rebuilds.
struct ResumeState {
  std::vector<std::string> completed_stages;
  std::optional<std::string> current_stage;
  std::map<std::string, std::string> boundary;
  std::map<std::string, std::string> retained_child;
  std::optional<std::string> acceptance_feedback;
  std::optional<std::string> terminal_text;
  std::uint32_t retry_index = 0;
  bool attempt_finished = false;
  bool attempt_exhausted = false;
  bool fresh_child = false;
  bool execution_completed = false;
  std::optional<FactKind> last_kind;
  // Found at the end of the journal.
  std::optional<std::string> pending_boundary;
  bool interrupted = false;
};

/// Replays the process facts of `journal` (a missing journal replays nothing). Every fault of a line
/// fails the replay with its text (`InvalidRecord`, or `IdentityMismatch` for a fact of another run;
/// `Io` when the journal cannot be read). The end-of-journal rules other than the completion and
/// repair checks are applied (pending boundary, interruption, fresh child, stage prefix).
[[nodiscard]] std::expected<ResumeState, Error> replay_recovery_journal(const std::filesystem::path& journal,
                                                                        const WorkflowIR& ir,
                                                                        std::string_view workflow_id,
                                                                        std::string_view req_id);

/// The stages the state names: those with a retained child, then those with a boundary.
[[nodiscard]] std::vector<std::string> named_recovery_stages(const ResumeState& state);

}  // namespace mirvak::app::workflow_run
