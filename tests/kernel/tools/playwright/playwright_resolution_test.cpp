// playwright_test's project resolution: working directory, configuration, test files, the
// adjacent bun:test set and the project-local executable.
#include "kernel/tools/playwright/resolution.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../tool_test_util.hpp"
#include "kernel/tools/playwright/playwright_test_tool.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using nlohmann::json;
using testing::dispatch;
using testing::text_of;
using testing::Workspace;

// Imports only bun:test, so a file with this text alone can count as adjacent. Appending
// kBrowserSpec, as the mixed file below does, makes it a Playwright file instead.
constexpr const char* kBunTest = "import { test, expect } from \"bun:test\";\ntest(\"x\", () => expect(1).toBe(1));\n";
constexpr const char* kBrowserSpec = "import { test } from \"@playwright/test\";\ntest(\"page\", async () => {});\n";

// Decodes the arguments the way the tool does, then calls the resolver directly, so a test can
// look at the project's fields instead of a rendered document. The caller owns the registry:
// passing the same one again carries remembered adjacent files from call to call, and session
// selects whose memory is used. The arguments must decode, because the result is dereferenced
// right after the check.
ToolExpected<PlaywrightProject> resolve_in(const Workspace& ws, json args, AdjacentRegistry& registry,
                                           const std::string& session = "s1") {
  auto decoded = model::PlaywrightTestArgs::read(args);
  EXPECT_TRUE(decoded);
  model::ToolContext context;
  context.workspace_root = ws.root().string();
  context.session_id = session;
  return resolve_playwright_project(context, *decoded, 120, registry);
}

void install_fake_playwright(const Workspace& ws, const std::string& project) {
  ws.write(project + "/node_modules/.bin/playwright", "#!/bin/sh\nexit 0\n");
  ::chmod(ws.at(project + "/node_modules/.bin/playwright").c_str(), 0755);
}

TEST(PlaywrightResolution, TestFileNames) {
  struct NameCase {
    const char* path;
    bool expected;
  };
  // The accepted names show that letter case is ignored and that cjs counts as an extension. Each
  // refused one lacks a single thing: spec.ts has nothing before the marker, login.spec.json has
  // the wrong extension and login.spec has none. In the last case only the folder looks like a
  // test, and the final path component decides.
  for (const NameCase& c : std::vector<NameCase>{{"login.spec.ts", true},
                                                 {"a/b/Login.TEST.TSX", true},
                                                 {"x.test.cjs", true},
                                                 {"spec.ts", false},
                                                 {"login.spec.json", false},
                                                 {"login.spec", false},
                                                 {"dir.spec.ts/readme.md", false}}) {
    EXPECT_EQ(is_test_file_name(c.path), c.expected) << c.path;
  }
}

TEST(PlaywrightResolution, ConfigurationDiscoveryPrefersTypeScript) {
  Workspace ws;
  // Three candidates lie side by side, and the TypeScript one is neither written first nor last,
  // so the choice cannot follow from the order of creation.
  ws.write("app/playwright.config.js", "module.exports = {};\n");
  ws.write("app/playwright.config.ts", "export default {};\n");
  ws.write("app/playwright.config.mjs", "export default {};\n");
  AdjacentRegistry registry;
  auto project = resolve_in(ws, {{"working_directory", "app"}}, registry);
  ASSERT_TRUE(project) << project.error().to_string();
  EXPECT_EQ(project->config, ws.canonical() + "/app/playwright.config.ts");
  EXPECT_EQ(project->working_directory, ws.canonical() + "/app");
  // No node_modules folder was written, and resolution still succeeds: a missing executable is an
  // empty field here, not an error. The tool turns it into a not_configured document later.
  EXPECT_FALSE(project->executable);

  // A project without any configuration resolves too. The empty field must appear in the document
  // as an explicit null, so that a reader of the result finds the key either way.
  ws.write("bare/package.json", "{}");
  auto bare = resolve_in(ws, {{"working_directory", "bare"}}, registry);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->config);
  const std::string text = text_of(dispatch(PlaywrightTestTool{}, {{"working_directory", "bare"}}, ws.context()));
  EXPECT_NE(text.find("\"config\":null"), std::string::npos) << text;
}

