// A workflow request from its line to its answer: the approved two-stage workflow run through real
// stage children against the test model server, on a real git workspace, with the history kept.
#include "app/workflow_run/workflow_request.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/workflow_run/agent_trajectory.hpp"
#include "app/workflow_run/workflow_conversation_router.hpp"
#include "kernel/async/scheduler.hpp"
#include "kernel/engine/events/hub.hpp"
#include "kernel/util/sha256.hpp"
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
    // By value: a phone request still running when a failed test ends must not reach into the rig.
    e.stage_settings = [url = w.server.base_url()]() -> std::expected<StageRunSettings, Error> {
      StageRunSettings settings;
      settings.model = "test-model";
      auto client = adapters::openai_compat::OpenAiCompatProvider::create(url, "", std::chrono::milliseconds(0));
      if (!client) return fail_with(ErrorCode::Failed, client.error().to_string());
      settings.provider = *client;
      return settings;
    };
    e.failed = failed;
    e.out = &out;
    e.err = &err;
    return e;
  }

  std::expected<WorkflowRequestHandling, Error> request(std::string_view line) {
    out.str("");
    err.str("");
    return run_workflow_request(env(), line);
  }

  /// The texts of the history's messages, in order.
  [[nodiscard]] std::vector<std::string> history() const {
    std::vector<std::string> texts;
    for (const auto& entry : wal->entries()) {
      if (const auto* m = std::get_if<kernel::model::Message>(&entry.payload))
        texts.push_back(m->role + ": " + m->content.value_or(""));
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
  ASSERT_TRUE(handled.has_value()) << handled.error().message();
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
  EXPECT_EQ(r.history(),
            (std::vector<std::string>{"user: @workflow:demo @task:r1 the parser", "assistant: planned\n\nbuilt"}));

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
  EXPECT_EQ(ambiguous.error().message(), "multiple @workflow markers (ambiguous)");
  EXPECT_TRUE(r.w.server.chat_requests().empty());
}

// A run whose build stage is cut off during its first attempt, as a killed process leaves it: the
// journal ends at that attempt's model request, and the build child is retained. Returns its id.
std::string interrupted_during_build(RequestRig& r) {
  r.w.approve(testing::two_stage_ir());
  r.w.server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"plan.md","content":"the plan\n"})", "planned"));
  // The build child answers without writing: its gate fails, the retry fails too, the run halts.
  r.w.server.push(test_support::streamed_text_answer("not yet"));
  r.w.server.push(test_support::streamed_text_answer("still not"));
  EXPECT_TRUE(r.request("@workflow:demo @task:r1 the parser").has_value());
  EXPECT_NE(r.err.str().find("workflow halted at build: "), std::string::npos) << r.err.str();

  const auto journal = r.w.session_folder() / "journal.jsonl";
  const std::string text = test_support::file_text(journal);
  std::string kept;
  std::string child;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    kept += line + "\n";
    const auto fact = nlohmann::json::parse(line);
    if (fact.value("stage_id", "") != "build") continue;
    if (fact["kind"] == "sub_agent_started") child = fact["detail"];
    if (fact["kind"] == "llm_request") break;
  }
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << kept;
  EXPECT_FALSE(child.empty());
  return child;
}

nlohmann::json last_of_kind(const std::vector<nlohmann::json>& lines, std::string_view kind) {
  nlohmann::json found;
  for (const auto& line : lines) {
    if (line.value("kind", "") == kind) found = line;
  }
  return found;
}

