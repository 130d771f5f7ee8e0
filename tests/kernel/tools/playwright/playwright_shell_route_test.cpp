// Playwright runs typed into bash are recognised and routed to playwright_test.
#include "kernel/tools/playwright/shell_route.hpp"

#include <gtest/gtest.h>

#include "../tool_test_util.hpp"
#include "kernel/tools/playwright/playwright_test_tool.hpp"
#include "kernel/tools/playwright/result.hpp"
#include "support/expected/tool_texts.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using testing::Workspace;

// Each row resolves one command text against a workspace root, where the result is a finding name
// or nullopt for a command that stays with bash. The manifest has to be written before the loop,
// because the script rows can only be decided by looking up the script's text in it.
TEST(PlaywrightShellRoute, FindingsOfCommandTexts) {
  Workspace ws;
  // Only e2e runs Playwright, behind an environment assignment and with a capital P, so a lookup
  // that compares just the first word, or compares case exactly, would miss it. The other two
  // scripts are the negative controls for npm test and npm run lint.
  ws.write("package.json",
           R"({"scripts":{"e2e":"PLAYWRIGHT_HTML_OPEN=never Playwright test","test":"bun test","lint":"eslint ."}})");
  const std::string explicit_run = "explicit_playwright_command";
  const std::string script = "playwright_package_script";
  struct RouteCase {
    const char* command;
    std::optional<std::string> expected;
  };
  // The quoting rows follow shell rules: # starts a comment only at the start of a word, so a#b
  // hides nothing, and <<< takes no body, so the next line is a command. With <<A <<B the bodies
  // are read in order: the line A closes the first at once, and the npx line is text of the
  // second, ended by B. With <<- a tab before END still closes the body.
  const std::vector<RouteCase> cases = {
      {"npx playwright test", explicit_run},
      {"cd app && ./node_modules/.bin/playwright test --headed", explicit_run},
      {"CI=1 env -i DEBUG=pw NPX --yes playwright@latest test", explicit_run},
      {"pnpm exec playwright test", explicit_run},
      {"bun x playwright", explicit_run},
      {"yarn dlx @playwright/test@1.66.0 test", explicit_run},
      {"bunx --bun @playwright/experimental-ct-react test", explicit_run},
      {"echo start; (npx 'playwright' test)", explicit_run},
      {"ls | playwright.cmd test", explicit_run},
      {"pnpm playwright test", std::nullopt},
      {"npm install -D @playwright/test", std::nullopt},
      {"npx --yes eslint playwright", std::nullopt},
      {"echo npx playwright test", std::nullopt},
      {"npm run e2e", script},
      {"npm run e2e -- --headed", script},
      {"yarn run lint && npm run e2e", script},
      {"npm test", std::nullopt},
      {"npm run lint", std::nullopt},
      {"ls # npx playwright test", std::nullopt},
      {"ls #npx playwright test", std::nullopt},
      {"echo a#b; npx playwright test", explicit_run},
      {"echo 'npx playwright test'", std::nullopt},
      {"cat <<EOF > notes.txt\nnpx playwright test\nEOF\nls", std::nullopt},
      {"cat <<EOF > notes.txt\nnpx playwright test\nEOF\nnpx playwright test", explicit_run},
      {"cat <<-'END'\n\tnpx playwright test\n\tEND\nls", std::nullopt},
      {"cat <<< 'x'\nnpx playwright test", explicit_run},
      {"cat <<A <<B\nA\nnpx playwright test\nB\nls", std::nullopt},
      {"echo ok\r\nnpx playwright test\r\n", explicit_run},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_playwright_command(c.command, ws.root().string()), c.expected) << c.command;
  }
}

// The command stays the same while the manifest changes, so each nullopt comes from the state of
// package.json alone: absent, unparsable, too large, or holding a script of the wrong type.
TEST(PlaywrightShellRoute, PackageScriptsNeedAReadableManifest) {
  Workspace ws;
  EXPECT_EQ(resolve_playwright_command("npm run e2e", ws.root().string()), std::nullopt) << "no package.json";
  ws.write("package.json", "{ not json");
  EXPECT_EQ(resolve_playwright_command("npm run e2e", ws.root().string()), std::nullopt);
  // This is valid JSON with a matching script. The 1,048,576 spaces alone fill 1 MiB and the
  // remaining text pushes the file past it, so size is the only ground for refusal.
  ws.write("package.json", R"({"scripts":{"e2e":"playwright test"},"pad":")" + std::string(1'048'576, ' ') + "\"}");
  EXPECT_EQ(resolve_playwright_command("npm run e2e", ws.root().string()), std::nullopt) << "over 1 MiB";
  ws.write("package.json", R"({"scripts":{"e2e":["playwright"]}})");
  EXPECT_EQ(resolve_playwright_command("npm run e2e", ws.root().string()), std::nullopt) << "not a string";
}

TEST(PlaywrightShellRoute, OnlyBashCallsWithACommandAreRouted) {
  Workspace ws;
  const PlaywrightTestTool tool;
  const auto ctx = ws.context();
  auto diagnostic = tool.competing_call_diagnostic("bash", {{"command", "npx playwright test"}}, ctx);
  ASSERT_TRUE(diagnostic);
  EXPECT_EQ(diagnostic->instruction, std::string(test_support::expected::kExecutorInstruction));
  EXPECT_EQ(diagnostic->code, "exclusive_tool_required");
  EXPECT_EQ(diagnostic->owner_tool, "playwright_test");
  EXPECT_EQ(diagnostic->required_tool, "playwright_test");
  EXPECT_EQ(diagnostic->forbidden_tool, "bash");
  EXPECT_EQ(diagnostic->rejected_action, "explicit_playwright_command");
  // Both entry points must give an equal diagnostic for the same call, so a change to one has to
  // be carried to the other.
  EXPECT_EQ(tool.retained_route_diagnostic("bash", {{"command", "npx playwright test"}}, ctx), diagnostic);

  // Each refusal differs from the routed call above in one respect: the tool name, the type of the
  // command value, its key, or its text.
  EXPECT_FALSE(tool.competing_call_diagnostic("read_file", {{"command", "npx playwright test"}}, ctx));
  EXPECT_FALSE(tool.competing_call_diagnostic("bash", {{"command", 5}}, ctx));
  EXPECT_FALSE(tool.competing_call_diagnostic("bash", {{"cmd", "npx playwright test"}}, ctx));
  EXPECT_FALSE(tool.competing_call_diagnostic("bash", {{"command", "ls -la"}}, ctx));
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright
