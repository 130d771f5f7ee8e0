// Building a stage child's registry from its tool policy and workset.
#include "app/sub_agent/project_tool_registry.hpp"

#include "app/sub_agent/browser_action_state.hpp"
#include "app/sub_agent/browser_playwright_tool.hpp"
#include "app/sub_agent/project_scoped_tool.hpp"
#include "app/sub_agent/sub_agent_registry.hpp"
#include "app/sub_agent/workflow_contract_tool.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/tool.hpp"

namespace mirvak::app::sub_agent {
namespace {

using kernel::error::Error;

// Byte size of the registry's definitions as JSON. The builder calls it once for the base and once
// for the wrapped registry and compares the two. The error is the bare serializer text, so each
// caller adds which of the two registries failed.
std::expected<std::size_t, std::string> project_definitions_size(const kernel::model::ToolRegistry& registry) {
  auto text = kernel::json::to_json(registry.definitions());
  if (!text) return std::unexpected(text.error().message);
  return text->size();
}

}  // namespace

std::expected<ProjectToolRegistry, Error> build_sub_agent_tool_registry_for_project_with_contract(
    kernel::model::workflow::StageToolPolicy policy, const std::optional<ProjectToolScope>& stage,
    std::optional<kernel::model::workflow::StageToolPolicy> declared, const std::optional<ProjectToolScope>& contract) {
  // `base` decides which tools are offered and `enabled_tools` which of them may run. With policy
  // ReadOnly and declared FileOnly, read_file is offered and enabled, write_file and edit are
  // offered but disabled, and grep is absent because the loop below walks only the base names.
  kernel::model::ToolRegistry base = stage_policy_registry(declared ? *declared : policy);
  const kernel::model::ToolRegistry enabled_tools = stage_policy_registry(policy);
  // This return comes before any browser state is made, so a Browser policy with none of the three
  // inputs also gets a null `browser`.
  if (!stage && !declared && !contract) return ProjectToolRegistry{std::move(base), nullptr};

  auto base_size = project_definitions_size(base);
  if (!base_size) return std::unexpected(Error::config("serialize base Tool definitions: " + base_size.error()));

  std::shared_ptr<BrowserActionState> browser;
  // One state object is shared by the scoped file tools, the playwright_test wrapper and the
  // caller. It stays null under a declared policy, and playwright_test is then wrapped without it.
  if (policy == kernel::model::workflow::StageToolPolicy::Browser && !declared) {
    browser = std::make_shared<BrowserActionState>();
  }
  // The two scopes have separate jobs: `offered_scope` shapes the definition the model reads,
  // while `stage` confines the tool that runs.
  const std::optional<ProjectToolScope>& offered_scope = contract ? contract : stage;
  const std::string workset_id = stage ? stage->workset_id() : std::string(kStageWithoutWorkset);

  kernel::model::ToolRegistry built;
  for (const auto& name : base.names()) {
    std::shared_ptr<const kernel::model::Tool> tool = base.get(name);
    kernel::model::ToolDef offered = tool->definition();
    if (offered_scope && offered_scope->access_for(name)) {
      // Only the definition is taken from this result and its tool is dropped, so no browser state
      // is passed.
      auto scoped = validate_project_tool_contract(tool, *offered_scope, nullptr);
      if (!scoped) return std::unexpected(std::move(scoped.error()));
      offered = std::move(scoped->definition);
    }
    const bool enabled = enabled_tools.get(name) != nullptr;
    std::shared_ptr<const kernel::model::Tool> wrapped = tool;
    if (stage && stage->access_for(name)) {
      auto scoped = validate_project_tool_contract(tool, *stage, browser);
      if (!scoped) return std::unexpected(std::move(scoped.error()));
      wrapped = std::move(scoped->tool);
    } else if (enabled && name == "playwright_test" && browser && stage) {
      wrapped = std::make_shared<BrowserPlaywrightTool>(*stage, tool, browser);
    }
    built.register_tool(
        std::make_shared<WorkflowContractTool>(std::move(offered), workset_id, std::move(wrapped), enabled));
  }

  auto built_size = project_definitions_size(built);
  if (!built_size)
    return std::unexpected(Error::config("serialize project-scoped Tool definitions: " + built_size.error()));
  // The sizes are unsigned, so a plain subtraction would wrap to a huge number if wrapping made
  // the definitions smaller. A base of 9000 bytes and a result of 17192 add 8192 and pass; one
  // byte more is refused.
  const std::size_t added = *built_size > *base_size ? *built_size - *base_size : 0;
  if (added > kScopedDefinitionGrowthMaxBytes) {
    return std::unexpected(Error::config("project-scoped Tool definition metadata adds " + std::to_string(added) +
                                         " bytes, exceeding the " + std::to_string(kScopedDefinitionGrowthMaxBytes) +
                                         "-byte request bound; split the stage workset before running the Workflow"));
  }
  return ProjectToolRegistry{std::move(built), std::move(browser)};
}

}  // namespace mirvak::app::sub_agent
