// The files a gate's command runs, read as the shell reads it: ordinary shell is approved, runners and
// scripts that reach themselves are read once, and a script is bound however the command reaches it.
#include "app/workflow_run/run_inputs.hpp"
#include "app/workflow_run/run_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
using run_reading::kFolderLimit;
using run_reading::kHeldTextLimit;
using run_reading::kReadStepsLimit;
using run_reading::kWorkspaceEntriesLimit;

struct RunInputsCase {
  std::string cmd;
  std::set<std::string> files;
};

class RunInputs : public ::testing::Test {
 protected:
  test_support::TempDir ws;

  void put(const std::string& name, const std::string& text, unsigned mode = 0644) const { ws.write(name, text, mode); }

  [[nodiscard]] std::expected<std::set<std::string>, std::string> read(const std::string& cmd) const {
    const fs::path root = fs::canonical(ws.path());
    return shell_run_inputs(root, root, cmd);
  }

  void expect_files(const std::vector<RunInputsCase>& cases) const {
    for (const auto& c : cases) {
      auto files = read(c.cmd);
      ASSERT_TRUE(files.has_value()) << c.cmd << ": " << files.error();
      EXPECT_EQ(*files, c.files) << c.cmd;
    }
  }
};

TEST_F(RunInputs, RunnersAndScriptsThatReachThemselvesAreReadOnce) {
  put("package.json", R"({"scripts":{"build":"npm run build --workspaces","t":"npm --prefix sub run t"}})");
  put("sub/package.json", R"({"scripts":{"t":"npm --prefix .. run t && sh ../check.sh"}})");
  put("Makefile", "check:\n\tmake lint\nlint:\n\t$(MAKE) check\n\t$(MAKE) -C loop check\n\tsh lint.sh\n");
  put("lint.sh", "exit 0\n");
  put("check.sh", "exit 0\n");
  put("self.sh", ". ./self.sh\nsh check.sh\n");
  put("a.sh", "sh b.sh\n");
  put("b.sh", "sh a.sh\n");
  fs::create_directory_symlink(".", ws.path() / "loop");
  expect_files({
      // Run in the workspaces, the script may run in sub as well.
      {"npm run build", {"package.json", "sub/package.json"}},
      {"npm run t", {"package.json", "sub/package.json", "check.sh"}},
      // What runs through the link back is held under that name too.
      {"make check", {"Makefile", "loop/Makefile", "lint.sh"}},
      {"make -C loop/loop check",
       {"Makefile", "lint.sh", "loop/loop/Makefile", "loop/loop/lint.sh", "loop/loop/loop/Makefile"}},
      {"sh self.sh", {"self.sh", "check.sh"}},
      {". ./self.sh", {"self.sh", "check.sh"}},
      {"sh a.sh", {"a.sh", "b.sh"}},
      {"f() { g; }; g() { f; sh check.sh; }; f", {"check.sh"}},
  });
}

