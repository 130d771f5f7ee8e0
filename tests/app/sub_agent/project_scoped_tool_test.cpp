// Workset-scoped file tools: how a declared scope and a relative value become one target, the
// refusals and their allowances, the size bounds, and real tool runs in a temporary workspace.
#include "app/sub_agent/project_scoped_tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/sub_agent/project_tool_registry.hpp"
#include "app/sub_agent/scoped_target.hpp"
#include "app/sub_agent/sub_agent_registry.hpp"
#include "app/sub_agent/workflow_contract_tool.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/tools/workspace_tools.hpp"
#include "kernel/util/sha256.hpp"
#include "sub_agent_fixture.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::sub_agent {
namespace {

using kernel::model::ActionPreparation;
using kernel::model::PreparedToolAction;
using kernel::model::ToolActionBoundary;
using kernel::model::scaffold::ScaffoldWorkset;
using nlohmann::json;
using testing::run_for;
using StagePolicy = kernel::model::workflow::StageToolPolicy;

// Registers the workspace tools on each call, so a test can run alone or in any order. The lookup
// uses EXPECT because a function returning a value cannot use ASSERT; an unknown name therefore
// records a failure and the pointer is still returned.
std::shared_ptr<const kernel::model::Tool> scoped_test_tool(std::string_view name) {
  kernel::tools::register_workspace_tools();
  auto tool = kernel::model::default_registry().get(name);
  EXPECT_TRUE(tool) << name;
  return tool;
}

// Takes the workset by value and moves it on, so a shared constant such as kAppsWorkset can be
// passed repeatedly without being changed. Leaving outputs out builds a scope that declares none,
// which is what the tests not concerned with recovery routes want.
ProjectToolScope scoped_test_scope(ScaffoldWorkset workset, std::vector<std::string> outputs = {}) {
  auto scope = ProjectToolScope::try_new_with_outputs(std::move(workset), outputs);
  EXPECT_TRUE(scope) << (scope ? "" : scope.error().message());
  return std::move(*scope);
}

// Goes through validate_project_tool_contract rather than building the wrapper directly, so the
// tool under test is the one handed out together with its scoped definition.
std::shared_ptr<ProjectScopedTool> scoped_wrapper(std::string_view name, const ProjectToolScope& scope) {
  auto contract = validate_project_tool_contract(scoped_test_tool(name), scope, nullptr);
  EXPECT_TRUE(contract) << (contract ? "" : contract.error().to_string());
  return contract->tool;
}

// Prepares with a default context, which suits checks decided by the text of scope and relative
// alone. The link test calls prepare_action with a real workspace context instead, because its
// answers depend on what is on disk.
ActionPreparation prepare_scoped(const kernel::model::Tool& tool, const json& arguments) {
  return tool.prepare_action(arguments, kernel::model::ToolContext{});
}

const ScaffoldWorkset kAppsWorkset{"ws-apps", {"apps/**", "docs/guide.md"}, {"apps/**"}};

// Runs one write_file wrapper over a table of argument sets. An admitted row must become a single
// workspace path under the selected scope, and a refused row must carry its exact code, the
// offending detail and the allowed write patterns.
TEST(ProjectScopedTool, ScopesAndRelativeTargetsOnASubtreeWorkset) {
  const auto scope = scoped_test_scope(kAppsWorkset);
  const auto write = scoped_wrapper("write_file", scope);
  // The code field picks which half of the loop below checks the row, and selected changes meaning
  // with it. The target field is read for admitted rows only, so refused rows leave it empty.
  struct ScopedWriteRow {
    json args;
    std::string code;      // empty: admitted
    std::string selected;  // admitted: the selected scope; refused: the detail ("-": none)
    std::string target;
  };
  const std::vector<ScopedWriteRow> rows = {
      {{{"scope", "apps/**"}, {"relative", "api/main.ts"}}, "", "apps/**", "apps/api/main.ts"},
      {{{"scope", "apps"}, {"relative", "apps/api/main.ts"}}, "", "apps/**", "apps/api/main.ts"},
      {{{"scope", "apps/api"}, {"relative", "main.ts"}}, "", "apps/api/**", "apps/api/main.ts"},
      {{{"scope", "apps/api/**"}, {"relative", "apps/api/main.ts"}}, "", "apps/api/**", "apps/api/main.ts"},
      {{{"scope", "apps/**"}, {"relative", "api//./main.ts"}}, "", "apps/**", "apps/api/main.ts"},
      {{{"scope", ""}, {"relative", "x.ts"}}, "unknown_scope_ref", "", ""},
      {{{"scope", "."}, {"relative", "x.ts"}}, "unknown_scope_ref", ".", ""},
      {{{"scope", "lib"}, {"relative", "x.ts"}}, "unknown_scope_ref", "lib", ""},
      {{{"scope", "lib/**"}, {"relative", "x.ts"}}, "unknown_scope_ref", "lib/**", ""},
      {{{"scope", "apps/../etc"}, {"relative", "x"}}, "unknown_scope_ref", "apps/../etc", ""},
      {{{"scope", "apps/*"}, {"relative", "x"}}, "unknown_scope_ref", "apps/*", ""},
      {{{"scope", "apps/**"}, {"relative", "/etc/passwd"}}, "unsafe_relative_target", "apps/**", ""},
      {{{"scope", "apps/**"}, {"relative", "api/../../etc/passwd"}}, "unsafe_relative_target", "apps/**", ""},
      {{{"scope", "apps/**"}, {"relative", "./api/main.ts"}}, "unsafe_relative_target", "apps/**", ""},
      {{{"scope", "apps/**"}, {"relative", ".."}}, "unsafe_relative_target", "apps/**", ""},
      {{{"scope", "apps/**"}}, "subtree_file_target_requires_relative", "apps/**", ""},
      {{{"scope", "apps/**"}, {"relative", ""}}, "subtree_file_target_requires_relative", "apps/**", ""},
      {{{"scope", "apps/**"}, {"relative", "apps"}}, "subtree_file_target_requires_relative", "apps/**", ""},
      {{{"scope", "apps/**"}, {"relative", "*"}}, "concrete_target_rejects_glob_pattern", "apps/**", ""},
      {{{"scope", "apps/**"}, {"relative", "api/{a,b}.ts"}}, "concrete_target_rejects_glob_pattern", "apps/**", ""},
      {{{"scope", "apps/**"}, {"relative", 7}}, "relative_target_must_be_string", "apps/**", ""},
      {{{"relative", "x.ts"}}, "missing_scope_ref", "-", ""},
      {{{"scope", 5}}, "scope_ref_must_be_string", "-", ""},
      {{{"path", "/etc/passwd"}, {"scope", "nowhere"}}, "legacy_path_not_allowed", "/etc/passwd", ""},
      {{{"path", 3}}, "legacy_path_not_allowed", "-", ""},
      {json::array({"apps/**"}), "arguments_not_object", "-", ""},
  };
  for (const auto& row : rows) {
    json args = row.args;
    // Content is added to every object row so that a missing content argument cannot be the cause
    // of a refusal. The array row has to stay as it is: indexing a JSON array with a string key
    // throws.
    if (args.is_object()) args["content"] = "x";
    const ActionPreparation got = prepare_scoped(*write, args);
    if (row.code.empty()) {
      const auto* action = std::get_if<PreparedToolAction>(&got);
      // Must stop the test here on a refusal, since the checks below dereference the pointer.
      ASSERT_NE(action, nullptr) << row.args.dump();
      EXPECT_EQ(action->scope_ref, row.selected) << row.args.dump();
      EXPECT_EQ(action->normalized_target, row.target) << row.args.dump();
      EXPECT_EQ(action->access, "write");
      EXPECT_EQ(action->scope_digest, scope.scope_digest());
      // The real tool knows only path, so scope and relative must be gone from the rewritten
      // arguments and replaced by the joined target, while unrelated arguments pass through
      // unchanged. The whole object is compared, so a leftover key would fail too.
      EXPECT_EQ(action->normalized_arguments, (json{{"content", "x"}, {"path", row.target}})) << row.args.dump();
      continue;
    }
    const auto* refused = std::get_if<ToolActionBoundary>(&got);
    ASSERT_NE(refused, nullptr) << row.args.dump();
    EXPECT_EQ(refused->code, row.code) << row.args.dump();
    // Argument refusals share this kind. A tool that the stage may not run at all is refused under
    // a different kind, checked in the registry test.
    EXPECT_EQ(refused->kind, "workflow_stage_tool_argument");
    EXPECT_EQ(refused->scope_id, "ws-apps");
    EXPECT_EQ(refused->access, "write");
    EXPECT_EQ(refused->tool, "write_file");
    // The marker "-" keeps "no detail" apart from an empty detail: scope "" is refused with a
    // target that is present and empty, while a missing or non-string scope has no target at all.
    if (row.selected == "-") {
      EXPECT_EQ(refused->target, std::nullopt) << row.args.dump();
    } else {
      EXPECT_EQ(refused->target, row.selected) << row.args.dump();
    }
    // Every argument refusal names what the tool may use, so the next call can pick a declared scope.
    EXPECT_EQ(refused->allowances, (std::vector<kernel::model::ToolActionAllowance>{{"write", {"apps/**"}}}));
  }
}

// Covers scopes that name one file, then the tools whose target is a folder or a pattern. The same
// workset holds an exact file and a subtree, so each tool can be tried against both forms.
TEST(ProjectScopedTool, ExactFileScopesAndGlobPatterns) {
  const auto scope = scoped_test_scope(ScaffoldWorkset{"ws-doc", {"docs/guide.md", "src/**"}, {"docs/guide.md"}});
  const auto write = scoped_wrapper("write_file", scope);
  // Four ways of saying "the file itself": relative left out, ".", the scope's own path repeated,
  // and an empty string. On a subtree scope the empty and missing forms are refused, because there
  // they name no file.
  for (const json& relative : {json(nullptr), json("."), json("docs/guide.md"), json("")}) {
    json args = {{"scope", "docs/guide.md"}, {"content", "x"}};
    // The JSON null is only a marker in the loop for leaving the key out; it is never sent as a
    // value.
    if (!relative.is_null()) args["relative"] = relative;
    const ActionPreparation got = prepare_scoped(*write, args);
    const auto* action = std::get_if<PreparedToolAction>(&got);
    ASSERT_NE(action, nullptr) << args.dump();
    EXPECT_EQ(action->normalized_target, "docs/guide.md") << args.dump();
  }
  // Matching the scope as a text prefix is not enough: "docs/guide.md/x" starts with it but points
  // below a file. The ".." value gets the exact-scope code here, not the unsafe_relative_target
  // code that a subtree scope gives.
  for (const char* relative : {"other.md", "docs/guide.md/x", "../docs/guide.md"}) {
    const auto got = prepare_scoped(*write, {{"scope", "docs/guide.md"}, {"relative", relative}, {"content", "x"}});
    ASSERT_TRUE(std::holds_alternative<ToolActionBoundary>(got)) << relative;
    EXPECT_EQ(std::get<ToolActionBoundary>(got).code, "exact_scope_rejects_relative") << relative;
    // The detail names the selected scope rather than the rejected relative value.
    EXPECT_EQ(std::get<ToolActionBoundary>(got).target, "docs/guide.md") << relative;
  }

  const auto list = scoped_wrapper("list_dir", scope);
  // The file is inside the read scope, yet list_dir refuses it because it needs a folder to list.
  const auto listed = prepare_scoped(*list, {{"scope", "docs/guide.md"}});
  ASSERT_TRUE(std::holds_alternative<ToolActionBoundary>(listed));
  EXPECT_EQ(std::get<ToolActionBoundary>(listed).code, "directory_tool_requires_subtree_scope");
  // grep and list_dir are offered only the read subtrees.
  EXPECT_EQ(std::get<ToolActionBoundary>(listed).allowances,
            (std::vector<kernel::model::ToolActionAllowance>{{"read", {"src/**"}}}));
  const auto listed_src = prepare_scoped(*list, {{"scope", "src"}, {"relative", "lib"}});
  ASSERT_TRUE(std::holds_alternative<PreparedToolAction>(listed_src));
  EXPECT_EQ(std::get<PreparedToolAction>(listed_src).normalized_arguments, (json{{"path", "src/lib"}}));
  const auto listed_glob = prepare_scoped(*list, {{"scope", "src/**"}, {"relative", "l*"}});
  EXPECT_EQ(std::get<ToolActionBoundary>(listed_glob).code, "concrete_target_rejects_glob_pattern");

  // For glob the pattern takes the place of relative, so wildcards are allowed in it, but it goes
  // through the same checks against leaving the scope.
  const auto glob = scoped_wrapper("glob", scope);
  // The rewritten arguments are compared only when code is empty; refused rows leave them unset.
  struct ScopedGlobRow {
    json args;
    std::string code;
    json rewritten;
  };
  const std::vector<ScopedGlobRow> rows = {
      {{{"scope", "docs/guide.md"}, {"pattern", "."}}, "", {{"pattern", "docs/guide.md"}}},
      {{{"scope", "docs/guide.md"}, {"pattern", "*.md"}}, "exact_scope_glob_requires_dot_pattern", {}},
      {{{"scope", "src/**"}, {"pattern", "src/**/*.ts"}}, "", {{"path", "src"}, {"pattern", "**/*.ts"}}},
      {{{"scope", "src"}, {"pattern", "*.ts"}}, "", {{"path", "src"}, {"pattern", "*.ts"}}},
      {{{"scope", "src/**"}, {"pattern", "."}}, "subtree_glob_requires_relative_pattern", {}},
      {{{"scope", "src/**"}, {"pattern", "src"}}, "subtree_glob_requires_relative_pattern", {}},
      {{{"scope", "src/**"}, {"pattern", ""}}, "subtree_glob_requires_relative_pattern", {}},
      {{{"scope", "src/**"}, {"pattern", "../**/*"}}, "unsafe_relative_target", {}},
      {{{"scope", "src/**"}, {"pattern", "/etc/*"}}, "unsafe_relative_target", {}},
      {{{"scope", "src/**"}}, "glob_requires_pattern", {}},
  };
  for (const auto& row : rows) {
    const auto got = prepare_scoped(*glob, row.args);
    if (row.code.empty()) {
      ASSERT_TRUE(std::holds_alternative<PreparedToolAction>(got)) << row.args.dump();
      EXPECT_EQ(std::get<PreparedToolAction>(got).normalized_arguments, row.rewritten) << row.args.dump();
    } else {
      ASSERT_TRUE(std::holds_alternative<ToolActionBoundary>(got)) << row.args.dump();
      EXPECT_EQ(std::get<ToolActionBoundary>(got).code, row.code) << row.args.dump();
    }
  }
}

// Refused values are echoed back to the caller, so their length has to be bounded. The test covers
// a refused scope, a refused path and the cutting rule itself.
TEST(ProjectScopedTool, NoDeclaredScopeAndLongRefusedValuesComeBackShortened) {
  // The write list is empty, so no scope value could be right for write_file. The refusal is then
  // no_declared_scope instead of unknown_scope_ref, which would suggest trying another scope.
  const auto scope = scoped_test_scope(ScaffoldWorkset{"ws-read", {"notes.md"}, {}});
  const auto write = scoped_wrapper("write_file", scope);
  const std::string long_scope(300, 's');
  const auto none = prepare_scoped(*write, {{"scope", long_scope}, {"content", "x"}});
  ASSERT_TRUE(std::holds_alternative<ToolActionBoundary>(none));
  EXPECT_EQ(std::get<ToolActionBoundary>(none).code, "no_declared_scope");
  // The first 208 bytes are kept and the suffix states the original length. With a 33-byte suffix
  // the result is 241 bytes, still under the 256 that pass uncut.
  EXPECT_EQ(std::get<ToolActionBoundary>(none).target, std::string(208, 's') + "...[truncated original_bytes=300]");

  const auto apps = scoped_test_scope(kAppsWorkset);
  // The slash and 299 letters make 300 bytes, so the kept 208 bytes include the slash. Here the
  // detail is the refused path, since no scope was given.
  const std::string long_path = "/" + std::string(299, 'p');
  const auto legacy = prepare_scoped(*scoped_wrapper("read_file", apps), {{"path", long_path}});
  ASSERT_TRUE(std::holds_alternative<ToolActionBoundary>(legacy));
  EXPECT_EQ(std::get<ToolActionBoundary>(legacy).target,
            long_path.substr(0, 208) + "...[truncated original_bytes=300]");

  // A value of exactly 256 bytes comes back unchanged, which fixes the limit as inclusive.
  EXPECT_EQ(truncate_detail(std::string(256, 'k')), std::string(256, 'k'));
  // The cut moves back to a character boundary: "é" would straddle byte 208.
  const std::string accented = std::string(207, 'a') + "\xC3\xA9" + std::string(100, 'b');
  // The two bytes of "é" sit at offsets 207 and 208, so keeping 208 bytes would leave half a
  // character. The cut drops back to 207, while the stated length stays the full 207 + 2 + 100 =
  // 309 bytes.
  EXPECT_EQ(truncate_detail(accented), std::string(207, 'a') + "...[truncated original_bytes=309]");
}

// These limits are enforced when the scope is built, so an oversized workset or an output that
// cannot be written fails before any tool is prepared.
TEST(ProjectToolScope, BoundsAndDeclaredOutputRoutesAreCheckedWhenBuilt) {
  // The limit counts the list as JSON text, not the bare path. One entry costs four extra bytes
  // for two brackets and two quotes, so asking for 512 makes a path of 508 characters. Values
  // below 4 would wrap around, as the size is unsigned.
  const auto list_of = [](std::size_t json_bytes) {
    return std::vector<std::string>{std::string(json_bytes - 4, 'r')};
  };
  // Exactly 512 bytes is accepted and 513 is refused. The refusal names the workset and which of
  // its lists is too long.
  EXPECT_TRUE(ProjectToolScope::try_new(ScaffoldWorkset{"w", list_of(512), {}}));
  auto too_long = ProjectToolScope::try_new(ScaffoldWorkset{"w", list_of(513), {}});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(),
            "Tool definition scope for workset 'w' read paths exceeds 512 bytes; split the stage workset before "
            "running the Workflow");
  // The write list is held to the same limit, even with the read list empty.
  EXPECT_FALSE(ProjectToolScope::try_new(ScaffoldWorkset{"w", {}, list_of(513)}));

