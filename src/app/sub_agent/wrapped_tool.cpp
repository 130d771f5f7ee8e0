// What every stage wrapper takes from the tool it wraps.
#include "app/sub_agent/wrapped_tool.hpp"

namespace mirvak::app::sub_agent {

// Answers each descriptive query by asking the wrapped tool at that moment; nothing is cached. The
// inner tool is used without a null check, so a wrapper must be built around a real one. Calls and
// their preparation are not forwarded here and are left to the derived wrapper.
std::string WrappedTool::name() const { return inner_->name(); }
std::string WrappedTool::description() const { return inner_->description(); }
nlohmann::json WrappedTool::parameters_schema() const { return inner_->parameters_schema(); }
kernel::model::EffectClass WrappedTool::effect_class() const { return inner_->effect_class(); }
std::string WrappedTool::effect_evidence_contract() const { return inner_->effect_evidence_contract(); }
std::chrono::nanoseconds WrappedTool::default_tool_timeout() const { return inner_->default_tool_timeout(); }
std::chrono::nanoseconds WrappedTool::runtime_timeout_headroom() const { return inner_->runtime_timeout_headroom(); }
std::uint8_t WrappedTool::selection_priority() const { return inner_->selection_priority(); }
// A wrapper that shows its own definition has to override this and parameters_schema() together,
// since each asks the inner tool separately.
kernel::model::ToolDef WrappedTool::definition() const { return inner_->definition(); }

std::optional<kernel::model::ToolRouteDiagnostic> WrappedTool::competing_call_diagnostic(
    std::string_view tool_name, const nlohmann::json& arguments, const kernel::model::ToolContext& context) const {
  // The name is passed on as the caller gave it, not replaced by the inner tool's.
  return inner_->competing_call_diagnostic(tool_name, arguments, context);
}

std::optional<kernel::model::ToolRouteDiagnostic> WrappedTool::retained_route_diagnostic(
    std::string_view tool_name, const nlohmann::json& arguments, const kernel::model::ToolContext& context) const {
  return inner_->retained_route_diagnostic(tool_name, arguments, context);
}

}  // namespace mirvak::app::sub_agent
