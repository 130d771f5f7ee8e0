// A file tool confined to a stage workset: the model names a declared scope and a relative target,
// and each call is classified, normalised and checked against the workset before it runs.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/sub_agent/project_tool_scope.hpp"
#include "kernel/error/error.hpp"
#include "app/sub_agent/wrapped_tool.hpp"
#include "kernel/model/tool.hpp"

namespace mirvak::app::sub_agent {

class BrowserActionState;

/// Read-only after construction; the browser state, when given, is shared with the run's other
/// wrappers and guards itself.
class ProjectScopedTool final : public WrappedTool {
 public:
  ProjectScopedTool(kernel::model::ToolDef definition, ProjectToolScope scope,
                    std::shared_ptr<const kernel::model::Tool> inner, std::shared_ptr<BrowserActionState> browser);

  [[nodiscard]] nlohmann::json parameters_schema() const override;
  /// Unprepared calls are checked as prepared ones would be: a refusal comes back as a
  /// not-executed tool error carrying the refusal, and the wrapped tool never sees a free path.
  [[nodiscard]] boost::asio::awaitable<kernel::model::ToolResult> dispatch_json(
      nlohmann::json arguments, kernel::model::ToolContext context) const override;
  /// The wrapped tool's; a finished edit or write_file is then reported to the browser state.
  [[nodiscard]] boost::asio::awaitable<kernel::model::ToolResult> dispatch_prepared_json(
      nlohmann::json arguments, kernel::model::ToolContext context,
      kernel::model::PreparedToolAction action) const override;
  /// The scope checks, then the browser state's admission.
  [[nodiscard]] kernel::model::ActionPreparation prepare_action(
      const nlohmann::json& arguments, const kernel::model::ToolContext& context) const override;
  /// The scope's declared-output routes for write_file; none otherwise.
  [[nodiscard]] std::vector<kernel::model::ToolRecoveryAffordance> recovery_affordances() const override;
  [[nodiscard]] kernel::model::ToolDef definition() const override { return definition_; }

 private:
  kernel::model::ToolDef definition_;
  ProjectToolScope scope_;
  std::shared_ptr<BrowserActionState> browser_;
};

struct ScopedToolContract {
  kernel::model::ToolDef definition;
  std::shared_ptr<ProjectScopedTool> tool;
};

/// The scoped definition of a file tool ("path" replaced by "scope" and, except for glob, "relative")
/// and its wrapper. `config` errors: no access mapping, a drifted definition name, parameters that
/// are not an object with a properties map and a required array, no "path" property, or a glob
/// without a "pattern" property.
[[nodiscard]] std::expected<ScopedToolContract, kernel::error::Error> validate_project_tool_contract(
    std::shared_ptr<const kernel::model::Tool> tool, const ProjectToolScope& scope,
    std::shared_ptr<BrowserActionState> browser);

}  // namespace mirvak::app::sub_agent
