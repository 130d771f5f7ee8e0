// get_goal, create_goal and update_goal: the model's view of the session's durable goal. The
// tools change the goal only by committing interaction facts through the session.
#pragma once

#include <optional>
#include <string>

#include "kernel/model/interaction_projection.hpp"
#include "kernel/model/tool.hpp"

namespace mirvak::kernel::tools {

/// The result of every goal tool: {"goal":null} or {"goal":{...}} as compact JSON, keys sorted.
[[nodiscard]] std::string goal_json(const std::optional<model::SessionGoal>& goal);

class GetGoalTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
};

/// Fails while an unfinished goal exists.
class CreateGoalTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
};

/// Marks the goal complete or blocked; everything else stays with the user.
class UpdateGoalTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
};

}  // namespace mirvak::kernel::tools
