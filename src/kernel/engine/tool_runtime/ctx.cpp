// Tool runtime settings, policy decisions and the per-call context.
#include "kernel/engine/tool_runtime/ctx.hpp"

#include <utility>

namespace mirvak::kernel::engine::tool_runtime {

// Carries the configured limits into the tool runtime and bridges two forms of policy answer: the
// plain port's optional allow-or-deny and the engine's three-way decision. Decisions pass in
// either direction, and a Reject survives only on the path that never goes through the plain form.
// The last function binds an already decided action to a context.
ToolRuntimeConfig ToolRuntimeConfig::from_tools_cfg(const model::ToolsCfg& tools) {
  ToolRuntimeConfig config;
  config.large_argument_tools = tools.applies_to;
  config.offload_dir_name = tools.offload_dir_name;
  config.max_input_chars = tools.max_input_chars;
  config.offload_threshold_chars = tools.tool_args_offload_chars;
  config.reject_oversized_input = tools.enforce_cap;
  config.replace_offloaded_args = tools.offload_keep_digest_only;
  return config;
}

std::optional<ports::PolicyDecision> ActionPolicyPort::decide(const ports::ProposedToolAction& action) const {
  PolicyDecision decision = decide_action(action.tool_name, action.args);
  // An empty optional means no objection, which `decide_policy` reads back as Allow.
  if (std::holds_alternative<policy::Allow>(decision)) return std::nullopt;
  if (const auto* deny = std::get_if<policy::Deny>(&decision)) return ports::PolicyDecision{false, deny->reason};
  // Only the boundary's code fits the plain form; the rest of the boundary is dropped here.
  return ports::PolicyDecision{false, std::get<policy::Reject>(decision).boundary.code};
}

PolicyDecision decide_policy(const ports::PolicyPort& policy, const std::string& session_id, std::uint32_t turn,
                             const std::string& tool_name, const nlohmann::json& arguments) {
  // This check has to come first: going through `decide` would flatten a Reject into a Deny.
  if (const auto* action_policy = dynamic_cast<const ActionPolicyPort*>(&policy)) {
    return action_policy->decide_action(tool_name, arguments);
  }
  auto decision = policy.decide(ports::ProposedToolAction{session_id, turn, tool_name, arguments});
  if (!decision || decision->allowed) return policy::Allow{};
  return policy::Deny{decision->reason};
}

// Callable only on an rvalue, because the context is moved out into the result.
ToolRuntimeCtx ToolRuntimeCtx::with_prepared_action(model::PreparedToolAction action, PolicyDecision decision) && {
  prepared_action = std::move(action);
  fixed_decision = std::move(decision);
  return std::move(*this);
}

}  // namespace mirvak::kernel::engine::tool_runtime
