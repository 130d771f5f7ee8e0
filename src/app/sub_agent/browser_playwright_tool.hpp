// playwright_test in a browser-policy stage: a run is admitted only while no write is pending, and
// its status decides whether the next action must be a repair write.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/sub_agent/project_tool_scope.hpp"
#include "app/sub_agent/wrapped_tool.hpp"
#include "kernel/model/tool.hpp"

namespace mirvak::app::sub_agent {

class BrowserActionState;

/// The "status" string of a test result text; none for an error, a text that is not JSON or a value
/// without a string "status".
[[nodiscard]] std::optional<std::string> playwright_result_status(const kernel::model::ToolResult& result);

/// Read-only after construction; the browser state is shared and guards itself.
class BrowserPlaywrightTool final : public WrappedTool {
 public:
  BrowserPlaywrightTool(ProjectToolScope scope, std::shared_ptr<const kernel::model::Tool> inner,
                        std::shared_ptr<BrowserActionState> browser);

  /// The wrapped run, then the state follows its status; the outcome passes on unchanged.
  [[nodiscard]] boost::asio::awaitable<kernel::model::ToolResult> dispatch_json(
      nlohmann::json arguments, kernel::model::ToolContext context) const override;
  /// The browser state's admission (no target), then the wrapped tool's preparation.
  [[nodiscard]] kernel::model::ActionPreparation prepare_action(
      const nlohmann::json& arguments, const kernel::model::ToolContext& context) const override;

 private:
  ProjectToolScope scope_;
  std::shared_ptr<BrowserActionState> browser_;
};

}  // namespace mirvak::app::sub_agent
