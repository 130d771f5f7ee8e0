// Default operations of the tool interface.
#include "kernel/model/tool.hpp"

namespace mirvak::kernel::model {

// Supplies the behaviour a tool gets when it overrides only the pure virtual operations. By
// default a call is left unprepared, runs through dispatch_json, raises no objection to other
// calls and offers no recovery.
std::string Tool::effect_evidence_contract() const { return std::string(kOpaqueEvidence); }

// The prepared action is unnamed and dropped here, so a tool whose prepare_action returns one must
// override this too if its run depends on the scope.
boost::asio::awaitable<ToolResult> Tool::dispatch_prepared_json(nlohmann::json arguments, ToolContext context,
                                                                PreparedToolAction) const {
  co_return co_await dispatch_json(std::move(arguments), std::move(context));
}

ActionPreparation Tool::prepare_action(const nlohmann::json& arguments, const ToolContext&) const {
  return UnpreparedAction{arguments};
}

std::chrono::nanoseconds Tool::default_tool_timeout() const { return std::chrono::seconds{60}; }

std::chrono::nanoseconds Tool::runtime_timeout_headroom() const { return std::chrono::nanoseconds{0}; }

std::uint8_t Tool::selection_priority() const { return 0; }

std::optional<std::string> Tool::result_status(std::string_view) const { return std::nullopt; }

std::vector<ToolRecoveryAffordance> Tool::recovery_affordances() const { return {}; }

std::optional<ToolRouteDiagnostic> Tool::competing_call_diagnostic(std::string_view, const nlohmann::json&,
                                                                   const ToolContext&) const {
  return std::nullopt;
}

std::optional<ToolRouteDiagnostic> Tool::retained_route_diagnostic(std::string_view, const nlohmann::json&,
                                                                   const ToolContext&) const {
  return std::nullopt;
}

// Name, description and schema come from the virtual calls, so a tool that overrides those needs
// no definition of its own.
ToolDef Tool::definition() const {
  return ToolDef{ToolFunction{name(), description(), parameters_schema()}, "function"};
}

}  // namespace mirvak::kernel::model
