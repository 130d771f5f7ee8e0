// The bounded authority handed to a sub-agent, and the port that spawns one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/error/error.hpp"
#include "kernel/json/fwd.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/ports/capabilities.hpp"

namespace mirvak::kernel::ports {

/// What a parent asks for (the "authority" argument of agent_run). Only read.
struct SubAgentAuthorityRequest {
  /// All five flags when the key is missing.
  Capabilities capabilities;
  /// Empty: no particular tools asked for.
  std::vector<std::string> tool_names;
  friend bool operator==(const SubAgentAuthorityRequest&, const SubAgentAuthorityRequest&) =
      default;
};

/// What the child gets: never more than the parent holds.
struct SubAgentAuthorityGrant {
  std::uint16_t schema_version = 1;
  Capabilities capabilities;
  /// Sorted ascending by bytes, without repeats.
  std::vector<std::string> tool_names;
  std::string workspace_scope_digest;
  std::string reasoning_policy_digest;

  /// Narrows the request to the parent's capabilities and tools. Config errors:
  /// "sub-agent authority Tool inventory is invalid",
  /// "sub-agent requested Tool '{}' is outside parent authority", or the validation's.
  [[nodiscard]] static std::expected<SubAgentAuthorityGrant, error::Error> resolve(
      const Capabilities& parent_capabilities, std::vector<std::string> parent_tool_names,
      const SubAgentAuthorityRequest& request, std::string workspace_scope_digest,
      std::string reasoning_policy_digest);
  /// Config error "sub-agent authority grant is invalid".
  [[nodiscard]] static std::expected<void, error::Error> validate(
      const SubAgentAuthorityGrant& grant);
  /// Validates, then the tagged digest under "mirvak/sub-agent-authority-grant/v1".
  [[nodiscard]] static std::expected<std::string, error::Error> digest(
      const SubAgentAuthorityGrant& grant);

  friend bool operator==(const SubAgentAuthorityGrant&, const SubAgentAuthorityGrant&) = default;
};

MIRVAK_JSON_DECLARE(SubAgentAuthorityRequest);
MIRVAK_JSON_DECLARE(SubAgentAuthorityGrant);

/// The agent_run arguments as the spawner needs them.
struct AgentRunRequest {
  std::string sub_skill;
  std::string req_id;
  std::optional<std::string> stage_id;
  std::string prompt;
  std::uint32_t max_concurrency = 1;
  SubAgentAuthorityRequest authority;
};

struct SubAgentSpawnRequest {
  AgentRunRequest args;
  std::string parent_session_id;
  /// The parent's effective tool names.
  std::vector<std::string> parent_tool_inventory;
  model::ToolRegistry parent_registry;
  std::optional<std::string> parent_latest_event_id;
  /// The parent's depth plus one, saturating at 255.
  std::uint8_t depth = 1;
};

struct SubAgentSpawnResult {
  std::string sub_session_id;
  std::optional<std::string> final_response;
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t llm_errors = 0;
  bool aborted_by_orchestrator = false;
  std::optional<std::string> error;
};

/// Spawns a child session and runs it to its end. Implementations may be shared by tasks.
class SubAgentSpawner {
 public:
  virtual ~SubAgentSpawner() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<SubAgentSpawnResult, error::Error>>
  spawn_sub(SubAgentSpawnRequest request) = 0;
};

}  // namespace mirvak::kernel::ports