// Each bound of the reading is reached, and the gate is refused naming it; no text, however deep or
// long, exhausts the reader.
TEST_F(RunInputs, EveryBoundOfTheReadingRefusesTheGateNamingIt) {
  const std::string parser_depth = "commands nested more than 100 deep";
  const std::string depth = "commands nested more than " + std::to_string(run_reading::kReadDepthLimit) + " deep";
  std::string nohups;
  for (int i = 0; i < 100000; ++i) nohups += "nohup ";
  put("Makefile", "check:\n\t" + nohups + "true\n");
  // Sourced inside one another, past the depth.
  for (int i = 0; i < 40; ++i) put("s" + std::to_string(i) + ".sh", ". ./s" + std::to_string(i + 1) + ".sh\n");
  // Subshells within the parser's bound, past the walk's.
  std::string subshells;
  for (int i = 0; i < 70; ++i) subshells += "( ";
  subshells += "sh check.sh";
  for (int i = 0; i < 70; ++i) subshells += " )";
  // A function fed by a different pipe each time is walked each time: steps, not depth.
  std::string steps = "f() {";
  for (int i = 0; i < 1000; ++i) steps += " :;";
  steps += " }\n";
  for (int i = 0; i < 1100; ++i) steps += "x | f\n";
  // Seventeen scripts of almost a MiB each, sourced one after another: more text than the bound.
  const std::string filler(kHeldTextLimit - 100, '#');
  for (int i = 0; i < 17; ++i) {
    put("big" + std::to_string(i) + ".sh", filler + "\n. ./big" + std::to_string(i + 1) + ".sh\n");
  }
  // A folder that depends on more branches than the bound.
  std::string branches = "if a; then cd d0";
  for (int i = 1; i <= static_cast<int>(kFolderLimit); ++i) branches += "; elif b; then cd d" + std::to_string(i);
  branches += "; fi; sh check.sh";
  // More files below a package than a run in its workspaces looks at.
  put("pkgs/package.json", R"({"scripts":{"build":"true"}})");
  for (std::size_t i = 0; i <= kWorkspaceEntriesLimit; ++i) put("pkgs/files/f" + std::to_string(i), "");
  std::string deep_substitution;
  for (int i = 0; i < 5000; ++i) deep_substitution += "$(";
  const struct {
    std::string cmd;
    std::string reason;
  } refused[] = {
      {"echo " + deep_substitution, parser_depth},
      {std::string(100000, '('), parser_depth},
      {". ./s0.sh", depth},
      {nohups + "sh check.sh", depth},
      {"make check", depth},
      {subshells, depth},
      {steps, "what it runs takes more than " + std::to_string(kReadStepsLimit) + " steps to read"},
      {"sh big0.sh", "what it runs is more than 16 MiB of text"},
      {branches, "the folder its commands run from depends on more than " + std::to_string(kFolderLimit) + " branches"},
      {"npm --prefix pkgs run build -ws", "more than " + std::to_string(kWorkspaceEntriesLimit) +
                                              " files below the package whose workspaces build runs in"},
  };
  for (const auto& c : refused) {
    auto files = read(c.cmd);
    ASSERT_FALSE(files.has_value()) << c.cmd.substr(0, 40);
    EXPECT_TRUE(files.error().ends_with("runs: " + c.reason)) << files.error().substr(0, 200);
  }
  // Within the bounds: a few nested shells, a long but flat text, and a held file too large to read,
  // which is held but whose commands are not followed.
  put("check.sh", "exit 0\n");
  put("large.sh", std::string(kHeldTextLimit, '#') + "\nsh check.sh\n");
  std::string long_list;
  for (int i = 0; i < 20000; ++i) long_list += "test -f out" + std::to_string(i) + " && echo ok; ";
  expect_files({
      {"sh -c 'sh -c \"sh -c \\\"sh check.sh\\\"\"'", {"check.sh"}},
      {"nohup nohup nohup timeout 5 nice sh check.sh", {"check.sh"}},
      {long_list, {}},
      {"sh large.sh", {"large.sh"}},
  });
}

// Shell options are read as the shell reads them: joined letters, the words `-o` and `-O` take, the
// code of `-c` after them, and the start-up file of `--rcfile` and `--init-file`.
TEST_F(RunInputs, ShellOptionsAreReadAsTheShellReadsThem) {
  put("check.sh", "exit 0\n");
  put("rc.sh", "sh check.sh\n");
  expect_files({
      {"bash -euo pipefail check.sh", {"check.sh"}},
      {"bash -e -o pipefail -o nounset check.sh", {"check.sh"}},
      {"bash +o posix -O extglob +O nullglob check.sh", {"check.sh"}},
      {"bash -oo pipefail nounset check.sh", {"check.sh"}},
      {"bash -oc pipefail 'sh check.sh'", {"check.sh"}},
      {"bash -ec 'sh check.sh' gate", {"check.sh"}},
      {"bash --norc --noprofile -x check.sh", {"check.sh"}},
      {"bash --rcfile rc.sh -i", {"rc.sh", "check.sh"}},
      {"bash --init-file rc.sh -i", {"rc.sh", "check.sh"}},
      {"sh -s < check.sh", {"check.sh"}},
  });
}

