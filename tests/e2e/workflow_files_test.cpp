// The files of a workflow as mirvak reads them from the workspace: a gate whose script is a FIFO is
// not approved; an approval lock or IR replaced by a link that leads out of the workspace stops the
// request, naming it; a gate refused for a bound is quoted by its first 200 bytes; and a user
// configuration that cannot be read is named so, not taken for one without a model.
#include "e2e/protected_probe.hpp"
#include "e2e/workflow_repl_fixture.hpp"
#include "support/demo_workflow_ir.hpp"
#include "support/nobody.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

class WorkflowFileReads : public WorkflowReplFixture {
 protected:
  [[nodiscard]] fs::path folder() const { return workspace / ".mirvak/workflows/demo"; }

  /// The one gate-only stage "check" gated by `cmd`.
  void workflow(const std::string& cmd) const {
    auto ir = nlohmann::json::parse(R"({"schema_version": 1, "workflow_id": "demo", "compiled_from": "workflow.md",
        "source_sha256": "", "ir_sha256": "", "stages": [{"id": "check", "retryable": false, "gates": []}]})");
    ir["stages"][0]["gates"].push_back({{"kind", "script"}, {"cmd", cmd}, {"expect_exit", 0}});
    root.write("ws/.mirvak/workflows/demo/workflow.ir.json", test_support::with_text_digest(ir).dump(2) + "\n");
  }

  /// A fresh workspace with `files`, the workflow gated by `cmd`, and `fifo` made a FIFO (none: no FIFO).
  void repository(const std::string& cmd, const std::map<std::string, std::string>& files, const std::string& fifo) {
    fs::remove_all(workspace);
    fs::create_directories(workspace);
    for (const auto& [name, text] : files) root.write("ws/" + name, text, 0755);
    workflow(cmd);
    for (const char* step : {"init -q -b main", "add -A", "commit -q -m start"}) git(step);
    if (!fifo.empty()) {
      fs::remove(workspace / fifo);
      ASSERT_EQ(::mkfifo((workspace / fifo).c_str(), 0644), 0);
    }
  }

  ProgramResult approve() {
    return mirvak({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
  }
  ProgramResult request(int id) { return mirvak({}, "@workflow:demo @task:r" + std::to_string(id) + " check\n"); }
};

// A script, a file it sources or the code piped into a shell that is a FIFO runs whatever is written
// into it then: the gate is not approved, naming it; with every file regular it is, and runs.
TEST_F(WorkflowFileReads, AGateThatRunsAFifoIsNotApproved) {
  const std::map<std::string, std::string> files{
      {"check.sh", ". ./lib.sh\ntouch ran-check\n"}, {"lib.sh", "true\n"}, {"code.sh", "touch ran-check\n"}};
  const struct {
    std::string gate;
    std::string fifo;
  } cases[] = {
      {"sh check.sh", "check.sh"},
      {"sh check.sh", "lib.sh"},
      {"cat code.sh | sh", "code.sh"},
      {"sh check.sh", ""},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gate + " with " + (c.fifo.empty() ? "no FIFO" : c.fifo + " a FIFO"));
    repository(c.gate, files, c.fifo);
    auto approved = approve();
    if (c.fifo.empty()) {
      ASSERT_EQ(approved.exit_code, 0) << approved.err;
      auto ran = request(++id);
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      EXPECT_TRUE(fs::exists(workspace / "ran-check"));
      continue;
    }
    EXPECT_EQ(approved.exit_code, 1) << approved.err;
    EXPECT_NE(approved.err.find("approve: stage 'check' gate: cannot tell what `" + c.gate + "` runs: " + c.fifo +
                                " is not a regular file (a FIFO)"),
              std::string::npos)
        << approved.err;
    EXPECT_FALSE(fs::exists(home / "workflow-approvals")) << "recorded an approval";
  }
  EXPECT_TRUE(server.chat_requests().empty());
}

