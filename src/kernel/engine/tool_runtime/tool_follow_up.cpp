// Argument shape checks and follow-up routes.
#include "kernel/engine/tool_runtime/tool_follow_up.hpp"

#include "kernel/engine/session/session.hpp"

namespace mirvak::kernel::engine::tool_runtime {

// Decides whether a call's arguments fit the top level of its tool's schema, and which follow-up
// route, if any, is in force. The shape check stands alone. Routes are found in two ways that
// share ActiveToolRoute::build as the test for registered tools: one replays a history forwards,
// the other walks the session's indexed routes backwards. In both, a newer usable route replaces
// an older one, and a result from the required tool lifts it.
std::expected<void, error::Error> validate_args_shape(const model::Tool& tool, const nlohmann::json& arguments) {
  const nlohmann::json schema = tool.parameters_schema();
  if (!schema.is_object()) return {};
  const auto type = schema.find("type");
  // A schema that does not declare an object puts no demand on the arguments.
  if (type == schema.end() || !type->is_string() || type->get<std::string>() != "object") return {};
  if (!arguments.is_object()) return std::unexpected(error::Error::tool("tool arguments must be a JSON object"));
  const auto required = schema.find("required");
  if (required != schema.end() && required->is_array()) {
    for (const auto& item : *required) {
      if (!item.is_string()) continue;
      const auto key = item.get<std::string>();
      // Only presence counts, so a key holding null satisfies the requirement.
      if (!arguments.contains(key)) {
        return std::unexpected(error::Error::tool("missing required tool argument: " + key));
      }
    }
  }
  const auto additional = schema.find("additionalProperties");
  // Only a literal false closes the object; a schema given here is not applied.
  if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>()) {
    const auto properties = schema.find("properties");
    const bool has_properties = properties != schema.end() && properties->is_object();
    // Value-tree objects iterate their keys in byte order.
    for (const auto& [key, value] : arguments.items()) {
      // Without a properties object no key is known, so any argument at all is refused.
      if (!has_properties || !properties->contains(key)) {
        return std::unexpected(error::Error::tool("unknown tool argument: " + key));
      }
    }
  }
  return {};
}

std::optional<ActiveToolRoute> ActiveToolRoute::build(const NamedRoute& route, const model::ToolRegistry& registry) {
  if (!registry.get(route.owner_tool) || !registry.get(route.required_tool) || !registry.get(route.forbidden_tool)) {
    return std::nullopt;
  }
  return ActiveToolRoute{route};
}

std::optional<ActiveToolRoute> active_tool_route_in(const std::vector<RouteHistoryEntry>& history,
                                                    const std::optional<std::string>& last_interaction_user_txn,
                                                    const model::ToolRegistry& registry) {
  std::size_t start = 0;
  bool found = false;
  if (last_interaction_user_txn) {
    for (std::size_t i = 0; i < history.size(); ++i) {
      if (history[i].id == *last_interaction_user_txn) {
        // The loop runs on, so the last entry with this id wins: matches at 2 and 5 give a start
        // of 6.
        start = i + 1;
        found = true;
      }
    }
  }
  if (!found) {
    for (std::size_t i = history.size(); i > 0; --i) {
      // Since i is one past the entry examined, a user message at index 3 starts the scan at 4.
      if (history[i - 1].message.role == "user") {
        start = i;
        break;
      }
    }
  }
  std::optional<ActiveToolRoute> route;
  for (std::size_t i = start; i < history.size(); ++i) {
    const model::Message& message = history[i].message;
    if (message.role != "tool" || !message.name) continue;
    // Cleared before the result is read for a route of its own, so the required tool's result can
    // end one route and open the next.
    if (route && *message.name == route->required_tool) route.reset();
    if (auto named = named_route(message)) {
      // A route naming an unregistered tool is ignored and leaves the current one standing.
      if (auto next = ActiveToolRoute::build(*named, registry)) route = std::move(next);
    }
  }
  return route;
}

std::optional<ActiveToolRoute> active_tool_route(const Session& session, const model::ToolRegistry& registry) {
  // The latest route of the exchange whose tools are registered holds unless a later result came from its
  // required tool; the history's index read each result when it was added.
  const std::vector<IndexedRoute> routes = session.exchange_routes();
  for (auto at = routes.rbegin(); at != routes.rend(); ++at) {
    // The newest usable route settles it: if answered, older ones are not revived.
    if (auto route = ActiveToolRoute::build(at->route, registry)) return at->answered ? std::nullopt : std::move(route);
  }
  return std::nullopt;
}

}  // namespace mirvak::kernel::engine::tool_runtime
