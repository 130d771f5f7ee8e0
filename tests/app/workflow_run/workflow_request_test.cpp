// A workflow request from its line to its answer: the approved two-stage workflow run through real
// stage children against the test model server, on a real git workspace, with the history kept.
#include "app/workflow_run/workflow_request.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/workflow_run/agent_trajectory.hpp"
#include "kernel/engine/hub.hpp"
#include "stage_fixture.hpp"
#include "support/file_state.hpp"
#include "support/memory_wal.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace wf = kernel::model::workflow;
using testing::StageWorkspace;

struct RequestRig {
  StageWorkspace w;
  std::shared_ptr<test_support::MemoryWal> wal = std::make_shared<test_support::MemoryWal>();
  std::ostringstream out;
  std::ostringstream err;
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);

  [[nodiscard]] WorkflowRequestEnv env() {
    WorkflowRequestEnv e;
    e.workspace = w.repo.path();
    e.home = w.home();
    e.parent_session_id = "parent-1";
    e.history = std::make_shared<WorkflowHistory>(wal, std::make_shared<kernel::engine::MessageHub>());
    e.stage_settings = [this] { return std::expected<StageRunSettings, std::string>(w.run_settings()); };
    e.failed = failed;
    e.out = &out;
    e.err = &err;
    return e;
  }

  std::expected<WorkflowRequestHandling, std::string> request(std::string_view line) {
    out.str("");
    err.str("");
    return run_workflow_request(env(), line);
  }

  /// The texts of the history's messages, in order.
  [[nodiscard]] std::vector<std::string> history() const {
    std::vector<std::string> texts;
    for (const auto& entry : wal->entries()) {
      if (const auto* m = std::get_if<kernel::model::Message>(&entry.payload)) texts.push_back(m->role + ": " + m->content.value_or(""));
    }
    return texts;
  }

  void script_both_stages() {
    w.server.push(test_support::tool_call_then_answer(
        "write_file", R"({"scope":"src/**","relative":"plan.md","content":"the plan\n"})", "planned"));
    w.server.push(test_support::tool_call_then_answer(
        "write_file", R"({"scope":"src/**","relative":"main.c","content":"int main(void) { return 0; }\n"})",
        "<think>hmm</think>\n built "));
  }
};

std::size_t count_kind(const std::vector<std::string>& kinds, std::string_view kind) {
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

TEST(WorkflowRequest, AnApprovedWorkflowCompletesWithItsEvidenceAndHistory) {
  RequestRig r;
  r.w.approve(testing::two_stage_ir());
  r.script_both_stages();
  const std::string head = r.w.git({"rev-parse", "HEAD"});

  auto handled = r.request("@workflow:demo @task:r1 the parser");
  ASSERT_TRUE(handled.has_value()) << handled.error();
  EXPECT_EQ(*handled, WorkflowRequestHandling::Handled);
  EXPECT_EQ(r.err.str(), "");
  EXPECT_EQ(r.out.str(), "planned\nbuilt\n");
  EXPECT_FALSE(r.failed->load());

  const auto kinds = r.w.kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "execution_binding");
  EXPECT_EQ(kinds.back(), "completed");
  EXPECT_EQ(count_kind(kinds, "execution_binding"), 1u);
  EXPECT_EQ(count_kind(kinds, "enter_stage"), 2u);
  EXPECT_EQ(count_kind(kinds, "stage_result"), 2u);
  EXPECT_EQ(count_kind(kinds, "scaffold_operation_expected_status"), 1u);
  // Both checkpoints, the trajectory, and the user's HEAD and index untouched.
  std::istringstream refs(r.w.git({"for-each-ref", "--format=%(refname)", "refs/mirvak"}));
  std::vector<std::string> ref_names;
  for (std::string line; std::getline(refs, line);) ref_names.push_back(line);
  EXPECT_EQ(ref_names.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(trajectory_path(r.w.root(), r.w.session_folder().filename().string())));
  EXPECT_EQ(r.w.git({"rev-parse", "HEAD"}), head);
  EXPECT_EQ(r.w.git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(r.w.git({"status", "--porcelain", "--untracked-files=no"}), "");
  EXPECT_EQ(r.history(), (std::vector<std::string>{"user: @workflow:demo @task:r1 the parser", "assistant: planned\n\nbuilt"}));

  // The same request again: nothing runs, nothing is bound twice.
  auto again = r.request("@workflow:demo @task:r1 the parser");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(r.err.str().find("workflow execution failed: "), std::string::npos) << r.err.str();
  EXPECT_NE(r.err.str().find("already completed"), std::string::npos) << r.err.str();
  EXPECT_TRUE(r.failed->load());
  EXPECT_EQ(r.w.kinds(), kinds);
}

TEST(WorkflowRequest, RefusalsRunNothing) {
  RequestRig r;
  // No approval at all: neither lock nor home record.
  r.w.repo.write(".mirvak/workflows/demo/workflow.ir.json", *workflow_compiler::pretty_ir(testing::two_stage_ir()));
  auto handled = r.request("@workflow:demo @task:r1 the parser");
  ASSERT_TRUE(handled.has_value());
  EXPECT_EQ(r.err.str().rfind("workflow execution failed: workflow approval: ", 0), 0u) << r.err.str();
  EXPECT_TRUE(r.failed->load());
  EXPECT_FALSE(std::filesystem::exists(r.w.session_folder()));
  EXPECT_TRUE(r.w.server.chat_requests().empty());
  ASSERT_EQ(r.history().size(), 2u);
  EXPECT_EQ(r.history()[1].rfind("assistant: Workflow execution failed: workflow approval: ", 0), 0u);

  // A folder name that leaves the workflows folder.
  r.request("@workflow:.. @task:r1 x");
  EXPECT_EQ(r.err.str(), "workflow execution failed: workflow id '..' is not a workflow folder name\n");

  // Not a request, and a malformed one.
  EXPECT_EQ(r.request("just talk @task:r1"), WorkflowRequestHandling::NotWorkflow);
  auto ambiguous = r.request("@workflow:a @workflow:b @task:r1");
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error(), "multiple @workflow markers (ambiguous)");
  EXPECT_TRUE(r.w.server.chat_requests().empty());
}

}  // namespace
}  // namespace mirvak::app::workflow_run
