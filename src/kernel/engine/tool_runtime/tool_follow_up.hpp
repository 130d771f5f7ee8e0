// Checks applied before a tool runs: the top-level argument shape against the tool's schema,
// and the follow-up route an earlier tool result of the current exchange imposed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/engine/session/named_route.hpp"
#include "kernel/error/error.hpp"
#include "kernel/model/message.hpp"
#include "kernel/model/tool.hpp"
#include "kernel/model/tool_registry.hpp"

namespace mirvak::kernel::engine {
class Session;
}  // namespace mirvak::kernel::engine

namespace mirvak::kernel::engine::tool_runtime {

/// Only the top level: "type" object, the arguments an object, "required" present and, with
/// "additionalProperties" false, no unknown key (sorted order). Fails with the kernel's tool error.
[[nodiscard]] std::expected<void, error::Error> validate_args_shape(const model::Tool& tool,
                                                                    const nlohmann::json& arguments);

/// A route an earlier tool result demands: call `required_tool` before `forbidden_tool` again.
struct ActiveToolRoute : NamedRoute {
  /// The route when its owner, required and forbidden tools are registered.
  [[nodiscard]] static std::optional<ActiveToolRoute> build(const NamedRoute& route,
                                                            const model::ToolRegistry& registry);
  [[nodiscard]] bool rejects(std::string_view tool_name) const { return tool_name == forbidden_tool; }
  friend bool operator==(const ActiveToolRoute&, const ActiveToolRoute&) = default;
};

/// One entry of the context history: its journal id and its message.
struct RouteHistoryEntry {
  std::string id;
  model::Message message;
};

/// The route in force after the current exchange's messages. The exchange starts after the entry
/// whose id is `last_interaction_user_txn` (when given and found), else after the last user
/// message, else at the first entry.
[[nodiscard]] std::optional<ActiveToolRoute> active_tool_route_in(
    const std::vector<RouteHistoryEntry>& history, const std::optional<std::string>& last_interaction_user_txn,
    const model::ToolRegistry& registry);

/// The route in force for the session's current exchange.
[[nodiscard]] std::optional<ActiveToolRoute> active_tool_route(const Session& session,
                                                               const model::ToolRegistry& registry);

}  // namespace mirvak::kernel::engine::tool_runtime
