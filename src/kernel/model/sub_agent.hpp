// The bounded authority handed to a sub-agent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/json/fwd.hpp"
#include "kernel/model/capabilities.hpp"

namespace mirvak::kernel::ports {

/// What a parent asks for (the "authority" argument of agent_run). Only read.
struct SubAgentAuthorityRequest {
  /// All five flags when the key is missing.
  Capabilities capabilities;
  /// Empty: no particular tools asked for.
  std::vector<std::string> tool_names;
  friend bool operator==(const SubAgentAuthorityRequest&, const SubAgentAuthorityRequest&) = default;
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
      const SubAgentAuthorityRequest& request, std::string workspace_scope_digest, std::string reasoning_policy_digest);
  /// Config error "sub-agent authority grant is invalid".
  [[nodiscard]] static std::expected<void, error::Error> validate(const SubAgentAuthorityGrant& grant);
  /// Validates, then the tagged digest under "mirvak/sub-agent-authority-grant/v1".
  [[nodiscard]] static std::expected<std::string, error::Error> digest(const SubAgentAuthorityGrant& grant);

  friend bool operator==(const SubAgentAuthorityGrant&, const SubAgentAuthorityGrant&) = default;
};

MIRVAK_JSON_DECLARE(SubAgentAuthorityRequest);
MIRVAK_JSON_DECLARE(SubAgentAuthorityGrant);

}  // namespace mirvak::kernel::ports