// A configuration found by name is resolved like a named one: a playwright.config.ts that is a link
// leading out of the workspace refuses the call rather than hand Playwright that file, while one
// leading to a file inside is used under the name it was found by.
TEST(PlaywrightResolution, ADiscoveredConfigurationLinkMustLeadInsideTheWorkspace) {
  Workspace ws;
  ws.write("app/a.spec.ts", kBrowserSpec);
  // The base folder holds the workspace root, so a file written directly into it exists but lies
  // outside the workspace.
  std::ofstream(ws.base() / "elsewhere.config.ts") << "export default {};\n";
  std::filesystem::create_symlink(ws.base() / "elsewhere.config.ts", ws.at("app/playwright.config.ts"));
  AdjacentRegistry registry;
  auto refused = resolve_in(ws, {{"working_directory", "app"}}, registry);
  ASSERT_FALSE(refused);
  // The message names where the link leads, not the link itself, and in canonical form. The base
  // folder is made canonical here as well, since a temporary folder may itself be reached through
  // a link.
  EXPECT_EQ(refused.error().to_string(), "tool path escapes workspace: \"" +
                                             std::filesystem::canonical(ws.base()).string() + "/elsewhere.config.ts\"");
  EXPECT_EQ(refused.error().kind(), error::ErrorKind::ToolNotExecuted);
  const auto through_tool = dispatch(PlaywrightTestTool{}, {{"working_directory", "app"}}, ws.context());
  ASSERT_FALSE(through_tool);
  EXPECT_NE(through_tool.error().message().find("path escapes workspace"), std::string::npos);

  // The old link has to go first, because create_symlink fails when the name is taken. The new
  // target is relative and is read from the link's own folder: from app, ../shared leads to shared
  // in the workspace root.
  std::filesystem::remove(ws.at("app/playwright.config.ts"));
  ws.write("shared/playwright.config.ts", "export default {};\n");
  std::filesystem::create_symlink("../shared/playwright.config.ts", ws.at("app/playwright.config.ts"));
  auto inside = resolve_in(ws, {{"working_directory", "app"}}, registry);
  ASSERT_TRUE(inside) << inside.error().to_string();
  EXPECT_EQ(inside->config, ws.canonical() + "/app/playwright.config.ts");
}

// Each case is refused with one exact message that names the argument at fault, and with the kind
// ToolNotExecuted.
TEST(PlaywrightResolution, RefusalsNameTheirArgument) {
  Workspace ws;
  ws.write("app/file.txt", "x");
  // Writing this file is what creates the folder app/conf, which the second case then names as its
  // configuration.
  ws.write("app/conf/keep", "");
  // This spec exists and lies inside the workspace, so the last two cases can fail only because it
  // is outside the working directory.
  ws.write("other/a.spec.ts", kBrowserSpec);
  ws.write("app/a.spec.ts", kBrowserSpec);
  struct RefusalCase {
    json args;
    std::string expected;
  };
  // test_files is tried both as one string and as a list. The list starts with a valid file, so
  // the check has to go on past its first entry.
  const std::vector<RefusalCase> cases = {
      {{{"working_directory", "app/file.txt"}}, "tool playwright_test working_directory must be a directory"},
      {{{"working_directory", "app"}, {"config", "conf"}}, "tool playwright_test config must be a file"},
      {{{"working_directory", "app"}, {"test_files", "../other/a.spec.ts"}},
       "tool playwright_test test_files must stay within working_directory"},
      {{{"working_directory", "app"}, {"test_files", {"a.spec.ts", "../other/a.spec.ts"}}},
       "tool playwright_test test_files must stay within working_directory"},
  };
  for (const auto& c : cases) {
    auto result = dispatch(PlaywrightTestTool{}, c.args, ws.context());
    ASSERT_FALSE(result) << c.args.dump();
    EXPECT_EQ(result.error().to_string(), c.expected) << c.args.dump();
    EXPECT_EQ(result.error().kind(), error::ErrorKind::ToolNotExecuted);
  }
  // Paths outside the workspace or missing fail in the workspace's own resolution.
  EXPECT_NE(
      text_of(dispatch(PlaywrightTestTool{}, {{"working_directory", ".."}}, ws.context())).find("escapes workspace"),
      std::string::npos);
  EXPECT_NE(text_of(dispatch(PlaywrightTestTool{}, {{"working_directory", "app"}, {"test_files", "gone.spec.ts"}},
                             ws.context()))
                .find("canonicalize"),
            std::string::npos);
}

