// Execution selection against real session folders: directives, the stored binding, the recovery
// journal replay, the resume plan and supersession.
#include "app/workflow_run/execution_selection.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/workflow_run/binding_workspace.hpp"
#include "app/workflow_run/execution_binding.hpp"
#include "app/workflow_run/selection_fixture.hpp"
#include "kernel/json/json.hpp"
#include "support/file_state.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
using testing::SelectionFixture;

TEST(WorkflowDirectives, DirectiveTextsAndTheirRefusals) {
  // A row with a non-empty error checks the refusal text alone, so its remaining, restart and
  // repair_stage values are not read. In an accepted row an empty repair_stage means that no
  // repair may be parsed.
  struct DirectiveRow {
    std::string task;
    std::string error;  // empty: accepted
    std::string remaining;
    bool restart = false;
    std::string repair_stage;
  };
  // The limit is inclusive and covers the feedback alone. "@repair-stage:ship " is 19 characters,
  // so the accepted row's whole task has 19 + 4096 = 4115 characters, while one more character of
  // feedback is refused.
  const std::string at_limit(4096, 'x');
  const std::string past_limit(4097, 'x');
  // 4096 characters of two bytes each are still within the limit.
  std::string wide;
  // The loop builds 8192 bytes, so a parser that counted bytes instead of characters would refuse
  // the row that uses this text.
  for (int i = 0; i < 4096; ++i) wide += "\xc3\xa9";
  // The two directives leave different text behind: an accepted restart is cut from the task,
  // while an accepted repair stays in it and is also returned in parsed->repair. Feedback made
  // only of spaces gets the same message as feedback that is too long.
  const std::vector<DirectiveRow> rows{
      {"  plain task  ", "", "plain task"},
      {"@restart-workflow   do it again ", "", "do it again", true},
      {"do @restart-workflow it", "Workflow restart directive must appear exactly once at task start"},
      {"@restart-workflow a @restart-workflow", "Workflow restart directive must appear exactly once at task start"},
      {"@restart-workflow   ", "Workflow restart requires a non-empty task"},
      {"@repair-stage:ship fix the title", "", "@repair-stage:ship fix the title", false, "ship"},
      {"@repair-stage:ship " + at_limit, "", "@repair-stage:ship " + at_limit, false, "ship"},
      {"@repair-stage:ship " + wide, "", "@repair-stage:ship " + wide, false, "ship"},
      {"@repair-stage:ship " + past_limit, "Workflow acceptance repair feedback is empty or exceeds 4096 characters"},
      {"@repair-stage:ship   ", "Workflow acceptance repair feedback is empty or exceeds 4096 characters"},
      {"@repair-stage: fix", "Workflow acceptance repair has an invalid stage id"},
      {"@repair-stage:sh/ip fix", "Workflow acceptance repair has an invalid stage id"},
      {"@restart-workflow @repair-stage:ship fix",
       "Workflow restart cannot be combined with an acceptance repair directive"},
  };
  for (const auto& row : rows) {
    // The trace is cut to 60 bytes because the limit rows carry thousands of characters, which
    // would bury the message of a failing row.
    SCOPED_TRACE(row.task.substr(0, 60));
    auto parsed = parse_workflow_directives(row.task);
    if (!row.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), row.error);
      // A refused row stops here, since parsed holds no value that the checks below could read.
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->task, row.remaining);
    EXPECT_EQ(parsed->restart, row.restart);
    // This compares presence on both sides, so a repair missing from a repair row and a repair
    // invented for a plain row both fail. The condition below then keeps a missing repair from
    // being dereferenced.
    EXPECT_EQ(parsed->repair.has_value(), !row.repair_stage.empty());
    if (parsed->repair) {
      EXPECT_EQ(parsed->repair->stage_id, row.repair_stage);
      EXPECT_EQ(parsed->repair->feedback_sha256, kernel::util::sha256_hex(parsed->repair->feedback));
    }
  }
}

// GoogleTest builds a new object of this class for each test, so executable, workflow and the
// session folder start afresh every time. Tests that loop over journal rows create a separate
// SelectionFixture per row instead of using the inherited one.
class ExecutionSelectionTest : public ::testing::Test, protected SelectionFixture {};

