// A workflow request typed into the REPL in line mode: the approved two-stage workflow runs its stage
// children against the test model server in a real git workspace, and refusals run nothing.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "e2e/tmux_pane.hpp"
#include "support/build_paths.hpp"
#include "kernel/util/sha256.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kWorkflowContract = R"(schema_version = 1
contract_id = "demo/app"
instruction_paths = ["AGENTS.md"]

[[operations]]
id = "unit"
purpose = "check"
argv = ["sh", "-c", "test -s src/main.c"]
working_directory = "."

[[assets]]
path = "notes.txt"
role = "configuration"
mutability = "mutable"

[[worksets]]
id = "code"
read = ["src/**"]
write = ["src/**"]
)";

nlohmann::json demo_ir() {
  auto ir = nlohmann::json::parse(R"({
    "schema_version": 2, "workflow_id": "demo", "compiled_from": "workflow.md", "source_sha256": "", "ir_sha256": "",
    "stages": [
      {"id": "plan", "prompt": "Write the plan for {user_task}.", "tool_policy": "workspace", "retryable": true, "max_turns": 6,
       "preconditions": [], "gates": [{"kind": "file_exists", "path": "src/plan.md"}],
       "contract": {"task_input": "inline", "workset": "code", "outputs": ["src/plan.md"],
                    "attempt_max_turns": 3, "retry_session": "continue", "git_snapshot": true}},
      {"id": "build", "prompt": "Build it.", "tool_policy": "workspace", "retryable": true, "max_turns": 6,
       "preconditions": ["plan"], "gates": [{"kind": "scaffold_operation", "operation": "unit", "status": "passed"}],
       "contract": {"task_input": "handoff", "workset": "code", "inputs": ["src/plan.md"], "outputs": ["src/main.c"],
                    "attempt_max_turns": 3, "retry_session": "continue", "git_snapshot": true}}
    ]})");
  ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
  return ir;
}

class ReplWorkflow : public ReplFixture {
 protected:
  test_support::ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
  test_support::ScopedEnv noglobal{"GIT_CONFIG_GLOBAL", "/dev/null"};
  test_support::ScopedEnv nodir{"GIT_DIR", nullptr};
  test_support::ScopedEnv noworktree{"GIT_WORK_TREE", nullptr};
  test_support::ScopedEnv noindex{"GIT_INDEX_FILE", nullptr};

  ProgramResult mirvak(std::vector<std::string> args, std::string input = {}) {
    ProgramOptions opts;
    opts.cwd = workspace.string();
    opts.stdin_text = std::move(input);
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_overrides["USER"] = "tester";
    opts.env_overrides["GIT_CONFIG_NOSYSTEM"] = "1";
    opts.env_overrides["GIT_CONFIG_GLOBAL"] = "/dev/null";
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
    return run_program(args, opts);
  }

  // Git in the workspace, without the machine's or the user's configuration.
  std::string git(const std::string& args) {
    const std::string command = "git -C '" + workspace.string() +
                                "' -c user.name=Owner -c user.email=owner@example.invalid " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    std::string out;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
    EXPECT_EQ(::pclose(pipe), 0) << command << ": " << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void make_repository(bool approve) {
    root.write("ws/AGENTS.md", "Build with care.\n");
    root.write("ws/src/.keep", "");
    root.write("ws/notes.txt", "notes\n");
    root.write("ws/.mirvak/scaffold.toml", kWorkflowContract);
    root.write("ws/.mirvak/workflows/demo/workflow.ir.json", demo_ir().dump(2) + "\n");
    git("init -q -b main");
    git("add -A");
    git("commit -q -m start");
    if (approve) {
      auto approved = mirvak({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
      ASSERT_EQ(approved.exit_code, 0) << approved.err;
    }
  }

  fs::path workflow_journal() const {
    for (const auto& e : fs::directory_iterator(home / "sessions")) {
      if (e.path().filename().string().starts_with("workflow-")) return e.path() / "journal.jsonl";
    }
    return {};
  }
};

TEST_F(ReplWorkflow, ARequestLineRunsTheApprovedWorkflowToItsEnd) {
  make_repository(/*approve=*/true);
  const std::string head = git("rev-parse HEAD");
  server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"plan.md","content":"the plan\n"})", "planned"));
  server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"main.c","content":"int main(void) { return 0; }\n"})", "built"));

  auto r = mirvak({}, "@workflow:demo @task:r1 the parser\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("planned\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("built\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("workflow"), std::string::npos) << r.err;
  EXPECT_EQ(server.chat_requests().size(), 4u);

  std::vector<std::string> kinds;
  std::istringstream journal(read_file(workflow_journal()));
  for (std::string line; std::getline(journal, line);) kinds.push_back(nlohmann::json::parse(line)["kind"]);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "execution_binding");
  EXPECT_EQ(kinds.back(), "completed");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "execution_binding"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "enter_stage"), 2);
  std::istringstream refs(git("for-each-ref --format=%\\(refname\\) refs/mirvak"));
  std::size_t ref_count = 0;
  for (std::string line; std::getline(refs, line);) ++ref_count;
  EXPECT_EQ(ref_count, 2u);
  std::size_t trajectories = 0;
  for (const auto& e : fs::recursive_directory_iterator(workspace / ".mirvak" / "runs")) {
    if (e.path().filename() == "agent-trajectory.json") ++trajectories;
  }
  EXPECT_EQ(trajectories, 1u);
  EXPECT_EQ(git("rev-parse HEAD"), head);
  EXPECT_EQ(git("status --porcelain --untracked-files=no"), "");
  EXPECT_EQ(git("diff --cached --name-only"), "");

  // The conversation holds the request and the answer.
  std::string session_journal;
  for (const auto& e : fs::directory_iterator(home / "sessions")) {
    if (!e.path().filename().string().starts_with("workflow-") && fs::exists(e.path() / "journal.jsonl") &&
        read_file(e.path() / "session_kind").starts_with("root")) {
      session_journal = read_file(e.path() / "journal.jsonl");
    }
  }
  EXPECT_NE(session_journal.find("@workflow:demo @task:r1 the parser"), std::string::npos);
  EXPECT_NE(session_journal.find("planned\\n\\nbuilt"), std::string::npos) << session_journal;
}

