// A workflow request typed into the REPL shows as it goes: the request echoed, a row as each stage and
// each attempt starts, the stage's answer as the model writes it (once); a workflow whose IR changed
// since its approval names the way on. The one-stage demo workflow in a fresh repository, against the
// test model server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "e2e/tmux_pane.hpp"
#include "e2e/workflow_repl_fixture.hpp"
#include "support/answer_gate.hpp"
#include "support/build_paths.hpp"
#include "support/demo_workflow_ir.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string rows_dump(const TmuxPane::Screen& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += std::to_string(i + 1) + "|" + s[i] + "\n";
  return out;
}

// The 1-based row that holds `text`, 0 when none does.
std::size_t rows_find(const TmuxPane::Screen& s, std::string_view text) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i].find(text) != std::string::npos) return i + 1;
  }
  return 0;
}

std::size_t rows_count(const TmuxPane::Screen& s, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : s) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class ReplWorkflowRows : public WorkflowReplFixture {
 protected:
  /// The one-stage demo workflow (its child must leave plan.md), approved in a fresh repository.
  void approve_plan_stage() {
    root.write("ws/notes.txt", "notes\n");
    root.write("ws/.mirvak/workflows/demo/workflow.ir.json", test_support::full_policy_demo_ir(1).dump(2) + "\n");
    git("init -q -b main");
    git("add -A");
    git("commit -q -m start");
    auto approved = mirvak({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
  }
};

TEST_F(ReplWorkflowRows, TheRequestStagesAndAttemptsShowAsTheyStartAndTheAnswerAsItIsWritten) {
  approve_plan_stage();
  server.push(test_support::streamed_tool_call("write_file", R"({"path":"plan.md","content":"the plan\n"})"));
  // The stage's answer stops half-way until the test has seen what came before it.
  test_support::AnswerGate release;
  test_support::SseStream answer;
  answer.role()
      .text("Wrote the plan ")
      .hold_until(release.released())
      .text("down for you.")
      .finish("stop")
      .done();
  server.push(test_support::Reply::stream(std::move(answer)));

  root.write("rows.sh", "cd '" + workspace.string() + "'\nexport HOME='" + root.path().string() +
                            "' XDG_RUNTIME_DIR='" + run_dir.string() +
                            "' USER=tester GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null\n"
                            "unset MIRVAK_HOME GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE\n'" +
                            std::string(MIRVAK_BINARY) +
                            "' 2> ../stderr.txt\necho $? > ../rc.tmp && mv ../rc.tmp ../rc\nexec sleep 120\n");
  TmuxPane pane(root.path(), root.path() / "rows.sh", 120, 40);
  ASSERT_TRUE(pane.started()) << pane.start_output();
  ASSERT_TRUE(pane.wait_for([](const TmuxPane::Screen& s) { return rows_find(s, "Ask anything") != 0; }))
      << rows_dump(pane.screen());
  pane.type("@workflow:demo @task:r1 the parser");
  pane.key("Enter");

  // While the answer is held: the echo, the stage's and the attempt's start, and the answer so far.
  ASSERT_TRUE(pane.wait_for([](const TmuxPane::Screen& s) { return rows_find(s, "Wrote the plan") != 0; }))
      << rows_dump(pane.screen()) << read_file(root.path() / "stderr.txt");
  const auto held = pane.screen();
  const std::size_t echo = rows_find(held, "workflow run  user -> @workflow:demo @task:r1 the parser");
  const std::size_t stage = rows_find(held, "workflow stage plan: started");
  const std::size_t attempt = rows_find(held, "workflow stage plan attempt 1: started");
  const std::size_t written = rows_find(held, "Wrote the plan");
  EXPECT_NE(echo, 0u) << rows_dump(held);
  EXPECT_LT(echo, stage) << rows_dump(held);
  EXPECT_LT(stage, attempt) << rows_dump(held);
  EXPECT_LT(attempt, written) << rows_dump(held);
  EXPECT_EQ(rows_find(held, "attempt 1: passed"), 0u) << rows_dump(held);
  EXPECT_TRUE(held[37].starts_with("running")) << rows_dump(held);

  release.release();
  ASSERT_TRUE(pane.wait_for([](const TmuxPane::Screen& s) {
    return rows_find(s, "workflow stage plan attempt 1: passed") != 0 && s.size() >= 38 && s[37].starts_with("idle");
  })) << rows_dump(pane.screen());
  const auto done = pane.screen();
  // The answer shows once, whole, before the verdict on its attempt.
  EXPECT_EQ(rows_count(done, "Wrote the plan down for you."), 1u) << rows_dump(done);
  EXPECT_LT(rows_find(done, "Wrote the plan down for you."), rows_find(done, "workflow stage plan attempt 1: passed"))
      << rows_dump(done);
  pane.type("/exit");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([&](const TmuxPane::Screen&) { return fs::exists(root.path() / "rc"); }, 60s))
      << rows_dump(pane.screen());
  EXPECT_EQ(read_file(root.path() / "rc"), "0\n") << read_file(root.path() / "stderr.txt");
}

// A line typed while a run goes on is shown as held at once, and goes to the conversation once the run
// has ended.
TEST_F(ReplWorkflowRows, ALineTypedDuringARunIsShownAsHeldAndSentAfterIt) {
  approve_plan_stage();
  server.push(test_support::streamed_tool_call("write_file", R"({"path":"plan.md","content":"the plan\n"})"));
  test_support::AnswerGate release;
  test_support::SseStream answer;
  answer.role().text("Wrote the plan ").hold_until(release.released()).text("down.").finish("stop").done();
  server.push(test_support::Reply::stream(std::move(answer)));
  server.push(test_support::streamed_text_answer("Next comes the parser."));

  root.write("rows.sh", "cd '" + workspace.string() + "'\nexport HOME='" + root.path().string() +
                            "' XDG_RUNTIME_DIR='" + run_dir.string() +
                            "' USER=tester GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null\n"
                            "unset MIRVAK_HOME GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE\n'" +
                            std::string(MIRVAK_BINARY) +
                            "' 2> ../stderr.txt\necho $? > ../rc.tmp && mv ../rc.tmp ../rc\nexec sleep 120\n");
  TmuxPane pane(root.path(), root.path() / "rows.sh", 120, 40);
  ASSERT_TRUE(pane.started()) << pane.start_output();
  ASSERT_TRUE(pane.wait_for([](const TmuxPane::Screen& s) { return rows_find(s, "Ask anything") != 0; }))
      << rows_dump(pane.screen());
  pane.type("@workflow:demo @task:r1 the parser");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([](const TmuxPane::Screen& s) { return rows_find(s, "Wrote the plan") != 0; }))
      << rows_dump(pane.screen()) << read_file(root.path() / "stderr.txt");
  pane.type("what comes next?");
  pane.key("Enter");
  // Shown while the run still holds its answer.
  ASSERT_TRUE(pane.wait_for([](const TmuxPane::Screen& s) {
    return rows_find(s, "queued after the workflow run  user -> what comes next?") != 0;
  })) << rows_dump(pane.screen());
  EXPECT_NE(rows_find(pane.screen(), "workflow run  user -> @workflow:demo @task:r1 the parser"), 0u)
      << rows_dump(pane.screen());
  EXPECT_EQ(rows_find(pane.screen(), "attempt 1: passed"), 0u) << rows_dump(pane.screen());
  release.release();
  ASSERT_TRUE(pane.wait_for([](const TmuxPane::Screen& s) {
    return rows_find(s, "Next comes the parser.") != 0 && s.size() >= 38 && s[37].starts_with("idle");
  })) << rows_dump(pane.screen());
  const auto done = pane.screen();
  EXPECT_LT(rows_find(done, "workflow stage plan attempt 1: passed"), rows_find(done, "Next comes the parser."))
      << rows_dump(done);
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_TRUE(sent[2].json);
  EXPECT_EQ((*sent[2].json)["messages"].back().value("content", ""), "what comes next?");
  pane.type("/exit");
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([&](const TmuxPane::Screen&) { return fs::exists(root.path() / "rc"); }, 60s))
      << rows_dump(pane.screen());
  EXPECT_EQ(read_file(root.path() / "rc"), "0\n") << read_file(root.path() / "stderr.txt");
}

// An IR changed after its approval (what `workflow rebind` leaves until the next approval) is refused
// in the approval lock's own words, and a row of its own names the command that approves it again.
TEST_F(ReplWorkflowRows, AChangedWorkflowNamesTheApprovalThatLetsItRunAgain) {
  approve_plan_stage();
  auto changed = test_support::full_policy_demo_ir(1);
  changed["stages"][0]["prompt"] = "Write a better plan for {user_task}.";
  root.write("ws/.mirvak/workflows/demo/workflow.ir.json",
             test_support::with_text_digest(std::move(changed)).dump(2) + "\n");
  auto r = mirvak({}, "@workflow:demo @task:r1 the parser\n");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const fs::path ir = fs::canonical(workspace) / ".mirvak" / "workflows" / "demo" / "workflow.ir.json";
  EXPECT_NE(r.err.find("workflow execution failed: workflow approval: tampered: approval lock does not match "
                       "current IR: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; no stage ran\nworkflow 'demo' changed since it was approved (a rebind or an edit of its "
                       "IR): restore " +
                       ir.string() + " as approved, or review it and approve it again with `mirvak workflow approve --ir " +
                       ir.string() + "`\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(server.chat_requests().empty());
}

}  // namespace
}  // namespace mirvak::e2e
