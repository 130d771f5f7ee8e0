// Engine events of a hosted session as phone projections: turn status, streamed and committed
// assistant text, tool plans and results, file changes, model retries and failures, usage, steering.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/companion/projection/planned_projection.hpp"
#include "app/companion/projection/tool_target.hpp"

namespace mirvak::kernel::model {
struct CoreEvent;
}  // namespace mirvak::kernel::model

namespace mirvak::app::companion::projection {

/// What one engine event asks of the gateway, in order: remember a tool target, queue the
/// projections, and after the first of them forget a tool target (and, for a tool that finished
/// "ok", queue a fileChangeSummary when the forgotten target had a path).
struct CoreEventPlan {
  std::vector<PlannedProjection> projections;
  /// (tool call or execution id, target) to remember before queueing.
  std::optional<std::pair<std::string, ToolTarget>> remember;
  /// The execution id whose target is forgotten once the first projection is queued.
  std::optional<std::string> forget;
  /// The forgotten target's path becomes a fileChangeSummary.
  bool file_change = false;
  /// "turn-{}" for the fileChangeSummary.
  std::string turn_id;
};

/// The plan of one event; events the phone is not shown give an empty plan.
[[nodiscard]] CoreEventPlan plan_core_event(const kernel::model::CoreEvent& event);

/// The fileChangeSummary of a finished tool whose remembered target had a path.
[[nodiscard]] PlannedProjection file_change_summary(const std::string& turn_id, const std::string& execution_id,
                                                    const ToolTarget& target);

}  // namespace mirvak::app::companion::projection
