// The tool registry: listings, default set, route checks, recovery projection and contract
// digests.
#include "kernel/model/tool_registry.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kernel/json/json.hpp"
#include "kernel/model/fake_tool.hpp"
#include "kernel/util/sha256.hpp"
#include "support/bounded_run.hpp"

namespace mirvak::kernel::model {
namespace {

using testing::FakeTool;

// Drives ToolRegistry with fake tools whose description, effect, objections and recovery routes
// are set per test. Tools are often registered against name order, because listings, diagnostics
// and digests must follow the sorted names. The later tests take routes from their owning tool
// through recovery_affordances into a projection, and then use that projection to list definitions
// with the owner first. Projection calls return an expected around an optional: an empty optional
// is a normal absence, distinct from an error.
std::shared_ptr<FakeTool> tool(std::string name, EffectClass effect = EffectClass::non_observation,
                               std::string description = "d") {
  return std::make_shared<FakeTool>(std::move(name), effect, std::move(description));
}

// Builds a valid route that names its owner. Tests make it invalid afterwards, either by offering
// it from a tool with another name or by editing a field once it has been constructed.
ToolRecoveryAffordance route(std::string owner, std::string target) {
  auto affordance = ToolRecoveryAffordance::policy_eligible_non_observation_route(
      "declared_output_write_route", std::move(owner), std::move(target), ToolTargetSelector{"scope-1", std::nullopt},
      {"content"}, std::string(64, 'a'));
  EXPECT_TRUE(affordance.has_value());
  return *affordance;
}

TEST(ToolRegistry, ReplaceUnregisterAndSortedListings) {
  ToolRegistry registry;
  registry.register_tool(tool("zeta"));
  registry.register_tool(tool("alpha", EffectClass::observation, "first"));
  // Registering a name again replaces the earlier tool, so three calls leave two entries and the
  // last description wins.
  registry.register_tool(tool("alpha", EffectClass::observation, "second"));
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.get("alpha")->description(), "second");
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"alpha", "zeta"}));
  auto defs = registry.definitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].function.name, "alpha");
  EXPECT_EQ(defs[1].function.name, "zeta");

  // The return value says whether something was removed; an unknown name is not an error and
  // changes nothing.
  EXPECT_FALSE(registry.unregister("never"));
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_TRUE(registry.unregister("zeta"));
  EXPECT_EQ(registry.get("zeta"), nullptr);
}

TEST(ToolRegistry, DefaultSetRegistersInFixedOrderAndListsSorted) {
  std::vector<std::string> made;
  // The factory table is process-wide: leave no factory behind that points at this frame.
  struct ClearFactories {
    // Runs on every way out of the test, a failed ASSERT included. Locals are destroyed in reverse
    // order, so this happens while made still exists.
    ~ClearFactories() {
      for (std::string_view name : kDefaultToolNames) set_default_tool_factory(name, ToolFactory{});
    }
  } clear_factories;
  for (std::string_view name : kDefaultToolNames) {
    // The lambda holds made by reference and name by value, as the loop variable is gone by the
    // time the factory runs.
    set_default_tool_factory(name, [&made, name] {
      made.emplace_back(name);
      return std::make_shared<FakeTool>(std::string(name));
    });
  }
  ToolRegistry registry = default_registry();
  // Records creation order, which follows kDefaultToolNames and not the alphabet. This has to be
  // compared before the last line of the test, where a second default_registry() call appends all
  // the names again.
  EXPECT_EQ(made, (std::vector<std::string>(kDefaultToolNames.begin(), kDefaultToolNames.end())));
  const std::vector<std::string> sorted = {"agent_run",       "bash",        "create_goal", "edit",
                                           "get_goal",        "glob",        "grep",        "list_dir",
                                           "playwright_test", "read_file",   "task_create", "task_get",
                                           "task_list",       "task_update", "update_goal", "write_file"};
  // The registry lists by name however the tools were created.
  EXPECT_EQ(registry.names(), sorted);
  std::vector<std::string> def_names;
  for (const ToolDef& def : registry.definitions()) def_names.push_back(def.function.name);
  EXPECT_EQ(def_names, sorted);
  // Each call builds fresh tool objects.
  EXPECT_NE(default_registry().get("bash"), registry.get("bash"));
}

