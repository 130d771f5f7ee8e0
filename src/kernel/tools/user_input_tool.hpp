// request_user_input: the model stops and asks the person behind the session a short question
// form. It exists only where a human-interaction port exists, so it is not a default tool.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kernel/model/tool.hpp"

namespace mirvak::kernel::ports {
class HumanInteractionPort;
}
namespace mirvak::kernel::model {
class ToolRegistry;
}

namespace mirvak::kernel::tools {

/// Decodes and checks the form, waits for the port's answers, checks them against the form and
/// returns {"answers":...,"status":"answered"}. Stateless apart from the shared port.
class RequestUserInputTool final : public model::Tool {
 public:
  /// `port` must not be null.
  explicit RequestUserInputTool(std::shared_ptr<ports::HumanInteractionPort> port) : port_(std::move(port)) {}

  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] std::chrono::nanoseconds default_tool_timeout() const override;
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;

 private:
  std::shared_ptr<ports::HumanInteractionPort> port_;
};

/// Files request_user_input over `port` in `registry`; files nothing when `port` is null.
void register_user_input_tool(model::ToolRegistry& registry, std::shared_ptr<ports::HumanInteractionPort> port);

}  // namespace mirvak::kernel::tools