TEST(PlaywrightResolution, ExplicitBunTestFilesAreAdjacent) {
  Workspace ws;
  ws.write("app/acceptance.test.ts", kBunTest);
  // Both imports in one file: the Playwright import wins, and the file stays with the browser
  // suite.
  ws.write("app/mixed.test.ts", std::string(kBunTest) + kBrowserSpec);
  ws.write("app/e2e/page.spec.ts", kBrowserSpec);
  // Padded with spaces to exactly 300,000 bytes. It still begins with the bun:test import, yet it
  // is expected among the Playwright files, so at this size the import no longer makes a file
  // adjacent.
  ws.write("app/big.test.ts", std::string(kBunTest) + std::string(300'000 - std::string(kBunTest).size(), ' '));
  AdjacentRegistry registry;
  auto project =
      resolve_in(ws,
                 {{"working_directory", "app"},
                  {"test_files", {"e2e/page.spec.ts", "mixed.test.ts", "big.test.ts", "acceptance.test.ts"}}},
                 registry);
  ASSERT_TRUE(project) << project.error().to_string();
  const std::string app = ws.canonical() + "/app";
  // Only the named file that imports bun:test alone and is small leaves the browser list. The
  // adjacent set is ordered by path, while the Playwright list keeps the order of the arguments:
  // page, mixed, big.
  EXPECT_EQ(project->adjacent_files, (std::set<std::string>{app + "/acceptance.test.ts"}));
  EXPECT_EQ(project->playwright_files,
            (std::vector<std::string>{app + "/e2e/page.spec.ts", app + "/mixed.test.ts", app + "/big.test.ts"}));
  // The key joins the session and the canonical working directory, which keeps two sessions on one
  // project apart.
  EXPECT_EQ(project->project_key, "s1:" + app);
}

TEST(PlaywrightResolution, DiscoveryTakesOnlyAnUnambiguousFileAndRemembersIt) {
  Workspace ws;
  ws.write("app/tests/acceptance.test.ts", kBunTest);
  ws.write("app/e2e/page.spec.ts", kBrowserSpec);
  // Were this file counted, there would be two bun:test files and the first call below would
  // already be ambiguous.
  ws.write("app/node_modules/pkg/hidden.test.ts", kBunTest);  // skipped folder
  AdjacentRegistry registry;
  const std::string app = ws.canonical() + "/app";
  // No test_files are given, so the resolver searches the project. It finds exactly one bun:test
  // file, takes it and records it in the registry.
  auto first = resolve_in(ws, {{"working_directory", "app"}}, registry);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->adjacent_files, (std::set<std::string>{app + "/tests/acceptance.test.ts"}));

  // A second bun:test file makes discovery ambiguous, but the earlier registration stays.
  ws.write("app/tests/second.test.ts", kBunTest);
  // The call names only the browser spec, and the remembered adjacent file is added all the same.
  // Naming test files therefore does not drop an earlier registration.
  auto later = resolve_in(ws, {{"working_directory", "app"}, {"test_files", "e2e/page.spec.ts"}}, registry);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->adjacent_files, (std::set<std::string>{app + "/tests/acceptance.test.ts"}));
  EXPECT_EQ(later->playwright_files, (std::vector<std::string>{app + "/e2e/page.spec.ts"}));

  // Another session, or a fresh tool object, sees the ambiguity.
  auto other_session = resolve_in(ws, {{"working_directory", "app"}}, registry, "s2");
  ASSERT_TRUE(other_session);
  EXPECT_TRUE(other_session->adjacent_files.empty());
  AdjacentRegistry fresh;
  auto fresh_project = resolve_in(ws, {{"working_directory", "app"}}, fresh);
  ASSERT_TRUE(fresh_project);
  EXPECT_TRUE(fresh_project->adjacent_files.empty());
}

// Checks the whole document for a project that has a configuration but no node_modules folder. The
// call succeeds as a tool call; the missing dependency is reported in the result and not as an
// error.
TEST(PlaywrightResolution, MissingExecutableIsNotConfigured) {
  Workspace ws;
  ws.write("app/package.json", "{}");
  ws.write("app/playwright.config.ts", "export default {};\n");
  const std::string text = text_of(dispatch(PlaywrightTestTool{}, {{"working_directory", "app"}}, ws.context()));
  const json got = json::parse(text);
  EXPECT_EQ(got["schema_version"], 2);
  EXPECT_EQ(got["status"], "not_configured");
  EXPECT_EQ(got["category"], "playwright_not_installed");
  EXPECT_EQ(got["working_directory"], "app");
  EXPECT_EQ(got["config"], "app/playwright.config.ts");
  EXPECT_EQ(got["summary"], nullptr);
  EXPECT_EQ(got["evidence"], nullptr);
  // Nothing but cache_hit is present, as the call ends before any listing.
  EXPECT_EQ(got["preflight"], json({{"cache_hit", false}}));
  EXPECT_EQ(got["executor_policy"], executor_policy());
  const json& d = got["primary_diagnostic"];
  EXPECT_EQ(d["code"], "playwright_not_installed");
  EXPECT_EQ(d["phase"], "preflight");
  EXPECT_EQ(d["message"], "No project-local Playwright executable was found.");
  EXPECT_EQ(d["location"], "package.json");
  EXPECT_EQ(d["observed_facts"],
            json({{"searched", "app/node_modules/.bin/playwright"}, {"network_install_attempted", false}}));
  EXPECT_EQ(d["repair_scope"], "project_playwright_dependency");
  EXPECT_EQ(d["rerun"], "playwright_test");
  // Only the beginning is compared, because the policy's instruction follows it.
  EXPECT_TRUE(d["next_action"].get<std::string>().starts_with(
      "Inspect the project-local Playwright dependency and browser prerequisite; the confirmed boundary is that "
      "no executable was available to this run. Use playwright_test"));
  // The answer is given before a run folder is made, so a project without Playwright is left as it
  // was.
  EXPECT_FALSE(std::filesystem::exists(ws.at(".mirvak"))) << "no run folder";
  EXPECT_FALSE(std::filesystem::exists(ws.at("app/.mirvak")));
  // The whole document is written compactly with sorted keys.
  EXPECT_EQ(text, got.dump());
}

TEST(PlaywrightResolution, TheProjectLocalExecutableIsFound) {
  Workspace ws;
  install_fake_playwright(ws, "app");
  AdjacentRegistry registry;
  auto project = resolve_in(ws, {{"working_directory", "app"}}, registry);
  ASSERT_TRUE(project);
  // The path is absolute and canonical. No configuration was written, so finding the executable
  // does not depend on one.
  EXPECT_EQ(project->executable, ws.canonical() + "/app/node_modules/.bin/playwright");
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright
