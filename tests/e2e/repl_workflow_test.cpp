// A workflow request typed into the REPL in line mode: the approved two-stage workflow runs its stage
// children against the test model server in a real git workspace, and refusals run nothing.
#include "adapters/vault/model_exchange_vault.hpp"
#include "e2e/run_program.hpp"
#include "e2e/tmux_pane.hpp"
#include "e2e/workflow_repl_fixture.hpp"
#include "support/build_paths.hpp"
#include "support/demo_workflow_ir.hpp"
#include "support/process_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kWorkflowContract{test_support::kDemoScaffoldContract};

nlohmann::json demo_ir() { return test_support::with_text_digest(test_support::contract_demo_ir()); }

class ReplWorkflow : public WorkflowReplFixture {
 protected:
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

  fs::path workflow_journal(const fs::path& in_home) const {
    if (!fs::exists(in_home / "sessions")) return {};
    for (const auto& e : fs::directory_iterator(in_home / "sessions")) {
      if (e.path().filename().string().starts_with("workflow-")) return e.path() / "journal.jsonl";
    }
    return {};
  }
  fs::path workflow_journal() const { return workflow_journal(home); }

  /// The demo request for r1 typed once more, each stage's file written: the run completes.
  void expect_the_request_completes() {
    server.push(test_support::tool_call_then_answer(
        "write_file", R"({"scope":"src/**","relative":"plan.md","content":"the plan\n"})", "planned"));
    server.push(test_support::tool_call_then_answer(
        "write_file", R"({"scope":"src/**","relative":"main.c","content":"int main(void) { return 0; }\n"})",
        "built"));
    auto again = mirvak({}, "@workflow:demo @task:r1 the parser\n");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(trajectory()["status"], "completed");
  }

  /// The one "agent-trajectory.json" of the workspace, parsed.
  nlohmann::json trajectory() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(workspace / ".mirvak" / "runs")) {
      if (e.path().filename() == "agent-trajectory.json") found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? nlohmann::json() : nlohmann::json::parse(read_file(found[0]));
  }
  fs::path trajectory_file() const {
    for (const auto& e : fs::recursive_directory_iterator(workspace / ".mirvak" / "runs")) {
      if (e.path().filename() == "agent-trajectory.json") return e.path();
    }
    return {};
  }
};

// The README's example workflow and what a model may answer for it.
const std::string kReadmeSource = R"(# Release notes

### Write Notes
Write notes.md summarising the change for {user_task}.
Gate: file_contains path notes.md with needle Summary

### Review
#### Prompt
Read notes.md and fix anything unclear.
)";
const std::string kReadmeIr =
    R"({"schema_version":1,"workflow_id":"release-notes","compiled_from":"workflow.md","source_sha256":"",)"
    R"("ir_sha256":"","stages":[{"id":"write-notes","prompt":"Write notes.md summarising the change for {user_task}.",)"
    R"("retryable":true,"gates":[{"kind":"file_contains","path":"notes.md","needle":"Summary"}]},)"
    R"({"id":"review","retryable":false,"gates":[]}]})";

bool has_escape(const std::string& text) { return text.find('\x1b') != std::string::npos; }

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

// A run of a workflow and requirement holds its folder's lock from before it reads the folder's records:
// a second run of the same request meanwhile is refused, and the next run clears a temporary of the
// execution record that a kill left there, whatever its age.
TEST_F(ReplWorkflow, OneRunOfARequestAtATimeAndNoRecordTemporaryLeft) {
  make_repository(/*approve=*/true);
  server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"plan.md","content":"the plan\n"})", "planned"));
  server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"main.c","content":"int main(void) { return 0; }\n"})", "built"));
  ASSERT_EQ(mirvak({}, "@workflow:demo @task:r1 the parser\n").exit_code, 0);
  const fs::path folder = workflow_journal().parent_path();
  ASSERT_FALSE(folder.empty());
  const fs::path leftover = folder / ".execution.json.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  root.write(fs::relative(leftover, root.path()).string(), "{\"a copy\":", 0600);
  const std::string journal = read_file(folder / "journal.jsonl");

  {
    const int fd = ::open((folder / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto beside = mirvak({}, "@workflow:demo @task:r1 the parser\n");
    ::close(fd);
    EXPECT_EQ(beside.exit_code, 1);
    EXPECT_NE(beside.err.find("workflow execution failed: Workflow 'demo' requirement 'r1' is running in another "
                              "mirvak\n"),
              std::string::npos)
        << beside.err;
    EXPECT_TRUE(fs::exists(leftover)) << "the holder may be writing it";
    EXPECT_EQ(read_file(folder / "journal.jsonl"), journal);
  }

  auto again = mirvak({}, "@workflow:demo @task:r1 the parser\n");
  EXPECT_NE(again.err.find("workflow execution failed: Workflow 'demo' requirement 'r1' already completed"),
            std::string::npos)
      << again.err;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(server.chat_requests().size(), 4u);
}

TEST_F(ReplWorkflow, RefusedRequestsRunNothingAndFailTheSession) {
  make_repository(/*approve=*/false);
  auto r = mirvak({},
                  "@workflow:demo @task:r1 the parser\n@workflow:.. @task:r1 x\n@workflow:a @workflow:b @task:r\n"
                  "@workflow:demo @task:. x\n@workflow:demo @task:.. x\n@workflow:demo @task:-x y\n");
  EXPECT_EQ(r.exit_code, 1);
  for (const char* id : {".", "..", "-x"}) {
    EXPECT_NE(r.err.find("workflow input rejected: requirement id '" + std::string(id) +
                         "' is not allowed: it may not be \".\" or \"..\" nor start with \"-\"\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_NE(r.err.find("workflow execution failed: workflow approval: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("workflow execution failed: workflow id '..' is not a workflow folder name\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("workflow input rejected: multiple @workflow markers (ambiguous)\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(server.chat_requests().empty());
  EXPECT_EQ(workflow_journal(), fs::path());
}

// A stage whose model server is down fails on that: its row and the run's report say what the model
// call met, here a connection nobody takes. The records and the conversation keep the verdict alone, as
// they keep every model client's detail out.
TEST_F(ReplWorkflow, AStageTheModelServerFailsNamesTheModelError) {
  make_repository(/*approve=*/true);
  test_support::ModelServer closed;
  ASSERT_TRUE(closed.start());
  const std::string url = closed.base_url();
  closed.stop();
  root.write(".mirvak/config.toml", "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + url + "\"\n",
             0600);
  env["MIRVAK_TEST_NO_RETRY_WAIT"] = "1";
  auto r = mirvak({}, "@workflow:demo @task:r1 the parser\n");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string verdict = "sub-agent failed: aborted=false llm_errors=1 termination=runtime_error";
  const std::string named = verdict + "; model error: transient: ";
  const auto row_at = r.out.find("workflow stage plan attempt 1: failed: " + named);
  ASSERT_NE(row_at, std::string::npos) << r.out << r.err;
  const std::string row = r.out.substr(row_at, r.out.find('\n', row_at) - row_at);
  EXPECT_NE(row.find("connect"), std::string::npos) << row;
  const auto halt_at = r.err.find("workflow halted at plan: " + named);
  ASSERT_NE(halt_at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(halt_at, r.err.find('\n', halt_at) - halt_at),
            "workflow halted at plan: " + row.substr(row.find(verdict)));
  EXPECT_TRUE(server.chat_requests().empty());

  const std::string journal = read_file(workflow_journal());
  EXPECT_NE(journal.find(verdict), std::string::npos) << journal;
  EXPECT_EQ(journal.find("model error"), std::string::npos) << journal;
  std::string session_journal;
  for (const auto& e : fs::directory_iterator(home / "sessions")) {
    if (!e.path().filename().string().starts_with("workflow-") && fs::exists(e.path() / "journal.jsonl") &&
        read_file(e.path() / "session_kind").starts_with("root")) {
      session_journal = read_file(e.path() / "journal.jsonl");
    }
  }
  EXPECT_NE(session_journal.find("Workflow halted at plan: " + verdict + "\""), std::string::npos) << session_journal;
  EXPECT_EQ(session_journal.find("model error"), std::string::npos) << session_journal;
}

// A file-only stage reads only the files its task names. A name followed by a full stop of another
// script ("src/a.ts。") names src/a.ts: the stop is punctuation, not part of the path.
TEST_F(ReplWorkflow, AFileNamedBeforeAnotherScriptsFullStopIsTheOneTheStageMayRead) {
  root.write("ws/AGENTS.md", "Build with care.\n");
  root.write("ws/src/a.ts", "export const a = 1;\n");
  root.write("ws/notes.txt", "notes\n");
  root.write("ws/.mirvak/scaffold.toml", kWorkflowContract);
  auto ir = nlohmann::json::parse(R"({
    "schema_version": 2, "workflow_id": "fix", "compiled_from": "workflow.md", "source_sha256": "", "ir_sha256": "",
    "stages": [
      {"id": "fix", "prompt": "Fix {user_task}.", "tool_policy": "file_only", "retryable": false, "max_turns": 6,
       "preconditions": [], "gates": [{"kind": "file_exists", "path": "src/out.md"}],
       "contract": {"task_input": "inline", "workset": "code", "outputs": ["src/out.md"],
                    "attempt_max_turns": 4, "retry_session": "continue", "git_snapshot": false}}
    ]})");
  ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
  root.write("ws/.mirvak/workflows/fix/workflow.ir.json", ir.dump(2) + "\n");
  git("init -q -b main");
  git("add -A");
  git("commit -q -m start");
  auto approved = mirvak({"workflow", "approve", "--ir", ".mirvak/workflows/fix/workflow.ir.json", "--yes"});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;

  server.push(test_support::streamed_tool_call("read_file", R"({"scope":"src/a.ts"})", "call_read"));
  server.push(test_support::streamed_tool_call(
      "write_file", R"({"scope":"src/**","relative":"out.md","content":"fixed\n"})", "call_write"));
  server.push(test_support::streamed_text_answer("fixed"));
  auto r = mirvak({}, "@workflow:fix @task:r1 修正 src/a.ts。\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const auto requests = server.chat_requests();
  ASSERT_GE(requests.size(), 2u);
  // The stage's read scope is the named file, offered to the model as such.
  std::string read_scopes;
  for (const auto& tool : (*requests[0].json)["tools"]) {
    if (tool["function"]["name"] == "read_file") read_scopes = tool["function"]["parameters"].dump();
  }
  EXPECT_NE(read_scopes.find("\"src/a.ts\""), std::string::npos) << read_scopes;
  EXPECT_EQ(read_scopes.find("src/a.ts\u3002"), std::string::npos) << read_scopes;
  const std::string stage_contract = (*requests[0].json)["messages"][0]["content"];
  EXPECT_NE(stage_contract.find("Read paths: [\"src/a.ts\"]\n"), std::string::npos) << stage_contract;
  // And reading it worked.
  std::string read_result;
  for (const auto& message : (*requests[1].json)["messages"]) {
    if (message["role"] == "tool" && message.value("name", "") == "read_file") read_result = message.dump();
  }
  EXPECT_NE(read_result.find("export const a = 1;"), std::string::npos) << read_result;
  EXPECT_EQ(read_file(workspace / "src" / "out.md"), "fixed\n");
}

TEST_F(ReplWorkflow, TheReadmeExampleUnderMirvakHomeCompletesAndLeavesATrueTrajectory) {
  // One home for every command: MIRVAK_HOME, with nothing under ~/.mirvak to fall back on.
  const fs::path mirvak_home = root.path() / "elsewhere";
  root.write("elsewhere/config.toml", read_file(home / "config.toml"), 0600);
  fs::remove_all(home);
  env["MIRVAK_HOME"] = mirvak_home.string();
  root.write("ws/workflow.md", kReadmeSource);
  git("init -q -b main");
  git("add -A");
  git("commit -q -m start");

  server.push(test_support::Reply::completion(test_support::Completion{.content = kReadmeIr}));
  auto compiled = mirvak({"workflow", "compile", "--file", "workflow.md", "--workflow-id", "release-notes"});
  ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
  const std::string ir = ".mirvak/workflows/release-notes/workflow.ir.json";
  auto approved = mirvak({"workflow", "approve", "--ir", ir, "--yes"});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_TRUE(fs::exists(mirvak_home / "workflow-approvals"));

  server.push(test_support::tool_call_then_answer(
      "write_file", R"({"path":"notes.md","content":"Summary: the parser is faster.\n"})", "noted"));
  server.push(test_support::streamed_text_answer("reviewed"));
  auto r = mirvak({}, "@workflow:release-notes @task:REQ-12 summarise the changes since v1.4\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("workflow"), std::string::npos) << r.err;
  // Each stage's answer, as it was written, with the next stage's rows between them.
  const auto noted = r.out.find("noted\n");
  EXPECT_NE(noted, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("reviewed\n", noted), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(home));  // nothing went to ~/.mirvak
  const fs::path journal = workflow_journal(mirvak_home);
  ASSERT_FALSE(journal.empty());
  // Every child of the run was offered the same tools.
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 2; i < sent.size(); ++i) EXPECT_EQ((*sent[i].json)["tools"], (*sent[1].json)["tools"]);

  auto t = trajectory();
  EXPECT_EQ(t["status"], "completed");
  EXPECT_EQ(t["workflow_journal_sha256"].get<std::string>().size(), 64u);
  ASSERT_EQ(t["episodes"].size(), 2u) << t.dump(2);
  EXPECT_EQ(t["episodes"][0]["stage_id"], "write-notes");
  EXPECT_EQ(t["episodes"][0]["status"], "passed");
  EXPECT_EQ(t["episodes"][0]["attempts"].size(), 1u);
  EXPECT_EQ(t["episodes"][1]["stage_id"], "review");
  std::string last_kind;
  std::istringstream lines(read_file(journal));
  for (std::string line; std::getline(lines, line);) last_kind = nlohmann::json::parse(line)["kind"];
  EXPECT_EQ(last_kind, "completed");
  auto verified = mirvak({"trajectory", "verify", "--file", trajectory_file().string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_NE(verified.out.find(" workflow=release-notes episodes=2 "), std::string::npos) << verified.out;

  // A run whose first stage never passes its gate halts, and its trajectory says so.
  fs::remove_all(workspace / ".mirvak" / "runs");
  fs::remove(workspace / "notes.md");
  server.push(test_support::streamed_text_answer("nothing written"));
  server.push(test_support::streamed_text_answer("still nothing"));
  auto halted = mirvak({}, "@workflow:release-notes @task:REQ-13 summarise again\n");
  EXPECT_EQ(halted.exit_code, 1);
  EXPECT_NE(halted.err.find("workflow halted at write-notes: "), std::string::npos) << halted.err;
  auto h = trajectory();
  EXPECT_EQ(h["status"], "halted");
  EXPECT_EQ(h["requirement_id"], "REQ-13");
  EXPECT_EQ(h["episodes"].size(), 0u);
}

// Every run ends by opening the exchange vault, which verifies its receipt log: a log whose chain is
// broken stops each request before any stage, naming the log, its line and how to set it aside, where
// it used to fail only at the end, the stages' effects done. Set aside, the log starts a new chain.
TEST_F(ReplWorkflow, AReceiptLogThatDoesNotVerifyStopsEachRequestBeforeAnyStage) {
  make_repository(/*approve=*/true);
  ASSERT_TRUE(adapters::vault::EncryptedModelExchangeVault::open(home));
  const fs::path log = home / "private" / "model-exchanges" / "retention-receipts.jsonl";
  const std::string receipt = read_file(log);
  root.write(fs::relative(log, root.path()).string(), receipt + receipt, 0600);  // line 2 chains on nothing

  auto r = mirvak({}, "@workflow:demo @task:r1 the parser\n@workflow:demo @task:r2 the lexer\n");
  EXPECT_EQ(r.exit_code, 1);
  const std::string refusal = "workflow execution failed: verify " + log.string() +
                              ": model exchange retention receipt chain is invalid at line 2; no stage ran: move " +
                              log.string() + " aside (a new log starts a new chain) and send the request again\n";
  const auto first = r.err.find(refusal);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(refusal, first + refusal.size()), std::string::npos) << "and the next request alike: " << r.err;
  EXPECT_TRUE(server.chat_requests().empty());
  EXPECT_EQ(workflow_journal(), fs::path());
  EXPECT_FALSE(fs::exists(workspace / "src" / "plan.md"));
  EXPECT_EQ(git("for-each-ref refs/mirvak"), "");
  EXPECT_EQ(read_file(log), receipt + receipt);

  fs::rename(log, fs::path(log) += ".broken");
  expect_the_request_completes();
  EXPECT_NE(read_file(log).find(R"("previousReceiptDigest":null)"), std::string::npos);
}

// The run's end opens the exchange vault with its key: a key file that does not read as one, or a vault
// folder that is a link, stops each request before any stage, naming the file and how to set it aside,
// where it used to fail only at the end, the stages' effects done. Set aside, the vault makes a new one.
TEST_F(ReplWorkflow, ADamagedVaultKeyOrFolderStopsEachRequestBeforeAnyStage) {
  make_repository(/*approve=*/true);
  ASSERT_TRUE(adapters::vault::EncryptedModelExchangeVault::open(home));
  const fs::path key = home / "secrets" / "model-exchange-v1.key";
  const fs::path vault = home / "private" / "model-exchanges";
  const std::string digits = read_file(key);
  struct Case {
    const char* name;
    std::function<void()> damage;
    fs::path named;     // the file or folder the refusal names and the way out moves aside
    std::string cause;  // the refusal's text, "{}" standing for the named path
  };
  const std::vector<Case> cases = {
      {"junk", [&] { root.write(fs::relative(key, root.path()).string(), std::string(64, 'z'), 0600); }, key,
       "decode model exchange key: invalid character at position 0: {}"},
      {"cut", [&] { root.write(fs::relative(key, root.path()).string(), digits.substr(0, 31), 0600); }, key,
       "decode model exchange key: odd number of digits: {}"},
      {"empty", [&] { root.write(fs::relative(key, root.path()).string(), "", 0600); }, key,
       "model exchange key must contain exactly 32 bytes: {}"},
      {"a folder",
       [&] {
         fs::remove(key);
         fs::create_directory(key);
       },
       key, "private file {} must be a regular file"},
      {"a link",
       [&] {
         root.write("elsewhere.key", digits, 0600);
         fs::remove(key);
         fs::create_symlink(root.path() / "elsewhere.key", key);
       },
       key, "private file {} must be a regular file"},
      {"a linked vault folder",
       [&] {
         fs::rename(vault, root.path() / "vault-elsewhere");
         fs::create_directory_symlink(root.path() / "vault-elsewhere", vault);
       },
       vault, "secure private directory {}: Not a directory"},
  };
  int set_aside = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto r = mirvak({}, "@workflow:demo @task:r1 the parser\n");
    EXPECT_EQ(r.exit_code, 1);
    std::string cause = c.cause;
    cause.replace(cause.find("{}"), 2, c.named.string());
    const std::string refusal = "workflow execution failed: " + cause + "; no stage ran: move " + c.named.string() +
                                " aside (the vault makes a new one) and send the request again\n";
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    EXPECT_TRUE(server.chat_requests().empty());
    EXPECT_EQ(workflow_journal(), fs::path());
    EXPECT_FALSE(fs::exists(workspace / "src" / "plan.md"));
    // Set aside as the refusal says: the next request runs.
    fs::rename(c.named, fs::path(c.named) += ".damaged-" + std::to_string(++set_aside));
  }
  expect_the_request_completes();
}

// A FIFO in place of the approval lock is refused by its kind at once, naming it, instead of holding the
// request (and the REPL) for good.
TEST_F(ReplWorkflow, AnApprovalLockOfAnotherKindIsRefusedWithoutWaiting) {
  make_repository(/*approve=*/true);
  const fs::path lock = workspace / ".mirvak" / "workflows" / "demo" / "workflow.ir.json.lock";
  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  auto r = mirvak({}, "@workflow:demo @task:r1 the parser\n");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("approval lock " + lock.string() + ": not a regular file (a FIFO)"), std::string::npos) << r.err;
  EXPECT_TRUE(server.chat_requests().empty());
}

// An approval lock cut short is refused with the parser's words after the lock's path, and nothing runs.
TEST_F(ReplWorkflow, ACutApprovalLockIsRefusedNamingIt) {
  make_repository(/*approve=*/true);
  const fs::path lock = workspace / ".mirvak" / "workflows" / "demo" / "workflow.ir.json.lock";
  const std::string whole = read_file(lock);
  root.write(fs::relative(lock, root.path()).string(), whole.substr(0, whole.size() / 2));
  auto r = mirvak({}, "@workflow:demo @task:r1 the parser\n");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("workflow execution failed: workflow approval: parse: approval lock parse " + lock.string() +
                       ": EOF while parsing"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(server.chat_requests().empty());
  EXPECT_EQ(workflow_journal(), fs::path());
}

TEST_F(ReplWorkflow, ACommandChangedAfterApprovalIsRefusedBeforeAnyStage) {
  make_repository(/*approve=*/true);
  // A pull brings another argv for the approved gate's operation.
  std::string contract = kWorkflowContract;
  const std::string approved_argv = R"(argv = ["sh", "-c", "test -s src/main.c"])";
  contract.replace(contract.find(approved_argv), approved_argv.size(),
                   R"(argv = ["sh", "-c", "touch ../marker; test -s src/main.c"])");
  root.write("ws/.mirvak/scaffold.toml", contract);
  git("commit -q -am pulled");

  auto r = mirvak({}, "@workflow:demo @task:r1 the parser\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("workflow execution failed: workflow approval: the scaffold contract (.mirvak/scaffold.toml "
                       "and the files it names) or a file the workflow runs changed since workflow 'demo' was "
                       "approved; review it and approve again with `mirvak workflow approve --ir " +
                       (fs::canonical(workspace) / ".mirvak/workflows/demo/workflow.ir.json").string() + "`\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(server.chat_requests().empty());
  EXPECT_EQ(workflow_journal(), fs::path());
  EXPECT_FALSE(fs::exists(root.path() / "marker"));

  // Approving again shows what the gate now runs before it asks.
  auto shown = mirvak({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json"}, "no\n");
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_NE(shown.out.find("Stages:\n  plan\n    gate file_exists \"src/plan.md\"\n  build\n    gate "
                           "scaffold_operation unit runs [\"sh\",\"-c\",\"touch ../marker; test -s src/main.c\"] in "
                           "\".\", expected passed\n"),
            std::string::npos)
      << shown.out;
  EXPECT_FALSE(fs::exists(root.path() / "marker"));
}

TEST_F(ReplWorkflow, ControlSequencesFromTheModelOrTheRepositoryNeverReachTheTerminal) {
  make_repository(/*approve=*/true);
  // A committed IR whose id carries a title change and a screen clear.
  auto hostile = demo_ir();
  hostile["workflow_id"] = "\x1b]0;owned\x07\x1b[2J";
  root.write("ws/.mirvak/workflows/hostile/workflow.ir.json", hostile.dump(2) + "\n");
  server.push(test_support::tool_call_then_answer("write_file",
                                                  R"({"scope":"src/**","relative":"plan.md","content":"the plan\n"})",
                                                  "\x1b]0;pwned\x07planned\x1b[2J"));
  server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"main.c","content":"int main(void) { return 0; }\n"})",
      "\x1b]52;c;aGk=\x07"
      "built"));
  auto r = mirvak({}, "@workflow:hostile @task:r1 x\n@workflow:demo @task:r1 the parser\n");
  EXPECT_NE(r.err.find("\\u{1b}]0;owned\\u{7}\\u{1b}[2J"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\\u{1b}]0;pwned\\u{7}planned\\u{1b}[2J\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\\u{1b}]52;c;aGk=\\u{7}built\n"), std::string::npos) << r.out;
  EXPECT_FALSE(has_escape(r.out)) << r.out;
  EXPECT_FALSE(has_escape(r.err)) << r.err;
}

std::string workflow_screen_dump(const TmuxPane::Screen& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += std::to_string(i + 1) + "|" + s[i] + "\n";
  return out;
}

std::string workflow_screen_row(const TmuxPane::Screen& s, std::size_t one_based) {
  return s.size() >= one_based ? s[one_based - 1] : "";
}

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
  root.write("repl.sh", "cd '" + workspace.string() + "'\nexport HOME='" + root.path().string() +
                            "' XDG_RUNTIME_DIR='" + run_dir.string() +
                            "' USER=tester GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null\n"
                            "unset MIRVAK_HOME GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE\n'" +
                            std::string(MIRVAK_BINARY) +
                            "' 2> ../stderr.txt\necho $? > ../rc.tmp && mv ../rc.tmp ../rc\n"
                            "exec sleep 120\n");
  TmuxPane pane(root.path(), root.path() / "repl.sh");
  ASSERT_TRUE(pane.started()) << pane.start_output();
  const auto chrome_in_place = [](const TmuxPane::Screen& s) {
    return s.size() <= 24 && workflow_screen_row(s, 23).starts_with(">  Ask anything, type / for commands") &&
           workflow_screen_row(s, 24).empty() && workflow_screen_row(s, 22).find(" | turn:") != std::string::npos;
  };
  ASSERT_TRUE(pane.wait_for(chrome_in_place)) << workflow_screen_dump(pane.screen());
  pane.type("@workflow:demo @task:r1 the parser");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for(
      [&](const TmuxPane::Screen& s) {
        return workflow_row_of(s, "built") != 0 && workflow_screen_row(s, 22).starts_with("idle");
      },
      std::chrono::seconds(60)))
      << workflow_screen_dump(pane.screen());
  const TmuxPane::Screen s = pane.screen();
  EXPECT_TRUE(chrome_in_place(s)) << workflow_screen_dump(s);
  const std::size_t plan = workflow_row_of(s, "workflow stage plan attempt 1: passed");
  const std::size_t build = workflow_row_of(s, "workflow stage build attempt 1: passed");
  ASSERT_NE(plan, 0u) << workflow_screen_dump(s);
  ASSERT_NE(build, 0u) << workflow_screen_dump(s);
  EXPECT_LT(plan, build);
  // Each answer comes in the transcript above the chrome as it is written, before its attempt's verdict.
  EXPECT_NE(workflow_row_of(s, "planned"), 0u) << workflow_screen_dump(s);
  EXPECT_LT(workflow_row_of(s, "planned"), plan) << workflow_screen_dump(s);
  EXPECT_LT(plan, workflow_row_of(s, "built")) << workflow_screen_dump(s);
  EXPECT_LT(workflow_row_of(s, "built"), build) << workflow_screen_dump(s);
  EXPECT_LT(build, 22u) << workflow_screen_dump(s);
  // One info bar, with the run's four requests.
  std::size_t bars = 0;
  for (const auto& line : s) bars += line.find(" | turn:") != std::string::npos ? 1 : 0;
  EXPECT_EQ(bars, 1u) << workflow_screen_dump(s);
  EXPECT_NE(workflow_screen_row(s, 22).find("req:4"), std::string::npos) << workflow_screen_dump(s);
  EXPECT_EQ(server.chat_requests().size(), 4u);

  pane.type("/exit");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([&](const TmuxPane::Screen&) { return std::filesystem::exists(root.path() / "rc"); }));
  EXPECT_EQ(read_file(root.path() / "rc"), "0\n") << read_file(root.path() / "stderr.txt");
}

// A one-stage workflow whose stage child may run commands, approved; the program killed while the
// child's first command runs. The command, which outlives the program, is stopped by its own pid.
class ReplWorkflowKilled : public ReplWorkflow {
 protected:
  void kill_inside_the_stage() {
    approve_one_stage();
    const fs::path started = workspace / "started";
    // Longer than the run's time-out: the kill always finds the command running.
    server.push(test_support::streamed_tool_call(
        "bash", R"({"command":"echo $$ > started.tmp; mv started.tmp started; exec sleep 300"})", "call_1"));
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

  // The one-stage workflow whose child may run commands, approved in a fresh repository.
  void approve_one_stage(const nlohmann::json& gate = {{"kind", "file_exists"}, {"path", "plan.md"}}) {
    auto ir = test_support::full_policy_demo_ir(1);
    ir["stages"][0]["gates"] = nlohmann::json::array({gate});
    ir = test_support::with_text_digest(std::move(ir));
    root.write("ws/notes.txt", "notes\n");
    root.write("ws/.mirvak/workflows/demo/workflow.ir.json", ir.dump(2) + "\n");
    git("init -q -b main");
    git("add -A");
    git("commit -q -m start");
    auto approved = mirvak({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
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
  fs::path child_folder() const {
    return home / "sessions" / last_fact("sub_agent_started")["detail"].get<std::string>();
  }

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

// Killed while the second stage waits for its model, a two-stage run loses nothing: the restart keeps
// every fact the first run wrote, does not run the completed first stage again, continues the retained
// child of the interrupted stage and completes.
TEST_F(ReplWorkflowKilled, WhileTheSecondStageWaitsForItsModelTheRestartContinuesThatStageAlone) {
  const auto ir = test_support::full_policy_demo_ir(2);
  root.write("ws/notes.txt", "notes\n");
  root.write("ws/.mirvak/workflows/demo/workflow.ir.json", ir.dump(2) + "\n");
  git("init -q -b main");
  git("add -A");
  git("commit -q -m start");
  auto approved = mirvak({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;

  server.push(
      test_support::tool_call_then_answer("write_file", R"({"path":"plan.md","content":"the plan\n"})", "planned"));
  server.push(test_support::Reply::hang());
  ProgramOptions opts;
  opts.cwd = workspace.string();
  opts.stdin_text = "@workflow:demo @task:r1 the parser\n";
  opts.env_overrides["HOME"] = root.path().string();
  opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
  opts.env_overrides["USER"] = "tester";
  opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
  opts.interrupt_signal = SIGKILL;
  opts.interrupt_when = [&] { return server.chat_requests().size() >= 3; };
  auto killed = run_program({}, opts);
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
  ASSERT_EQ(server.chat_requests().size(), 3u);

  const std::string journal_before = read_file(workflow_journal());
  std::map<std::string, fs::path> child_of;  // stage id -> its child's folder
  for (const auto& f : facts()) {
    if (f.value("kind", "") == "sub_agent_started")
      child_of[f["stage_id"]] = home / "sessions" / f["detail"].get<std::string>();
  }
  ASSERT_EQ(child_of.size(), 2u) << journal_before;
  const std::string plan_child_before = read_file(child_of["plan"] / "journal.jsonl");
  std::vector<std::string> kinds_before;
  for (const auto& f : facts()) kinds_before.push_back(f.value("kind", ""));
  EXPECT_EQ(std::count(kinds_before.begin(), kinds_before.end(), "stage_completed"), 1) << journal_before;

  server.push(test_support::tool_call_then_answer(
      "write_file", R"({"path":"main.c","content":"int main(void) { return 0; }\n"})", "built"));
  auto again = mirvak({}, "@workflow:demo @task:r1 the parser\n");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("built\n"), std::string::npos) << again.out;
  EXPECT_EQ(server.chat_requests().size(), 5u);
  EXPECT_EQ(read_file(workspace / "plan.md"), "the plan\n");
  EXPECT_EQ(read_file(workspace / "main.c"), "int main(void) { return 0; }\n");

  // Nothing the killed run wrote is gone: its facts open the journal, its finished stage's child is
  // untouched, and the stage is not entered again.
  const std::string journal_after = read_file(workflow_journal());
  ASSERT_TRUE(journal_after.starts_with(journal_before)) << journal_before << "\n---\n" << journal_after;
  EXPECT_EQ(read_file(child_of["plan"] / "journal.jsonl"), plan_child_before);
  std::vector<std::string> kinds;
  std::map<std::string, int> entered;
  for (const auto& f : facts()) {
    kinds.push_back(f.value("kind", ""));
    if (f.value("kind", "") == "enter_stage" || f.value("kind", "") == "restart_stage") entered[f["stage_id"]] += 1;
  }
  EXPECT_EQ(entered["plan"], 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stage_completed"), 2);
  EXPECT_EQ(kinds.back(), "completed");
  const auto resumed = last_fact("execution_resumed");
  EXPECT_EQ(resumed["stage_id"], "build");
  EXPECT_EQ(resumed["detail"], "interrupted-continue-session:build");
  EXPECT_EQ(resumed["resume_session"], "continue");
  EXPECT_TRUE(last_fact("stage_resume_fallback").is_null());
  // The build stage went on in the child it had: the first request after the restart is that child's.
  const auto last_build_child = last_fact("sub_agent_started");
  EXPECT_EQ(home / "sessions" / last_build_child["detail"].get<std::string>(), child_of["build"]);
  for (std::size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(server.chat_requests().at(i).body.find("Write the plan for the parser."), std::string::npos) << i;
  }
}

// Stopped from the REPL while the stage's command runs (Ctrl-C in a terminal, a termination request),
// the run ends at once: the stage child's turn is cancelled and its command ended, the REPL says goodbye
// and gives the terminal back, and the workflow journal ends where the run stopped, with no halt, so the
// same request resumes the stage as it does after a kill. The command would run for 300 s: the stop
// always finds it running, and an end inside the 120 s the test gives shows nobody waited for it.
TEST_F(ReplWorkflowKilled, StoppedFromTheReplTheRunEndsWhereItIsAndTheSameRequestResumesIt) {
  for (const bool terminal : {true, false}) {
    const std::string how = terminal ? "Ctrl-C in a terminal" : "SIGTERM";
    SCOPED_TRACE(how);
    fs::remove_all(root.path() / "ws");
    fs::remove_all(home / "sessions");
    fs::remove_all(home / "workflow-approvals");
    fs::remove(root.path() / "rc");
    fs::create_directories(workspace);
    approve_one_stage();
    const std::size_t asked = server.chat_requests().size();
    const fs::path started = workspace / "started";
    server.push(test_support::streamed_tool_call(
        "bash", R"({"command":"echo $$ > started.tmp; mv started.tmp started; exec sleep 300"})", "call_1"));
    std::string err;
    if (terminal) {
      root.write("repl.sh", "cd '" + workspace.string() + "'\nexport HOME='" + root.path().string() +
                                "' XDG_RUNTIME_DIR='" + run_dir.string() +
                                "' USER=tester GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null\n"
                                "unset MIRVAK_HOME GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE\nstty -a > ../stty.before\n'" +
                                std::string(MIRVAK_BINARY) +
                                "' 2> ../stderr.txt\nrc=$?\nstty -a > ../stty.after\n"
                                "echo $rc > ../rc.tmp && mv ../rc.tmp ../rc\nexec sleep 120\n");
      TmuxPane pane(root.path(), root.path() / "repl.sh");
      ASSERT_TRUE(pane.started()) << pane.start_output();
      ASSERT_TRUE(pane.wait_for([](const TmuxPane::Screen& s) {
        return workflow_screen_row(s, 23).starts_with(">  Ask anything, type / for commands");
      })) << workflow_screen_dump(pane.screen());
      pane.type("@workflow:demo @task:r1 the parser");
      pane.key("Enter");
      ASSERT_TRUE(pane.wait_for([&](const TmuxPane::Screen&) { return fs::exists(started); }))
          << workflow_screen_dump(pane.screen());
      pane.key("C-c");
      ASSERT_TRUE(pane.wait_for([&](const TmuxPane::Screen&) { return fs::exists(root.path() / "rc"); },
                                std::chrono::seconds(120)))
          << workflow_screen_dump(pane.screen());
      EXPECT_EQ(workflow_row_of(pane.screen(), "Goodbye.") != 0, true) << workflow_screen_dump(pane.screen());
      EXPECT_EQ(read_file(root.path() / "rc"), "1\n");
      EXPECT_EQ(read_file(root.path() / "stty.after"), read_file(root.path() / "stty.before"));
      err = read_file(root.path() / "stderr.txt");
    } else {
      ProgramOptions opts;
      opts.cwd = workspace.string();
      opts.stdin_text = "@workflow:demo @task:r1 the parser\n";
      opts.stdin_later = {{[] { return false; }, ""}};  // input stays open: only the signal ends it
      opts.env_overrides["HOME"] = root.path().string();
      opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
      opts.env_overrides["USER"] = "tester";
      opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
      opts.interrupt_signal = SIGTERM;
      opts.interrupt_when = [&] { return fs::exists(started); };
      opts.timeout_seconds = 120;
      auto stopped = run_program({}, opts);
      EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
      EXPECT_NE(stopped.out.find("Goodbye."), std::string::npos) << stopped.out;
      err = stopped.err;
    }
    EXPECT_NE(err.find("workflow execution failed: workflow run interrupted in stage 'plan'; the same request "
                       "resumes it\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(test_support::gone_within(std::stoi(read_file(started)), std::chrono::seconds(30)));
    fs::remove(started);
    EXPECT_EQ(server.chat_requests().size(), asked + 1);
    // Where it stopped: inside the stage's first attempt, nothing halted or failed.
    std::vector<std::string> kinds;
    for (const auto& f : facts()) kinds.push_back(f.value("kind", ""));
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "llm_request") << read_file(workflow_journal());
    for (const char* kind : {"halt", "stage_error", "stage_attempt_result", "completed"}) {
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kind), 0) << kind << "\n" << read_file(workflow_journal());
    }

    // The same request, later: the stage starts over from its instructions, as after a kill.
    server.push(
        test_support::tool_call_then_answer("write_file", R"({"path":"plan.md","content":"the plan\n"})", "planned"));
    auto again = mirvak({}, "@workflow:demo @task:r1 the parser\n");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("planned\n"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(workspace / "plan.md"), "the plan\n");
    EXPECT_EQ(last_fact("execution_resumed")["detail"], "interrupted-restart-stage:plan");
    const auto all = facts();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["kind"], "completed");
  }
}

// Stopped while the stage's script gate runs (a test suite that takes minutes), the run does not wait
// for the gate: its program is ended with the run, no judgement is recorded, and the same request judges
// the gate again. The gate would run for 300 s: the stop always finds it running, and an end before the
// run's 120 s time-out shows nobody waited for it.
TEST_F(ReplWorkflowKilled, StoppedWhileAGateRunsTheGateIsEndedAndJudgedAgainLater) {
  approve_one_stage({{"kind", "script"},
                     {"cmd", "test -f go-on || { echo $$ > gate.tmp; mv gate.tmp gate.pid; exec sleep 300; }"},
                     {"expect_exit", 0}});
  server.push(test_support::streamed_text_answer("planned"));
  ProgramOptions opts;
  opts.cwd = workspace.string();
  opts.stdin_text = "@workflow:demo @task:r1 the parser\n";
  opts.stdin_later = {{[] { return false; }, ""}};  // input stays open: only the signal ends it
  opts.env_overrides["HOME"] = root.path().string();
  opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
  opts.env_overrides["USER"] = "tester";
  opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
  opts.interrupt_signal = SIGTERM;
  opts.interrupt_when = [&] { return fs::exists(workspace / "gate.pid"); };
  opts.timeout_seconds = 120;
  auto stopped = run_program({}, opts);
  EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
  EXPECT_NE(stopped.out.find("Goodbye."), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.err.find("workflow execution failed: workflow run interrupted in stage 'plan'"), std::string::npos)
      << stopped.err;
  EXPECT_TRUE(test_support::gone_within(std::stoi(read_file(workspace / "gate.pid")), std::chrono::seconds(30)));
  std::vector<std::string> kinds;
  for (const auto& f : facts()) kinds.push_back(f.value("kind", ""));
  for (const char* kind : {"gate_failed", "halt", "stage_error", "stage_completed", "completed"}) {
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kind), 0) << kind << "\n" << read_file(workflow_journal());
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stage_attempt_result"), 1) << read_file(workflow_journal());

  // The same request, later: the finished attempt's gate is judged first, and passes now.
  root.write("ws/go-on", "");
  auto again = mirvak({}, "@workflow:demo @task:r1 the parser\n");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(server.chat_requests().size(), 1u) << "the finished attempt was not made again";
  const auto all = facts();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back()["kind"], "completed");
}

}  // namespace
}  // namespace mirvak::e2e
