// The tool registry of a workflow stage child: every tool of the base policy offered, the stage's own
// tools enabled, the file tools confined to the stage workset.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "app/sub_agent/project_tool_scope.hpp"
#include "kernel/error/error.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"

namespace mirvak::app::sub_agent {

class BrowserActionState;

/// The largest growth of the definition JSON the scoped wrappers may add over the base registry.
inline constexpr std::size_t kScopedDefinitionGrowthMaxBytes = 8192;
/// The workset id of a stage registry built without a stage scope.
inline constexpr std::string_view kStageWithoutWorkset = "workflow-stage";

/// The last three inputs of `build_sub_agent_tool_registry_for_project_with_contract`.
struct SubAgentProjectToolInputs {
  /// The stage's workset: confines the file tools that run.
  std::optional<ProjectToolScope> stage_scope;
  /// The policy whose tools are offered; the stage policy when absent.
  std::optional<kernel::model::workflow::StageToolPolicy> declared_policy;
  /// The scope whose patterns the offered definitions state; the stage scope when absent.
  std::optional<ProjectToolScope> contract_scope;
};

struct ProjectToolRegistry {
  kernel::model::ToolRegistry registry;
  /// Present for a browser stage without a declared policy.
  std::shared_ptr<BrowserActionState> browser;
};

/// Stage policy `policy`; stage scope `stage`, declared policy `declared` and contract scope
/// `contract` optional. With none of the three: the base policy's registry unchanged. Otherwise every
/// tool of the base policy (`declared`, else `policy`) wrapped in a `WorkflowContractTool` enabled
/// when `policy` holds it, file tools scoped by `stage`, and playwright_test bound to the browser
/// state. `config` errors: the scoped-definition errors, serialisation failures, and definitions that
/// grow the request by more than 8192 bytes.
[[nodiscard]] std::expected<ProjectToolRegistry, kernel::error::Error>
build_sub_agent_tool_registry_for_project_with_contract(
    kernel::model::workflow::StageToolPolicy policy, const std::optional<ProjectToolScope>& stage,
    std::optional<kernel::model::workflow::StageToolPolicy> declared, const std::optional<ProjectToolScope>& contract);

}  // namespace mirvak::app::sub_agent
