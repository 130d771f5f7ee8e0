// The two MCP tools: what the model may ask for, and the port's JSON answer as compact text.
#include "kernel/tools/mcp_tools.hpp"

#include <algorithm>

#include "kernel/model/tool_args.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/model/value_text.hpp"
#include "kernel/ports/mcp_client.hpp"
#include "kernel/tools/tool_arguments.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;
using Json = nlohmann::json;

// Puts two tools over one shared client port. Creation reads the client's server ids once, then
// sorts, dedupes and checks them; that fixed list feeds both the schema's enum and the check in
// each dispatch, so ids the client gains later are not accepted. A dispatch decodes its arguments,
// checks the server, awaits the client and returns the answer as text or its error unchanged.
// Registration builds both tools before filing either.
constexpr std::size_t kMaxServers = 32;
constexpr std::chrono::seconds kToolTimeout{1800};

// The client's ids, ascending and unique, or the configuration error.
std::expected<std::vector<std::string>, Error> configured_servers(const ports::McpClientPort* client) {
  std::vector<std::string> ids;
  // A null client leaves the list empty and so ends in the same configuration error as a client
  // without servers.
  if (client != nullptr) ids = client->server_ids();
  // The sort has to come first: unique drops only neighbouring duplicates, and is_configured
  // searches the list by halves.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Counted after duplicates are gone: 33 ids with one repeated make 32 and pass.
  if (ids.empty() || ids.size() > kMaxServers) {
    return std::unexpected(Error::config("MCP tool requires one to thirty-two configured servers"));
  }
  for (const auto& id : ids) {
    // One invalid id refuses the whole set; it is not dropped quietly.
    if (!ports::is_mcp_identity(id)) return std::unexpected(Error::config("MCP server identity is invalid"));
  }
  return ids;
}

// Needs `servers` ascending, as configured_servers returns it; on an unsorted list the binary
// search could miss an id that is there.
bool is_configured(const std::vector<std::string>& servers, const std::string& id) {
  return std::binary_search(servers.begin(), servers.end(), id);
}

// The enum tells the model which ids exist, but the dispatch methods check the id again and do not
// rely on the schema having been followed.
Json server_property(const std::vector<std::string>& servers) { return {{"type", "string"}, {"enum", servers}}; }

model::ToolResult as_text(const ports::McpResult& answer) {
  if (!answer) return std::unexpected(answer.error());
  return model::value_tree_text(*answer);
}

}  // namespace

// mcp_list_tools

std::expected<std::shared_ptr<McpListToolsTool>, Error> McpListToolsTool::create(
    std::shared_ptr<ports::McpClientPort> client) {
  auto servers = configured_servers(client.get());
  if (!servers) return std::unexpected(servers.error());
  // The constructor is private, which rules out make_shared, so the object is made with a plain
  // new inside this member.
  return std::shared_ptr<McpListToolsTool>(new McpListToolsTool(std::move(client), std::move(*servers)));
}

std::string McpListToolsTool::name() const { return "mcp_list_tools"; }

std::string McpListToolsTool::description() const { return "List tools exposed by one configured MCP server."; }

Json McpListToolsTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties", {{"server", server_property(servers_)}}},
          {"required", Json::array({"server"})},
          {"additionalProperties", false}};
}

model::EffectClass McpListToolsTool::effect_class() const { return model::EffectClass::observation; }

std::chrono::nanoseconds McpListToolsTool::default_tool_timeout() const { return kToolTimeout; }

boost::asio::awaitable<model::ToolResult> McpListToolsTool::dispatch_json(Json arguments,
                                                                          model::ToolContext context) const {
  auto args = model::ListArgs::read(arguments);
  if (!args) co_return std::unexpected(Error::json(args.error().message));
  if (!is_configured(servers_, args->server)) co_return std::unexpected(Error::tool("MCP server is not configured"));
  // The copy lives in the coroutine frame and keeps the client alive across the await, even if the
  // tool lets go of its own reference meanwhile.
  auto client = client_;
  auto listing = client->list_tools(std::move(context.session_id), std::move(args->server));
  auto answer = co_await std::move(listing);
  co_return as_text(answer);
}

// mcp_call

std::expected<std::shared_ptr<McpCallTool>, Error> McpCallTool::create(std::shared_ptr<ports::McpClientPort> client) {
  auto servers = configured_servers(client.get());
  if (!servers) return std::unexpected(servers.error());
  return std::shared_ptr<McpCallTool>(new McpCallTool(std::move(client), std::move(*servers)));
}

std::string McpCallTool::name() const { return "mcp_call"; }

std::string McpCallTool::description() const {
  return "Call a tool on one configured MCP server. The server may request a mobile form response.";
}

Json McpCallTool::parameters_schema() const {
  return {
      {"type", "object"},
      {"properties",
       {{"server", server_property(servers_)}, {"tool", {{"type", "string"}}}, {"arguments", {{"type", "object"}}}}},
      {"required", Json::array({"server", "tool", "arguments"})},
      {"additionalProperties", false}};
}

// Unlike listing, a call runs a server's tool whose effects cannot be known here, so it is not
// classed as an observation.
model::EffectClass McpCallTool::effect_class() const { return model::EffectClass::non_observation; }

std::chrono::nanoseconds McpCallTool::default_tool_timeout() const { return kToolTimeout; }

boost::asio::awaitable<model::ToolResult> McpCallTool::dispatch_json(Json arguments, model::ToolContext context) const {
  // Every refusal here comes before the server is asked anything.
  auto args = decode_arguments<model::CallArgs>(name(), arguments);
  if (!args) co_return std::unexpected(args.error());
  // Refusals here and below use the not-executed error, which tells the caller that the server's
  // tool never ran; mcp_list_tools reports the same case as a plain tool error.
  if (!is_configured(servers_, args->server)) {
    co_return std::unexpected(Error::tool_not_executed("MCP server is not configured"));
  }
  // The tool name must meet the same identity rule as server ids. `arguments` must be a JSON
  // object: {} passes, while null, an array or a string is refused.
  if (!ports::is_mcp_identity(args->tool) || !args->arguments.is_object()) {
    co_return std::unexpected(Error::tool_not_executed("MCP tool call is invalid"));
  }
  auto client = client_;
  auto calling = client->call_tool(std::move(context.session_id), std::move(args->server), std::move(args->tool),
                                   std::move(args->arguments));
  auto answer = co_await std::move(calling);
  co_return as_text(answer);
}

std::expected<void, Error> register_mcp_tools(model::ToolRegistry& registry,
                                              std::shared_ptr<ports::McpClientPort> client) {
  // The first tool gets a copy of the pointer and the second takes the original, so both share one
  // client.
  auto list = McpListToolsTool::create(client);
  if (!list) return std::unexpected(list.error());
  auto call = McpCallTool::create(std::move(client));
  if (!call) return std::unexpected(call.error());
  // Filing starts only once both tools exist, so a failure above leaves the registry untouched.
  registry.register_tool(std::move(*list));
  registry.register_tool(std::move(*call));
  return {};
}

}  // namespace mirvak::kernel::tools
