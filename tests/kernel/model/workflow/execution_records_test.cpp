// Exact JSON forms of the workflow session folder's records.
#include "kernel/model/workflow/execution_records.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::model::workflow {
namespace {

// Journal facts reach the disk as value trees: keys in byte order at every level.
template <class T>
std::string journal_text(const T& fact) {
  // Journal facts go through to_value and value_text, which gives sorted keys. The tests that call
  // json::to_json directly expect the declared field order instead, so the two routes can't be
  // swapped without rewriting the expected texts.
  auto tree = json::to_value(fact);
  EXPECT_TRUE(tree) << tree.error().message;
  auto text = json::value_text(*tree);
  EXPECT_TRUE(text) << text.error().message;
  return *text;
}

TEST(WorkflowExecutionJson, KeysInListedOrderWithNullScaffoldDigests) {
  // The values are positional: schema_version, workflow_id, req_id, workflow_sha256,
  // executable_sha256, the task text and its digest, then the two optional scaffold digests.
  WorkflowExecution e{1, "wf", "req-1", "aa", "bb", "fix the bug", "cc", std::nullopt, std::nullopt};
  auto text = json::to_json(e);
  ASSERT_TRUE(text);
  // Absent scaffold digests are written as null rather than left out, so the record has the same
  // nine keys either way. Sorting would put executable_sha256 first; here schema_version leads.
  EXPECT_EQ(*text, R"({"schema_version":1,"workflow_id":"wf","req_id":"req-1","workflow_sha256":"aa",)"
                   R"("executable_sha256":"bb","user_task":"fix the bug","user_task_sha256":"cc",)"
                   R"("scaffold_contract_sha256":null,"scaffold_sha256":null})");
  auto back = json::from_json<WorkflowExecution>(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, e);

  e.scaffold_contract_sha256 = "dd";
  e.scaffold_sha256 = "ee";
  auto with = json::to_json(e);
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->ends_with(R"("scaffold_contract_sha256":"dd","scaffold_sha256":"ee"})"));
}

TEST(StageResultFactJson, SortedKeysNestedGatesAndNulls) {
  // Neither schema_version nor kind is set here, yet the expected text holds 1 and stage_result,
  // so both come from the type's defaults.
  StageResultFact f;
  f.workflow_id = "wf";
  f.req_id = "r";
  f.stage_id = "build";
  f.detail = "ok";
  f.execution_mode = StageExecutionMode::GateFirstSkip;
  f.task_input = StageTaskInput::Handoff;
  f.tool_policy = StageToolPolicy::ReadOnly;
  f.workset = "core";
  f.inputs = {{"src/a.rs", "ab", 12}};
  f.observed_writes = {"out.txt"};
  f.gates = {Gate{ScriptGate{"make test", 0}}};
  f.gate_status = "passed";
  // In order these are turns 3, tool_calls 4, tool_errors 1 and llm_errors 0, then the two action
  // counters, which are zero and so don't appear in the expected text.
  f.metrics = {3, 4, 1, 0, 0, 0};
  // Unset optionals (child_session_id, git) appear as null and unset lists (observed_reads,
  // outputs) as []. Sorting reaches inside arrays: the input built as path, digest, 12 is written
  // as bytes, path, sha256.
  EXPECT_EQ(journal_text(f),
            R"({"child_session_id":null,"detail":"ok","execution_mode":"gate_first_skip","gate_status":"passed",)"
            R"("gates":[{"cmd":"make test","expect_exit":0,"kind":"script"}],"git":null,)"
            R"("inputs":[{"bytes":12,"path":"src/a.rs","sha256":"ab"}],"kind":"stage_result",)"
            R"("metrics":{"llm_errors":0,"tool_calls":4,"tool_errors":1,"turns":3},"observed_reads":[],)"
            R"("observed_writes":["out.txt"],"outputs":[],"req_id":"r","schema_version":1,"stage_id":"build",)"
            R"("task_input":"handoff","tool_policy":"read_only","workflow_id":"wf","workset":"core"})");

  f.child_session_id = "child-1";
  f.git = StageGitSnapshot{"h", "refs/x", "c", "t", {"a", "b"}};
  const std::string text = journal_text(f);
  EXPECT_NE(text.find(R"("child_session_id":"child-1")"), std::string::npos);
  EXPECT_NE(text.find(R"("git":{"checkpoint_commit":"c","checkpoint_ref":"refs/x","checkpoint_tree":"t",)"
                      R"("head":"h","paths":["a","b"]})"),
            std::string::npos);
  // Keys are matched by name when reading, since the text is sorted and the struct isn't. The
  // equality check also covers the nested gate and the git snapshot.
  auto back = json::from_json<StageResultFact>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, f);
}

