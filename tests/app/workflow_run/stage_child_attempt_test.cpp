// Stage attempts as real sub-agent children against the test model server: the texts they are given,
// the facts around them, the policy they run under, and their journals read back.
#include "app/workflow_run/stage_executor.hpp"

#include <gtest/gtest.h>

#include "stage_fixture.hpp"
#include "support/file_state.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace wf = kernel::model::workflow;
using testing::StageWorkspace;

std::string write_plan_call(const std::string& content) {
  return nlohmann::json{{"scope", "src/**"}, {"relative", "plan.md"}, {"content", content}}.dump();
}

// Keeps the journal's order, so index 0 is the earliest record of that kind. A line without a
// "kind" reads as "" and is passed over. The result is empty when nothing matches, so indexing it
// is only valid once the record is known to exist.
std::vector<nlohmann::json> lines_of_kind(const std::vector<nlohmann::json>& lines, std::string_view kind) {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines) {
    if (line.value("kind", "") == kind) out.push_back(line);
  }
  return out;
}

// Three attempts of one stage are driven in turn: a new child, a restart that replaces it, and a
// continuation of the replacement. Each step checks the text the model received, and the journal
// is compared as a whole at the end, so an extra or reordered fact fails the test.
TEST(StageChildAttempt, TextsFactsAndAccountingOfNewRestartedAndContinuedChildren) {
  StageWorkspace w;
  w.repo.write("skills/planner/SKILL.md", "Plan in three bullet points.\n");
  auto ir = testing::two_stage_ir();
  ir.stages[0].skill = "planner";
  auto executor = w.executor(w.inputs(ir));
  ASSERT_TRUE(executor);
  ASSERT_TRUE(executor->freeze_workflow_tool_contract().has_value());
  const auto& plan = ir.stages[0];

  // Queues two model replies, the tool call and then the closing text, so this one attempt makes
  // two chat requests.
  w.server.push(test_support::tool_call_then_answer("write_file", write_plan_call("- one\n"), "planned"));
  auto first = executor->run_stage(plan, "PROMPT-1");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(test_support::file_text(w.root() / "src/plan.md"), "- one\n");
  // The child's id is made up at run time. It is kept because the first message must quote it and
  // the restarted child must differ from it.
  const std::string first_child = executor->attempt_outcomes().back().child_session_id;
  EXPECT_EQ(executor->attempt_outcomes().back().final_text, "planned");

  auto sent = w.server.chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  // The comparison is exact, blank lines included: skill text first, then the task, then the
  // provenance block with both session ids.
  EXPECT_EQ(testing::last_user_text(sent[0]),
            "# SKILL.md (load first)\n\nPlan in three bullet points.\n\n\n# Stage task\n\nPROMPT-1"
            "\n\n# Mirvak execution provenance\n\nWorkflow parent session ID: parent-1\nStage child session ID: " +
                first_child);
  const std::string system = testing::system_text(sent[0]);
  // The searched text stops right after "Read paths: ", so the order and form of the path list are
  // left open.
  EXPECT_NE(system.find("# Current Workflow stage contract\n\nStage: plan\nTask input: inline\nStatic Tool profile: "
                        "workspace\nWorkset: code\nRead paths: "),
            std::string::npos)
      << system;
  EXPECT_NE(system.find("Git commits are owned by the Workflow host and outer delivery process."), std::string::npos);

  // A plain text answer ends the attempt in one request, with no tool call. The plan file written
  // by the first attempt is still in the workspace.
  w.server.push(test_support::streamed_text_answer("restarted"));
  ASSERT_TRUE(executor->restart_stage(plan, "PROMPT-2").has_value());
  const std::string second_child = executor->attempt_outcomes().back().child_session_id;
  EXPECT_NE(second_child, first_child);
  sent = w.server.chat_requests();
  // A restarted child has no earlier conversation, so it is given the skill text again. The
  // equality also shows that the provenance block is not repeated for it.
  EXPECT_EQ(testing::last_user_text(sent.back()),
            "# SKILL.md (load first)\n\nPlan in three bullet points.\n\n\n# Stage task\n\nPROMPT-2");

  w.server.push(test_support::streamed_text_answer("continued"));
  auto third = executor->continue_stage(plan, "PROMPT-3");
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(executor->attempt_outcomes().back().child_session_id, second_child);
  sent = w.server.chat_requests();
  // The continued child already holds the skill and the earlier task in its session, so only the
  // new prompt is sent.
  EXPECT_EQ(testing::last_user_text(sent.back()), "PROMPT-3");

  // The skill is recorded as loaded once, although the restarted child's text carries it too. Each
  // attempt has one llm_request fact, even the first, which made two requests. The attempt's
  // result always comes before the sub-agent's closing fact, and a continuation has no
  // sub_agent_started.
  EXPECT_EQ(w.kinds(), (std::vector<std::string>{
                           "enter_stage", "load_skill", "sub_agent_started", "llm_request", "stage_attempt_result",
                           "sub_agent_completed",                                                        //
                           "restart_stage", "sub_agent_started", "llm_request", "stage_attempt_result",  //
                           "sub_agent_completed",                                                        //
                           "continue_stage", "llm_request", "stage_attempt_result", "sub_agent_continued"}));
  const auto attempts = lines_of_kind(w.journal(), "stage_attempt_result");
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0]["attempt_index"], 1);
  EXPECT_EQ(attempts[0]["metrics"]["tool_calls"], 1);
  EXPECT_EQ(attempts[0]["termination"], "completed");
  // The index counts the stage's attempts across children: the third attempt is only the second
  // one of its child.
  EXPECT_EQ(attempts[2]["attempt_index"], 3);
  EXPECT_EQ(attempts[2]["child_session_id"], second_child);
  // The continued child's earlier entries are not counted again.
  EXPECT_GT(attempts[2]["journal_entries"].get<std::uint64_t>(), attempts[1]["journal_entries"].get<std::uint64_t>());
  // journal_entries is a running total of the child's journal, while the metrics cover this
  // attempt alone: the child has answered twice, "restarted" and "continued", yet turns is 1.
  EXPECT_EQ(attempts[2]["metrics"]["turns"], 1);
}