// The test follows one execution from its first request to completion. The stored digests must
// match the task text and the fixture's executable, and once all stages are complete neither the
// plain request nor a restart may run it again.
TEST_F(ExecutionSelectionTest, AFreshRequestWritesItsRecordAndACompletedOneIsNotRunAgain) {
  enter("build the thing");
  auto stored = kernel::json::from_json<WorkflowExecution>(test_support::file_text(folder() / "execution.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->user_task, "build the thing");
  EXPECT_EQ(stored->user_task_sha256, kernel::util::sha256_hex("build the thing"));
  EXPECT_EQ(stored->executable_sha256, executable);
  EXPECT_FALSE(stored->scaffold_sha256.has_value());

  complete_all();
  auto again = select_execution(request("build the thing"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "Workflow 'demo' requirement 'REQ-1' already completed; use a new requirement id for new intent");
  // The refusal hands back a request that can be sent as it stands: the requirement id becomes
  // REQ-1-2 and the original task text is repeated after it.
  auto restart = select_execution(request("@restart-workflow build the thing"));
  ASSERT_FALSE(restart.has_value());
  EXPECT_EQ(restart.error().message(),
            "Workflow 'demo' requirement 'REQ-1' completed execution cannot be restarted; the run completed; for new "
            "intent send @workflow:demo @task:REQ-1-2 build the thing");
}

// The order of the steps matters. The first three requests run while no execution exists, and the
// later ones need the unfinished execution that enter() and the enter_stage fact create.
TEST_F(ExecutionSelectionTest, DirectivesNeedTheRightKindOfExistingExecution) {
  auto repair = select_execution(request("@repair-stage:ship fix it"));
  ASSERT_FALSE(repair.has_value());
  EXPECT_EQ(repair.error().message(),
            "Workflow 'demo' requirement 'REQ-1' acceptance repair requires an existing completed execution");
  auto restart = select_execution(request("@restart-workflow build"));
  ASSERT_FALSE(restart.has_value());
  EXPECT_EQ(restart.error().message(),
            "Workflow 'demo' requirement 'REQ-1' explicit restart requires an existing incomplete execution");
  // A restart without its text says where the text goes; the text itself once the run has recorded one.
  const std::string no_text =
      "Workflow restart requires a non-empty task: the request's text follows @restart-workflow (@task:REQ-1 names "
      "the requirement, not the text); send @workflow:demo @task:REQ-1 @restart-workflow ";
  // The table test for parse_workflow_directives expects a short message for this input. Selection
  // gives a longer one that names the requirement and ends in a command; with no recorded task to
  // quote, the command ends in a placeholder.
  auto bare = select_execution(request("  @restart-workflow "));
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(), no_text + "<the request as first sent>");
  // None of the three refused requests may leave a session folder behind. This has to be checked
  // before enter(), which creates one.
  EXPECT_FALSE(fs::exists(folder()));

  enter();
  fact("enter_stage", "plan");
  auto recorded = select_execution(request("@restart-workflow"));
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().message(), no_text + "build the thing");
  // The execution is unfinished here too, yet the message speaks of the final stage, so the stage
  // rule is tested before the completion rule. The next request names ship, passes the first rule
  // and reaches the second.
  auto not_final = select_execution(request("@repair-stage:build fix it"));
  ASSERT_FALSE(not_final.has_value());
  EXPECT_EQ(not_final.error().message(), "Workflow 'demo' acceptance repair may reopen only final stage 'ship'");
  auto incomplete = select_execution(request("@repair-stage:ship fix it"));
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().message(),
            "Workflow 'demo' requirement 'REQ-1' acceptance repair requires a completed execution");
  // The text after the restart directive must equal the recorded "build the thing". A restart
  // repeats the same intent and cannot bring in a new one.
  auto other_task = select_execution(request("@restart-workflow something else"));
  ASSERT_FALSE(other_task.has_value());
  EXPECT_EQ(other_task.error().message(),
            "Workflow 'demo' requirement 'REQ-1' matching-bound restart requires the exact original task");
}

