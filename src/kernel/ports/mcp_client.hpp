// The MCP client port: the configured MCP servers, their tools and tool calls.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"

namespace mirvak::kernel::ports {

using McpResult = std::expected<nlohmann::json, error::Error>;

/// Thread safety: shared between tasks.
class McpClientPort {
 public:
  virtual ~McpClientPort() = default;
  /// The configured server identities, in configuration order.
  [[nodiscard]] virtual std::vector<std::string> server_ids() const = 0;
  /// The server's "tools/list" result.
  [[nodiscard]] virtual boost::asio::awaitable<McpResult> list_tools(std::string server_id) = 0;
  /// The server's "tools/call" result for `tool` with `arguments` (a JSON object).
  [[nodiscard]] virtual boost::asio::awaitable<McpResult> call_tool(std::string server_id,
                                                                    std::string tool,
                                                                    nlohmann::json arguments) = 0;
};

}  // namespace mirvak::kernel::ports