TEST(ToolInterface, DefaultsOfATool) {
  FakeTool plain("plain");
  EXPECT_EQ(plain.effect_evidence_contract(), "opaque");
  EXPECT_EQ(plain.default_tool_timeout(), std::chrono::seconds{60});
  EXPECT_EQ(plain.runtime_timeout_headroom(), std::chrono::nanoseconds{0});
  EXPECT_EQ(plain.selection_priority(), 0);
  // The qualified call skips any override in FakeTool and reaches the base class default.
  EXPECT_TRUE(plain.Tool::recovery_affordances().empty());
  EXPECT_FALSE(plain.retained_route_diagnostic("x", {}, {}).has_value());
  const nlohmann::json args = {{"a", 1}};
  // By default a tool prepares nothing and hands its arguments back unchanged.
  auto prepared = plain.prepare_action(args, {});
  ASSERT_TRUE(std::holds_alternative<UnpreparedAction>(prepared));
  EXPECT_EQ(std::get<UnpreparedAction>(prepared).arguments, args);
  EXPECT_EQ(*json::to_json(plain.definition()), R"({"type":"function","function":{"name":"plain","description":"d",)"
                                                R"("parameters":{"type":"object"}}})");

  boost::asio::io_context io;
  ToolContext context;
  context.session_id = "s1";
  auto direct = test_support::run_bounded(io, plain.dispatch_json(args, context));
  // The default prepared dispatch gives the same result as the direct one, so a tool without its
  // own preparation behaves alike on both paths.
  auto prepared_run = test_support::run_bounded(io, plain.dispatch_prepared_json(args, context, PreparedToolAction{}));
  EXPECT_EQ(direct, prepared_run);
}

TEST(ToolRegistry, ExecutionContractDigestOfAbsentAndPresentTools) {
  ToolRegistry registry;
  // An unregistered name is no error: it gets a digest of its own that records the absence and the
  // requested name, so two unknown names differ.
  auto absent = registry.execution_contract_digest("nope");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, util::tagged_digest("mirvak/tool-execution-contract/v1",
                                         R"({"recovery_mode":"never_automatic","registration":)"
                                         R"("absent","requested_name":"nope","schema_version":1})"));
  EXPECT_NE(*registry.execution_contract_digest("other"), *absent);

  registry.register_tool(tool("t", EffectClass::observation));
  // The hashed JSON has sorted keys, so "function" precedes "type" here, the reverse of what
  // definition() writes.
  EXPECT_EQ(*registry.execution_contract_digest("t"),
            util::tagged_digest("mirvak/tool-execution-contract/v1",
                                R"({"definition":{"function":{"description":"d","name":"t","parameters":)"
                                R"({"type":"object"}},"type":"function"},"effect":"observation",)"
                                R"("effect_evidence_contract":"opaque","recovery_affordances":[],)"
                                R"("recovery_mode":"never_automatic","registration":"present","schema_version":1})"));

  const std::string before = *registry.execution_contract_digest("t");
  // Only the description differs from the tool behind the saved digest.
  registry.register_tool(tool("t", EffectClass::observation, "changed"));
  EXPECT_NE(*registry.execution_contract_digest("t"), before);
  // The description is back to "d", so this time the effect alone must account for the difference.
  registry.register_tool(tool("t", EffectClass::non_observation));
  EXPECT_NE(*registry.execution_contract_digest("t"), before);
}

TEST(ToolRegistry, CompetingAndRetainedRouteDiagnostics) {
  ToolRegistry registry;
  // Both tools object to the same call, and b is registered first so that registration order and
  // name order disagree.
  auto b = tool("b");
  b->objects_to = "bash";
  auto a = tool("a");
  a->objects_to = "bash";
  registry.register_tool(b);
  registry.register_tool(a);
  registry.register_tool(tool("bash"));
  auto first = registry.competing_call_diagnostic("bash", {}, {});
  ASSERT_TRUE(first.has_value());
  // The objection of the lowest name is returned, and the fake tool puts its own name in the code.
  EXPECT_EQ(first->code, "a");
  EXPECT_FALSE(registry.competing_call_diagnostic("grep", {}, {}).has_value());
  // A retained tool that is no longer registered gives no diagnostic and no failure.
  EXPECT_FALSE(registry.retained_route_diagnostic("missing", "bash", {}, {}).has_value());
}