// Two differences from the stored record are tried one at a time. A changed executable digest is
// refused, while a changed workflow digest gives a Continue decision with an updated execution.
TEST_F(ExecutionSelectionTest, AStoredRecordDifferingOnlyInTheProgramIsRefusedAndAReapprovedWorkflowIsCarriedOver) {
  enter();
  fact("enter_stage", "plan");
  // The record's bytes are kept now so that the end of the test can show that neither the refusal
  // nor the carry-over touched the file.
  const std::string original = test_support::file_text(folder() / "execution.json");

  executable = std::string(64, 'b');
  auto program_only = select_execution(request("build the thing"));
  ASSERT_FALSE(program_only.has_value());
  EXPECT_EQ(program_only.error().message(),
            "Workflow 'demo' requirement 'REQ-1' recovery binding does not match the current executable, Workflow, "
            "task, or Scaffold; " +
                (folder() / "execution.json").string() +
                " binds another execution; no stage ran: send the request again with @restart-workflow before its "
                "task (\"build the thing\") to start it over, or use a new requirement id");

  // The executable digest is set back before the workflow digest changes. Otherwise the second
  // request would mix both differences and would not show what the workflow change does by itself.
  executable = std::string(64, 'a');
  workflow = std::string(64, 'd');
  auto reapproved = select_execution(request("build the thing"));
  ASSERT_TRUE(reapproved.has_value()) << reapproved.error().message();
  EXPECT_EQ(reapproved->kind, SelectionKind::Continue);
  // execution_replaced is how the caller learns that decision.execution no longer equals the
  // record on disk. The new workflow digest is in it, while the task text stays the one first
  // recorded.
  EXPECT_TRUE(reapproved->execution_replaced);
  EXPECT_EQ(reapproved->execution.workflow_sha256, workflow);
  EXPECT_EQ(reapproved->execution.user_task, "build the thing");
  // The caller writes the replacement; selection changed nothing on disk.
  EXPECT_EQ(test_support::file_text(folder() / "execution.json"), original);
}

// Three versions of the scaffold contract are loaded in turn: the one the execution starts with,
// one with an added operation, which is carried over, and one in which an already listed path has
// changed, which is refused.
TEST_F(ExecutionSelectionTest, AStoredRecordOfAnEarlierContractIsCarriedOverOnlyThroughAVerifiedUpgrade) {
  testing::BindingWorkspace ws;
  ws.write_contract("{\"lock\":1}\n");
  auto first = ws.load_contract();
  // The request keeps a pointer to the contract, not a copy, so the contract must outlive every
  // use of the request. The named locals first, added and edited do so.
  auto with = [&](const scaffold_contract::ResolvedScaffoldContract& contract) {
    auto r = request("build the thing");
    r.workspace = ws.root();
    r.contract = &contract;
    return r;
  };
  auto entered = select_execution(with(first));
  ASSERT_TRUE(entered.has_value()) << entered.error().message();
  const auto& record = entered->execution;
  // The binding is built from the digests in the decision just returned together with the first
  // contract, so the journal and the record describe the same execution before the contract
  // changes.
  ASSERT_TRUE(ensure_execution_binding(ws.root(), journal(),
                                       current_execution_binding({"demo", "REQ-1", record.executable_sha256,
                                                                  record.workflow_sha256, record.user_task_sha256},
                                                                 &first),
                                       &first)
                  .has_value());
  fact("enter_stage", "plan");

  ws.write_contract("{\"lock\":1}\n", /*extra_operation=*/true);
  auto added = ws.load_contract();
  auto carried = select_execution(with(added));
  ASSERT_TRUE(carried.has_value()) << carried.error().message();
  EXPECT_TRUE(carried->execution_replaced);
  // Both contract digests must move to the added version. If only one did, the carried execution
  // would describe a mix of two contracts.
  EXPECT_EQ(carried->execution.scaffold_sha256, added.resolved_sha256());
  EXPECT_EQ(carried->execution.scaffold_contract_sha256, added.contract_sha256());

  std::string text = test_support::file_text(ws.root() / ".mirvak/scaffold.toml");
  // The count 13 is the length of "docs/guide.md", and the new path is just as long. The file has
  // to contain the old path: if find returned npos, replace would throw std::out_of_range.
  text.replace(text.find("docs/guide.md"), 13, "docs/other.md");
  ws.write(".mirvak/scaffold.toml", text);
  auto edited = ws.load_contract();
  auto refused = select_execution(with(edited));
  ASSERT_FALSE(refused.has_value());
  // Only the start of the message is compared. The advice after "no stage ran: " is checked word
  // for word in the test with the changed executable digest.
  EXPECT_TRUE(refused.error().message().starts_with(
      "Workflow 'demo' requirement 'REQ-1' recovery binding does not match the current executable, Workflow, "
      "task, or Scaffold; " +
      (folder() / "execution.json").string() + " binds another execution; no stage ran: "))
      << refused.error().message();
}