TEST(WorkflowRequestResume, AnInterruptedAttemptContinuesItsRetainedChild) {
  RequestRig r;
  const std::string child = interrupted_during_build(r);
  r.w.server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"main.c","content":"int main(void) { return 0; }\n"})", "built"));
  ASSERT_TRUE(r.request("@workflow:demo @task:r1 the parser").has_value());
  EXPECT_EQ(r.err.str(), "");
  EXPECT_EQ(r.out.str(), "built\n");
  const auto lines = r.w.journal();
  EXPECT_EQ(last_of_kind(lines, "execution_resumed")["detail"], "interrupted-continue-session:build");
  EXPECT_EQ(last_of_kind(lines, "execution_resumed")["resume_session"], "continue");
  EXPECT_EQ(last_of_kind(lines, "continue_stage")["detail"], child);
  EXPECT_TRUE(last_of_kind(lines, "stage_resume_fallback").is_null());
  EXPECT_EQ(lines.back()["kind"], "completed");
  // The continued child went on from the stage's own instructions, not from the bare task.
  const std::string continued = testing::last_user_text(r.w.server.chat_requests().at(5));
  EXPECT_NE(continued.find("# Current stage action\n\nBuild it.\n"), std::string::npos) << continued;
  EXPECT_EQ(continued.find("the parser"), std::string::npos) << continued;
}

TEST(WorkflowRequestResume, AnUnusableChildRestartsTheStage) {
  RequestRig r;
  const std::string child = interrupted_during_build(r);
  r.w.home_dir.write("sessions/" + child + "/workspace", "/somewhere/else\n");
  r.w.server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"main.c","content":"int main(void) { return 0; }\n"})", "built"));
  ASSERT_TRUE(r.request("@workflow:demo @task:r1 the parser").has_value());
  EXPECT_EQ(r.err.str(), "");
  const auto lines = r.w.journal();
  EXPECT_EQ(last_of_kind(lines, "execution_resumed")["detail"], "interrupted-restart-stage:build");
  EXPECT_EQ(last_of_kind(lines, "stage_resume_fallback")["detail"], "retained Sub-Agent belongs to another workspace");
  EXPECT_FALSE(last_of_kind(lines, "restart_stage").is_null());
  EXPECT_EQ(lines.back()["kind"], "completed");
}

TEST(WorkflowRequestResume, RestartArchivesTheOldEvidenceAndRepairReopensOnlyTheFinalStage) {
  RequestRig r;
  (void)interrupted_during_build(r);
  // The archive is named after the execution record it supersedes.
  const std::string superseded = test_support::file_text(r.w.session_folder() / "execution.json");
  ASSERT_FALSE(superseded.empty());
  r.script_both_stages();
  ASSERT_TRUE(r.request("@workflow:demo @task:r1 @restart-workflow the parser").has_value());
  EXPECT_EQ(r.err.str(), "");
  const std::string folder = r.w.session_folder().filename().string();
  std::vector<std::string> archived;
  for (const auto& e : std::filesystem::directory_iterator(r.w.home() / "sessions")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(folder + "-superseded-")) archived.push_back(name);
  }
  ASSERT_EQ(archived,
            std::vector<std::string>{folder + "-superseded-" + kernel::util::sha256_hex(superseded).substr(0, 16)});
  EXPECT_EQ(test_support::file_text(r.w.home() / "sessions" / archived.front() / "execution.json"), superseded);
  EXPECT_TRUE(std::filesystem::exists(r.w.session_folder() / "supersession.json"));
  EXPECT_EQ(r.w.kinds().back(), "completed");

  // Acceptance feedback on the final stage runs only that stage again.
  r.w.server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"main.c","content":"int main(void) { return 1; }\n"})", "fixed"));
  const auto before = r.w.journal().size();
  ASSERT_TRUE(r.request("@workflow:demo @task:r1 @repair-stage:build return one").has_value());
  EXPECT_EQ(r.err.str(), "");
  EXPECT_EQ(r.out.str(), "fixed\n");
  const auto lines = r.w.journal();
  std::vector<std::string> entered;
  for (std::size_t i = before; i < lines.size(); ++i) {
    if (lines[i]["kind"] == "enter_stage" || lines[i]["kind"] == "continue_stage" ||
        lines[i]["kind"] == "restart_stage") {
      entered.push_back(lines[i]["stage_id"]);
    }
  }
  EXPECT_EQ(entered, (std::vector<std::string>{"build"}));
  EXPECT_FALSE(last_of_kind(lines, "acceptance_repair_started").is_null());
  EXPECT_EQ(lines.back()["kind"], "completed");
}

