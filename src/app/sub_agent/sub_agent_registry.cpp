// Narrowing a child's tools to its grant, and the registries of stage tool policies.
#include "app/sub_agent/sub_agent_registry.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "kernel/tools/workspace_tools.hpp"

namespace mirvak::app::sub_agent {
namespace {

using kernel::ports::Capabilities;

// The goal and task tools touch only the session's own records, so every grant keeps them.
bool admitted(std::string_view name, const Capabilities& c) {
  constexpr std::array<std::string_view, 7> kSessionTools{"get_goal",    "create_goal", "update_goal", "task_create",
                                                          "task_update", "task_get",    "task_list"};
  // Answered before any capability is looked at, so these tools remain admitted even when every
  // capability is false.
  if (std::find(kSessionTools.begin(), kSessionTools.end(), name) != kSessionTools.end()) return true;
  if (name == "read_file" || name == "grep" || name == "glob" || name == "list_dir") return c.read_workspace;
  if (name == "write_file") return c.write_workspace;
  // edit needs both capabilities, so a grant that can write but not read keeps write_file and
  // loses edit.
  if (name == "edit") return c.read_workspace && c.write_workspace;
  if (name == "agent_run") return c.create_subprocess;
  // bash, playwright_test and every tool this table does not know need the whole authority.
  return c.read_workspace && c.write_workspace && c.execute_shell && c.network_egress && c.create_subprocess;
}

}  // namespace

// Without a grant the registry is returned whole. With one, a tool must pass two filters: the list
// of names, if there is one, and the capabilities.
std::expected<kernel::model::ToolRegistry, kernel::error::Error> apply_sub_agent_authority(
    const kernel::model::ToolRegistry& registry, const std::optional<kernel::ports::SubAgentAuthorityGrant>& grant) {
  if (!grant) return registry;
  // Validation has to come first, because the binary search below gives wrong answers on an
  // unsorted list.
  if (auto valid = kernel::ports::SubAgentAuthorityGrant::validate(*grant); !valid) {
    return std::unexpected(valid.error());
  }
  // A listed name the registry lacks is an error, whereas a listed tool that the capabilities do
  // not admit is silently left out. Listing bash and grep with only `read_workspace` yields grep
  // alone.
  for (const auto& name : grant->tool_names) {
    if (!registry.get(name)) {
      return std::unexpected(kernel::error::Error::config("sub-agent authority names unavailable Tool '" + name + "'"));
    }
  }
  kernel::model::ToolRegistry narrowed;
  const auto& listed = grant->tool_names;  // sorted, as the grant's validation requires
  for (const auto& name : registry.names()) {
    // An empty list means no restriction by name, not an empty grant; the capabilities alone then
    // decide.
    if (!listed.empty() && !std::binary_search(listed.begin(), listed.end(), name)) continue;
    if (admitted(name, grant->capabilities)) narrowed.register_tool(registry.get(name));
  }
  return narrowed;
}

kernel::model::ToolRegistry stage_policy_registry(kernel::model::workflow::StageToolPolicy policy) {
  using kernel::model::workflow::StageToolPolicy;
  // Registration comes before the default registry is read, so that the workspace tools can be
  // found in it by the lookups below.
  kernel::tools::register_workspace_tools();
  kernel::model::ToolRegistry all = kernel::model::default_registry();
  // Stays empty if `policy` matches no case, which leads to an empty registry and not to the full
  // one.
  std::span<const std::string_view> names;
  static constexpr std::array<std::string_view, 4> kReadOnly{"read_file", "grep", "glob", "list_dir"};
  static constexpr std::array<std::string_view, 3> kFileOnly{"read_file", "write_file", "edit"};
  static constexpr std::array<std::string_view, 6> kWorkspace{"read_file", "write_file", "edit",
                                                              "grep",      "glob",       "list_dir"};
  static constexpr std::array<std::string_view, 7> kBrowser{"read_file", "write_file", "edit",           "grep",
                                                            "glob",      "list_dir",   "playwright_test"};
  switch (policy) {
    case StageToolPolicy::Full:
      return all;
    case StageToolPolicy::ReadOnly:
      names = kReadOnly;
      break;
    case StageToolPolicy::FileOnly:
      names = kFileOnly;
      break;
    case StageToolPolicy::Workspace:
      names = kWorkspace;
      break;
    case StageToolPolicy::Browser:
      names = kBrowser;
      break;
  }
  kernel::model::ToolRegistry chosen;
  for (std::string_view name : names) {
    // A name that the default registry does not hold is skipped without an error, so the result
    // can have fewer tools than the policy lists.
    if (auto tool = all.get(name)) chosen.register_tool(std::move(tool));
  }
  return chosen;
}

}  // namespace mirvak::app::sub_agent
