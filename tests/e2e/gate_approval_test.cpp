// A workflow whose one stage is a script gate, approved with `workflow approve` and requested from the
// REPL: the approval reads the gate as the shell does, never loops on a runner that reaches itself, and
// a file the gate reaches that changed after the approval never runs.
#include "e2e/workflow_repl_fixture.hpp"
#include "support/demo_workflow_ir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