TEST(ToolRegistry, NoAffordancesMeansNoProjection) {
  ToolRegistry registry;
  registry.register_tool(tool("bash"));
  // No routes is a successful empty list, and the projection is then an empty optional.
  EXPECT_TRUE(registry.recovery_affordances()->empty());
  EXPECT_FALSE(registry.recovery_definition_projection()->has_value());
}

TEST(ToolRegistry, InvalidAffordanceNamesTheLowestOfferingTool) {
  struct Case {
    std::string label;
    std::function<void(FakeTool&)> spoil;
    EffectClass effect = EffectClass::non_observation;
  };
  // Each entry breaks one condition: the route must name the tool that offers it, keep its effect
  // and its policy recheck flag, be unchanged since construction, and come from a tool that is not
  // an observation.
  const std::vector<Case> cases = {
      {"names another tool", [](FakeTool& t) { t.affordances = {route("other", "x")}; }},
      {"effect changed",
       [](FakeTool& t) {
         t.affordances = {route("w", "x")};
         t.affordances[0].effect = "observation";
       }},
      {"no policy recheck",
       [](FakeTool& t) {
         auto r = route("w", "x");
         r.authorization.dispatch_policy_recheck_required = false;
         t.affordances = {r};
       }},
      {"target changed after construction",
       [](FakeTool& t) {
         t.affordances = {route("w", "x")};
         // Only the target is edited, so the route no longer agrees with what it was built from.
         t.affordances[0].target = "y";
       }},
      {"observation tool", [](FakeTool& t) { t.affordances = {route("w", "x")}; }, EffectClass::observation},
  };
  for (const Case& c : cases) {
    ToolRegistry registry;
    auto w = tool("w", c.effect);
    c.spoil(*w);
    auto z = tool("z");
    // This route is invalid too and its tool is registered first, yet the error must name w: tools
    // are checked in name order.
    z->affordances = {route("other", "x")};
    registry.register_tool(z);
    registry.register_tool(w);
    auto result = registry.recovery_affordances();
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().to_string(), "config: Tool 'w' exposes an invalid recovery affordance projection")
        << c.label;
  }
}

TEST(ToolRegistry, AffordanceBoundsOnCountAndBytes) {
  const std::string limit = "config: Tool recovery affordance projection exceeds its bounded registry limit";
  {
    ToolRegistry registry;
    auto w = tool("w");
    // Nine small routes break the count limit on their own; the eight used further down are
    // accepted.
    for (int i = 0; i < 9; ++i) w->affordances.push_back(route("w", std::to_string(i)));
    registry.register_tool(w);
    ASSERT_FALSE(registry.recovery_affordances().has_value());
    EXPECT_EQ(registry.recovery_affordances().error().to_string(), limit);
  }
  // Eight routes whose JSON is padded to exactly 8192 bytes pass; one byte more fails.
  auto eight = [](std::size_t pad) {
    std::vector<ToolRecoveryAffordance> list;
    for (int i = 0; i < 8; ++i) list.push_back(route("w", std::to_string(i)));
    // Only the first target grows, by one byte of JSON per 'p', and it stays distinct from targets
    // "1" to "7".
    list[0] = route("w", "0" + std::string(pad, 'p'));
    return list;
  };
  // Measures the unpadded size. It has to be below 8192, or the unsigned subtraction in the loop
  // would wrap.
  const std::size_t base = json::to_json(eight(0))->size();
  ASSERT_LT(base, 8192u);
  for (std::size_t total : {std::size_t{8192}, std::size_t{8193}}) {
    auto list = eight(total - base);
    // Confirms the padding arithmetic first, so the check that follows really sits on the
    // boundary.
    ASSERT_EQ(json::to_json(list)->size(), total);
    ToolRegistry registry;
    auto w = tool("w");
    w->affordances = list;
    registry.register_tool(w);
    EXPECT_EQ(registry.recovery_affordances().has_value(), total == 8192u);
  }
}

