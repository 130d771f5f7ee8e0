// The set of tools offered to a session, its sorted listings, recovery projection and
// execution-contract digests, and the kernel's default set.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"
#include "kernel/model/feedback.hpp"
#include "kernel/model/message.hpp"
#include "kernel/model/tool_context.hpp"

namespace mirvak::kernel::model {

class Tool;

/// Tools by unique name. Copies share the tool objects. Read-only use is thread-safe.
class ToolRegistry {
 public:
  ToolRegistry() = default;

  /// Files the tool under its name, replacing (and releasing) one already filed there.
  void register_tool(std::shared_ptr<const Tool> tool);
  /// True when a tool of that name was removed.
  bool unregister(std::string_view name);
  [[nodiscard]] std::shared_ptr<const Tool> get(std::string_view name) const;
  /// Ascending byte order.
  [[nodiscard]] std::vector<std::string> names() const;
  /// Every tool's definition, in ascending order of the names.
  [[nodiscard]] std::vector<ToolDef> definitions() const;
  [[nodiscard]] std::size_t size() const { return tools_.size(); }

  /// The affordances every tool offers, checked, bounded (8 entries, 8192 bytes of JSON) and
  /// sorted by tool then target.
  [[nodiscard]] std::expected<std::vector<ToolRecoveryAffordance>, error::Error> recovery_affordances() const;
  /// The first objection of any tool, asked in name order.
  [[nodiscard]] std::optional<ToolRouteDiagnostic> competing_call_diagnostic(std::string_view tool_name,
                                                                             const nlohmann::json& arguments,
                                                                             const ToolContext& context) const;
  /// The owner tool's objection; none when no such tool is registered.
  [[nodiscard]] std::optional<ToolRouteDiagnostic> retained_route_diagnostic(std::string_view owner_tool,
                                                                             std::string_view tool_name,
                                                                             const nlohmann::json& arguments,
                                                                             const ToolContext& context) const;
  /// Binds what running the named tool means; an absent name still has a digest.
  [[nodiscard]] std::expected<std::string, error::Error> execution_contract_digest(std::string_view name) const;
  /// The projection of the one tool that owns every route; none without routes, or with
  /// routes of several tools, or when the owner has no definition.
  [[nodiscard]] std::expected<std::optional<RecoveryToolDefinitionProjection>, error::Error>
  recovery_definition_projection() const;
  /// The definitions with the owner first, while the projection in force is still current.
  [[nodiscard]] std::expected<std::optional<std::vector<ToolDef>>, error::Error> definitions_for_recovery_projection(
      const RecoveryToolDefinitionProjection& in_force) const;

 private:
  // std::map keeps names in byte order, which every listing needs.
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> tools_;
};

/// The plain SHA-256 of a definition's own compact JSON.
[[nodiscard]] std::string definition_digest(const ToolDef& definition);

/// The sixteen tools of the default set, in registration order.
inline constexpr std::array<std::string_view, 16> kDefaultToolNames{
    "bash",     "playwright_test", "read_file",   "write_file",  "edit",        "grep",     "glob",      "list_dir",
    "get_goal", "create_goal",     "update_goal", "task_create", "task_update", "task_get", "task_list", "agent_run"};

using ToolFactory = std::function<std::shared_ptr<const Tool>()>;

/// Makes `name` part of the default set; the built-in tools register their factories here
/// before any session is built. Replaces an earlier factory of that name. Thread-safe.
void set_default_tool_factory(std::string_view name, ToolFactory factory);

/// A registry holding a fresh object of every default tool whose factory is set, registered
/// in the fixed order of `kDefaultToolNames`.
[[nodiscard]] ToolRegistry default_registry();

}  // namespace mirvak::kernel::model
