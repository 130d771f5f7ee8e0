// StdioMcpClient: MCP servers as child processes, started on first use and spoken to with
// JSON-RPC 2.0, one message per line, over their standard streams.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/ports/human_interaction.hpp"
#include "kernel/ports/mcp_client.hpp"

namespace mirvak::adapters::mcp {

/// One configured server. `executable` and `workspace` are made canonical by the client.
struct StdioMcpServerConfig {
  std::string id;
  std::string executable;
  std::vector<std::string> args;
  std::string workspace;
  bool allow_mobile_elicitation = false;
};

struct ServerSlot;

/// Thread safety: shared by the tools of a session. Requests to different servers run
/// concurrently; requests to one server run one after another under that server's lock. A server
/// lives until a request on it fails or is abandoned, or the client is dropped; dropping the client
/// kills every server. No time limit of its own: a request abandoned by its caller (cancelled)
/// kills its server and releases the lock, and the next request starts a fresh server.
class StdioMcpClient final : public kernel::ports::McpClientPort {
 public:
  /// Checks every server (configuration errors); starts no process.
  [[nodiscard]] static std::expected<std::shared_ptr<StdioMcpClient>, kernel::error::Error> create(
      std::vector<StdioMcpServerConfig> servers, std::shared_ptr<kernel::ports::HumanInteractionPort> interaction);

  ~StdioMcpClient() override;

  /// Every identity, ascending.
  [[nodiscard]] std::vector<std::string> server_ids() const override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::McpResult> list_tools(std::string session_id,
                                                                            std::string server_id) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::McpResult> call_tool(std::string session_id,
                                                                           std::string server_id, std::string tool,
                                                                           nlohmann::json arguments) override;
  /// True when at least one server may ask the user questions.
  [[nodiscard]] bool mobile_elicitation_enabled() const;

  /// The validated configuration of a server (for diagnostics and tests); null when unknown.
  [[nodiscard]] const StdioMcpServerConfig* server_config(const std::string& server_id) const;

 private:
  StdioMcpClient() = default;

  std::shared_ptr<kernel::ports::HumanInteractionPort> interaction_;
  std::map<std::string, std::shared_ptr<ServerSlot>, std::less<>> servers_;
};

}  // namespace mirvak::adapters::mcp
