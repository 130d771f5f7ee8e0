// A workflow request typed into the REPL in line mode: the approved two-stage workflow runs its stage
// children against the test model server in a real git workspace, and refusals run nothing.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "kernel/util/sha256.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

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

// A one-stage workflow whose stage child may run commands, approved; the program killed while the
// child's first command runs. The command, which outlives the program, is stopped by its own pid.
class ReplWorkflowKilled : public ReplWorkflow {
 protected:
  void kill_inside_the_stage() {
    auto ir = nlohmann::json::parse(R"({
      "schema_version": 1, "workflow_id": "demo", "compiled_from": "workflow.md", "source_sha256": "",
      "ir_sha256": "", "stages": [
        {"id": "plan", "prompt": "Write the plan for {user_task}.", "tool_policy": "full", "retryable": true,
         "max_turns": 6, "preconditions": [], "gates": [{"kind": "file_exists", "path": "plan.md"}]}
      ]})");
    ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
    root.write("ws/notes.txt", "notes\n");
    root.write("ws/.mirvak/workflows/demo/workflow.ir.json", ir.dump(2) + "\n");
    git("init -q -b main");
    git("add -A");
    git("commit -q -m start");
    auto approved = mirvak({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
    ASSERT_EQ(approved.exit_code, 0) << approved.err;

    const fs::path started = workspace / "started";
    server.push(test_support::streamed_tool_call(
        "bash", R"({"command":"echo $$ > started.tmp; mv started.tmp started; exec sleep 30"})", "call_1"));
    ProgramOptions opts;
    opts.cwd = workspace.string();
    opts.stdin_text = "@workflow:demo @task:r1 the parser\n";
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_overrides["USER"] = "tester";
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
    opts.interrupt_signal = SIGKILL;
    opts.interrupt_when = [&] { return fs::exists(started); };
    auto killed = run_program({}, opts);
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
    ::kill(std::stoi(read_file(started)), SIGKILL);
    fs::remove(started);
    ASSERT_EQ(server.chat_requests().size(), 1u);
  }

  std::vector<nlohmann::json> facts() const {
    std::vector<nlohmann::json> out;
    std::istringstream journal(read_file(workflow_journal()));
    for (std::string line; std::getline(journal, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  nlohmann::json last_fact(std::string_view kind) const {
    nlohmann::json found;
    for (const auto& f : facts()) {
      if (f.value("kind", "") == kind) found = f;
    }
    return found;
  }

  /// The stage child's folder, named by the workflow journal.
  fs::path child_folder() const { return home / "sessions" / last_fact("sub_agent_started")["detail"].get<std::string>(); }

  /// The same request again, answered by a write of plan.md: it must complete on this one repeat.
  void repeat_and_complete() {
    server.push(
        test_support::tool_call_then_answer("write_file", R"({"path":"plan.md","content":"the plan\n"})", "planned"));
    auto again = mirvak({}, "@workflow:demo @task:r1 the parser\n");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("planned\n"), std::string::npos) << again.out;
    EXPECT_EQ(again.err.find("workflow halted"), std::string::npos) << again.err;
    EXPECT_EQ(server.chat_requests().size(), 3u);
    EXPECT_EQ(read_file(workspace / "plan.md"), "the plan\n");
    const auto all = facts();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["kind"], "completed");
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& f) { return f.value("kind", "") == "stage_error"; }),
              0);
  }

  /// The messages of the repeat's first request.
  nlohmann::json repeated_request() { return server.chat_requests().at(1).json->at("messages"); }
};

// Killed while the command ran, the call's outcome is unknown and the child may not be asked again: the
// stage starts over in a new child whose request carries the stage's instructions.
TEST_F(ReplWorkflowKilled, InsideAStageCommandTheStageRestartsFromItsInstructions) {
  kill_inside_the_stage();
  repeat_and_complete();
  const auto messages = repeated_request();
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages.at(1).at("content"), "Write the plan for the parser.");
  EXPECT_EQ(last_fact("execution_resumed")["detail"], "interrupted-restart-stage:plan");
  const std::string fallback = last_fact("stage_resume_fallback").value("detail", "");
  EXPECT_TRUE(fallback.starts_with("retained Sub-Agent cannot continue: tool outcome unknown for ")) << fallback;
  EXPECT_NE(fallback.find(" (bash) requires explicit reconciliation"), std::string::npos) << fallback;
}

// Killed after the child's tool call was journaled and before its execution was prepared (the child's
// journal is cut back to that point): nothing ran, so the retained child goes on. Its call is answered as
// not executed and its next request carries the stage's instructions again, not the bare task.
TEST_F(ReplWorkflowKilled, BeforeAStageCommandStartedTheChildGoesOnFromTheStagesInstructions) {
  kill_inside_the_stage();
  const fs::path journal = child_folder() / "journal.jsonl";
  std::string kept;
  std::istringstream lines(read_file(journal));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"tool_execution_prepared\"") != std::string::npos) break;
    kept += line + "\n";
  }
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << kept;

  repeat_and_complete();
  // The first attempt's own request is no longer part of what the model is sent, so the instructions must
  // come again.
  const auto messages = repeated_request();
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages.at(1).at("role"), "assistant");
  EXPECT_EQ(messages.at(2).at("role"), "tool");
  EXPECT_EQ(messages.at(2).at("content"), "tool bash not executed: interrupted before it started");
  EXPECT_EQ(messages.at(3).at("role"), "user");
  EXPECT_EQ(messages.at(3).at("content"), "Write the plan for the parser.");
  EXPECT_EQ(last_fact("execution_resumed")["detail"], "interrupted-continue-session:plan");
  EXPECT_TRUE(last_fact("stage_resume_fallback").is_null());
}

}  // namespace
}  // namespace mirvak::e2e

