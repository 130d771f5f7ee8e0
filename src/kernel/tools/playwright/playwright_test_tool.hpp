// playwright_test: the model-callable tool that owns Playwright execution in a project.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/model/tool.hpp"
#include "kernel/tools/playwright/resolution.hpp"
#include "kernel/tools/playwright/run_protocol.hpp"

namespace mirvak::kernel::tools::playwright {

inline constexpr std::uint64_t kDefaultTimeoutSecs = 120;
inline constexpr std::uint64_t kMaxTimeoutSecs = 530;
inline constexpr std::uint64_t kTimeoutHeadroomSecs = 70;

/// One object per registry serves every call through it; its run lock, preflight registry,
/// failure cache and adjacent-validation registry live as long as the object. Thread safety:
/// calls may overlap; runs are serialised by the run lock and shared state is guarded.
class PlaywrightTestTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  /// Checks the arguments, resolves the project and runs it; a project without a local Playwright
  /// gives the `not_configured` document. Errors before the run, all not executed: "invalid
  /// playwright_test arguments: {decoder's text}", "playwright_test timeout_secs must be between 1
  /// and 530", the resolution errors; then those of `execute_playwright_run`.
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
  [[nodiscard]] std::chrono::nanoseconds default_tool_timeout() const override;
  [[nodiscard]] std::chrono::nanoseconds runtime_timeout_headroom() const override;
  /// The result document's "status" ("test_failed", "not_configured", ...) unless it is "passed".
  [[nodiscard]] std::optional<std::string> result_status(std::string_view output) const override;
  /// A bash call that runs Playwright is routed here.
  [[nodiscard]] std::optional<model::ToolRouteDiagnostic> competing_call_diagnostic(
      std::string_view tool_name, const nlohmann::json& arguments, const model::ToolContext& context) const override;
  [[nodiscard]] std::optional<model::ToolRouteDiagnostic> retained_route_diagnostic(
      std::string_view tool_name, const nlohmann::json& arguments, const model::ToolContext& context) const override;

 private:
  // The tool is shared as a const object; these are its only mutable state.
  mutable AdjacentRegistry adjacent_;
  mutable PlaywrightRunState runs_;
};

}  // namespace mirvak::kernel::tools::playwright