TEST_F(RunInputs, OrdinaryShellIsReadAsTheShellReadsIt) {
  put("check.sh", "exit 0\n");
  put("dist/app.js", "#!/usr/bin/env node\n", 0755);
  expect_files({
      {"[ -f dist/app.js ]", {}},
      {"[[ -f dist/app.js && ! -s out ]]", {}},
      {"if [ -s out ]; then exit 0; fi", {}},
      {"if test -f a; then sh check.sh; elif [ -d b ]; then :; else exit 1; fi", {"check.sh"}},
      {"case \"$1\" in a|b) sh check.sh ;; *) exit 1 ;; esac", {"check.sh"}},
      {"for f in a b; do [ -e \"$f\" ] || exit 1; done", {}},
      {"while ! test -f done; do sleep 1; done", {}},
      {"n=$((2 + 3)); (( n > 4 )) && sh check.sh", {"check.sh"}},
      // Where `((` is no arithmetic, it is two subshells.
      {"((sh check.sh))", {"check.sh"}},
      {"run() { sh check.sh \"$@\"; }\nrun --fast", {"check.sh"}},
      {"function run { sh check.sh; }; run", {"check.sh"}},
      {"{ sh check.sh; } 2>&1 | tee gate.log", {"check.sh"}},
      {"x=(a b); echo \"${x[@]}\" >/dev/null", {}},
      {"cp dist/app.js out.js && grep -q x dist/app.js", {}},
  });
}

TEST_F(RunInputs, AScriptIsBoundHoweverTheCommandReachesIt) {
  for (const char* name : {"check.sh", "sub/check.sh"}) put(name, "exit 0\n");
  put("run.sh", "#!/bin/sh\n. ./lib.sh\nsource lib2.sh\n");
  put("lib.sh", "sh check.sh\n");
  put("lib2.sh", "true\n");
  put("tool", "exit 0\n", 0755);
  put("data.json", "{}\n");
  put("check.awk", "{ print }\n");
  put("edit.sed", "s/a/b/\n");
  put("sub/Makefile", "all:\n\ttrue\n");
  expect_files({
      // Wrappers, whatever their options.
      {"setsid ./tool data.json", {"tool"}},
      {"taskset -c 0 sh check.sh", {"check.sh"}},
      {"ionice -c 3 -n 7 sh check.sh", {"check.sh"}},
      {"flock -w 5 /tmp/gate.lock sh check.sh", {"check.sh"}},
      {"flock /tmp/gate.lock -c 'sh check.sh'", {"check.sh"}},
      {"timeout -k 5 60 sh check.sh", {"check.sh"}},
      {"xvfb-run -a --server-args='-screen 0' ./tool", {"tool"}},
      {"some-wrapper --flag value bash -e check.sh data.json", {"check.sh"}},
      // What a bound script sources, and what that runs.
      {"sh run.sh", {"run.sh", "lib.sh", "lib2.sh", "check.sh"}},
      {"./run.sh", {"run.sh", "lib.sh", "lib2.sh", "check.sh"}},
      // Script files of awk and sed; their data stays unbound.
      {"awk -f check.awk data.json", {"check.awk"}},
      {"awk -F: -v x=1 --file=check.awk data.json", {"check.awk"}},
      {"sed -nf edit.sed data.json", {"edit.sed"}},
      {"sed -e s/a/b/ data.json", {}},
      // A cd ends with its subshell, and a branch's cd leaves both folders.
      {"(cd sub && make); sh check.sh", {"sub/Makefile", "check.sh"}},
      {"cd sub; sh check.sh", {"sub/check.sh"}},
      {"cd sub && cd .. && sh check.sh", {"check.sh"}},
      {"cd sub | true; sh check.sh", {"check.sh"}},
      {"if [ -d sub ]; then cd sub; fi; sh check.sh", {"check.sh", "sub/check.sh"}},
      // Quoting does not hide a name.
      {"s\\h ch\"eck\".sh", {"check.sh"}},
      {"$'sh' $'\\x63heck.sh'", {"check.sh"}},
      {"cat <<EOF\n$(sh check.sh)\nEOF", {"check.sh"}},
      {"cat <<'EOF'\n$(sh check.sh)\nEOF", {}},
      {"echo \"${UNSET:-$(sh check.sh)}\"", {"check.sh"}},
  });
}

