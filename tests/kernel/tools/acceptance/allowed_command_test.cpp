// The allowed acceptance command is recognised on the raw text the shell runs, and nothing
// smuggled around it passes.
#include "kernel/tools/acceptance/allowed_command.hpp"

#include <gtest/gtest.h>

#include "kernel/tools/pathutil.hpp"
#include "support/expected/tool_texts.hpp"
#include "../tool_test_util.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

// Held as a `std::string` so that the cases can join text to either end with `+`.
const std::string kRun(test_support::expected::kAllowedAcceptanceCommand);

// Only the text is judged here, with no workspace given. Extra spaces between words pass, while a
// tab, a line feed or a no-break space does not. Before the run itself come an optional `mkdir` of
// the results directory and `cd` steps, each to one plain relative path; a single `2>&1` may
// follow it.
TEST(AllowedAcceptanceCommand, FormTable) {
  struct Case {
    std::string command;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {kRun, true},
      {"  bunx   playwright test  --config .mirvak/acceptance/playwright.config.ts --reporter=json  >   "
       ".mirvak/acceptance-results/current.json   2>&1 ",
       true},
      {"mkdir -p .mirvak/acceptance-results && " + kRun, true},
      {"mkdir -p .mirvak/acceptance-results && cd sub && " + kRun + " 2>&1", true},
      {"cd sub&&" + kRun, true},
      {"cd ./app/web_1 && " + kRun, true},
      {"cd $HOME && " + kRun, false},
      {kRun + "; cat .mirvak/acceptance/current.spec.ts", false},
      {kRun + " && id", false},
      {"cd sub\nid && " + kRun, false},
      {"cd sub & id && " + kRun, false},
      {"cd sub<x && " + kRun, false},
      {"cd sub>x && " + kRun, false},
      {"cd (sub) && " + kRun, false},
      {"cd `id` && " + kRun, false},
      {"cd a|b && " + kRun, false},
      {"cd ../other && " + kRun, false},
      {"cd sub/../.. && " + kRun, false},
      {"cd /tmp && " + kRun, false},
      {"cd -P sub && " + kRun, false},
      {"cd ~ && " + kRun, false},
      {"cd a b && " + kRun, false},
      {"cd && " + kRun, false},
      {"cd sub\t&& " + kRun, false},
      {"cd\xC2\xA0sub && " + kRun, false},
      {"id && " + kRun, false},
      {kRun + " 2>&1 2>&1", false},
      {kRun + "\n", false},
      {"cd sub &&& " + kRun, false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowed_command_cd_targets(c.command).has_value(), c.allowed) << c.command;
  }
  // The targets come back in the order written and the `mkdir` step adds none. They stay separate
  // because each `cd` starts from where the one before it ended.
  EXPECT_EQ(allowed_command_cd_targets("mkdir -p .mirvak/acceptance-results && cd a && cd b/c && " + kRun),
            (std::vector<std::string>{"a", "b/c"}));
}

TEST(AllowedAcceptanceCommand, CdTargetsMustStayInsideTheWorkspace) {
  tools::testing::Workspace ws;
  ws.write("sub/inner/keep", "");
  // Makes a real directory beside the root for `away` to point to, so that `cd away` is refused
  // for leaving the workspace and not for a missing target.
  ws.write("../outside/keep", "");
  std::filesystem::create_directory_symlink(ws.base() / "outside", ws.at("away"));
  std::filesystem::create_directory_symlink(ws.at("sub/inner"), ws.at("near"));
  const std::string root = ws.root().string();
  EXPECT_TRUE(is_exact_acceptance_command(kRun, root));
  EXPECT_TRUE(is_exact_acceptance_command("cd sub && " + kRun, root));
  // `inner` exists only below `sub`, so this passes only if the second target is resolved from the
  // first and not from the root.
  EXPECT_TRUE(is_exact_acceptance_command("cd sub && cd inner && " + kRun, root));
  // A link is judged by where it leads: `near` ends inside the root and `away` outside it, though
  // both names are equally plain as text.
  EXPECT_TRUE(is_exact_acceptance_command("cd near && " + kRun, root));
  EXPECT_FALSE(is_exact_acceptance_command("cd away && " + kRun, root));
  EXPECT_FALSE(is_exact_acceptance_command("cd missing && " + kRun, root));
  // The path exists inside the workspace but is a file, which `cd` cannot enter.
  EXPECT_FALSE(is_exact_acceptance_command("cd sub/inner/keep && " + kRun, root));
  EXPECT_FALSE(is_exact_acceptance_command("cd $HOME && " + kRun, root));
}

TEST(AllowedAcceptanceCommand, MarkersAreFoundInAnyCase) {
  EXPECT_TRUE(names_protected_asset("CAT .MIRVAK/ACCEPTANCE/CURRENT.SPEC.TS"));
  EXPECT_TRUE(names_protected_asset("unzip Trace.Zip"));
  EXPECT_TRUE(names_protected_asset("ls .mirvak/acceptance-results/artifacts"));
  EXPECT_TRUE(names_protected_asset("cat playwright.config.ts"));
  // The results file that the allowed command writes may be named, although `artifacts` in the
  // same directory may not.
  EXPECT_FALSE(names_protected_asset("cat .mirvak/acceptance-results/current.json"));
  EXPECT_FALSE(names_protected_asset("ls .mirvak/acceptance"));
}

}  // namespace
}  // namespace mirvak::kernel::tools::acceptance
