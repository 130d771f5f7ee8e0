// The readers of the workflow run records: defaults, array forms in table order, both names of the
// stage result text; and the binding records and the private journal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/workflow_run/execution_journal.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/util/sha256.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace wf = kernel::model::workflow;
namespace kj = kernel::json;

// Feeds JSON text to the workflow run record readers and compares the exact error messages, the
// defaults and the journal lines. The first test sends each table row through read_error_of, which
// parses the text, picks a reader by record name and returns its message or ok; a row for a new
// record needs its own branch, as a name matching none falls through to ok. The middle tests check
// field values from object, array and replayed journal input. The last one writes a binding and a
// rebound to a journal in a temporary folder and reads the text back.
std::string read_error_of(std::string_view record, std::string_view text) {
  auto doc = kj::parse(text);
  if (!doc) return "syntax: " + doc.error().message;
  if (record == "StageResultFact") {
    // This record has a reader function of its own, which takes the result text under either
    // detail or status.
    auto v = wf::read_stage_result_fact(doc->root);
    if (!v) return v.error().message;
  } else if (record == "StageAttemptFact") {
    auto v = kj::from_node<wf::StageAttemptFact>(doc->root);
    if (!v) return v.error().message;
  } else if (record == "StageMetrics") {
    auto v = kj::from_node<wf::StageMetrics>(doc->root);
    if (!v) return v.error().message;
  } else if (record == "StageGitSnapshot") {
    auto v = kj::from_node<wf::StageGitSnapshot>(doc->root);
    if (!v) return v.error().message;
  } else if (record == "StageArtifactIdentity") {
    auto v = kj::from_node<wf::StageArtifactIdentity>(doc->root);
    if (!v) return v.error().message;
  } else if (record == "StageExecutionMode") {
    auto v = kj::from_node<wf::StageExecutionMode>(doc->root);
    if (!v) return v.error().message;
  } else if (record == "WorkflowExecution") {
    auto v = kj::from_json<wf::WorkflowExecution>(text);
    if (!v) return v.error().message;
  }
  return "ok";
}

const std::string kMetrics4 = "[1,2,3,4]";
// Holds the first 17 of the 19 elements and ends in a comma, so another element must follow
// directly. The metrics array makes 18, and git, even as null, makes 19.
const std::string kResultHead =
    R"(1,"stage_result","wf","r","s","passed","model_attempts","inline","full","ws",[],[],[],[],[],"passed",null,)";

TEST(WorkflowRunRecordReaders, RowsOfTheTable) {
  struct ReaderRow {
    const char* record;
    std::string text;
    std::string expected;
  };
  // For a short array the length in the message is the position of the first element that has no
  // default and is absent, not the size of the input. Seven StageAttemptFact elements lack
  // journal_entries, which has a default, so the reader goes on and stops at metrics with length
  // 8; eight elements stop at the same place. With nine, termination takes its default and the
  // field after it stops the reader at 10. An array one element too long reports its own size, as
  // 7 does for the six StageMetrics fields.
  const ReaderRow rows[] = {
      {"StageResultFact", "[" + kResultHead + kMetrics4 + "]",
       "invalid length 18, expected struct StageResultFact with 19 elements"},
      {"StageResultFact", "[" + kResultHead + kMetrics4 + ",null]", "ok"},
      {"StageResultFact", "[" + kResultHead + kMetrics4 + ",null,1]",
       "invalid length 20, expected fewer elements in array"},
      {"StageResultFact", "7", "invalid type: integer `7`, expected struct StageResultFact"},
      {"StageAttemptFact", R"([1,"stage_attempt_result","wf","r","s",1,"c"])",
       "invalid length 8, expected struct StageAttemptFact with 12 elements"},
      {"StageAttemptFact", R"([1,"stage_attempt_result","wf","r","s",1,"c",5])",
       "invalid length 8, expected struct StageAttemptFact with 12 elements"},
      {"StageAttemptFact", R"([1,"stage_attempt_result","wf","r","s",1,"c",5,[1,2,3,4]])",
       "invalid length 10, expected struct StageAttemptFact with 12 elements"},
      {"StageMetrics", "[1,2,3,4]", "ok"},
      {"StageMetrics", "[1,2,3,4,5,6,7]", "invalid length 7, expected fewer elements in array"},
      {"StageMetrics", R"({"turns":1,"tool_calls":2,"tool_errors":3})", "missing field `llm_errors`"},
      {"StageGitSnapshot", R"(["h","ref","c","t"])",
       "invalid length 4, expected struct StageGitSnapshot with 5 elements"},
      {"StageGitSnapshot",
       R"({"head":"h","checkpoint_ref":"r","checkpoint_commit":"c","checkpoint_tree":"t","paths":[],"x":1})", "ok"},
      {"StageArtifactIdentity", R"(["p","00"])",
       "invalid length 2, expected struct StageArtifactIdentity with 3 elements"},
      {"StageArtifactIdentity", R"({"path":"p","sha256":"00","bytes":1,"bytes":2})", "duplicate field `bytes`"},
      {"StageExecutionMode", R"({"deterministic_only":null})", "ok"},
      {"StageExecutionMode", R"("skip")",
       "unknown variant `skip`, expected one of `gate_first_skip`, `model_attempts`, `deterministic_only`"},
      {"WorkflowExecution", R"([1,"wf","r","a","b","t","c"])",
       "invalid length 7, expected struct WorkflowExecution with 9 elements at line 1 column 28"},
      {"WorkflowExecution",
       R"({"schema_version":1,"workflow_id":"wf","req_id":"r","workflow_sha256":"a","executable_sha256":"b","user_task":"t","user_task_sha256":"c","more":0})",
       "ok"},
  };
  // The whole message is compared, so any change of wording fails its row. Unknown object keys
  // such as x and more are accepted, while a repeated key is an error. Record and text are printed
  // because all rows share one source line.
  for (const auto& row : rows) {
    EXPECT_EQ(read_error_of(row.record, row.text), row.expected) << row.record << " " << row.text;
  }
}

