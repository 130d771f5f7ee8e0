// The tool registry: listings, recovery projection, route checks, contract digests and the
// default set.
#include "kernel/model/tool_registry.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "kernel/json/value_tree.hpp"
#include "kernel/model/tool.hpp"
#include "kernel/model/value_text.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::model {
namespace {

// Keeps tools in a name-ordered map and derives from it the listings, the route checks and the
// digests. The recovery calls build on each other: recovery_affordances checks and sorts the
// routes, recovery_definition_projection condenses them and the definitions into digests, and
// definitions_for_recovery_projection recomputes that projection and reorders the definitions
// while it still matches. The factory table is shared by the whole process and locked by its own
// mutex; default_registry sees just the factories set before it runs.
constexpr std::size_t kMaxRecoveryAffordances = 8;
constexpr std::size_t kMaxRecoveryAffordanceBytes = 8192;
// When the listing is already sorted, the set digest and the canonical order digest hash the same
// text, and the tag is the one input that differs.
constexpr std::string_view kContractTag = "mirvak/tool-execution-contract/v1";
constexpr std::string_view kDefinitionSetTag = "mirvak/tool-definition-set/v1";
constexpr std::string_view kDefinitionOrderTag = "mirvak/tool-definition-order/v1";

error::Error bounded_limit_error() {
  return error::Error::config("Tool recovery affordance projection exceeds its bounded registry limit");
}

// [name, definition digest] per definition, in list order.
using PairList = std::vector<std::pair<std::string, std::string>>;

// Takes the name from the definition itself, not from the registry key, and keeps the list order
// so that the caller decides whether order counts.
PairList pair_list(const std::vector<ToolDef>& definitions) {
  PairList pairs;
  pairs.reserve(definitions.size());
  for (const ToolDef& def : definitions) {
    pairs.emplace_back(def.function.name, definition_digest(def));
  }
  return pairs;
}

// Writes the pairs as nested arrays, such as [["bash","d1"],["grep","d2"]], so swapping two pairs
// changes the text being hashed.
std::expected<std::string, error::Error> pair_list_digest(std::string_view tag, const PairList& pairs) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [name, digest] : pairs) array.push_back(nlohmann::json::array({name, digest}));
  auto text = value_tree_text(array);
  if (!text) return std::unexpected(std::move(text.error()));
  return util::tagged_digest(tag, *text);
}

std::vector<ToolDef> owner_first(std::vector<ToolDef> definitions, std::string_view owner) {
  auto it = std::find_if(definitions.begin(), definitions.end(),
                         [&](const ToolDef& def) { return def.function.name == owner; });
  // Rotating just the range up to the owner keeps the others in their relative order: a, b, c, d
  // with owner c becomes c, a, b, d. An unknown owner leaves the list as it was.
  if (it != definitions.end()) std::rotate(definitions.begin(), it, it + 1);
  return definitions;
}

struct FactoryTable {
  std::mutex mutex;
  std::map<std::string, ToolFactory, std::less<>> factories;
};

// The function-local static is built on the first call, so a factory may be set during static
// initialization without depending on the order of source files.
FactoryTable& factory_table() {
  static FactoryTable table;
  return table;
}

}  // namespace

std::string definition_digest(const ToolDef& definition) {
  // Definitions come from tool code, so their texts are UTF-8; the lossy form only keeps a
  // broken tool from taking the digest down with it.
  return util::sha256_hex(json::to_json_lossy(definition));
}

void ToolRegistry::register_tool(std::shared_ptr<const Tool> tool) {
  // The name is copied out first because the next line moves the pointer away. The tool must not
  // be null, as it is dereferenced here.
  std::string name = tool->name();
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

bool ToolRegistry::unregister(std::string_view name) {
  auto it = tools_.find(name);
  if (it == tools_.end()) return false;
  tools_.erase(it);
  return true;
}

// The caller shares ownership, so the tool stays alive after unregister or a replacement. An
// unknown name gives null.
std::shared_ptr<const Tool> ToolRegistry::get(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(name);
  return out;
}

std::vector<ToolDef> ToolRegistry::definitions() const {
  std::vector<ToolDef> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool->definition());
  return out;
}