TEST_F(ExecutionSelectionTest, ARestartArchivesTheFolderAndStartsOverInAReplacement) {
  enter("build the thing");
  fact("enter_stage", "plan");
  // Record and journal are read before the restart, because afterwards the same paths hold the
  // replacement's files. The old record's exact bytes are also needed to work out the archive
  // name.
  const std::string old_record = test_support::file_text(folder() / "execution.json");
  const std::string old_journal = test_support::file_text(journal());
  // The name is the session folder's own name, "-superseded-" and the first 16 hex digits of the
  // digest of the record's bytes. The same record thus gives the same name each time, which is why
  // a counter is needed for a second archive.
  const std::string archive_name =
      folder().filename().string() + "-superseded-" + kernel::util::sha256_hex(old_record).substr(0, 16);

  // An earlier archive of the very same execution is kept; the next counter name is used.
  const fs::path earlier = folder().parent_path() / archive_name;
  // The planted archive holds the same record and journal as the live folder, so it counts as the
  // same execution. The restart must leave it alone and move on to the name ending in "-2".
  fs::create_directories(earlier);
  home_dir.write(fs::relative(earlier / "execution.json", home_dir.path()).string(), old_record);
  home_dir.write(fs::relative(earlier / "journal.jsonl", home_dir.path()).string(), old_journal);

  auto restarted = select_execution(request("@restart-workflow build the thing"));
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  EXPECT_EQ(restarted->kind, SelectionKind::Restart);
  // A restart has no resume state, as nothing from the archived journal is replayed and the work
  // begins again at the first stage.
  EXPECT_FALSE(restarted->resume.has_value());
  const fs::path archive = folder().parent_path() / (archive_name + "-2");
  EXPECT_EQ(test_support::file_text(archive / "journal.jsonl"), old_journal);
  EXPECT_EQ(test_support::file_text(archive / "execution.json"), old_record);
  // The replacement's journal holds its binding alone, written before its record.
  const std::string fresh_journal = test_support::file_text(journal());
  // The first newline must also be the last byte, which means exactly one finished line. The parse
  // below covers an empty journal, for which both sides here would be npos.
  EXPECT_EQ(fresh_journal.find('\n'), fresh_journal.size() - 1) << fresh_journal;
  EXPECT_EQ(nlohmann::json::parse(fresh_journal)["kind"], "execution_binding");
  auto note = nlohmann::json::parse(test_support::file_text(folder() / "supersession.json"));
  // Whole objects are compared, so a missing, extra or changed key fails. The note gives the
  // archive's folder name without its path, counter included, and the full 64-digit digest where
  // the folder name holds only 16 digits.
  EXPECT_EQ(note, (nlohmann::json{{"schema_version", 1},
                                  {"kind", "workflow_execution_supersession"},
                                  {"archived_session", archive_name + "-2"},
                                  {"archived_execution_sha256", kernel::util::sha256_hex(old_record)}}));
  auto fresh = kernel::json::from_json<WorkflowExecution>(test_support::file_text(folder() / "execution.json"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->user_task, "build the thing");
  EXPECT_TRUE(std::regex_match(archive_name, std::regex("workflow-[0-9a-f]{64}-superseded-[0-9a-f]{16}")));
  // No staging folder is left behind.
  for (const auto& entry : fs::directory_iterator(folder().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find("-replacement-"), std::string::npos);
  }
}

// This is the counterpart of the "-2" case: the archive name is taken, but by a record with other
// content. Selection then refuses instead of trying the next counter, and the live record and
// journal stay in place.
TEST_F(ExecutionSelectionTest, ARestartOverAnArchiveOfAnotherExecutionChangesNothing) {
  enter("build the thing");
  fact("enter_stage", "plan");
  const std::string record = test_support::file_text(folder() / "execution.json");
  const fs::path taken = folder().parent_path() / (folder().filename().string() + "-superseded-" +
                                                   kernel::util::sha256_hex(record).substr(0, 16));
  fs::create_directories(taken);
  home_dir.write(fs::relative(taken / "execution.json", home_dir.path()).string(), "{\"other\":1}");

  auto restarted = select_execution(request("@restart-workflow build the thing"));
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().message(),
            "Workflow supersession archive collision has a different execution: " + taken.string());
  // A restart that moved the folder before it looked at the taken name would fail here, because
  // the record would be gone from its path.
  EXPECT_EQ(test_support::file_text(folder() / "execution.json"), record);
  EXPECT_TRUE(fs::exists(journal()));
}

