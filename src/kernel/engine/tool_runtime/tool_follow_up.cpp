// Argument shape checks and follow-up routes.
#include "kernel/engine/tool_runtime/tool_follow_up.hpp"

#include <deque>
#include <span>

#include "kernel/engine/session/history_index.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::kernel::engine::tool_runtime {

namespace {

bool is_blank(const std::string& text) { return text::is_blank(text); }

// A non-blank text member, else empty.
std::string text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  std::string value = it->get<std::string>();
  return is_blank(value) ? std::string() : value;
}

std::string trim(const std::string& text) { return std::string(text::trim(text)); }

std::optional<ActiveToolRoute> route_of(const model::Message& message, const nlohmann::json& content,
                                        const model::ToolRegistry& registry) {
  if (!content.is_object()) return std::nullopt;
  const std::string& name = *message.name;
  const auto category = content.find("category");
  if (category != content.end() && category->is_string() && category->get<std::string>() == "tool_route_required") {
    const std::string rejected = text_member(content, "rejected_tool");
    const std::string forbidden = text_member(content, "forbidden_tool");
    if (rejected != name || forbidden != name) return std::nullopt;
    return ActiveToolRoute::build(
        text_member(content, "code"), text_member(content, "owner_tool"), text_member(content, "required_tool"),
        forbidden, text_member(content, "rejected_action"), text_member(content, "instruction"), registry);
  }
  const std::string status = text_member(content, "status");
  if (status.empty() || status == "passed" || status == "tests_passed") return std::nullopt;
  const auto policy = content.find("executor_policy");
  if (policy == content.end() || !policy->is_object()) return std::nullopt;
  const std::string owner = text_member(*policy, "tool");
  if (owner.empty() || owner != name) return std::nullopt;
  std::string code;
  // The JSON pointer "/primary_diagnostic/code": only an object member can be named "code".
  const auto diagnostic = content.find("primary_diagnostic");
  if (diagnostic != content.end() && diagnostic->is_object()) {
    const auto found = diagnostic->find("code");
    if (found != diagnostic->end() && found->is_string()) code = trim(found->get<std::string>());
  }
  if (code.empty()) code = "owner_tool_follow_up";
  return ActiveToolRoute::build("exclusive_tool_required", owner, text_member(*policy, "required_tool"),
                                text_member(*policy, "forbidden_tool"), code, text_member(*policy, "instruction"),
                                registry);
}

}  // namespace

std::expected<void, error::Error> validate_args_shape(const model::Tool& tool, const nlohmann::json& arguments) {
  const nlohmann::json schema = tool.parameters_schema();
  if (!schema.is_object()) return {};
  const auto type = schema.find("type");
  if (type == schema.end() || !type->is_string() || type->get<std::string>() != "object") return {};
  if (!arguments.is_object()) return std::unexpected(error::Error::tool("tool arguments must be a JSON object"));
  const auto required = schema.find("required");
  if (required != schema.end() && required->is_array()) {
    for (const auto& item : *required) {
      if (!item.is_string()) continue;
      const auto key = item.get<std::string>();
      if (!arguments.contains(key)) {
        return std::unexpected(error::Error::tool("missing required tool argument: " + key));
      }
    }
  }
  const auto additional = schema.find("additionalProperties");
  if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>()) {
    const auto properties = schema.find("properties");
    const bool has_properties = properties != schema.end() && properties->is_object();
    // Value-tree objects iterate their keys in byte order.
    for (const auto& [key, value] : arguments.items()) {
      if (!has_properties || !properties->contains(key)) {
        return std::unexpected(error::Error::tool("unknown tool argument: " + key));
      }
    }
  }
  return {};
}

std::optional<ActiveToolRoute> ActiveToolRoute::build(std::string kind, std::string owner, std::string required,
                                                      std::string forbidden, std::string rejected_action,
                                                      std::string instruction, const model::ToolRegistry& registry) {
  for (const std::string* text : {&kind, &owner, &required, &forbidden, &rejected_action, &instruction}) {
    if (is_blank(*text)) return std::nullopt;
  }
  if (required == forbidden) return std::nullopt;
  if (!registry.get(owner) || !registry.get(required) || !registry.get(forbidden)) return std::nullopt;
  return ActiveToolRoute{std::move(kind),      std::move(owner),           std::move(required),
                         std::move(forbidden), std::move(rejected_action), std::move(instruction)};
}

std::optional<ActiveToolRoute> active_tool_route_in(const std::vector<RouteHistoryEntry>& history,
                                                    const std::optional<std::string>& last_interaction_user_txn,
                                                    const model::ToolRegistry& registry) {
  std::size_t start = 0;
  bool found = false;
  if (last_interaction_user_txn) {
    for (std::size_t i = 0; i < history.size(); ++i) {
      if (history[i].id == *last_interaction_user_txn) {
        start = i + 1;
        found = true;
      }
    }
  }
  if (!found) {
    for (std::size_t i = history.size(); i > 0; --i) {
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
    if (route && *message.name == route->required_tool) route.reset();
    if (!may_name_route(message)) continue;
    auto content = json::parse_value(*message.content);
    if (!content) continue;
    if (auto next = route_of(message, *content, registry)) route = std::move(next);
  }
  return route;
}

std::optional<ActiveToolRoute> active_tool_route(const Session& session, const model::ToolRegistry& registry) {
  // The exchange's results that may name a route come from the history's index: the latest that names
  // one holds unless a later result comes from its required tool. Read in place, without a scan.
  std::optional<ActiveToolRoute> route;
  session.read_route_candidates([&](const std::deque<ContextEntry>& history, std::span<const std::size_t> candidates) {
    for (auto at = candidates.rbegin(); at != candidates.rend() && !route; ++at) {
      const model::Message& message = history[*at].message;
      auto content = json::parse_value(*message.content);
      if (!content) continue;
      if (auto found = route_of(message, *content, registry)) {
        for (std::size_t later = *at + 1; later < history.size() && found; ++later) {
          const model::Message& next = history[later].message;
          if (next.role == "tool" && next.name && *next.name == found->required_tool) found.reset();
        }
        route = std::move(found);
        break;
      }
    }
  });
  return route;
}

}  // namespace mirvak::kernel::engine::tool_runtime