TEST(WorkflowRequestResume, AReapprovedWorkflowIsReboundAndAChangedTaskIsRefused) {
  RequestRig r;
  (void)interrupted_during_build(r);
  auto changed = testing::two_stage_ir();
  changed.stages[1].prompt = "Build it with care.";
  changed.ir_sha256 = workflow_compiler::ir_sha256(changed);
  r.w.approve(changed);
  r.w.server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"src/**","relative":"main.c","content":"int main(void) { return 0; }\n"})", "built"));
  ASSERT_TRUE(r.request("@workflow:demo @task:r1 the parser").has_value());
  EXPECT_EQ(r.err.str(), "");
  const auto lines = r.w.journal();
  const auto rebound = last_of_kind(lines, "execution_rebound");
  ASSERT_FALSE(rebound.is_null());
  EXPECT_TRUE(rebound["upgrade_proof"].is_null());
  EXPECT_EQ(rebound["replacement_binding"]["workflow_sha256"], workflow_compiler::ir_sha256(changed));
  EXPECT_EQ(lines.back()["kind"], "completed");

  // Another requirement text under the same id is not this execution.
  RequestRig other;
  (void)interrupted_during_build(other);
  const auto before = other.w.journal().size();
  ASSERT_TRUE(other.request("@workflow:demo @task:r1 another parser").has_value());
  EXPECT_EQ(other.err.str().rfind("workflow execution failed: ", 0), 0u) << other.err.str();
  EXPECT_EQ(other.w.journal().size(), before);
  EXPECT_TRUE(other.failed->load());
}

TEST(WorkflowConversationRouting, PhoneRequestsRunOneAtATimeAndOtherInputPasses) {
  RequestRig r;
  r.w.approve(testing::two_stage_ir());
  r.script_both_stages();
  kernel::async::Scheduler scheduler;
  auto env = r.env();
  env.out = nullptr;  // the phone's runs print to the process's streams
  env.err = nullptr;
  std::ostringstream notices;
  std::mutex notices_mu;
  WorkflowConversationRouter router(env, scheduler.executor(), scheduler.blocking(), [&](std::string_view text) {
    std::lock_guard lock(notices_mu);
    notices << text;
  });
  auto routed = [&](std::string prompt, std::optional<std::string> txn = std::nullopt) {
    return scheduler.block_on(
        [](WorkflowConversationRouter& router, std::string prompt,
           std::optional<std::string> txn) -> boost::asio::awaitable<companion::session::RouteResult> {
          auto routing = router.route(std::move(prompt), std::move(txn), {});
          co_return co_await std::move(routing);
        }(router, std::move(prompt), std::move(txn)));
  };
  EXPECT_EQ(routed("hello there"), companion::session::RouteResult{std::string("hello there")});
  EXPECT_EQ(routed("@workflow:a @workflow:b @task:r"),
            companion::session::RouteResult{std::unexpected(std::string("multiple @workflow markers (ambiguous)"))});
  // Two requests at once: the second waits for the first, then finds it completed. The first is
  // kept in the conversation in the transaction its sender named.
  const std::string named = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(routed("@workflow:demo @task:r1 the parser", named), companion::session::RouteResult{std::nullopt});
  EXPECT_EQ(routed("@workflow:demo @task:r1 the parser"), companion::session::RouteResult{std::nullopt});
  // Two whole runs: generous for a loaded machine with the sanitizers on, and with the waits of the
  // other cases of this suite well inside the time-out of its process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (r.history().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto history = r.history();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1], "assistant: planned\n\nbuilt");
  EXPECT_NE(history[3].find("already completed"), std::string::npos) << history[3];
  EXPECT_EQ(r.wal->entries().front().txn_id, named);
  EXPECT_NE(r.wal->entries()[2].txn_id, named);
  EXPECT_EQ(count_kind(r.w.kinds(), "execution_binding"), 1u);
  scheduler.shutdown();
}