TEST(ToolRegistry, AffordancesOfSeveralOwnersHaveNoProjection) {
  ToolRegistry registry;
  auto a = tool("a");
  a->affordances = {route("a", "y")};
  auto b = tool("b");
  // Offered as x, then a, by a tool that is registered first. The result is ordered by tool and
  // then by target: a/y, b/a, b/x.
  b->affordances = {route("b", "x"), route("b", "a")};
  registry.register_tool(b);
  registry.register_tool(a);
  auto list = registry.recovery_affordances();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].tool, "a");
  EXPECT_EQ((*list)[1].target, "a");
  EXPECT_EQ((*list)[2].target, "x");
  // The list is valid, but a projection moves one owner to the front, and here there are two.
  EXPECT_FALSE(registry.recovery_definition_projection()->has_value());
}

TEST(ToolRegistry, RecoveryProjectionMovesTheOwnerFirst) {
  auto owner = tool("write_file");
  // The owner's name sorts last among the three tools, so moving it to the front really changes
  // the order. Its routes are offered with b.txt before a.txt.
  owner->affordances = {route("write_file", "b.txt"), route("write_file", "a.txt")};
  ToolRegistry registry;
  registry.register_tool(tool("bash"));
  registry.register_tool(tool("read_file", EffectClass::observation));
  registry.register_tool(owner);

  auto projection = registry.recovery_definition_projection();
  ASSERT_TRUE(projection.has_value() && projection->has_value());
  const RecoveryToolDefinitionProjection& p = **projection;
  EXPECT_EQ(p.owner_tool, "write_file");
  std::vector<std::string> digests = {owner->affordances[0].projection_digest, owner->affordances[1].projection_digest};
  // The projection stores the route digests sorted by their own text, not by target or by the
  // order offered.
  std::sort(digests.begin(), digests.end());
  EXPECT_EQ(p.route_projection_digests, digests);
  EXPECT_NE(p.canonical_order_digest, p.effective_order_digest);

  // The set digest covers the name-sorted pair list, whatever the order.
  std::string pairs = "[";
  // Rebuilds the hashed text by hand as [["bash","..."],["read_file","..."],["write_file","..."]].
  // A size above 1 means a pair is already in place, so the comma goes in front of the later pairs
  // only.
  for (const ToolDef& def : registry.definitions()) {
    if (pairs.size() > 1) pairs += ",";
    pairs += "[\"" + def.function.name + "\",\"" + definition_digest(def) + "\"]";
  }
  pairs += "]";
  EXPECT_EQ(p.toolset_digest, util::tagged_digest("mirvak/tool-definition-set/v1", pairs));
  // The canonical order digest covers the same text as the set digest; only the tag separates the
  // two.
  EXPECT_EQ(p.canonical_order_digest, util::tagged_digest("mirvak/tool-definition-order/v1", pairs));
  // A single definition is hashed as plain SHA-256 over its JSON, without a tag.
  EXPECT_EQ(definition_digest(registry.definitions()[0]), util::sha256_hex(*json::to_json(registry.definitions()[0])));

  auto defs = registry.definitions_for_recovery_projection(p);
  ASSERT_TRUE(defs.has_value() && defs->has_value());
  std::vector<std::string> names;
  for (const ToolDef& def : **defs) names.push_back(def.function.name);
  // Only the owner moves; the remaining tools keep their sorted order.
  EXPECT_EQ(names, (std::vector<std::string>{"write_file", "bash", "read_file"}));

  // A changed description makes the recorded projection stale.
  registry.register_tool(tool("bash", EffectClass::non_observation, "changed"));
  // A stale projection is a successful call with an empty optional, so callers must check both
  // levels.
  auto stale = registry.definitions_for_recovery_projection(p);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->has_value());
}

TEST(ToolRegistry, OwnerAlreadyFirstKeepsOrderDigest) {
  // The name sorts ahead of "bash", so the owner is already first and moving it changes nothing.
  auto owner = tool("a_writer");
  owner->affordances = {route("a_writer", "x")};
  ToolRegistry registry;
  registry.register_tool(owner);
  registry.register_tool(tool("bash"));
  auto projection = registry.recovery_definition_projection();
  ASSERT_TRUE(projection.has_value() && projection->has_value());
  // Equal digests mean that the canonical and effective orders are hashed in the same way, tag
  // included.
  EXPECT_EQ((*projection)->canonical_order_digest, (*projection)->effective_order_digest);
}

}  // namespace
}  // namespace mirvak::kernel::model