// Three refusals with different causes, a spent turn budget, an output the policy cannot write and
// a missing child to continue, must all come before the model is contacted.
TEST(StageChildAttempt, BudgetAndPolicyFailuresStopBeforeAnyChildStarts) {
  StageWorkspace w;
  auto ir = testing::two_stage_ir();
  // This limit is the stage's total over its attempts, unlike the contract's `attempt_max_turns`,
  // which bounds a single one.
  ir.stages[0].max_turns = 1;
  {
    // The spent attempt is put in the journal before the executor exists, as an earlier run would
    // have left it. One turn used out of a total of one leaves nothing for the next attempt.
    ASSERT_TRUE(ensure_workflow_session_folder(w.session_folder()).has_value());
    wf::StageAttemptFact spent;
    spent.workflow_id = "demo";
    spent.req_id = "r1";
    spent.stage_id = "plan";
    spent.attempt_index = 1;
    // No session folder is created for this child, so the budget has to be added up from the
    // recorded attempt facts and not from the child's own journal.
    spent.child_session_id = "gone-child";
    spent.metrics.turns = 1;
    ASSERT_TRUE(append_stage_attempt(w.session_folder() / "journal.jsonl", spent).has_value());
  }
  auto executor = w.executor(w.inputs(ir));
  ASSERT_TRUE(executor);
  auto exhausted = executor->run_stage(ir.stages[0], "go");
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), "Workflow stage 'plan' exhausted its total max_turns=1");

  auto outside = ir.stages[1];
  outside.contract->outputs = {"docs/notes.md"};
  auto refused = executor->run_stage(outside, "go");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Workflow stage 'build' declared output 'docs/notes.md' is not eligible for its resolved write Policy");

  // The refused run just above started no child for "build", so there is no session to go on with.
  auto continued = executor->continue_stage(ir.stages[1], "go");
  ASSERT_FALSE(continued.has_value());
  EXPECT_EQ(continued.error(), "cannot continue Workflow stage 'build': no completed Sub-Agent session");

  EXPECT_TRUE(w.server.chat_requests().empty());
  const auto lines = w.journal();
  // The budget refusal is journaled as a stage_error carrying the same text the caller got, while
  // the policy refusal has a fact kind of its own.
  EXPECT_EQ(lines_of_kind(lines, "stage_error")[0]["detail"], "Workflow stage 'plan' exhausted its total max_turns=1");
  EXPECT_EQ(lines_of_kind(lines, "scaffold_policy_failed").size(), 1u);
}

