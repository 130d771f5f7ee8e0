// A workflow whose one stage is a script gate, approved with `workflow approve` and requested from the
// REPL: the approval reads the gate as the shell does, never loops on a runner that reaches itself, and
// a file the gate reaches that changed after the approval never runs.
#include "e2e/workflow_repl_fixture.hpp"
#include "support/demo_workflow_ir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kApproved =
    "or a file the workflow runs changed since workflow 'demo' was approved; review it and approve again";

class GateApproval : public WorkflowReplFixture {
 protected:
  /// The one-stage workflow gated by `cmd`.
  void workflow(const std::string& cmd) const {
    auto ir = nlohmann::json::parse(R"({"schema_version": 1, "workflow_id": "demo", "compiled_from": "workflow.md",
        "source_sha256": "", "ir_sha256": "", "stages": [{"id": "check", "retryable": false, "gates": []}]})");
    ir["stages"][0]["gates"].push_back({{"kind", "script"}, {"cmd", cmd}, {"expect_exit", 0}});
    root.write("ws/.mirvak/workflows/demo/workflow.ir.json", test_support::with_text_digest(ir).dump(2) + "\n");
  }

  /// A fresh workspace with `files` and the workflow gated by `cmd`, committed.
  void repository(const std::string& cmd, const std::map<std::string, std::string>& files) {
    fs::remove_all(workspace);
    fs::create_directories(workspace);
    for (const auto& [name, text] : files) root.write("ws/" + name, text, 0755);
    workflow(cmd);
    for (const char* step : {"init -q -b main", "add -A", "commit -q -m start"}) git(step);
  }

  ProgramResult approve() {
    return mirvak({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
  }
  ProgramResult request(int id) { return mirvak({}, "@workflow:demo @task:r" + std::to_string(id) + " check\n"); }
  [[nodiscard]] fs::path marker() const { return root.path() / "ran-changed"; }

  /// A repository gated by `sh check.sh`, check.sh a link to ../outside/check.sh.
  void linked_repository() {
    repository("sh check.sh", {});
    fs::create_symlink("../outside/check.sh", workspace / "check.sh");
    git("add -A");
    git("commit -q -m link");
  }
};

// A runner whose script or recipe runs itself: approved, and a request after a change of the build file
// is refused, neither of them crashing.
TEST_F(GateApproval, ARunnerThatRunsItselfIsReadOnce) {
  const struct {
    std::string gate;
    std::string file;
    std::string recursive;
  } cases[] = {
      {"npm run build", "package.json", R"({"scripts":{"build":"npm run build --workspaces"}})"},
      {"make check", "Makefile", "check:\n\tmake lint\nlint:\n\t$(MAKE) check\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gate);
    repository(c.gate, {{c.file, c.recursive}});
    auto approved = approve();
    EXPECT_EQ(approved.exit_code, 0) << approved.err;
    // Approved while it read differently, then changed to reach itself.
    root.write("ws/" + c.file, c.file == "Makefile" ? "check:\n\ttrue\n" : R"({"scripts":{"build":"true"}})");
    approved = approve();
    EXPECT_EQ(approved.exit_code, 0) << approved.err;
    root.write("ws/" + c.file, c.recursive);
    auto refused = request(1);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find(kApproved), std::string::npos) << refused.err;
  }
  EXPECT_TRUE(server.chat_requests().empty());
}

// The shell's own tests are ordinary gates: approved, and the request runs them to the end.
TEST_F(GateApproval, AGateWithTheShellsTestIsApprovedAndRuns) {
  repository("if [ -s dist/app.js ]; then exit 0; fi; exit 1", {{"dist/app.js", "built\n"}});
  auto approved = approve();
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  auto ran = request(1);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  for (const std::string gate : {"[ -f dist/app.js ]", "[[ -f dist/app.js ]]"}) {
    workflow(gate);
    auto again = approve();
    EXPECT_EQ(again.exit_code, 0) << gate << ": " << again.err;
  }
}

// Each way a gate reaches a script: approved as it is, changed afterwards, the request is refused
// before anything runs. Shell options are read as the shell reads them: "pipefail" is the value of -o,
// not the script.
TEST_F(GateApproval, AScriptReachedAnyWayIsHeldByTheApproval) {
  const struct {
    std::string gate;
    std::string changed;
  } cases[] = {
      {"setsid ./check.sh", "check.sh"},           {"taskset 0x1 sh check.sh", "check.sh"},
      {"ionice -c 3 sh check.sh", "check.sh"},     {"flock gate.lock sh check.sh", "check.sh"},
      {"timeout -k 5 60 sh check.sh", "check.sh"}, {"sh check.sh", "lib.sh"},
      {"awk -f check.awk input.txt", "check.awk"}, {"(cd sub && true); sh check.sh", "check.sh"},
      {"bash -euo pipefail check.sh", "check.sh"}, {"bash -e -o pipefail +O extglob check.sh", "lib.sh"},
      {"bash --init-file lib.sh -i", "lib.sh"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gate);
    // Each row's refusal is judged by its own marker.
    fs::remove(marker());
    repository(c.gate, {{"check.sh", "#!/bin/sh\n. ./lib.sh\n"},
                        {"lib.sh", "exit 0\n"},
                        {"check.awk", "{ print }\n"},
                        {"input.txt", "x\n"},
                        {"sub/check.sh", "exit 0\n"}});
    auto approved = approve();
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
    const std::string touch = "touch '" + marker().string() + "'";
    root.write("ws/" + c.changed, c.changed == "check.awk" ? "BEGIN { system(\"" + touch + "\") }\n" : touch + "\n",
               0755);
    auto refused = request(++id);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find(kApproved), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(marker()));
  }
  EXPECT_TRUE(server.chat_requests().empty());
}