TEST(StageMetricsJson, ActionCountersOnlyWhenNonZero) {
  EXPECT_EQ(journal_text(StageMetrics{1, 2, 3, 4, 0, 0}),
            R"({"llm_errors":4,"tool_calls":2,"tool_errors":3,"turns":1})");
  // Six different numbers make a swapped pair of fields visible: action_rejections is 5 and
  // action_boundary_episodes is 6.
  EXPECT_EQ(journal_text(StageMetrics{1, 2, 3, 4, 5, 6}),
            R"({"action_boundary_episodes":6,"action_rejections":5,"llm_errors":4,"tool_calls":2,)"
            R"("tool_errors":3,"turns":1})");
  // Text without the action counters must still read, giving zero for the one checked here;
  // otherwise metrics written with zero counters couldn't be read back.
  auto back = json::from_json<StageMetrics>(R"({"llm_errors":4,"tool_calls":2,"tool_errors":3,"turns":1})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->action_rejections, 0u);
}

TEST(JournalFactsJson, AttemptGateResumeAndPlainFacts) {
  StageAttemptFact a;
  a.workflow_id = "wf";
  a.req_id = "r";
  a.stage_id = "s";
  a.attempt_index = 2;
  a.child_session_id = "c";
  a.journal_entries = 17;
  a.termination = SubAgentTermination::UnresolvedFinal;
  a.incomplete = true;
  EXPECT_EQ(journal_text(a),
            R"({"aborted_by_orchestrator":false,"attempt_index":2,"child_session_id":"c","incomplete":true,)"
            R"("journal_entries":17,"kind":"stage_attempt_result",)"
            R"("metrics":{"llm_errors":0,"tool_calls":0,"tool_errors":0,"turns":0},"req_id":"r",)"
            R"("schema_version":1,"stage_id":"s","termination":"unresolved_final","workflow_id":"wf"})");

  // An absent retry_index is written as null here, unlike the optional members of WorkflowFact
  // below, which are dropped from the text.
  GateFailureFact g{1, "gate_failed", "wf", "r", "s", "missing out.txt", GateActionKind::Rollover, std::nullopt, true};
  EXPECT_EQ(journal_text(g),
            R"({"action":"rollover","detail":"missing out.txt","kind":"gate_failed","req_id":"r",)"
            R"("restart_session":true,"retry_index":null,"schema_version":1,"stage_id":"s","workflow_id":"wf"})");
  g.action = GateActionKind::Retry;
  g.retry_index = 1;
  EXPECT_NE(journal_text(g).find(R"("action":"retry")"), std::string::npos);
  EXPECT_NE(journal_text(g).find(R"("retry_index":1)"), std::string::npos);

  // The detail is built from the same ResumeSession and stage that the fact carries: halted,
  // Restart and build give halted-restart-stage:build. With Continue the middle part becomes
  // continue-session.
  ExecutionResumeFact r{1,
                        "execution_resumed",
                        "wf",
                        "r",
                        "build",
                        execution_resume_detail("halted", ResumeSession::Restart, "build"),
                        ResumeSession::Restart};
  EXPECT_EQ(journal_text(r), R"({"detail":"halted-restart-stage:build","kind":"execution_resumed","req_id":"r",)"
                             R"("resume_session":"restart","schema_version":1,"stage_id":"build","workflow_id":"wf"})");
  EXPECT_EQ(execution_resume_detail("acceptance-repair", ResumeSession::Continue, "t"),
            "acceptance-repair-continue-session:t");

  // A plain fact carries stage_id and detail only when given.
  EXPECT_EQ(journal_text(WorkflowFact{1, "completed", "wf", "r", std::nullopt, std::nullopt}),
            R"({"kind":"completed","req_id":"r","schema_version":1,"workflow_id":"wf"})");
  EXPECT_EQ(journal_text(WorkflowFact{1, "halt", "wf", "r", "build", "gate failed"}),
            R"({"detail":"gate failed","kind":"halt","req_id":"r","schema_version":1,"stage_id":"build",)"
            R"("workflow_id":"wf"})");
}

TEST(WorkflowSupersessionJson, ListedOrder) {
  auto text = json::to_json(WorkflowSupersession{1, "workflow_execution_supersession", "workflow-ab.1", "cd"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"schema_version":1,"kind":"workflow_execution_supersession",)"
                   R"("archived_session":"workflow-ab.1","archived_execution_sha256":"cd"})");
}

TEST(WorkflowFactKinds, ProcessAndEvidenceAreDisjoint) {
  // Each kind is put to both predicates, so a listed kind that slipped into both sets would fail.
  // stage_attempt_result is a process fact while stage_result is evidence, despite the similar
  // names.
  for (auto kind : {"enter_stage", "stage_attempt_result", "gate_failed", "acceptance_repair_started", "completed"}) {
    EXPECT_TRUE(is_process_fact_kind(kind)) << kind;
    EXPECT_FALSE(is_evidence_fact_kind(kind)) << kind;
  }
  for (auto kind : {"execution_binding", "stage_result", "stage_result_superseded", "llm_request"}) {
    EXPECT_TRUE(is_evidence_fact_kind(kind)) << kind;
    EXPECT_FALSE(is_process_fact_kind(kind)) << kind;
  }
  // An unknown kind is in neither set, so one predicate can't be written as the negation of the
  // other.
  EXPECT_FALSE(is_process_fact_kind("nonsense"));
  EXPECT_FALSE(is_evidence_fact_kind("nonsense"));
}

}  // namespace
}  // namespace mirvak::kernel::model::workflow