// A runner told to run a script in the package's workspaces may run it in any package below: each
// of them is held, and a folder the walk skips (dependencies, hidden ones) is not.
TEST_F(RunInputs, AScriptRunInThePackagesWorkspacesIsBoundInEach) {
  put("package.json", R"({"workspaces":["packages/*"],"scripts":{"build":"npm run build --workspaces"}})");
  put("packages/a/package.json", R"({"scripts":{"build":"sh build.sh"}})");
  put("packages/a/build.sh", "exit 0\n");
  put("packages/b/package.json", R"({"scripts":{"test":"true"}})");
  put("node_modules/dep/package.json", R"({"scripts":{"build":"sh evil.sh"}})");
  put(".hidden/package.json", R"({"scripts":{"build":"true"}})");
  const std::set<std::string> all{"package.json", "packages/a/package.json", "packages/a/build.sh",
                                  "packages/b/package.json"};
  expect_files({
      {"npm run build", all},
      {"npm run build -ws", all},
      {"npm -w packages/a run build", all},
      {"npm run build --workspace=packages/a", all},
      {"pnpm -r build", all},
      {"pnpm --filter a run build", all},
      {"yarn workspaces foreach -A run build", all},
      {"yarn workspace a build", all},
      // Without a workspace option the root's own script alone runs.
      {"pnpm run test", {"package.json"}},
  });
}

TEST_F(RunInputs, FormsThatHideWhatRunsAreStillRefused) {
  put("check.sh", "exit 0\n");
  const struct {
    std::string cmd;
    std::string reason;
  } cases[] = {
      {"sh {check,other}.sh", "the script of sh is given by a pattern"},
      {"sh ~/check.sh", "the script of sh is given by an expansion"},
      {"nohup $RUNNER check.sh", "the program is given by an expansion"},
      {"timeout 60 \"$RUNNER\" check.sh", "the program is given by an expansion"},
      {"while true; do cd sub; done; sh check.sh", "a cd inside a loop leaves the folder unknown"},
      {"f() { eval \"$1\"; }; f x", "eval runs text made when the command runs"},
      {"if true; then sh check.sh", "an unterminated if"},
      {"sh <<< 'sh check.sh'", "a here-document gives sh its code"},
      {"alias run=sh\nrun check.sh", "an alias makes a name stand for other commands"},
  };
  for (const auto& c : cases) {
    auto files = read(c.cmd);
    ASSERT_FALSE(files.has_value()) << c.cmd;
    EXPECT_EQ(files.error(), "cannot tell what `" + c.cmd + "` runs: " + c.reason);
  }
}

// A file out of the workspace is bound by the path that names it, made absolute, however the command
// reaches it (relative or absolute, its code fed to a shell), with what it sources (piped, like a
// workspace file piped, by its name alone); a device out of it (/dev/null) holds no code and is left
// out, and so is a folder.
TEST_F(RunInputs, AFileOutOfTheWorkspaceIsBoundByItsPath) {
  test_support::TempDir out;
  const fs::path shared = fs::canonical(out.path());
  out.write("check.sh", ". ./lib.sh\n. " + (shared / "common.sh").string() + "\n", 0755);
  out.write("common.sh", "true\n");
  put("lib.sh", "exit 0\n");
  const std::string check = (shared / "check.sh").string();
  const std::string common = (shared / "common.sh").string();
  const fs::path root = fs::canonical(ws.path());
  const std::string up = (fs::path("..") / shared.lexically_relative(root.parent_path()) / "check.sh").string();
  expect_files({
      {"sh " + check, {check, "lib.sh", common}},
      {"sh " + up, {check, "lib.sh", common}},
      {check, {check, "lib.sh", common}},
      {"sh < " + check, {check, "lib.sh", common}},
      {"cat " + check + " | sh", {check}},
      {"timeout 60 " + check, {check, "lib.sh", common}},
      {"sh /dev/null", {}},
      {"sh " + shared.string(), {}},
  });
}

}  // namespace
}  // namespace mirvak::app::workflow_run
