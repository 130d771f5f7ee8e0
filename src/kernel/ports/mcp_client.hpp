// The MCP client port: the configured MCP servers, their tools and tool calls.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"

namespace mirvak::kernel::ports {

using McpResult = std::expected<nlohmann::json, error::Error>;

/// The rule for MCP server identities and tool names (and structured question ids): 1 to 128 bytes, each an ASCII
/// letter, an ASCII digit, ".", "_" or "-".
[[nodiscard]] bool is_mcp_identity(std::string_view text) noexcept;

/// Thread safety: shared between tasks.
class McpClientPort {
 public:
  virtual ~McpClientPort() = default;
  /// The configured server identities.
  [[nodiscard]] virtual std::vector<std::string> server_ids() const = 0;
  /// The server's "tools/list" result. `session_id` names the session the call is made for: a
  /// question the server asks the user meanwhile goes to that session.
  [[nodiscard]] virtual boost::asio::awaitable<McpResult> list_tools(std::string session_id, std::string server_id) = 0;
  /// The server's "tools/call" result for `tool` with `arguments` (a JSON object).
  [[nodiscard]] virtual boost::asio::awaitable<McpResult> call_tool(std::string session_id, std::string server_id,
                                                                    std::string tool, nlohmann::json arguments) = 0;
};

}  // namespace mirvak::kernel::ports