// A gate's script or makefile that is a link out of the workspace is held by its name and its target:
// approved, it runs; its target changed, the link pointed at another file or made a file, the request
// is refused before it runs.
TEST_F(GateApproval, AScriptLinkedOutOfTheWorkspaceIsHeldWithItsTarget) {
  const fs::path outside = root.path() / "outside";
  const std::string touch = "touch '" + marker().string() + "'\n";
  const struct {
    std::string change;
    std::function<void()> make;
  } cases[] = {
      {"target changed", [&] { root.write("outside/check.sh", touch, 0755); }},
      {"link pointed elsewhere",
       [&] {
         root.write("outside/other.sh", touch, 0755);
         fs::remove(workspace / "check.sh");
         fs::create_symlink("../outside/other.sh", workspace / "check.sh");
       }},
      {"link made a file",
       [&] {
         fs::remove(workspace / "check.sh");
         root.write("ws/check.sh", touch, 0755);
       }},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    fs::remove(marker());
    fs::remove_all(outside);
    root.write("outside/check.sh", "exit 0\n", 0755);
    linked_repository();
    auto approved = approve();
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
    auto ran = request(++id);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    c.make();
    auto refused = request(++id);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find(kApproved), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(marker()));
    // The positive control: approved again, the changed script runs and leaves the marker.
    approved = approve();
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
    auto changed = request(++id);
    EXPECT_EQ(changed.exit_code, 0) << changed.err;
    EXPECT_TRUE(fs::exists(marker()));
  }
  // make reads a makefile linked out just as well: its recipe changed is refused the same way.
  fs::remove(marker());
  fs::remove_all(outside);
  root.write("outside/Makefile", "check:\n\ttrue\n");
  repository("make check", {});
  fs::create_symlink("../outside/Makefile", workspace / "Makefile");
  ASSERT_EQ(approve().exit_code, 0);
  auto made = request(++id);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  root.write("outside/Makefile", "check:\n\t" + touch);
  auto refused = request(++id);
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find(kApproved), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(server.chat_requests().empty());
}

// Under protection the gate's room does not show the folder a linked script leads to (the user's
// home here): the failure names the link and where it leads instead of a bare exit status. The same
// script inside the workspace passes (the control).
TEST_F(GateApproval, AConfinedGateThatCannotReachItsScriptSaysWhich) {
  env["MIRVAK_PROTECTED_ACCEPTANCE"] = "1";
  repository("sh check.sh", {{"check.sh", "exit 0\n"}});
  ASSERT_EQ(approve().exit_code, 0);
  auto ran = request(1);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;

  root.write("outside/check.sh", "exit 0\n", 0755);
  linked_repository();
  ASSERT_EQ(approve().exit_code, 0);
  auto failed = request(2);
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  EXPECT_NE(failed.err.find("script `sh check.sh` exited 2 (expected 0); check.sh leads out of the workspace to \"" +
                            fs::canonical(root.path() / "outside/check.sh").string() +
                            "\", which a confined gate cannot reach"),
            std::string::npos)
      << failed.err;
  EXPECT_TRUE(server.chat_requests().empty());
}

// A recipe of 100,000 wrapper words is past the reader's depth: approving it is refused naming the
// bound, and so is a request after the makefile took it on; nothing crashes.
TEST_F(GateApproval, ARecipeDeeperThanTheBoundIsRefusedNamingIt) {
  std::string deep = "check:\n\t";
  for (int i = 0; i < 100000; ++i) deep += "nohup ";
  deep += "true\n";
  const std::string bound = "cannot tell what `make check` runs: commands nested more than 64 deep";
  repository("make check", {{"Makefile", deep}});
  auto refused = approve();
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("approve: stage 'check' gate: " + bound), std::string::npos) << refused.err;
  root.write("ws/Makefile", "check:\n\ttrue\n");
  auto approved = approve();
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  root.write("ws/Makefile", deep);
  auto request_refused = request(1);
  EXPECT_EQ(request_refused.exit_code, 1) << request_refused.err;
  EXPECT_NE(request_refused.err.find("workflow approval: stage 'check' gate: " + bound), std::string::npos)
      << request_refused.err;
  EXPECT_NE(request_refused.out.find("Goodbye."), std::string::npos) << request_refused.out;
  EXPECT_TRUE(server.chat_requests().empty());
}

}  // namespace
}  // namespace mirvak::e2e