TEST(WorkflowRunRecordReaders, DefaultsAndTableOrder) {
  // A 4-element metrics array in table order: turns, tool_calls, tool_errors, llm_errors.
  auto metrics = kj::from_json<wf::StageMetrics>("[1,2,3,4]");
  ASSERT_TRUE(metrics.has_value()) << metrics.error().message;
  // The two fields after the four given ones fall back to 0.
  EXPECT_EQ(*metrics, (wf::StageMetrics{1, 2, 3, 4, 0, 0}));

  auto attempt = kj::from_json<wf::StageAttemptFact>(
      R"({"schema_version":1,"kind":"stage_attempt_result","workflow_id":"wf","req_id":"r","stage_id":"s",)"
      R"("attempt_index":1,"child_session_id":"c","metrics":[1,2,3,4],"incomplete":false,"aborted_by_orchestrator":true})");
  ASSERT_TRUE(attempt.has_value()) << attempt.error().message;
  // The object leaves out journal_entries and termination, so both show their defaults. Its
  // metrics are an array, so an object record may hold a positional one.
  EXPECT_EQ(attempt->journal_entries, 0u);
  EXPECT_EQ(attempt->termination, wf::SubAgentTermination::Completed);
  EXPECT_TRUE(attempt->aborted_by_orchestrator);

  auto positional = kj::from_json<wf::StageAttemptFact>(
      R"([1,"stage_attempt_result","wf","r","s",2,"c",9,[1,2,3,4],"turn_limit",true,false])");
  ASSERT_TRUE(positional.has_value()) << positional.error().message;
  // The values differ from the defaults and from each other to show their places: 2 is the sixth
  // element, 9 the eighth, just before metrics, and turn_limit the tenth.
  EXPECT_EQ(positional->attempt_index, 2u);
  EXPECT_EQ(positional->journal_entries, 9u);
  EXPECT_EQ(positional->termination, wf::SubAgentTermination::TurnLimit);

  auto doc =
      kj::parse("[" + kResultHead + kMetrics4 +
                R"(,{"head":"h","checkpoint_ref":"r","checkpoint_commit":"c","checkpoint_tree":"t","paths":["src"]}])");
  ASSERT_TRUE(doc.has_value());
  // The reverse nesting: the outer record is positional and its nineteenth element, git, is an
  // object with named fields.
  auto result = wf::read_stage_result_fact(doc->root);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->detail, "passed");
  EXPECT_EQ(result->workset, "ws");
  EXPECT_EQ(result->metrics.llm_errors, 4u);
  ASSERT_TRUE(result->git.has_value());
  EXPECT_EQ(result->git->paths, std::vector<std::string>{"src"});
}

TEST(WorkflowRunRecordReaders, ResultTextUnderEitherNameButNotBoth) {
  // Left without its closing brace so that each case can add the result text and close the object.
  // It also omits execution_mode, child_session_id and git, whose defaults the loop checks.
  const std::string base =
      R"({"schema_version":1,"kind":"stage_result","workflow_id":"wf","req_id":"r","stage_id":"s",)"
      R"("task_input":"inline","tool_policy":"full","workset":"","inputs":[],"outputs":[],"observed_reads":[],)"
      R"("observed_writes":[],"gates":[],"gate_status":"passed","metrics":{"turns":0,"tool_calls":0,"tool_errors":0,"llm_errors":0})";
  for (const char* key : {"detail", "status"}) {
    auto doc = kj::parse(base + R"(,")" + key + R"(":"done"})");
    ASSERT_TRUE(doc.has_value());
    auto fact = wf::read_stage_result_fact(doc->root);
    ASSERT_TRUE(fact.has_value()) << key << ": " << fact.error().message;
    EXPECT_EQ(fact->detail, "done");
    EXPECT_EQ(fact->execution_mode, wf::StageExecutionMode::ModelAttempts);
    EXPECT_FALSE(fact->child_session_id.has_value());
    // An object may leave git out altogether, whereas the array form needs at least a null in its
    // place: 18 elements are refused in the table above.
    EXPECT_FALSE(fact->git.has_value());
  }
  auto both = kj::parse(base + R"(,"detail":"a","status":"b"})");
  ASSERT_TRUE(both.has_value());
  // Both names fill one field, so the second key counts as a repeat. The message says detail
  // although status is the key that came second.
  EXPECT_EQ(wf::read_stage_result_fact(both->root).error().message, "duplicate field `detail`");
}