// The approval lock or the IR replaced by a link: one that leads out of the workspace, to a copy that
// would verify, stops the request naming the file and where it leads; one that stays inside is read as
// the file tools read it, and the request runs.
TEST_F(WorkflowFileReads, AWorkflowFileLinkedOutOfTheWorkspaceIsNotFollowed) {
  const struct {
    std::string file;
    bool outside;
    std::string refusal;
  } cases[] = {
      {"workflow.ir.json.lock", true, "workflow approval: io: approval lock "},
      {"workflow.ir.json", true, "workflow IR not found at "},
      {"workflow.ir.json.lock", false, ""},
      {"workflow.ir.json", false, ""},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.outside ? " linked outside" : " linked inside"));
    repository("touch ran-check", {}, "");
    ASSERT_EQ(approve().exit_code, 0);
    const fs::path copies = c.outside ? root.path() / "elsewhere" : workspace / "kept";
    fs::remove_all(copies);
    fs::create_directories(copies);
    fs::copy_file(folder() / c.file, copies / c.file);
    fs::remove(folder() / c.file);
    fs::create_symlink(copies / c.file, folder() / c.file);
    fs::remove(workspace / "ran-check");
    auto result = request(++id);
    if (c.refusal.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_TRUE(fs::exists(workspace / "ran-check"));
      continue;
    }
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.file + ": path escapes workspace: \"" + (fs::canonical(copies) / c.file).string() +
                              "\""),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(workspace / "ran-check"));
  }
  EXPECT_TRUE(server.chat_requests().empty());
}

// A gate of 100,000 wrapper words is past the reader's depth: the refusal names the bound and quotes
// the gate's first 200 bytes, not all 600,000.
TEST_F(WorkflowFileReads, AGateRefusedForABoundIsQuotedByItsStart) {
  std::string gate;
  for (int i = 0; i < 100000; ++i) gate += "nohup ";
  gate += "true";
  repository(gate, {}, "");
  auto refused = approve();
  EXPECT_EQ(refused.exit_code, 1) << refused.err.substr(0, 1000);
  EXPECT_NE(refused.err.find("approve: stage 'check' gate: cannot tell what `" + gate.substr(0, 200) +
                             "…` runs: commands nested more than 64 deep"),
            std::string::npos)
      << refused.err.substr(0, 1000);
  EXPECT_LT(refused.err.size(), 1000u) << refused.err.substr(0, 1000);
  // The positive control: the same gate within the bound is approved.
  repository("nohup nohup true", {}, "");
  auto approved = approve();
  EXPECT_EQ(approved.exit_code, 0) << approved.err;
}

// A user configuration in a folder this user may not search: named as unreadable, not taken for a
// configuration without a model; searchable again, the same run works.
TEST(UnreadableUserConfig, IsNamedNotTakenForOneWithoutAModel) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  test_support::TempDir root;
  test_support::ModelServer server;
  ASSERT_TRUE(server.start());
  const fs::path locked = root.path() / "locked";
  const fs::path home = locked / ".mirvak";
  root.write("locked/.mirvak/config.toml",
             "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + server.base_url() + "\"\n", 0600);
  fs::create_directories(root.path() / "ws");
  ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
  ProgramOptions opts;
  opts.cwd = (root.path() / "ws").string();
  opts.timeout_seconds = 60;
  opts.run_as_id = kNobodyId;
  opts.env_overrides = {{"HOME", root.path().string()},
                        {"MIRVAK_HOME", home.string()},
                        {"XDG_RUNTIME_DIR", root.path().string()},
                        {"USER", "nobody"}};
  fs::permissions(locked, fs::perms::none);
  auto refused = run_program({"run", "hello"}, opts);
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("read config " + (home / "config.toml").string() + ": Permission denied"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("requires a model"), std::string::npos) << refused.err;
  EXPECT_TRUE(server.chat_requests().empty());

  fs::permissions(locked, fs::perms(0700));
  server.push(test_support::streamed_text_answer("hello back"));
  auto ran = run_program({"run", "hello"}, opts);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_NE(ran.out.find("hello back"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace mirvak::e2e