  std::vector<std::string> outputs;
  // Builds apps/out1.ts to apps/out9.ts, one more than allowed; dropping the last one further down
  // then tests the largest accepted count.
  for (int i = 1; i <= 9; ++i) outputs.push_back("apps/out" + std::to_string(i) + ".ts");
  auto nine = ProjectToolScope::try_new_with_outputs(kAppsWorkset, outputs);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().message(),
            "Workflow stage declares 9 outputs, exceeding the bounded recovery route limit of 8; split the stage "
            "outputs");
  outputs.pop_back();
  auto eight = ProjectToolScope::try_new_with_outputs(kAppsWorkset, outputs);
  ASSERT_TRUE(eight) << eight.error().message();
  ASSERT_EQ(eight->recovery_affordances().size(), 8u);
  // Routes keep the order of the declared outputs, so the front one belongs to apps/out1.ts. It
  // refers into the scope held by eight, which must stay alive while route is used.
  const auto& route = eight->recovery_affordances().front();
  EXPECT_EQ(route.kind, "declared_output_write_route");
  EXPECT_EQ(route.tool, "write_file");
  EXPECT_EQ(route.target, "apps/out1.ts");
  EXPECT_EQ(route.arguments, (kernel::model::ToolTargetSelector{"apps/**", "out1.ts"}));
  // The route already fixes the scope and the relative part, so only content remains for the model
  // to fill in.
  EXPECT_EQ(route.model_must_supply, (std::vector<std::string>{"content"}));
  EXPECT_EQ(route.scope_digest, eight->scope_digest());
  EXPECT_TRUE(route.projection_digest_is_valid());
  // The digest is taken over compact JSON with the keys in the order id, read, write. Changing the
  // key order, the spacing or the order of the paths would give a different digest for the same
  // workset.
  EXPECT_EQ(eight->scope_digest(),
            kernel::util::sha256_hex(R"({"id":"ws-apps","read":["apps/**","docs/guide.md"],"write":["apps/**"]})"));
  // Only write_file carries the routes.
  EXPECT_EQ(scoped_wrapper("write_file", *eight)->recovery_affordances().size(), 8u);
  EXPECT_TRUE(scoped_wrapper("edit", *eight)->recovery_affordances().empty());

  // With a single exact file as its write scope, an output must match it precisely. One output
  // lies elsewhere, and the other differs from the scope only by a trailing slash; both are
  // refused.
  const ScaffoldWorkset exact{"ws-x", {}, {"docs/guide.md"}};
  for (const char* output : {"lib/x.ts", "docs/guide.md/"}) {
    auto refused = ProjectToolScope::try_new_with_outputs(exact, {output});
    ASSERT_FALSE(refused) << output;
    EXPECT_EQ(refused.error().message(), "Workflow declared output '" + std::string(output) +
                                   "' has no canonical write_file selector in workset 'ws-x'");
  }
  auto exact_route = ProjectToolScope::try_new_with_outputs(exact, {"docs/guide.md"});
  ASSERT_TRUE(exact_route) << exact_route.error().message();
  // An exact scope already names the file, so its selector has no relative part at all, not an
  // empty one.
  EXPECT_EQ(exact_route->recovery_affordances().front().arguments,
            (kernel::model::ToolTargetSelector{"docs/guide.md", std::nullopt}));
  // As text this path starts with apps/, so a prefix test alone would accept it. The ".." makes
  // the selector invalid, and the message passes on that code instead of reporting that no
  // selector exists.
  auto unsafe = ProjectToolScope::try_new_with_outputs(kAppsWorkset, {"apps/../etc/passwd"});
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(),
            "Workflow declared output 'apps/../etc/passwd' has invalid write_file selector: "
            "unsafe_relative_target");
}

// Checks what the model is offered: the definition must describe exactly the arguments that the
// wrapper accepts.
TEST(ValidateProjectToolContract, TheScopedDefinitionReplacesPathWithScope) {
  const auto scope = scoped_test_scope(kAppsWorkset);
  auto write = validate_project_tool_contract(scoped_test_tool("write_file"), scope, nullptr);
  ASSERT_TRUE(write);
  const json& params = write->definition.function.parameters;
  EXPECT_FALSE(params["properties"].contains("path"));
  // The enum holds the patterns for this tool's own kind of access, so docs/guide.md, which is
  // read-only, is absent for write_file.
  EXPECT_EQ(params["properties"]["scope"]["enum"], json::array({"apps/**"}));
  EXPECT_TRUE(params["properties"].contains("relative"));
  // The relative argument stays optional in the schema, since an exact file scope needs none; for
  // a subtree scope its absence is caught during preparation.
  EXPECT_EQ(params["required"], json::array({"content", "scope"}));
  EXPECT_TRUE(write->definition.function.description.ends_with(
      "\n\nCurrent Workflow workset \"ws-apps\" applies write access to this Tool. The project Policy rejects "
      "out-of-workset targets before dispatch; use the allowed target patterns stated on the relevant argument."));
  // The definition and the wrapper's own schema must agree, or a call that follows the offered
  // schema could be judged by another one.
  EXPECT_EQ(write->tool->parameters_schema(), params);

  auto glob = validate_project_tool_contract(scoped_test_tool("glob"), scope, nullptr);
  ASSERT_TRUE(glob);
  const json& glob_props = glob->definition.function.parameters["properties"];
  // Offering relative beside pattern would give glob two ways to state one target, so only pattern
  // is offered.
  EXPECT_FALSE(glob_props.contains("relative"));
  EXPECT_TRUE(glob_props["pattern"]["description"].get<std::string>().starts_with("Glob pattern inside the selected"));

  // A workset without paths still yields a valid contract. The enum then holds one marker value
  // instead of being an empty list.
  const auto none = scoped_test_scope(ScaffoldWorkset{"ws-none", {}, {}});
  auto edit = validate_project_tool_contract(scoped_test_tool("edit"), none, nullptr);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->definition.function.parameters["properties"]["scope"]["enum"],
            json::array({"__mirvak_no_declared_target__"}));

  // A tool with no access mapping cannot be tied to the read or write list, so building its
  // contract fails instead of returning it unscoped.
  auto bash = validate_project_tool_contract(scoped_test_tool("bash"), scope, nullptr);
  ASSERT_FALSE(bash);
  EXPECT_EQ(bash.error().to_string(), "config: Tool 'bash' has no project workset access mapping");
}

TEST(ProjectScopedTool, ScopedCallsRunTheRealToolsInsideTheWorkspace) {
  test_support::TempDir ws;
  ws.write("apps/api/old.ts", "export const old = 1;\n");
  ws.write("secret.txt", "keep out\n");
  const auto scope = scoped_test_scope(kAppsWorkset);
  const kernel::model::ToolContext context{ws.path().string(), "s-1", nullptr, nullptr, 0, nullptr};

  const auto write = scoped_wrapper("write_file", scope);
  auto prepared = prepare_scoped(*write, {{"scope", "apps/api"}, {"relative", "main.ts"}, {"content", "hello\n"}});
  ASSERT_TRUE(std::holds_alternative<PreparedToolAction>(prepared));
  // Copies the action out, because prepared is reused for the glob call below and would otherwise
  // take the action with it.
  auto action = std::get<PreparedToolAction>(prepared);
  auto wrote = run_for(write->dispatch_prepared_json(action.normalized_arguments, context, action));
  // There are two results to check: the outer one tells whether the run finished, and the inner
  // one whether the tool succeeded. The inner one may be read only when the outer one holds.
  ASSERT_TRUE(wrote && *wrote) << (wrote && !*wrote ? wrote->error().to_string() : "");
  EXPECT_EQ(test_support::file_text(ws.path() / "apps/api/main.ts"), "hello\n");

  const auto glob = scoped_wrapper("glob", scope);
  prepared = prepare_scoped(*glob, {{"scope", "apps"}, {"pattern", "apps/**/*.ts"}});
  ASSERT_TRUE(std::holds_alternative<PreparedToolAction>(prepared));
  action = std::get<PreparedToolAction>(prepared);
  auto found = run_for(glob->dispatch_prepared_json(action.normalized_arguments, context, action));
  ASSERT_TRUE(found && *found);
  // Finding main.ts relies on the write just above having run, while old.ts was there from the
  // start.
  EXPECT_NE((*found)->find("main.ts"), std::string::npos) << **found;
  EXPECT_NE((*found)->find("old.ts"), std::string::npos) << **found;

  // A call that skips preparation is still checked: a free path never reaches the file tool.
  auto direct = run_for(write->dispatch_json({{"path", "secret.txt"}, {"content", "owned"}}, context));
  ASSERT_TRUE(direct);
  ASSERT_FALSE(*direct);
  EXPECT_NE(direct->error().message().find("legacy_path_not_allowed"), std::string::npos)
      << direct->error().to_string();
  EXPECT_EQ(test_support::file_text(ws.path() / "secret.txt"), "keep out\n");
  // The scope is a declared one, so only the relative part can cause the refusal. Reading the file
  // afterwards shows that nothing was written despite the error.
  auto escape = run_for(
      write->dispatch_json({{"scope", "apps/**"}, {"relative", "../secret.txt"}, {"content", "owned"}}, context));
  ASSERT_TRUE(escape);
  EXPECT_FALSE(*escape);
  EXPECT_EQ(test_support::file_text(ws.path() / "secret.txt"), "keep out\n");
  // The counterpart to the two refusals: an unprepared call with valid arguments is rewritten and
  // run. It also shows that the missing folder apps/web gets created.
  auto unprepared_ok =
      run_for(write->dispatch_json({{"scope", "apps/**"}, {"relative", "web/x.ts"}, {"content", "y"}}, context));
  ASSERT_TRUE(unprepared_ok && *unprepared_ok);
  EXPECT_EQ(test_support::file_text(ws.path() / "apps/web/x.ts"), "y");
}

// A link inside the workset is judged by where it leads: into the workset it is followed; out of
// it (elsewhere in the workspace) the call is refused before the tool runs, naming that place; a
// folder turned into such a link after the preparation is refused by the tool when it resolves.
TEST(ProjectScopedTool, AWorksetLinkIsJudgedByWhereItLeads) {
  // The workspace is a subfolder of the temporary directory, and each link made below leads to a
  // place still inside that workspace. The refusals therefore come from the workset, not from
  // leaving the workspace.
  test_support::TempDir root;
  root.write("ws/apps/api/main.ts", "export const api = 1;\n");
  root.write("ws/apps/gate/keep", "");
  root.write("ws/secret.txt", "keep out\n");
  const std::filesystem::path ws = root.path() / "ws";
  // Link targets are resolved from the folder holding the link. From apps, ".." is the workspace
  // root, "../secret.txt" is the file beside apps, and "api" is apps/api, which stays in the
  // workset.
  std::filesystem::create_directory_symlink("..", ws / "apps/up");
  std::filesystem::create_symlink("../secret.txt", ws / "apps/leak.txt");
  std::filesystem::create_directory_symlink("api", ws / "apps/alias");
  const auto scope = scoped_test_scope(kAppsWorkset);
  const kernel::model::ToolContext context{ws.string(), "s-1", nullptr, nullptr, 0, nullptr};

  // The refused place is given relative to the workspace, so an empty string means the workspace
  // root itself and differs from having no value, which marks an admitted row.
  struct LinkRow {
    std::string tool;
    json args;
    std::optional<std::string> refused_place;  // none: admitted
  };
  const std::vector<LinkRow> rows = {
      {"write_file", {{"scope", "apps/**"}, {"relative", "up/secret.txt"}, {"content", "owned"}}, "secret.txt"},
      {"write_file", {{"scope", "apps/**"}, {"relative", "up/new.txt"}, {"content", "owned"}}, "new.txt"},
      {"read_file", {{"scope", "apps/**"}, {"relative", "leak.txt"}}, "secret.txt"},
      {"edit",
       {{"scope", "apps/**"}, {"relative", "leak.txt"}, {"old_text", "keep"}, {"new_text", "lost"}},
       "secret.txt"},
      {"grep", {{"scope", "apps/**"}, {"relative", "up"}, {"pattern", "keep"}}, ""},
      {"list_dir", {{"scope", "apps/**"}, {"relative", "up"}}, ""},
      {"glob", {{"scope", "apps/up/**"}, {"pattern", "*.txt"}}, ""},
      {"read_file", {{"scope", "apps/**"}, {"relative", "alias/main.ts"}}, std::nullopt},
      {"write_file", {{"scope", "apps/**"}, {"relative", "alias/new.ts"}, {"content", "x"}}, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto tool = scoped_wrapper(row.tool, scope);
    // The real context is needed here: links can be followed only from a known workspace root.
    const ActionPreparation got = tool->prepare_action(row.args, context);
    if (!row.refused_place) {
      ASSERT_TRUE(std::holds_alternative<PreparedToolAction>(got)) << row.tool << " " << row.args.dump();
      const auto& action = std::get<PreparedToolAction>(got);
      auto ran = run_for(tool->dispatch_prepared_json(action.normalized_arguments, context, action));
      ASSERT_TRUE(ran && *ran) << row.tool << " " << (ran && !*ran ? ran->error().to_string() : "");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ToolActionBoundary>(got)) << row.tool << " " << row.args.dump();
    EXPECT_EQ(std::get<ToolActionBoundary>(got).code, "normalized_target_out_of_scope") << row.tool;
    EXPECT_EQ(std::get<ToolActionBoundary>(got).target, *row.refused_place) << row.tool << " " << row.args.dump();
    // Unprepared, the same call comes back refused and not executed.
    auto direct = run_for(tool->dispatch_json(row.args, context));
    ASSERT_TRUE(direct && !*direct) << row.tool;
    // This kind tells the caller that the tool had no effect, as opposed to one that started and
    // then failed.
    EXPECT_EQ(direct->error().kind(), kernel::error::ErrorKind::ToolNotExecuted);
    EXPECT_NE(direct->error().message().find("normalized_target_out_of_scope"), std::string::npos)
        << direct->error().to_string();
  }
  EXPECT_EQ(test_support::file_text(ws / "secret.txt"), "keep out\n");
  EXPECT_FALSE(std::filesystem::exists(ws / "new.txt"));
  // The write went through apps/alias, so the file must turn up in the folder the link leads to.
  EXPECT_EQ(test_support::file_text(ws / "apps/api/new.ts"), "x");

  // Prepared while "gate" was a folder of the workset, run once it is a link to the workspace root.
  const auto write = scoped_wrapper("write_file", scope);
  const ActionPreparation prepared =
      write->prepare_action({{"scope", "apps/**"}, {"relative", "gate/x.ts"}, {"content", "owned"}}, context);
  ASSERT_TRUE(std::holds_alternative<PreparedToolAction>(prepared));
  const auto& action = std::get<PreparedToolAction>(prepared);
  // The folder is moved aside first because the link needs its name. The prepared action still
  // holds the path apps/gate/x.ts, which now leads to x.ts at the workspace root.
  std::filesystem::rename(ws / "apps/gate", ws / "apps/gate.old");
  std::filesystem::create_directory_symlink("..", ws / "apps/gate");
  // Dispatch must resolve the path again instead of relying on the earlier admission, since the
  // action itself has not changed and only the disk has.
  auto raced = run_for(write->dispatch_prepared_json(action.normalized_arguments, context, action));
  ASSERT_TRUE(raced && !*raced);
  EXPECT_EQ(raced->error().kind(), kernel::error::ErrorKind::ToolNotExecuted);
  // The error message is the boundary written as JSON, so its code and target can be read as
  // fields. The target is the place the link now leads to, not the path that was prepared.
  const auto boundary = json::parse(raced->error().message());
  EXPECT_EQ(boundary["code"], "normalized_target_out_of_scope");
  EXPECT_EQ(boundary["target"], "x.ts");
  EXPECT_FALSE(std::filesystem::exists(ws / "x.ts"));
}

// The builder takes the policy and scope that govern running, then an optional policy and scope
// that govern what is offered. The cases below vary them separately to show which one decides
// what.
TEST(ProjectToolRegistry, EveryBaseToolIsOfferedAndOnlyTheStagesOwnRun) {
  const auto scope = scoped_test_scope(kAppsWorkset);
  auto plain = build_sub_agent_tool_registry_for_project_with_contract(StagePolicy::Workspace, std::nullopt,
                                                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->registry.size(), 6u);
  EXPECT_EQ(plain->browser, nullptr);
  EXPECT_EQ(dynamic_cast<const WorkflowContractTool*>(plain->registry.get("write_file").get()), nullptr)
      << "without stage inputs the policy's own tools, unwrapped";

  // Workspace decides which tools are offered and ReadOnly which may run, so write_file appears in
  // the registry with a scoped definition but cannot be used.
  auto built = build_sub_agent_tool_registry_for_project_with_contract(StagePolicy::ReadOnly, scope,
                                                                       StagePolicy::Workspace, std::nullopt);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->registry.names(), stage_policy_registry(StagePolicy::Workspace).names());
  EXPECT_EQ(built->browser, nullptr);
  const auto write = built->registry.get("write_file");
  EXPECT_TRUE(write->definition().function.parameters["properties"].contains("scope")) << "offered, scoped";
  // The arguments would be valid for this scope, which leaves the stage policy as the only reason
  // to refuse.
  const auto refused = prepare_scoped(*write, {{"scope", "apps/**"}, {"relative", "a.ts"}, {"content", "x"}});
  ASSERT_TRUE(std::holds_alternative<ToolActionBoundary>(refused));
  // Unlike an argument refusal, this one has no target and no allowances: no other argument would
  // make the tool available.
  EXPECT_EQ(std::get<ToolActionBoundary>(refused), (ToolActionBoundary{"workflow_stage_tool_availability",
                                                                       "tool_not_enabled_in_current_stage",
                                                                       "ws-apps",
                                                                       "execute",
                                                                       "write_file",
                                                                       std::nullopt,
                                                                       {}}));
  // Called without preparation, a tool outside the stage policy still does not run.
  test_support::TempDir ws;
  const kernel::model::ToolContext context{ws.path().string(), "s-1", nullptr, nullptr, 0, nullptr};
  // The free path would itself be refused in a scoped call, but the error reports availability, so
  // that check comes first.
  auto direct = run_for(write->dispatch_json({{"path", "a.ts"}, {"content", "x"}}, context));
  ASSERT_TRUE(direct);
  ASSERT_FALSE(*direct);
  EXPECT_NE(direct->error().message().find("tool_not_enabled_in_current_stage"), std::string::npos)
      << direct->error().to_string();
  EXPECT_FALSE(std::filesystem::exists(ws.path() / "a.ts"));
  const auto read = prepare_scoped(*built->registry.get("read_file"), {{"scope", "docs/guide.md"}});
  ASSERT_TRUE(std::holds_alternative<PreparedToolAction>(read));
  EXPECT_EQ(std::get<PreparedToolAction>(read).normalized_target, "docs/guide.md");

  // Without a stage scope the tools run unscoped under the "workflow-stage" id.
  auto unscoped = build_sub_agent_tool_registry_for_project_with_contract(StagePolicy::ReadOnly, std::nullopt,
                                                                          StagePolicy::FileOnly, std::nullopt);
  ASSERT_TRUE(unscoped);
  // The edit tool is offered through FileOnly but is outside ReadOnly, so it is refused. With no
  // workset to name, the refusal uses the fallback id.
  const auto edit = prepare_scoped(*unscoped->registry.get("edit"), {{"path", "a"}});
  EXPECT_EQ(std::get<ToolActionBoundary>(edit).scope_id, "workflow-stage");

  // The offered definitions follow the contract scope; the running checks follow the stage scope.
  const auto contract = scoped_test_scope(ScaffoldWorkset{"ws-contract", {"contract/**"}, {"contract/**"}});
  auto split =
      build_sub_agent_tool_registry_for_project_with_contract(StagePolicy::Workspace, scope, std::nullopt, contract);
  ASSERT_TRUE(split);
  const auto split_write = split->registry.get("write_file");
  EXPECT_EQ(split_write->definition().function.parameters["properties"]["scope"]["enum"], json::array({"contract/**"}));
  EXPECT_TRUE(std::holds_alternative<PreparedToolAction>(
      prepare_scoped(*split_write, {{"scope", "apps/**"}, {"relative", "a.ts"}, {"content", "x"}})));

  auto browser =
      build_sub_agent_tool_registry_for_project_with_contract(StagePolicy::Browser, scope, std::nullopt, std::nullopt);
  ASSERT_TRUE(browser);
  EXPECT_NE(browser->browser, nullptr);
  // With an offered policy declared, no browser state is returned even though the running policy
  // is Browser. The tool count follows the offered policy, Full.
  auto declared_browser = build_sub_agent_tool_registry_for_project_with_contract(StagePolicy::Browser, scope,
                                                                                  StagePolicy::Full, std::nullopt);
  ASSERT_TRUE(declared_browser);
  EXPECT_EQ(declared_browser->browser, nullptr);
  EXPECT_EQ(declared_browser->registry.size(), 16u);

  // The workset id is quoted in the scoped tool description, as the contract test shows for
  // write_file. Repeated across the six Workspace tools, a 1500-byte id comes to 9000 bytes,
  // already above the 8192 limit, although the path lists are tiny.
  const auto wide = scoped_test_scope(ScaffoldWorkset{std::string(1500, 'w'), {"apps/**"}, {"apps/**"}});
  auto too_big =
      build_sub_agent_tool_registry_for_project_with_contract(StagePolicy::Workspace, wide, std::nullopt, std::nullopt);
  ASSERT_FALSE(too_big);
  // Only the start and end of the message are compared, so the exact number of added bytes can
  // change with the wording of the definitions.
  EXPECT_TRUE(too_big.error().to_string().starts_with("config: project-scoped Tool definition metadata adds "))
      << too_big.error().to_string();
  EXPECT_TRUE(too_big.error().to_string().ends_with(
      " bytes, exceeding the 8192-byte request bound; split the stage workset before running the Workflow"));
}

}  // namespace
}  // namespace mirvak::app::sub_agent