TEST(WorkflowRunRecordReaders, ReplayReadsOlderShapesInsteadOfStopping) {
  test_support::TempDir dir;
  // The first line has positional metrics and no journal_entries or termination; the second uses
  // status for the result text and has no execution_mode. The line ends are ordinary literals
  // because a raw string would keep the backslash and the n as two characters.
  const auto journal = dir.write(
      "journal.jsonl",
      R"({"kind":"stage_attempt_result","schema_version":1,"workflow_id":"wf","req_id":"r","stage_id":"s","attempt_index":1,"child_session_id":"c","metrics":[1,2,3,4],"incomplete":false,"aborted_by_orchestrator":false})"
      "\n"
      R"({"schema_version":1,"kind":"stage_result","workflow_id":"wf","req_id":"r","stage_id":"s","status":"ok","task_input":"inline","tool_policy":"full","workset":"","inputs":[],"outputs":[],"observed_reads":[],"observed_writes":[],"gates":[],"gate_status":"passed","metrics":[0,0,0,0]})"
      "\n");
  auto replay = read_stage_results(journal, "wf", "r");
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  // Attempts are kept as a list, while results are looked up by stage id in active. The turns
  // value is 1 because it comes first in [1,2,3,4].
  ASSERT_EQ(replay->attempts.size(), 1u);
  EXPECT_EQ(replay->attempts[0].metrics.turns, 1u);
  EXPECT_EQ(replay->active.at("s").detail, "ok");
}

TEST(WorkflowRunRecordReaders, BindingRecordsAndPrivateJournal) {
  test_support::TempDir home;
  const auto folder = workflow_session_folder(home.path(), "wf", "r");
  ASSERT_TRUE(ensure_workflow_session_folder(folder).has_value());
  // The mask keeps only the permission bits. The folder must be open to its owner alone, and the
  // journal created in it below must be 0600.
  EXPECT_EQ(test_support::mode_of(folder) & 0777, 0700u);
  const auto journal = folder / "journal.jsonl";

  ExecutionBinding binding;
  binding.workflow_id = "wf";
  binding.req_id = "r";
  binding.executable_sha256 = "e";
  binding.workflow_sha256 = "w";
  binding.user_task_sha256 = "u";
  ASSERT_TRUE(append_execution_binding(journal, binding).has_value());
  EXPECT_EQ(test_support::mode_of(journal) & 0777, 0600u);

  ExecutionBinding replacement = binding;
  replacement.executable_sha256 = "e2";
  replacement.contract_path = ".mirvak/scaffold.toml";
  replacement.contract_sha256 = "c";
  replacement.scaffold_sha256 = "s";
  replacement.asset_paths = std::vector<std::string>{"a"};
  replacement.operation_ids = std::vector<std::string>{"test"};
  ExecutionRebound rebound;
  rebound.workflow_id = "wf";
  rebound.req_id = "r";
  // Hashes the binding being replaced, not the replacement, which ties the rebound to the record
  // already in the journal.
  rebound.previous_binding_sha256 = *binding_sha256(binding);
  rebound.replacement_binding = replacement;
  ASSERT_TRUE(append_execution_rebound(journal, rebound).has_value());

  const std::string text = test_support::file_text(journal);
  // Splits the journal at its first newline: the binding record comes before it without a line
  // end, and the rebound after it still has its own.
  const auto newline = text.find('\n');
  const std::string first = text.substr(0, newline);
  // Keys come out in alphabetical order, and the contract, scaffold, asset and operation fields
  // that were never set are left out instead of being written as null.
  EXPECT_EQ(first, R"({"executable_sha256":"e","kind":"execution_binding","req_id":"r","schema_version":1,)"
                   R"("user_task_sha256":"u","workflow_id":"wf","workflow_sha256":"w"})");
  // The hash covers the written line without its newline. A change to key order, spacing or the
  // omitted fields would therefore change the hash of the same binding.
  EXPECT_EQ(rebound.previous_binding_sha256, kernel::util::sha256_hex(first));
  const std::string second = text.substr(newline + 1);
  // The test sets neither reason nor upgrade_proof: the first is filled in with a fixed text, and
  // the second is written as null, unlike the unset binding fields.
  EXPECT_NE(second.find(R"("reason":"verified_runtime_workflow_or_guarded_scaffold_upgrade")"), std::string::npos);
  EXPECT_NE(second.find(R"("upgrade_proof":null)"), std::string::npos);
  EXPECT_NE(second.find(R"("asset_paths":["a"],"contract_path":".mirvak/scaffold.toml")"), std::string::npos);
  // Drops the final newline so that only the JSON value is read. Equality with the record in
  // memory then shows that nothing is lost in the round trip, the nested replacement included.
  auto back = kj::from_json<ExecutionRebound>(second.substr(0, second.size() - 1));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, rebound);
}

}  // namespace
}  // namespace mirvak::app::workflow_run