TEST_F(ReplWorkflow, RefusedRequestsRunNothingAndFailTheSession) {
  make_repository(/*approve=*/false);
  auto r = mirvak({}, "@workflow:demo @task:r1 the parser\n@workflow:.. @task:r1 x\n@workflow:a @workflow:b @task:r\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("workflow execution failed: workflow approval: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("workflow execution failed: workflow id '..' is not a workflow folder name\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("workflow input rejected: multiple @workflow markers (ambiguous)\n"), std::string::npos) << r.err;
  EXPECT_TRUE(server.chat_requests().empty());
  EXPECT_EQ(workflow_journal(), fs::path());
}

std::string workflow_screen_dump(const TmuxPane::Screen& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += std::to_string(i + 1) + "|" + s[i] + "\n";
  return out;
}

std::string workflow_screen_row(const TmuxPane::Screen& s, std::size_t one_based) { return s.size() >= one_based ? s[one_based - 1] : ""; }

std::size_t workflow_row_of(const TmuxPane::Screen& s, const std::string& text) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i].find(text) != std::string::npos) return i + 1;
  }
  return 0;
}

// The same request typed into the REPL on a real terminal: the run draws through the REPL's own
// transcript, one row per stage attempt and the answers above the chrome, which stays in place.
TEST_F(ReplWorkflow, ARunInATerminalDrawsAboveTheChrome) {
  make_repository(/*approve=*/true);
  server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"plan.md","content":"the plan\n"})", "planned"));
  server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"main.c","content":"int main(void) { return 0; }\n"})", "built"));
  root.write("repl.sh", "cd '" + workspace.string() + "'\nexport HOME='" + root.path().string() + "' XDG_RUNTIME_DIR='" +
                            run_dir.string() +
                            "' USER=tester GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null\n"
                            "unset MIRVAK_HOME GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE\n'" +
                            std::string(MIRVAK_BINARY) + "' 2> ../stderr.txt\necho $? > ../rc.tmp && mv ../rc.tmp ../rc\n"
                            "exec sleep 120\n");
  TmuxPane pane(root.path(), root.path() / "repl.sh");
  ASSERT_TRUE(pane.started()) << pane.start_output();
  const auto chrome_in_place = [](const TmuxPane::Screen& s) {
    return s.size() <= 24 && workflow_screen_row(s, 23).starts_with(">  Ask anything, type / for commands") && workflow_screen_row(s, 24).empty() &&
           workflow_screen_row(s, 22).find(" | session:") != std::string::npos;
  };
  ASSERT_TRUE(pane.wait_for(chrome_in_place)) << workflow_screen_dump(pane.screen());
  pane.type("@workflow:demo @task:r1 the parser");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([&](const TmuxPane::Screen& s) { return workflow_row_of(s, "built") != 0 && workflow_screen_row(s, 22).starts_with("idle"); },
                            std::chrono::seconds(60)))
      << workflow_screen_dump(pane.screen());
  const TmuxPane::Screen s = pane.screen();
  EXPECT_TRUE(chrome_in_place(s)) << workflow_screen_dump(s);
  const std::size_t plan = workflow_row_of(s, "workflow stage plan attempt 1: passed");
  const std::size_t build = workflow_row_of(s, "workflow stage build attempt 1: passed");
  ASSERT_NE(plan, 0u) << workflow_screen_dump(s);
  ASSERT_NE(build, 0u) << workflow_screen_dump(s);
  EXPECT_LT(plan, build);
  // The answers come in the transcript above the chrome, after the progress.
  EXPECT_LT(build, workflow_row_of(s, "planned")) << workflow_screen_dump(s);
  EXPECT_LT(workflow_row_of(s, "built"), 22u) << workflow_screen_dump(s);
  // One info bar, with the run's four requests.
  std::size_t bars = 0;
  for (const auto& line : s) bars += line.find(" | session:") != std::string::npos ? 1 : 0;
  EXPECT_EQ(bars, 1u) << workflow_screen_dump(s);
  EXPECT_NE(workflow_screen_row(s, 22).find("req:4"), std::string::npos) << workflow_screen_dump(s);
  EXPECT_EQ(server.chat_requests().size(), 4u);

  pane.type("/exit");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([&](const TmuxPane::Screen&) { return std::filesystem::exists(root.path() / "rc"); }));
  EXPECT_EQ(read_file(root.path() / "rc"), "0\n") << read_file(root.path() / "stderr.txt");
}

}  // namespace
}  // namespace mirvak::e2e