// All or nothing: one invalid affordance fails the whole call, so a single tool can block the
// recovery projection of every other.
std::expected<std::vector<ToolRecoveryAffordance>, error::Error> ToolRegistry::recovery_affordances() const {
  std::vector<ToolRecoveryAffordance> accepted;
  for (const auto& [name, tool] : tools_) {
    for (ToolRecoveryAffordance& affordance : tool->recovery_affordances()) {
      // A tool may offer routes just for itself, and both the affordance and the tool must declare
      // the non_observation effect.
      const bool valid =
          affordance.tool == name && affordance.effect == effect_class_name(EffectClass::non_observation) &&
          tool->effect_class() == EffectClass::non_observation &&
          affordance.authorization.dispatch_policy_recheck_required && affordance.projection_digest_is_valid();
      if (!valid) {
        return std::unexpected(
            error::Error::config("Tool '" + name + "' exposes an invalid recovery affordance projection"));
      }
      accepted.push_back(std::move(affordance));
    }
  }
  // The limit covers all tools together: 8 entries pass and 9 fail. Counting first avoids writing
  // out a list that is rejected anyway.
  if (accepted.size() > kMaxRecoveryAffordances) return std::unexpected(bounded_limit_error());
  auto text = record_text(accepted);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > kMaxRecoveryAffordanceBytes) return std::unexpected(bounded_limit_error());
  // Two affordances with the same tool and target keep the order in which the tool listed them.
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const ToolRecoveryAffordance& a, const ToolRecoveryAffordance& b) {
                     if (a.tool != b.tool) return a.tool < b.tool;
                     return a.target < b.target;
                   });
  return accepted;
}

std::optional<ToolRouteDiagnostic> ToolRegistry::competing_call_diagnostic(std::string_view tool_name,
                                                                           const nlohmann::json& arguments,
                                                                           const ToolContext& context) const {
  // The tool named in the call is asked like the others, and the loop stops at the first
  // diagnostic.
  for (const auto& [name, tool] : tools_) {
    if (auto diagnostic = tool->competing_call_diagnostic(tool_name, arguments, context)) {
      return diagnostic;
    }
  }
  return std::nullopt;
}

std::optional<ToolRouteDiagnostic> ToolRegistry::retained_route_diagnostic(std::string_view owner_tool,
                                                                           std::string_view tool_name,
                                                                           const nlohmann::json& arguments,
                                                                           const ToolContext& context) const {
  auto it = tools_.find(owner_tool);
  if (it == tools_.end()) return std::nullopt;
  return it->second->retained_route_diagnostic(tool_name, arguments, context);
}

std::expected<std::string, error::Error> ToolRegistry::execution_contract_digest(std::string_view name) const {
  nlohmann::json tree;
  auto it = tools_.find(name);
  if (it == tools_.end()) {
    // The requested name is part of the tree, so two absent names have different contract texts,
    // and registering the tool later changes the text as well.
    tree = {{"schema_version", 1},
            {"registration", "absent"},
            {"requested_name", name},
            {"recovery_mode", "never_automatic"}};
  } else {
    const Tool& tool = *it->second;
    // Read straight from the tool, so the checks, limits and sorting of recovery_affordances do
    // not apply here.
    auto affordances = json::to_value(tool.recovery_affordances());
    if (!affordances) return std::unexpected(error::Error::json(affordances.error().message));
    auto definition = json::to_value(tool.definition());
    if (!definition) return std::unexpected(error::Error::json(definition.error().message));
    tree = {{"schema_version", 1},
            {"registration", "present"},
            {"definition", std::move(*definition)},
            {"effect", effect_class_name(tool.effect_class())},
            {"effect_evidence_contract", tool.effect_evidence_contract()},
            {"recovery_affordances", std::move(*affordances)},
            {"recovery_mode", "never_automatic"}};
  }
  auto text = value_tree_text(tree);
  if (!text) return std::unexpected(std::move(text.error()));
  return util::tagged_digest(kContractTag, *text);
}