// A phone's request that comes while the session closes (the desk typed /new or /exit) is refused
// with why, which the phone is told, and nothing of it runs; a plain line still passes.
TEST(WorkflowConversationRouting, APhoneRequestWhileTheSessionClosesIsRefusedNotTaken) {
  RequestRig r;
  r.w.approve(testing::two_stage_ir());
  kernel::async::Scheduler scheduler;
  auto env = r.env();
  env.out = nullptr;
  env.err = nullptr;
  std::string notices;
  WorkflowConversationRouter router(env, scheduler.executor(), scheduler.blocking(),
                                    [&](std::string_view text) { notices += text; });
  const auto route = [&](std::string prompt) {
    return scheduler.block_on(
        [](WorkflowConversationRouter& router, std::string prompt) -> boost::asio::awaitable<companion::session::RouteResult> {
          auto closing = router.close_and_wait();
          co_await std::move(closing);
          auto routing = router.route(std::move(prompt), std::nullopt, {});
          co_return co_await std::move(routing);
        }(router, std::move(prompt)));
  };
  EXPECT_EQ(route("@workflow:demo @task:r1 the parser"),
            companion::session::RouteResult{std::unexpected(std::string("the session is closing"))});
  EXPECT_EQ(notices, "workflow input rejected: the session is closing\n");
  EXPECT_EQ(route("hello there"), companion::session::RouteResult{std::string("hello there")});
  EXPECT_TRUE(r.history().empty());
  EXPECT_EQ(r.w.server.chat_requests().size(), 0u);
  scheduler.shutdown();
}

TEST(WorkflowConversationRouting, APlainLineDoesNotWaitForAWorkflowStartedFromThePhone) {
  test_support::ScopedEnv no_wait("MIRVAK_TEST_NO_RETRY_WAIT", "1");
  RequestRig r;
  r.w.approve(testing::two_stage_ir());
  r.w.server.push(test_support::Reply::hang());  // the first stage's model call never ends on its own
  kernel::async::Scheduler scheduler;
  auto env = r.env();
  env.out = nullptr;
  env.err = nullptr;
  WorkflowConversationRouter router(env, scheduler.executor(), scheduler.blocking(), [](std::string_view) {});
  auto routed = scheduler.block_on(
      [](WorkflowConversationRouter& router) -> boost::asio::awaitable<companion::session::RouteResult> {
        auto routing = router.route("@workflow:demo @task:r1 the parser", std::nullopt, {});
        co_return co_await std::move(routing);
      }(router));
  EXPECT_EQ(routed, companion::session::RouteResult{std::nullopt});
  ASSERT_TRUE(r.w.server.wait_for_requests(1, std::chrono::seconds(60)));  // the run holds the lock now

  // Typed in the terminal meanwhile: back at once, for the session to answer.
  auto typed = std::async(std::launch::async, [&] {
    return scheduler.block_on([](WorkflowConversationRouter& router)
                                  -> boost::asio::awaitable<std::expected<WorkflowRequestHandling, Error>> {
      auto running = router.run_line("how is it going?");
      co_return co_await std::move(running);
    }(router));
  });
  const bool answered = typed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!answered) r.w.server.stop();  // let the run end so that the test can
  ASSERT_TRUE(answered) << "the line waited for the workflow";
  EXPECT_EQ(typed.get(), WorkflowRequestHandling::NotWorkflow);
  EXPECT_EQ(r.history().size(), 1u);  // the phone's request; its run has not ended

  // A malformed request still comes back as its error, without waiting either.
  auto malformed = std::async(std::launch::async, [&] {
    return scheduler.block_on([](WorkflowConversationRouter& router)
                                  -> boost::asio::awaitable<std::expected<WorkflowRequestHandling, Error>> {
      auto running = router.run_line("@workflow:demo fix it");
      co_return co_await std::move(running);
    }(router));
  });
  ASSERT_EQ(malformed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(malformed.get(), fail_with(ErrorCode::Failed, "workflow requires a @task:<req-id>"));

  r.w.server.stop();  // the stage's call fails, the run ends
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (r.history().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(r.history().size(), 2u);
  scheduler.shutdown();
}

}  // namespace
}  // namespace mirvak::app::workflow_run
