// The tools a child session sees: the parent's registry narrowed by the child's grant, or the
// registry of a workflow stage's tool policy.
#pragma once

#include <expected>
#include <optional>

#include "kernel/error/error.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"
#include "kernel/model/sub_agent.hpp"

namespace mirvak::app::sub_agent {

/// Without a grant the registry unchanged. Otherwise the grant's validation error, `config` "sub-agent
/// authority names unavailable Tool '{}'" for the first listed name the registry lacks, or a new registry
/// sharing the tool objects the grant's tool list and capabilities admit.
[[nodiscard]] std::expected<kernel::model::ToolRegistry, kernel::error::Error> apply_sub_agent_authority(
    const kernel::model::ToolRegistry& registry, const std::optional<kernel::ports::SubAgentAuthorityGrant>& grant);

/// The default registry for Full; otherwise a registry of the policy's tools taken from it.
[[nodiscard]] kernel::model::ToolRegistry stage_policy_registry(kernel::model::workflow::StageToolPolicy policy);

}  // namespace mirvak::app::sub_agent
