// The stage-availability wrapper every tool of a stage registry wears.
#include "app/sub_agent/workflow_contract_tool.hpp"

#include <utility>

#include "kernel/json/json.hpp"

namespace mirvak::app::sub_agent {

// Puts a stage's own definition in front of a wrapped tool and gates every call on a flag fixed at
// construction. While enabled, preparation, both dispatch paths and the recovery affordances go on
// to the inner tool. While disabled, preparation returns a boundary, and both dispatches end in a
// not-executed error that carries the same boundary as JSON. What is not overridden here, such as
// name and timing, comes from WrappedTool.
WorkflowContractTool::WorkflowContractTool(kernel::model::ToolDef definition, std::string workset_id,
                                           std::shared_ptr<const kernel::model::Tool> inner, bool enabled)
    : WrappedTool(std::move(inner)),
      definition_(std::move(definition)),
      workset_id_(std::move(workset_id)),
      enabled_(enabled) {}

// Read from the stage definition, so the schema agrees with what definition() returns rather than
// with the inner tool's own.
nlohmann::json WorkflowContractTool::parameters_schema() const { return definition_.function.parameters; }

std::vector<kernel::model::ToolRecoveryAffordance> WorkflowContractTool::recovery_affordances() const {
  if (!enabled_) return {};
  return inner_->recovery_affordances();
}

// The one source of the refusal, so a refused preparation and a refused dispatch report the same
// kind, code, scope and tool name.
kernel::model::ToolActionBoundary WorkflowContractTool::unavailable() const {
  kernel::model::ToolActionBoundary boundary;
  boundary.kind = "workflow_stage_tool_availability";
  boundary.code = "tool_not_enabled_in_current_stage";
  boundary.scope_id = workset_id_;
  boundary.access = "execute";
  boundary.tool = inner_->name();
  return boundary;
}

kernel::model::ActionPreparation WorkflowContractTool::prepare_action(const nlohmann::json& arguments,
                                                                      const kernel::model::ToolContext& context) const {
  if (!enabled_) return unavailable();
  return inner_->prepare_action(arguments, context);
}

boost::asio::awaitable<kernel::model::ToolResult> WorkflowContractTool::dispatch_json(
    nlohmann::json arguments, kernel::model::ToolContext context) const {
  // Checked again here, because a caller may dispatch without having prepared the action first.
  if (!enabled_) {
    co_return std::unexpected(kernel::error::Error::tool_not_executed(kernel::json::to_json_lossy(unavailable())));
  }
  const auto inner = inner_;  // kept alive across the wait
  co_return co_await inner->dispatch_json(std::move(arguments), std::move(context));
}

boost::asio::awaitable<kernel::model::ToolResult> WorkflowContractTool::dispatch_prepared_json(
    nlohmann::json arguments, kernel::model::ToolContext context, kernel::model::PreparedToolAction action) const {
  if (!enabled_) {
    co_return std::unexpected(kernel::error::Error::tool_not_executed(kernel::json::to_json_lossy(unavailable())));
  }
  const auto inner = inner_;  // kept alive across the wait
  co_return co_await inner->dispatch_prepared_json(std::move(arguments), std::move(context), std::move(action));
}

}  // namespace mirvak::app::sub_agent