// The resume state and plan for journal endings, each in a folder of its own.
TEST_F(ExecutionSelectionTest, JournalEndingsGiveTheirResumePlans) {
  // child_usable says whether the row prepares a retained session for child-1 before selection.
  // fallback holds only the start of the expected reason, while terminal_halt and boundary are
  // compared in full. write is a plain function pointer, so the lambdas in the table cannot
  // capture anything and get their fixture as an argument.
  struct EndingRow {
    const char* name;
    void (*write)(const SelectionFixture&);
    bool child_usable;
    std::string detail;
    bool restart_session;
    std::optional<std::string> fallback;
    std::optional<std::string> terminal_halt;
    std::optional<std::string> boundary;
    bool judge_before_attempt = false;
    bool exhausted = false;
  };
  const std::string terminal_reason =
      "previous Workflow stage invocation reached a terminal halt; restart only the current stage from its approved "
      "prompt and retained deterministic boundary";
  const std::vector<EndingRow> rows{
      {"interrupted child, usable",
       [](const SelectionFixture& f) {
         // The plan stage is complete, so the resume must name build, the stage that was open when
         // the journal stopped. Its child is usable, so the session continues and no fallback
         // reason is given.
         f.fact("enter_stage", "plan");
         f.fact("stage_completed", "plan");
         f.fact("enter_stage", "build");
         f.fact("sub_agent_started", "build", {{"detail", "child-1"}});
       },
       true, "interrupted-continue-session:build", false, std::nullopt, std::nullopt, std::nullopt},
      {"interrupted child, missing",
       [](const SelectionFixture& f) {
         // This is the same kind of interruption without a retained child. The stage is restarted
         // and the plan has to say why; only the start of the reason is fixed in the row.
         f.fact("enter_stage", "plan");
         f.fact("sub_agent_started", "plan", {{"detail", "child-1"}});
       },
       false, "interrupted-restart-stage:plan", true, std::string("retained Sub-Agent workspace marker: "),
       std::nullopt, std::nullopt},
      {"halted after a halting gate",
       [](const SelectionFixture& f) {
         // The child is usable here, yet the stage restarts, because the halt decides and not the
         // state of the session. The gate's text survives as the boundary.
         f.fact("enter_stage", "plan");
         f.fact("sub_agent_started", "plan", {{"detail", "child-1"}});
         f.fact("gate_failed", "plan",
                {{"detail", "file missing"}, {"action", "halt"}, {"retry_index", nullptr}, {"restart_session", false}});
         f.fact("halt", "plan", {{"detail", "file missing"}});
       },
       true, "halted-restart-stage:plan", true, terminal_reason, std::nullopt, std::string("file missing")},
      {"ends on a halting gate",
       [](const SelectionFixture& f) {
         // The journal stops at the gate failure, before any halt fact. The pending stage then
         // carries "file missing" as terminal_halt as well as boundary, while the row above, whose
         // halt is already recorded, leaves terminal_halt empty.
         f.fact("enter_stage", "plan");
         f.fact("gate_failed", "plan",
                {{"detail", "file missing"}, {"action", "halt"}, {"retry_index", nullptr}, {"restart_session", false}});
       },
       false, "halted-restart-stage:plan", true, std::nullopt, std::string("file missing"),
       std::string("file missing")},
      {"exhausted attempt",
       [](const SelectionFixture& f) {
         // Only this row expects judge_before_attempt and attempt_exhausted to be set: the attempt
         // ended at its turn limit and the journal says that no attempts remain. The stage
         // restarts without a fallback reason even though the child is usable.
         f.fact("enter_stage", "plan");
         f.fact("stage_attempt_result", "plan",
                {{"child_session_id", "child-1"}, {"termination", "turn_limit"}, {"metrics", {{"llm_errors", 0}}}});
         f.fact("stage_attempt_exhausted", "plan");
       },
       true, "halted-restart-stage:plan", true, std::nullopt, std::nullopt, std::nullopt, true, true},
      {"interrupted attempt with model errors",
       [](const SelectionFixture& f) {
         // This row and the next differ only in llm_errors. With 2 errors the interrupted attempt
         // becomes a terminal halt whose text is put together from the result fact; with 0 the
         // same child session simply continues.
         f.fact("enter_stage", "plan");
         f.fact("stage_attempt_result", "plan",
                {{"child_session_id", "child-1"}, {"termination", "interrupted"}, {"metrics", {{"llm_errors", 2}}}});
       },
       true, "halted-restart-stage:plan", true, std::nullopt,
       std::string("sub-agent failed: aborted=false llm_errors=2 termination=interrupted"), std::nullopt},
      {"interrupted attempt without errors",
       [](const SelectionFixture& f) {
         f.fact("enter_stage", "plan");
         f.fact("stage_attempt_result", "plan",
                {{"child_session_id", "child-1"}, {"termination", "interrupted"}, {"metrics", {{"llm_errors", 0}}}});
       },
       true, "interrupted-continue-session:plan", false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own folder, since facts, resume records and the retained child of one row
    // would change what the next one replays.
    SelectionFixture f;
    f.enter();
    row.write(f);
    if (row.child_usable) f.usable_child("child-1");
    auto decision = select_execution(f.request("build the thing"));
    ASSERT_TRUE(decision.has_value()) << decision.error().message();
    EXPECT_EQ(decision->kind, SelectionKind::Continue);
    auto plan = plan_resume(*decision, f.request("build the thing"));
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // This stops the test before an empty drive or pending stage is dereferenced on the next line.
    ASSERT_TRUE(plan->drive && plan->drive->pending_stage);
    const auto& pending = *plan->drive->pending_stage;
    EXPECT_EQ(plan->resumed_detail, row.detail);
    EXPECT_EQ(plan->restart_session, row.restart_session);
    EXPECT_EQ(pending.continue_session, !row.restart_session);
    EXPECT_EQ(pending.terminal_halt, row.terminal_halt);
    EXPECT_EQ(pending.boundary, row.boundary);
    EXPECT_EQ(pending.judge_before_attempt, row.judge_before_attempt);
    EXPECT_EQ(pending.attempt_exhausted, row.exhausted);
    // The stage goes on from its own prompt, which the driver renders.
    EXPECT_EQ(pending.continuation, "");
    if (row.fallback) {
      ASSERT_TRUE(plan->fallback_reason.has_value());
      EXPECT_EQ(plan->fallback_reason->substr(0, row.fallback->size()), *row.fallback);
    } else {
      EXPECT_FALSE(plan->fallback_reason.has_value()) << *plan->fallback_reason;
    }

    ASSERT_TRUE(write_resume_records(f.journal(), "demo", "REQ-1", *plan).has_value());
    std::vector<nlohmann::json> tail;
    std::string text = test_support::file_text(f.journal());
    // The loop relies on each journal line, the last one included, ending in a newline, since it
    // steps on from the newline it finds.
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find('\n', at);
      tail.push_back(nlohmann::json::parse(text.substr(at, end - at)));
      at = end + 1;
    }
    // write_resume_records puts a fallback record after the resume record when there is a reason.
    // For the missing child the journal then has five lines: the binding, two facts, the resume at
    // index 5 - 2 = 3 and the fallback at index 4. Without a reason the resume record is the last
    // line.
    const auto& resumed = tail[tail.size() - (row.fallback ? 2 : 1)];
    EXPECT_EQ(resumed["kind"], "execution_resumed");
    EXPECT_EQ(resumed["detail"], row.detail);
    EXPECT_EQ(resumed["resume_session"], row.restart_session ? "restart" : "continue");
    if (row.fallback) {
      EXPECT_EQ(tail.back()["kind"], "stage_resume_fallback");
      EXPECT_EQ(tail.back()["detail"], *plan->fallback_reason);
    }
    // The written records replay: a second selection accepts them.
    EXPECT_TRUE(select_execution(f.request("build the thing")).has_value());
  }
}

