// The common half of the stage wrappers: a tool that shows and times itself as the tool it wraps, so
// each wrapper writes only what it changes.
#pragma once

#include <memory>
#include <utility>

#include "kernel/model/tool.hpp"

namespace mirvak::app::sub_agent {

/// Name, description, schema, effect, timing, priority, route diagnostics and definition come from the
/// wrapped tool; calls and their preparation are the wrapper's own.
class WrappedTool : public kernel::model::Tool {
 public:
  explicit WrappedTool(std::shared_ptr<const kernel::model::Tool> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] kernel::model::EffectClass effect_class() const override;
  [[nodiscard]] std::string effect_evidence_contract() const override;
  [[nodiscard]] std::chrono::nanoseconds default_tool_timeout() const override;
  [[nodiscard]] std::chrono::nanoseconds runtime_timeout_headroom() const override;
  [[nodiscard]] std::uint8_t selection_priority() const override;
  [[nodiscard]] std::optional<kernel::model::ToolRouteDiagnostic> competing_call_diagnostic(
      std::string_view tool_name, const nlohmann::json& arguments,
      const kernel::model::ToolContext& context) const override;
  [[nodiscard]] std::optional<kernel::model::ToolRouteDiagnostic> retained_route_diagnostic(
      std::string_view tool_name, const nlohmann::json& arguments,
      const kernel::model::ToolContext& context) const override;
  [[nodiscard]] kernel::model::ToolDef definition() const override;

  [[nodiscard]] const std::shared_ptr<const kernel::model::Tool>& inner() const { return inner_; }

 protected:
  std::shared_ptr<const kernel::model::Tool> inner_;
};

}  // namespace mirvak::app::sub_agent
