// mcp_list_tools and mcp_call: the model's tools over the configured MCP servers. They exist
// only where an MCP client exists, so they are not among the default tools.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/model/tool.hpp"

namespace mirvak::kernel::ports {
class McpClientPort;
}
namespace mirvak::kernel::model {
class ToolRegistry;
}

namespace mirvak::kernel::tools {

/// Lists the tools one configured server exposes.
class McpListToolsTool final : public model::Tool {
 public:
  /// Configuration error without one to thirty-two valid server ids.
  [[nodiscard]] static std::expected<std::shared_ptr<McpListToolsTool>, error::Error> create(
      std::shared_ptr<ports::McpClientPort> client);

  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] std::chrono::nanoseconds default_tool_timeout() const override;
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;

 private:
  McpListToolsTool(std::shared_ptr<ports::McpClientPort> client, std::vector<std::string> servers)
      : client_(std::move(client)), servers_(std::move(servers)) {}
  std::shared_ptr<ports::McpClientPort> client_;
  std::vector<std::string> servers_;  // ascending, unique
};

/// Calls one tool of one configured server.
class McpCallTool final : public model::Tool {
 public:
  /// Same rules as McpListToolsTool::create.
  [[nodiscard]] static std::expected<std::shared_ptr<McpCallTool>, error::Error> create(
      std::shared_ptr<ports::McpClientPort> client);

  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] std::chrono::nanoseconds default_tool_timeout() const override;
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;

 private:
  McpCallTool(std::shared_ptr<ports::McpClientPort> client, std::vector<std::string> servers)
      : client_(std::move(client)), servers_(std::move(servers)) {}
  std::shared_ptr<ports::McpClientPort> client_;
  std::vector<std::string> servers_;  // ascending, unique
};

/// Builds both tools over `client` and files them in `registry`, mcp_list_tools first. Nothing
/// is filed when either cannot be built.
[[nodiscard]] std::expected<void, error::Error> register_mcp_tools(model::ToolRegistry& registry,
                                                                   std::shared_ptr<ports::McpClientPort> client);

}  // namespace mirvak::kernel::tools
