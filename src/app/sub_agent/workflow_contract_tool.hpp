// Every tool of a stage registry: offered to the model under its stage definition, and refusing
// every call when the stage's own policy does not enable it.
#pragma once

#include <memory>
#include <string>

#include "app/sub_agent/wrapped_tool.hpp"
#include "kernel/model/tool.hpp"

namespace mirvak::app::sub_agent {

/// Read-only after construction.
class WorkflowContractTool final : public WrappedTool {
 public:
  WorkflowContractTool(kernel::model::ToolDef definition, std::string workset_id,
                       std::shared_ptr<const kernel::model::Tool> inner, bool enabled);

  [[nodiscard]] nlohmann::json parameters_schema() const override;
  /// Disabled: a not-executed tool error carrying the availability refusal; the wrapped tool never runs.
  [[nodiscard]] boost::asio::awaitable<kernel::model::ToolResult> dispatch_json(
      nlohmann::json arguments, kernel::model::ToolContext context) const override;
  [[nodiscard]] boost::asio::awaitable<kernel::model::ToolResult> dispatch_prepared_json(
      nlohmann::json arguments, kernel::model::ToolContext context,
      kernel::model::PreparedToolAction action) const override;
  /// Enabled: the wrapped tool's. Disabled: "tool_not_enabled_in_current_stage" with access "execute".
  [[nodiscard]] kernel::model::ActionPreparation prepare_action(
      const nlohmann::json& arguments, const kernel::model::ToolContext& context) const override;
  [[nodiscard]] std::vector<kernel::model::ToolRecoveryAffordance> recovery_affordances() const override;
  [[nodiscard]] kernel::model::ToolDef definition() const override { return definition_; }

  [[nodiscard]] bool enabled() const { return enabled_; }

 private:
  [[nodiscard]] kernel::model::ToolActionBoundary unavailable() const;

  kernel::model::ToolDef definition_;
  std::string workset_id_;
  bool enabled_;
};

}  // namespace mirvak::app::sub_agent