TEST_F(ExecutionSelectionTest, BrokenRecoveryJournalsAreRefusedWithTheirLine) {
  struct BrokenRow {
    const char* name;
    nlohmann::json line;
    std::string error;  // "{}" is the journal path
    std::uint8_t schema = 1;
  };
  // This makes a complete fact for the plan stage. Entries in extra are added or replace a
  // default, as in the rows that set another req_id or stage_id.
  auto base = [](const char* kind, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json line{
        {"schema_version", 1}, {"kind", kind}, {"workflow_id", "demo"}, {"req_id", "REQ-1"}, {"stage_id", "plan"}};
    for (auto& [k, v] : extra.items()) line[k] = v;
    return line;
  };
  // The line is taken by value, so the key is erased from a copy that is then returned.
  auto without = [](nlohmann::json line, const char* key) {
    line.erase(key);
    return line;
  };
  const std::vector<BrokenRow> rows{
      {"retry gap", base("gate_failed", {{"action", "retry"}, {"retry_index", 2}, {"restart_session", false}}),
       "Workflow recovery journal '{}' line 4 retry index is not contiguous"},
      {"retry without session", base("gate_failed", {{"action", "retry"}, {"retry_index", 1}}),
       "Workflow recovery journal '{}' line 4 retry has no session decision"},
      {"retry index too large",
       base("gate_failed", {{"action", "retry"}, {"retry_index", 4294967296ULL}, {"restart_session", true}}),
       "Workflow recovery journal '{}' line 4 retry has no valid index"},
      {"first attempt without session", base("gate_failed", {{"action", "start_attempt"}}),
       "Workflow recovery journal '{}' line 4 initial attempt has no session decision"},
      {"unknown action", base("gate_failed", {{"action", "explode"}}),
       "Workflow recovery journal '{}' line 4 gate failure action 'explode' is unsupported"},
      {"v2 gate failure without action", base("gate_failed"),
       "Workflow recovery journal '{}' line 4 gate failure has no action", 2},
      {"v2 resume without decision", base("execution_resumed", {{"detail", "interrupted-restart-stage:plan"}}),
       "Workflow recovery journal '{}' line 4 execution resume has no session decision", 2},
      {"resume decision word", base("execution_resumed", {{"resume_session", "again"}}),
       "Workflow recovery journal '{}' line 4 execution resume session decision 'again' is unsupported"},
      {"v2 unknown kind", base("mystery"),
       "Workflow recovery journal '{}' line 4 process fact 'mystery' is unsupported", 2},
      {"no stage", without(base("enter_stage"), "stage_id"),
       "Workflow recovery journal '{}' line 4 process fact 'enter_stage' has no stage identity"},
      {"no workflow", without(base("enter_stage"), "workflow_id"),
       "Workflow recovery journal '{}' line 4 has no workflow identity"},
      {"other requirement", base("enter_stage", {{"req_id", "REQ-2"}}),
       "Workflow recovery fact identity does not match workflow 'demo' requirement 'REQ-1'"},
      {"v2 without schema", without(base("enter_stage"), "schema_version"),
       "Workflow recovery journal '{}' line 4 has no supported process fact schema", 2},
      {"drifted feedback",
       base("acceptance_repair_started", {{"feedback", "a"}, {"feedback_sha256", std::string(64, '0')}}),
       "Workflow recovery journal '{}' acceptance feedback binding drifted"},
      {"skipped stage", base("stage_completed", {{"stage_id", "build"}}),
       "Workflow 'demo' recovery journal does not describe a valid stage prefix"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SelectionFixture f;
    // The workflow definition is replaced before enter(), so that the execution is entered and
    // later selected with the same schema and stages.
    f.ir = testing::three_stage_ir(row.schema);
    if (row.schema == 2) {
      for (auto& stage : f.ir.stages) stage.contract = kernel::model::workflow::StageContract{};
    }
    f.enter();
    f.fact("enter_stage", "plan");
    // This line is valid, with an action and a session decision, so replay gets past it and the
    // refusal can only come from the line appended next.
    f.fact("gate_failed", "plan", {{"detail", "x"}, {"action", "start_attempt"}, {"restart_session", false}});
    ASSERT_TRUE(append_workflow_fact(f.journal(), row.line).has_value());
    auto decision = select_execution(f.request("build the thing"));
    ASSERT_FALSE(decision.has_value());
    // The journal's first line is the execution's binding; the refusal ends with the way out.
    std::string expected = row.error;
    // The path is filled in at run time because each row has its own folder. Expected messages
    // without the placeholder are left as they are.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, f.journal().string());
    EXPECT_EQ(decision.error().message(),
              expected +
                  "; the run cannot go on from this journal: send the request again with @restart-workflow "
                  "before its task (\"build the thing\") to start it over, or use a new requirement id");
  }
}

TEST_F(ExecutionSelectionTest, AnAcceptanceRepairReopensOnlyTheFinalStageAndAnInterruptedOneContinues) {
  enter();
  complete_all();
  auto repair = select_execution(request("@repair-stage:ship make the title bold"));
  ASSERT_TRUE(repair.has_value()) << repair.error().message();
  EXPECT_EQ(repair->kind, SelectionKind::AcceptanceRepair);
  ASSERT_TRUE(repair->repair.has_value());
  // The binding keeps the digest of the original task. The repair directive's text is not the
  // execution's task and must not replace it.
  EXPECT_EQ(repair->binding_task_sha256, kernel::util::sha256_hex("build the thing"));
  const auto& state = *repair->resume;
  // The execution had completed ship as well, but the repair takes it off the completed list and
  // makes it current, while plan and build stay done.
  EXPECT_EQ(state.completed_stages, (std::vector<std::string>{"plan", "build"}));
  EXPECT_EQ(state.current_stage, "ship");
  EXPECT_EQ(state.acceptance_feedback, "make the title bold");
  auto plan = plan_resume(*repair, request("@repair-stage:ship make the title bold"));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // The feedback is handed on as the continuation, unlike an ordinary resume, where that field is
  // empty. With no child session recorded, the stage has to restart, and the fallback reason says
  // so.
  EXPECT_EQ(plan->drive->pending_stage->continuation, "make the title bold");
  EXPECT_EQ(plan->resumed_detail, "acceptance-repair-restart-stage:ship");
  EXPECT_EQ(*plan->fallback_reason, "no retained Sub-Agent session was recorded");

  // The repair starts, then the process stops: the same directive continues it, another one does not.
  fact("acceptance_repair_started", "ship",
       {{"feedback", "make the title bold"},
        {"feedback_sha256", kernel::util::sha256_hex("make the title bold")},
        {"supersedes_stage_result", false}});
  auto repeated = select_execution(request("@repair-stage:ship make the title bold"));
  ASSERT_TRUE(repeated.has_value()) << repeated.error().message();
  EXPECT_EQ(repeated->kind, SelectionKind::Continue);
  // The same directive now continues the open repair. No new repair is returned, and the feedback
  // comes from the replayed acceptance_repair_started fact.
  EXPECT_FALSE(repeated->repair.has_value());
  EXPECT_EQ(repeated->resume->acceptance_feedback, "make the title bold");
  // Different feedback would be a new repair, and that needs a completed execution. The reopened
  // ship stage is still unfinished, so the request is refused.
  auto other = select_execution(request("@repair-stage:ship make it italic"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(),
            "Workflow 'demo' requirement 'REQ-1' acceptance repair requires a completed execution");
}

}  // namespace
}  // namespace mirvak::app::workflow_run
