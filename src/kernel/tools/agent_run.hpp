// agent_run: starts a sub-agent through the session's spawner and reports how the child ended.
#pragma once

#include <chrono>
#include <cstdint>

#include "kernel/model/tool.hpp"

namespace mirvak::kernel::tools {

/// Sessions at this depth or deeper may not spawn.
inline constexpr std::uint8_t kSubAgentDepthCap = 8;

/// Checks the depth and the parent's authoritative inventory and registry, then hands one spawn request
/// to the `SubAgentSpawner` of its context. A spawn refused before the parent journaled its fork fact
/// changed nothing and fails as not executed; a failure after it fails as "sub-agent spawn failed: {}".
class AgentRunTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  /// None: a long child is not cut off unless the call asks for a time-out.
  [[nodiscard]] std::chrono::nanoseconds default_tool_timeout() const override;
  /// On success: {"aborted_by_orchestrator","error","final_response","stats","sub_session_id"} as
  /// compact JSON with sorted keys.
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
};

}  // namespace mirvak::kernel::tools