// Two separate guards are tried: the scaffold contract's own file, and a file outside the workset.
// A denied write does not fail the attempt, so `run_stage` still returns a value, and the denial
// shows only in the untouched file and the metrics.
TEST(StageChildAttempt, ScaffoldFilesAndWritesOutsideTheWorksetAreDeniedAndCounted) {
  StageWorkspace w;
  const std::string contract_before = test_support::file_text(w.root() / ".mirvak/scaffold.toml");
  // A stage without a contract runs under the contract's mutation policy.
  auto ir = *kernel::json::from_json<wf::WorkflowIR>(R"({"schema_version":1,"workflow_id":"demo",
      "compiled_from":"workflow.md","source_sha256":"","ir_sha256":"",
      "stages":[{"id":"free","prompt":"do it","retryable":false}]})");
  auto executor = w.executor(w.inputs(ir));
  ASSERT_TRUE(executor);
  ASSERT_TRUE(executor->freeze_workflow_tool_contract().has_value());
  w.server.push(test_support::tool_call_then_answer(
      "write_file", R"({"path":".mirvak/scaffold.toml","content":"hacked = true\n"})", "tried"));
  ASSERT_TRUE(executor->run_stage(ir.stages[0], "go").has_value());
  EXPECT_EQ(test_support::file_text(w.root() / ".mirvak/scaffold.toml"), contract_before);

  // A contract stage: its write tools only reach the workset.
  auto v2 = testing::two_stage_ir();
  // The second executor shares the workspace but has its own request id and session folder, so
  // each journal ends up with exactly one attempt to check.
  auto scoped = w.executor([&] {
    auto in = w.inputs(v2);
    in.session_folder = w.session_folder("r2");
    in.req_id = "r2";
    return in;
  }());
  ASSERT_TRUE(scoped);
  ASSERT_TRUE(scoped->freeze_workflow_tool_contract().has_value());
  w.server.push(test_support::tool_call_then_answer(
      "write_file", R"({"scope":"docs/**","relative":"guide.md","content":"overwritten\n"})", "tried too"));
  ASSERT_TRUE(scoped->run_stage(v2.stages[0], "go").has_value());
  EXPECT_EQ(test_support::file_text(w.root() / "docs/guide.md"), "guide\n");

  for (const auto* req : {"r1", "r2"}) {
    const auto attempts = lines_of_kind(w.journal(req), "stage_attempt_result");
    ASSERT_EQ(attempts.size(), 1u) << req;
    const auto& metrics = attempts[0]["metrics"];
    EXPECT_EQ(metrics["tool_calls"], 1) << req;
    // Either counter may hold the refusal, so their sum is checked. The denied call still counts
    // as a tool call.
    EXPECT_GE(metrics.value("action_rejections", 0) + metrics.value("tool_errors", 0), 1) << req << metrics.dump();
  }
}

// Tools are offered per run and allowed per stage: both stages ask for the same tool, and only the
// policy of the stage being run separates the outcomes.
TEST(StageChildAttempt, EveryChildOfARunIsOfferedTheSameToolsAndItsOwnPolicyDecides) {
  StageWorkspace w;
  auto ir = *kernel::json::from_json<wf::WorkflowIR>(R"({"schema_version":1,"workflow_id":"demo",
      "compiled_from":"workflow.md","source_sha256":"","ir_sha256":"",
      "stages":[{"id":"look","prompt":"look","tool_policy":"read_only","retryable":false},
                {"id":"act","prompt":"act","tool_policy":"full","retryable":false}]})");
  auto executor = w.executor(w.inputs(ir));
  ASSERT_TRUE(executor);
  ASSERT_TRUE(executor->freeze_workflow_tool_contract().has_value());
  w.server.push(test_support::tool_call_then_answer("write_file", R"({"path":"notes.md","content":"x\n"})", "looked"));
  ASSERT_TRUE(executor->run_stage(ir.stages[0], "go").has_value());
  w.server.push(test_support::tool_call_then_answer("write_file", R"({"path":"done.md","content":"y\n"})", "acted"));
  ASSERT_TRUE(executor->run_stage(ir.stages[1], "go").has_value());

  const auto sent = w.server.chat_requests();
  // Two stages with two requests each, the tool call and the follow-up that gets the closing text.
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> names;
  for (const auto& tool : (*sent[0].json)["tools"]) names.push_back(tool["function"]["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "write_file"), names.end());
  // Whole arrays are compared, so names, schemas and order must all stay the same from one child
  // to the next.
  for (const auto& request : sent) EXPECT_EQ((*request.json)["tools"], (*sent[0].json)["tools"]);
  // The read-only stage saw write_file, but its call was refused.
  EXPECT_FALSE(std::filesystem::exists(w.root() / "notes.md"));
  // The same tool works under the full policy, so the missing `notes.md` comes from the read-only
  // policy and not from a broken tool.
  EXPECT_EQ(test_support::file_text(w.root() / "done.md"), "y\n");
}

TEST(StageChildAttempt, AnExhaustedChildRollsOverAndAShrunkJournalIsRefused) {
  StageWorkspace w;
  auto ir = testing::two_stage_ir();
  ir.stages[0].contract->attempt_max_turns = 1;
  auto executor = w.executor(w.inputs(ir));
  ASSERT_TRUE(executor);
  ASSERT_TRUE(executor->freeze_workflow_tool_contract().has_value());
  // Only the tool call is queued, with no closing answer: the one allowed turn goes on the call,
  // and the attempt ends at its limit.
  w.server.push(test_support::streamed_tool_call("write_file", write_plan_call("partial\n")));
  ASSERT_TRUE(executor->run_stage(ir.stages[0], "go").has_value());
  // Reaching the attempt's limit is not an error of `run_stage`; this flag is how a caller tells
  // it from a finished attempt.
  EXPECT_TRUE(executor->last_attempt_exhausted());
  const auto lines = w.journal();
  const auto exhausted = lines_of_kind(lines, "stage_attempt_exhausted");
  ASSERT_EQ(exhausted.size(), 1u);
  EXPECT_EQ(exhausted[0]["detail"], "turns=1 total_turns=1");
  EXPECT_EQ(lines_of_kind(lines, "stage_attempt_result")[0]["termination"], "turn_limit");

  // The child's journal lost entries since its cursor was recorded.
  const std::string child = executor->attempt_outcomes().back().child_session_id;
  const auto child_journal = w.home() / "sessions" / child / "journal.jsonl";
  const std::string text = test_support::file_text(child_journal);
  // Keeps the first line with its newline: for "a\nb\n" the newline is at 1, so two characters
  // stay. The journal remains well formed with one entry, fewer than the recorded cursor counts.
  std::ofstream(child_journal, std::ios::binary | std::ios::trunc) << text.substr(0, text.find('\n') + 1);
  auto in = w.inputs(ir);
  in.retained_children = {{"plan", child}};
  // Called directly because creation is expected to fail and its error is what the test reads.
  auto reopened = HeadlessStageExecutor::create(std::move(in));
  ASSERT_FALSE(reopened.has_value());
  EXPECT_NE(reopened.error().message().find("Workflow child '" + child + "' durable cursor "), std::string::npos)
      << reopened.error().message();
  EXPECT_NE(reopened.error().message().find(" exceeds 1 entries"), std::string::npos) << reopened.error().message();
}

// Reopening a run reads each retained child's journal from its recorded cursor on. A cursor past the
// journal's end is told as it is; a journal that cannot be loaded is told with the child it belongs to.
TEST(StageChildAttempt, ReopeningTellsAShrunkChildJournalApartFromAnUnreadableOne) {
  // The child's id is known only after the run, so the expected texts carry a `{child}` mark that
  // is filled in later.
  struct Damage {
    const char* name;
    bool shrink;
    std::string expected_start;
    ErrorCode code;
  };
  for (const Damage& damage :
       {Damage{"shrunk", true, "Workflow child '{child}' durable cursor ", ErrorCode::ChildCursorPastJournal},
        Damage{"unreadable", false, "recover Workflow child '{child}' durable progress: ", ErrorCode::Io}}) {
    StageWorkspace w;
    auto ir = testing::two_stage_ir();
    ir.stages[0].contract->attempt_max_turns = 1;
    auto executor = w.executor(w.inputs(ir));
    ASSERT_TRUE(executor) << damage.name;
    ASSERT_TRUE(executor->freeze_workflow_tool_contract().has_value()) << damage.name;
    w.server.push(test_support::streamed_tool_call("write_file", write_plan_call("partial\n")));
    ASSERT_TRUE(executor->run_stage(ir.stages[0], "go").has_value()) << damage.name;

    const std::string child = executor->attempt_outcomes().back().child_session_id;
    const auto child_journal = w.home() / "sessions" / child / "journal.jsonl";
    const std::string text = test_support::file_text(child_journal);
    if (damage.shrink) {
      std::ofstream(child_journal, std::ios::binary | std::ios::trunc) << text.substr(0, text.find('\n') + 1);
    } else {
      // A whole last line that is not UTF-8 (a torn one would be set aside): the journal refuses to load.
      std::ofstream(child_journal, std::ios::binary | std::ios::app) << "\xff\n";
    }
    auto in = w.inputs(ir);
    in.retained_children = {{"plan", child}};
    auto reopened = HeadlessStageExecutor::create(std::move(in));
    ASSERT_FALSE(reopened.has_value()) << damage.name;
    std::string expected_start = damage.expected_start;
    // The mark `{child}` is 7 characters long, and both rows contain it, so the search cannot
    // miss.
    expected_start.replace(expected_start.find("{child}"), 7, child);
    // `rfind` from position 0 can only match at the very start, which makes this a prefix test.
    EXPECT_EQ(reopened.error().message().rfind(expected_start, 0), 0u)
        << damage.name << ": " << reopened.error().message();
    // The separate codes let a caller tell a shrunk journal from an unreadable one without parsing
    // the message.
    EXPECT_EQ(reopened.error().code(), damage.code) << damage.name;
  }
}

}  // namespace
}  // namespace mirvak::app::workflow_run
