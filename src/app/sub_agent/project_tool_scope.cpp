// Building a stage's tool scope and checking the bounds that keep its definitions small.
#include "app/sub_agent/project_tool_scope.hpp"

#include <algorithm>

#include "app/sub_agent/scoped_target.hpp"
#include "app/scaffold_contract/workset_patterns.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::sub_agent {
namespace {

using kernel::model::ToolRecoveryAffordance;
using kernel::model::scaffold::ScaffoldWorkset;

std::string scope_pattern_list_too_long(const std::string& workset_id, std::string_view which) {
  return "Tool definition scope for workset '" + workset_id + "' " + std::string(which) + " paths exceeds " +
         std::to_string(kScopePatternListMaxBytes) + " bytes; split the stage workset before running the Workflow";
}

// Shared by three refusals: no covering pattern, an output that is not strictly below the subtree
// root, and a covering pattern that is neither a subtree nor the output itself.
std::string no_canonical_selector(const std::string& output, const std::string& workset_id) {
  return "Workflow declared output '" + output + "' has no canonical write_file selector in workset '" + workset_id +
         "'";
}

// The one write route of a declared output, from the first covering write pattern in byte order.
std::expected<ToolRecoveryAffordance, app::Error> declared_output_route(const ScaffoldWorkset& workset,
                                                                         const std::string& output,
                                                                         const std::string& digest) {
  std::vector<std::string> covering;
  for (const auto& pattern : workset.write) {
    if (scaffold_contract::pattern_covers_path(pattern, output)) covering.push_back(pattern);
  }
  if (covering.empty()) return fail_with(app::ErrorCode::Failed, no_canonical_selector(output, workset.id));
  std::sort(covering.begin(), covering.end());
  const std::string& pattern = covering.front();

  kernel::model::ToolTargetSelector selector{pattern, std::nullopt};
  if (is_subtree_scope(pattern)) {
    std::string root(subtree_root(pattern));
    while (root.ends_with('/')) root.pop_back();
    // The output has to lie strictly below the root. For root "src", "src/a.cpp" gives the
    // relative value "a.cpp", while "src" and "src/" are refused because they name no file.
    if (!output.starts_with(root + "/") || output.size() == root.size() + 1) {
      return fail_with(app::ErrorCode::Failed, no_canonical_selector(output, workset.id));
    }
    selector.relative = output.substr(root.size() + 1);
  } else if (pattern != output) {
    // A pattern that is not a subtree serves as an exact scope, which accepts no further relative
    // value, so it must equal the output literally.
    return fail_with(app::ErrorCode::Failed, no_canonical_selector(output, workset.id));
  }

  // Resolves the selector with the function that classifies read and write targets, which proves
  // that the route leads back to the declared output.
  auto target = classify_scoped_target(selector.scope, selector.relative);
  if (!target)
    return fail_with(app::ErrorCode::Failed, "Workflow declared output '" + output +
                           "' has invalid write_file selector: " + target.error());
  if (*target != output) {
    return fail_with(app::ErrorCode::Failed, "Workflow declared output '" + output + "' selector normalizes to '" + *target + "'");
  }
  auto route = ToolRecoveryAffordance::policy_eligible_non_observation_route(
      "declared_output_write_route", "write_file", output, std::move(selector), {"content"}, digest);
  if (!route) return fail_with(app::ErrorCode::Failed, "build Tool recovery affordance projection: " + route.error().to_string());
  return std::move(*route);
}

}  // namespace

std::expected<ProjectToolScope, app::Error> ProjectToolScope::try_new(ScaffoldWorkset workset) {
  return try_new_with_outputs(std::move(workset), {});
}

// Checks the cheap pattern bounds first, then computes the digest, then builds the routes that
// carry it. The first failure ends the call, so a caller never receives a partly filled scope.
std::expected<ProjectToolScope, app::Error> ProjectToolScope::try_new_with_outputs(
    ScaffoldWorkset workset, const std::vector<std::string>& outputs) {
  auto read = kernel::json::to_json(workset.read);
  if (!read) return fail_with(app::ErrorCode::Failed, "serialize Tool definition read scope: " + read.error().message);
  auto write = kernel::json::to_json(workset.write);
  if (!write) return fail_with(app::ErrorCode::Failed, "serialize Tool definition write scope: " + write.error().message);
  // The limit applies to the JSON text, so quotes, brackets and separators count along with the
  // patterns. Exactly 512 bytes still passes.
  if (read->size() > kScopePatternListMaxBytes) return fail_with(app::ErrorCode::Failed, scope_pattern_list_too_long(workset.id, "read"));
  if (write->size() > kScopePatternListMaxBytes)
    return fail_with(app::ErrorCode::Failed, scope_pattern_list_too_long(workset.id, "write"));

  auto whole = kernel::json::to_json(workset);
  if (!whole) return fail_with(app::ErrorCode::Failed, "serialize Tool action scope: " + whole.error().message);
  ProjectToolScope scope;
  // The digest covers the JSON of the whole workset, not just the two pattern lists. It must exist
  // before the loop below, since it is passed into each route.
  scope.scope_digest_ = kernel::util::sha256_hex(*whole);

  if (outputs.size() > kMaxDeclaredOutputs) {
    return fail_with(app::ErrorCode::Failed, "Workflow stage declares " + std::to_string(outputs.size()) +
                           " outputs, exceeding the bounded recovery route limit of " +
                           std::to_string(kMaxDeclaredOutputs) + "; split the stage outputs");
  }
  // Routes keep the order of `outputs`. Duplicates are not merged: an output listed twice gets two
  // routes and counts twice towards both limits.
  for (const auto& output : outputs) {
    auto route = declared_output_route(workset, output, scope.scope_digest_);
    if (!route) return std::unexpected(std::move(route.error()));
    scope.recovery_affordances_.push_back(std::move(*route));
  }
  auto routes = kernel::json::to_json(scope.recovery_affordances_);
  if (!routes) return fail_with(app::ErrorCode::Failed, "serialize Tool recovery affordances: " + routes.error().message);
  // A second bound besides the count, because even eight routes can grow large when their paths
  // are long.
  if (routes->size() > kRecoveryRouteMaxBytes) {
    return fail_with(app::ErrorCode::Failed, "Tool recovery affordance metadata adds " + std::to_string(routes->size()) +
                           " bytes, exceeding the " + std::to_string(kRecoveryRouteMaxBytes) +
                           "-byte bound; split the stage outputs");
  }
  // Moved last, since the error texts and the route building above still read the workset's id and
  // write patterns.
  scope.workset_ = std::move(workset);
  return scope;
}

// An empty result means the tool is not scoped at all, and the registry builder relies on that to
// tell file tools from the rest. A workset without patterns still yields an access for a file
// tool, only with empty lists.
std::optional<ProjectToolAccess> ProjectToolScope::access_for(std::string_view tool) const {
  if (tool == "read_file" || tool == "glob") return ProjectToolAccess{"read", workset_.read, workset_.read};
  if (tool == "grep" || tool == "list_dir") {
    ProjectToolAccess access{"read", {}, workset_.read};
    for (const auto& pattern : workset_.read) {
      if (is_subtree_scope(pattern)) access.patterns.push_back(pattern);
    }
    return access;
  }
  // Although edit also reads the file, it is scoped by the write patterns alone, so a path covered
  // only by a read pattern is not offered to it.
  if (tool == "write_file" || tool == "edit") return ProjectToolAccess{"write", workset_.write, workset_.write};
  return std::nullopt;
}

}  // namespace mirvak::app::sub_agent
