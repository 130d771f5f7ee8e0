// The interface every model-callable tool implements, with the defaults most tools take.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"
#include "kernel/model/feedback.hpp"
#include "kernel/model/message.hpp"
#include "kernel/model/tool_context.hpp"

namespace mirvak::kernel::model {

/// The result of a dispatch: the text the model reads, or a kernel error.
using ToolResult = std::expected<std::string, error::Error>;

/// A scoped action a tool prepared: what the call may touch and the rewritten arguments.
struct PreparedToolAction {
  std::string scope_digest;
  std::string access;
  std::string scope_ref;
  std::string normalized_target;
  nlohmann::json normalized_arguments;
  friend bool operator==(const PreparedToolAction&, const PreparedToolAction&) = default;
};

/// No preparation: the call's arguments go to `dispatch_json` unchanged.
struct UnpreparedAction {
  nlohmann::json arguments;
  friend bool operator==(const UnpreparedAction&, const UnpreparedAction&) = default;
};

/// What `prepare_action` decides: dispatch unchanged, dispatch a prepared action, or refuse.
using ActionPreparation = std::variant<UnpreparedAction, PreparedToolAction, ToolActionBoundary>;

inline constexpr std::string_view kOpaqueEvidence = "opaque";
inline constexpr std::string_view kWorkspaceArtifactEvidence = "workspace_artifact_sha256_v1";

/// A shared, immutable tool. Every operation is const; a tool that keeps state guards it.
class Tool {
 public:
  virtual ~Tool() = default;

  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual std::string description() const = 0;
  /// A JSON Schema object.
  [[nodiscard]] virtual nlohmann::json parameters_schema() const = 0;
  [[nodiscard]] virtual EffectClass effect_class() const = 0;
  /// "opaque" unless the tool attests a workspace artifact.
  [[nodiscard]] virtual std::string effect_evidence_contract() const;
  /// The caller keeps the tool alive until the returned awaitable finishes.
  [[nodiscard]] virtual boost::asio::awaitable<ToolResult> dispatch_json(nlohmann::json arguments,
                                                                         ToolContext context) const = 0;
  /// Default: `dispatch_json` with the same arguments and context, outcome unchanged.
  [[nodiscard]] virtual boost::asio::awaitable<ToolResult> dispatch_prepared_json(nlohmann::json arguments,
                                                                                  ToolContext context,
                                                                                  PreparedToolAction action) const;
  /// Default: no preparation, the arguments unchanged.
  [[nodiscard]] virtual ActionPreparation prepare_action(const nlohmann::json& arguments,
                                                         const ToolContext& context) const;
  /// Default 60 s; zero means no time-out.
  [[nodiscard]] virtual std::chrono::nanoseconds default_tool_timeout() const;
  /// Extra time on top of the time-out for the tool's own clean-up. Default 0.
  [[nodiscard]] virtual std::chrono::nanoseconds runtime_timeout_headroom() const;
  /// Tie-break of the engine's tool planning. Default 0.
  [[nodiscard]] virtual std::uint8_t selection_priority() const;
  /// Default: none.
  [[nodiscard]] virtual std::vector<ToolRecoveryAffordance> recovery_affordances() const;
  /// Asked of every tool before another tool runs. Default: no objection.
  [[nodiscard]] virtual std::optional<ToolRouteDiagnostic> competing_call_diagnostic(std::string_view tool_name,
                                                                                     const nlohmann::json& arguments,
                                                                                     const ToolContext& context) const;
  /// Asked of the tool owning a pending follow-up route. Default: no objection.
  [[nodiscard]] virtual std::optional<ToolRouteDiagnostic> retained_route_diagnostic(std::string_view tool_name,
                                                                                     const nlohmann::json& arguments,
                                                                                     const ToolContext& context) const;
  /// The status a front end shows in place of "ok" for a completed call whose `output` says it
  /// failed (a command that exited with 2: "exit 2"). Default: none.
  [[nodiscard]] virtual std::optional<std::string> result_status(std::string_view output) const;
  /// Default: type "function" with this tool's name, description and parameters schema.
  [[nodiscard]] virtual ToolDef definition() const;
};

}  // namespace mirvak::kernel::model
