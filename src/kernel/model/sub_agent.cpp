// Narrowing a sub-agent's authority to its parent's, and the grant's digest.
#include "kernel/model/sub_agent.hpp"

#include <algorithm>
#include <utility>

#include "kernel/json/record.hpp"
#include "kernel/model/value_text.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::ports {
namespace {

// Cuts a sub-agent's requested authority down to what its parent holds and gives the resulting
// grant a digest. Resolving sorts both name lists, refuses a tool the parent lacks, intersects the
// capabilities and puts the finished grant through validation. The digest step validates again
// before it serialises, so a grant that did not come from resolving is checked too. Validation
// demands strictly ascending names, which gives one set of tools a single serialised order.
constexpr std::size_t kMaxToolInventory = 64;
constexpr std::size_t kMaxToolNameBytes = 128;
constexpr std::string_view kGrantTag = "mirvak/sub-agent-authority-grant/v1";

bool is_valid_tool_name(const std::string& name) { return !name.empty() && name.size() <= kMaxToolNameBytes; }

// Sorting has to come first because std::unique drops only neighbouring repeats: {"b", "a", "b"}
// becomes {"a", "b"}. The binary search in resolve and the order check in validate both depend on
// this result.
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

std::expected<SubAgentAuthorityGrant, error::Error> SubAgentAuthorityGrant::resolve(
    const Capabilities& parent_capabilities, std::vector<std::string> parent_tool_names,
    const SubAgentAuthorityRequest& request, std::string workspace_scope_digest, std::string reasoning_policy_digest) {
  std::vector<std::string> requested = request.tool_names;
  sort_unique(parent_tool_names);
  sort_unique(requested);
  // Sizes are taken after repeats are dropped, so 70 names of which 10 are repeats count as 60 and
  // pass. The parent's list may not be empty, but the requested one may.
  const bool inventory_ok = !parent_tool_names.empty() && parent_tool_names.size() <= kMaxToolInventory &&
                            requested.size() <= kMaxToolInventory &&
                            std::all_of(parent_tool_names.begin(), parent_tool_names.end(), is_valid_tool_name) &&
                            std::all_of(requested.begin(), requested.end(), is_valid_tool_name);
  if (!inventory_ok) {
    return std::unexpected(error::Error::config("sub-agent authority Tool inventory is invalid"));
  }
  // One tool outside the parent's list refuses the whole request; it is not silently dropped.
  for (const std::string& name : requested) {
    if (!std::binary_search(parent_tool_names.begin(), parent_tool_names.end(), name)) {
      return std::unexpected(
          error::Error::config("sub-agent requested Tool '" + name + "' is outside parent authority"));
    }
  }
  // An empty request takes over the parent's whole tool list, so it means "all of them" and not
  // "none".
  SubAgentAuthorityGrant grant{
      .schema_version = 1,
      .capabilities = parent_capabilities.intersect(request.capabilities),
      .tool_names = requested.empty() ? std::move(parent_tool_names) : std::move(requested),
      .workspace_scope_digest = std::move(workspace_scope_digest),
      .reasoning_policy_digest = std::move(reasoning_policy_digest),
  };
  // The two digests passed in are first checked here.
  if (auto valid = validate(grant); !valid) return std::unexpected(std::move(valid.error()));
  return grant;
}

std::expected<void, error::Error> SubAgentAuthorityGrant::validate(const SubAgentAuthorityGrant& grant) {
  bool ok = grant.schema_version == 1 && util::is_sha256_hex(grant.workspace_scope_digest) &&
            util::is_sha256_hex(grant.reasoning_policy_digest) && grant.tool_names.size() <= kMaxToolInventory;
  // Comparing each name with the one before it by strict less-than catches wrong order and repeats
  // together: {"a", "a"} fails at i == 1. An empty list passes.
  for (std::size_t i = 0; ok && i < grant.tool_names.size(); ++i) {
    ok = is_valid_tool_name(grant.tool_names[i]) && (i == 0 || grant.tool_names[i - 1] < grant.tool_names[i]);
  }
  if (!ok) return std::unexpected(error::Error::config("sub-agent authority grant is invalid"));
  return {};
}

std::expected<std::string, error::Error> SubAgentAuthorityGrant::digest(const SubAgentAuthorityGrant& grant) {
  if (auto valid = validate(grant); !valid) return std::unexpected(std::move(valid.error()));
  auto text = model::record_text(grant);
  if (!text) return std::unexpected(std::move(text.error()));
  return util::tagged_digest(kGrantTag, *text);
}

MIRVAK_JSON_DECLARE(Capabilities) {
  using C = Capabilities;
  static const auto schema = json::record<C>(
      "Capabilities",
      {json::field<&C::read_workspace>("read_workspace"), json::field<&C::write_workspace>("write_workspace"),
       json::field<&C::execute_shell>("execute_shell"), json::field<&C::network_egress>("network_egress"),
       json::field<&C::create_subprocess>("create_subprocess")});
  return schema;
}

// Both keys may be left out, but an unknown key is refused. Otherwise a misspelt "toolNames" would
// leave the list empty, and resolve would then hand over every parent tool.
MIRVAK_JSON_DECLARE(SubAgentAuthorityRequest) {
  using R = SubAgentAuthorityRequest;
  static const auto schema = json::record<R>("SubAgentAuthorityRequest",
                                             {json::field<&R::capabilities>("capabilities", json::defaulted),
                                              json::field<&R::tool_names>("toolNames", json::defaulted)},
                                             json::deny_unknown_fields);
  return schema;
}

MIRVAK_JSON_DECLARE(SubAgentAuthorityGrant) {
  using G = SubAgentAuthorityGrant;
  static const auto schema = json::record<G>(
      "SubAgentAuthorityGrant",
      {json::field<&G::schema_version>("schemaVersion"), json::field<&G::capabilities>("capabilities"),
       json::field<&G::tool_names>("toolNames"), json::field<&G::workspace_scope_digest>("workspaceScopeDigest"),
       json::field<&G::reasoning_policy_digest>("reasoningPolicyDigest")},
      json::deny_unknown_fields);
  return schema;
}

}  // namespace mirvak::kernel::ports