std::expected<std::optional<RecoveryToolDefinitionProjection>, error::Error>
ToolRegistry::recovery_definition_projection() const {
  auto affordances = recovery_affordances();
  if (!affordances) return std::unexpected(std::move(affordances.error()));
  std::set<std::string> owners;
  for (const auto& affordance : *affordances) owners.insert(affordance.tool);
  // No owner or several owners is a normal outcome, not an error.
  if (owners.size() != 1) return std::nullopt;
  const std::string owner = *owners.begin();

  const std::vector<ToolDef> canonical = definitions();
  // The affordances were matched against the registry key, whereas owner_first searches by the
  // definition's own name, so that name has to be present too.
  const bool owner_defined =
      std::any_of(canonical.begin(), canonical.end(), [&](const ToolDef& d) { return d.function.name == owner; });
  if (!owner_defined) return std::nullopt;

  std::vector<std::string> route_digests;
  for (const auto& affordance : *affordances) route_digests.push_back(affordance.projection_digest);
  std::sort(route_digests.begin(), route_digests.end());

  const PairList canonical_pairs = pair_list(canonical);
  // The sorted copy makes the set digest independent of listing order, while canonical_pairs keeps
  // that order for the next digest.
  PairList set_pairs = canonical_pairs;
  std::sort(set_pairs.begin(), set_pairs.end());
  auto toolset = pair_list_digest(kDefinitionSetTag, set_pairs);
  if (!toolset) return std::unexpected(std::move(toolset.error()));
  auto canonical_order = pair_list_digest(kDefinitionOrderTag, canonical_pairs);
  if (!canonical_order) return std::unexpected(std::move(canonical_order.error()));
  // With bash, edit, grep and owner edit, the effective order is edit, bash, grep. If the owner is
  // already first, both order digests are equal.
  auto effective_order = pair_list_digest(kDefinitionOrderTag, pair_list(owner_first(canonical, owner)));
  if (!effective_order) return std::unexpected(std::move(effective_order.error()));

  return RecoveryToolDefinitionProjection{
      .owner_tool = owner,
      .route_projection_digests = std::move(route_digests),
      .toolset_digest = std::move(*toolset),
      .canonical_order_digest = std::move(*canonical_order),
      .effective_order_digest = std::move(*effective_order),
  };
}

std::expected<std::optional<std::vector<ToolDef>>, error::Error> ToolRegistry::definitions_for_recovery_projection(
    const RecoveryToolDefinitionProjection& in_force) const {
  auto current = recovery_definition_projection();
  if (!current) return std::unexpected(std::move(current.error()));
  // The whole projection is compared, so a changed definition, route or order withdraws the
  // reordered list.
  if (!*current || **current != in_force) return std::nullopt;
  std::vector<ToolDef> defs = definitions();
  // The definitions have just been asked for again, so the owner is looked up anew in this list.
  const bool found =
      std::any_of(defs.begin(), defs.end(), [&](const ToolDef& d) { return d.function.name == in_force.owner_tool; });
  if (!found) return std::nullopt;
  return owner_first(std::move(defs), in_force.owner_tool);
}

// default_registry looks up just the names in kDefaultToolNames; a factory under another name is
// stored but not used there.
void set_default_tool_factory(std::string_view name, ToolFactory factory) {
  FactoryTable& table = factory_table();
  std::lock_guard lock(table.mutex);
  table.factories.insert_or_assign(std::string(name), std::move(factory));
}

ToolRegistry default_registry() {
  // Factories are copied under the lock and run after it is released, so one that calls
  // set_default_tool_factory does not deadlock on the mutex.
  std::vector<ToolFactory> factories;
  {
    FactoryTable& table = factory_table();
    std::lock_guard lock(table.mutex);
    for (std::string_view name : kDefaultToolNames) {
      auto it = table.factories.find(name);
      // An empty std::function is skipped, since calling it would throw.
      if (it != table.factories.end() && it->second) factories.push_back(it->second);
    }
  }
  ToolRegistry registry;
  for (const ToolFactory& factory : factories) {
    // A factory may return null to leave its tool out. The tool is filed under its own name, not
    // the name of its factory, so of two tools with equal names the later one stays.
    if (auto tool = factory()) registry.register_tool(std::move(tool));
  }
  return registry;
}

}  // namespace mirvak::kernel::model
