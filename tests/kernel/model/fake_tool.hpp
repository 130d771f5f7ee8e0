// A configurable tool for registry and interface tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kernel/model/tool.hpp"

namespace mirvak::kernel::model::testing {

// Implements Tool with fixed answers so that a test can predict what its caller gets. The
// constructor stores the values the simple getters return, and dispatch echoes its name, arguments
// and session as one string. The two public members stay empty until a test fills them to make the
// tool offer affordances or object to a call.
class FakeTool : public Tool {
 public:
  explicit FakeTool(std::string name, EffectClass effect = EffectClass::non_observation, std::string description = "d")
      : name_(std::move(name)), description_(std::move(description)), effect_(effect) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  nlohmann::json parameters_schema() const override { return {{"type", "object"}}; }
  EffectClass effect_class() const override { return effect_; }
  boost::asio::awaitable<ToolResult> dispatch_json(nlohmann::json arguments, ToolContext context) const override {
    co_return name_ + ":" + arguments.dump() + ":" + context.session_id;
  }
  std::vector<ToolRecoveryAffordance> recovery_affordances() const override { return affordances; }
  std::optional<ToolRouteDiagnostic> competing_call_diagnostic(std::string_view tool_name, const nlohmann::json&,
                                                               const ToolContext&) const override {
    // Unset means no objection. The code carries this tool's own name, so a test can tell which
    // tool objected.
    if (objects_to && *objects_to == tool_name) return ToolRouteDiagnostic{.code = name_};
    return std::nullopt;
  }

  std::vector<ToolRecoveryAffordance> affordances;
  std::optional<std::string> objects_to;

 private:
  std::string name_;
  std::string description_;
  EffectClass effect_;
};

}  // namespace mirvak::kernel::model::testing
