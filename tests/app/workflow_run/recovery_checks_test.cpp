// Recovery checks: retained child sessions, completed stages and their checkpoints, the journal's
// shape, and the resume and repair records.
#include "app/workflow_run/recovery_checks.hpp"

#include <gtest/gtest.h>

#include "app/workflow_run/binding_workspace.hpp"
#include "app/workflow_run/selection_fixture.hpp"
#include "kernel/model/journal_meta.hpp"
#include "support/file_state.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;

// Each refused child below starts out usable or has matching markers, then differs in one respect,
// so the message it gets can be traced to that one difference.
TEST(RetainedStageSession, OnlyASubAgentOfThisWorkspaceWithHistoryIsContinued) {
  testing::SelectionFixture f;
  f.usable_child("child-ok");
  EXPECT_TRUE(validate_stage_session(f.home_dir.path(), f.workspace_dir.path(), "child-ok").has_value());

  // Both markers are overwritten after `usable_child` has made a valid session: one child keeps
  // its kind but names another workspace, the other keeps its workspace but is a root session.
  f.usable_child("child-elsewhere");
  f.home_dir.write("sessions/child-elsewhere/workspace", "/somewhere/else\n");
  f.usable_child("child-root");
  f.home_dir.write("sessions/child-root/session_kind", "root\n");
  // Killed inside a tool call: its outcome is unknown, so the child is not asked again. Killed before
  // its call started: reopening answers the call, so it goes on; checking it writes nothing.
  const kernel::model::ToolCall call{"c1", "function", {"bash", "{}"}};
  // Adds one entry to a child's journal. The log handle is local, so it goes out of scope before
  // the checks read the file. A failed ASSERT returns from this lambda only, and the test body
  // carries on.
  const auto append = [&](const std::string& id, kernel::model::EntryPayload payload) {
    auto wal = adapters::FsWal::open(f.home_dir.path() / "sessions" / id);
    ASSERT_TRUE(wal.has_value());
    ASSERT_TRUE((*wal)->append({kernel::util::random_uuid_v4(), std::nullopt, std::move(payload)}));
  };
  // Both children end with the same unanswered call c1. The prepared record appended next, to
  // child-in-call alone, is what separates the refused child from the accepted one.
  for (const char* id : {"child-in-call", "child-before-call"}) {
    f.usable_child(id);
    append(id, kernel::model::Message::assistant("", {call}));
  }
  // The call id and tool name must repeat those of the assistant message, since the refusal
  // expected below names them as "c1 (bash)".
  append("child-in-call", kernel::model::JournalMetaFull(kernel::model::meta::ToolExecutionPrepared{
                              kernel::util::random_uuid_v4(), 1, "c1", "bash", std::nullopt, std::nullopt,
                              std::string(64, 'a'), std::string(64, 'b'), 10}));
  // Taken after the appends and just before the check, so the comparison afterwards covers only
  // what the check itself might write.
  const auto before = test_support::file_text(f.home_dir.path() / "sessions/child-before-call/journal.jsonl");
  EXPECT_TRUE(validate_stage_session(f.home_dir.path(), f.workspace_dir.path(), "child-before-call").has_value());
  EXPECT_EQ(test_support::file_text(f.home_dir.path() / "sessions/child-before-call/journal.jsonl"), before);

  // Built by hand because the journal has to be empty. Its workspace and kind markers are valid,
  // which leaves the missing history as the reason to refuse it.
  fs::create_directories(f.home_dir.path() / "sessions/child-empty");
  f.home_dir.write("sessions/child-empty/workspace", f.workspace_dir.path().string());
  f.home_dir.write("sessions/child-empty/session_kind", "sub-agent");
  f.home_dir.write("sessions/child-empty/journal.jsonl", "");

  struct SessionRefusal {
    std::string id;
    std::string error_start;
  };
  // The first three ids must be refused for their form, before any marker is read: "../child-ok"
  // would otherwise lead out of the sessions folder and fail as a missing marker, the way
  // child-missing does.
  for (const auto& r : std::vector<SessionRefusal>{
           {"../child-ok", "retained Sub-Agent session identity is unsafe"},
           {"..", "retained Sub-Agent session identity is unsafe"},
           {"", "retained Sub-Agent session identity is unsafe"},
           {"child-missing", "retained Sub-Agent workspace marker: "},
           {"child-elsewhere", "retained Sub-Agent belongs to another workspace"},
           {"child-root", "retained Workflow stage session is not a Sub-Agent"},
           {"child-empty", "retained Sub-Agent typed history is empty"},
           {"child-in-call",
            "retained Sub-Agent cannot continue: tool outcome unknown for c1 (bash) requires explicit reconciliation"},
       }) {
    auto refused = validate_stage_session(f.home_dir.path(), f.workspace_dir.path(), r.id);
    ASSERT_FALSE(refused.has_value()) << r.id;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The missing marker's message needs it, as detail may follow its colon.
    EXPECT_EQ(refused.error().message().rfind(r.error_start, 0), 0u) << refused.error().message();
  }
}

TEST(RecoveryJournalChecks, StagePrefixAndRestartAndIdentity) {
  const auto ir = testing::three_stage_ir();
  const std::string invalid = "Workflow 'demo' recovery journal does not describe a valid stage prefix";
  using V = std::vector<std::string>;
  // Nothing completed and no current stage is a valid prefix, as is plan completed with build
  // current.
  EXPECT_TRUE(check_stage_prefix(ir, {}, std::nullopt, {}).has_value());
  EXPECT_TRUE(check_stage_prefix(ir, V{"plan"}, std::string("build"), V{"plan", "build"}).has_value());
  // The stages run plan, build, ship. Here build is completed without plan, then ship is current
  // while build is still due, then ship is current though already completed, and last an unknown
  // stage is named.
  EXPECT_EQ(check_stage_prefix(ir, V{"build"}, std::nullopt, {}).error().message(), invalid);
  EXPECT_EQ(check_stage_prefix(ir, V{"plan"}, std::string("ship"), {}).error().message(), invalid);
  EXPECT_EQ(check_stage_prefix(ir, V{"plan", "build", "ship"}, std::string("ship"), {}).error().message(), invalid);
  EXPECT_EQ(check_stage_prefix(ir, {}, std::nullopt, V{"deploy"}).error().message(), invalid);

  testing::SelectionFixture f;
  f.enter();
  f.fact("enter_stage", "plan");
  // An execution that entered a stage but has not completed may restart, and so may one whose
  // journal file does not exist.
  EXPECT_TRUE(check_restart_allowed(f.journal(), "demo", "REQ-1").has_value());
  EXPECT_TRUE(check_restart_allowed(f.home_dir.path() / "none.jsonl", "demo", "REQ-1").has_value());
  f.fact("completed");
  // The completed record blocks its own requirement only: the same journal still lets REQ-2 start.
  EXPECT_TRUE(check_restart_allowed(f.journal(), "demo", "REQ-2").has_value());
  EXPECT_EQ(check_restart_allowed(f.journal(), "demo", "REQ-1").error().message(),
            "Workflow 'demo' requirement 'REQ-1' completed execution cannot be restarted");
  EXPECT_EQ(identity_mismatch_text("StageResult", "demo", "REQ-1"),
            "Workflow StageResult identity does not match workflow 'demo' requirement 'REQ-1'");
}

class RecoveredStagesTest : public ::testing::Test {
 protected:
  // The commit comes first because `result` checkpoints the repository's head. Every stage gets a
  // contract, since a completed schema v2 stage without one is refused.
  RecoveredStagesTest() {
    ws.commit_all("base");
    for (auto& stage : ir.stages) stage.contract = kernel::model::workflow::StageContract{};
  }

  // Without git the fact carries no checkpoint, so there is nothing to compare with the repository
  // or the workspace.
  StageResultFact result(std::string stage, bool with_git) const {
    StageResultFact fact;
    fact.workflow_id = "demo";
    fact.req_id = "REQ-1";
    fact.stage_id = std::move(stage);
    // Reads the id from the fact because `stage` has already been moved from.
    if (with_git) fact.git = ws.checkpoint_head(fact.stage_id);
    return fact;
  }

  testing::BindingWorkspace ws;
  WorkflowIR ir = testing::three_stage_ir(2);
};

TEST_F(RecoveredStagesTest, CompletedStagesNeedIntactResultsAndTheFinalOneTheSameWorkspace) {
  std::map<std::string, StageResultFact> active{{"plan", result("plan", true)}, {"build", result("build", false)}};
  // The last completed stage, build, has no checkpoint, so asking for the final workspace
  // comparison still succeeds.
  EXPECT_TRUE(validate_recovered_completed_stages(ir, active, ws.root(), {"plan", "build"}, true).has_value());

  EXPECT_EQ(
      validate_recovered_completed_stages(ir, active, ws.root(), {"plan", "build", "ship"}, false).error().message(),
      "completed Workflow stage 'ship' has no active StageResult");
  // Changed on a copy, so the later checks still see a contract on every stage.
  auto no_contract = ir;
  no_contract.stages[1].contract.reset();
  EXPECT_EQ(
      validate_recovered_completed_stages(no_contract, active, ws.root(), {"plan", "build"}, false).error().message(),
      "schema v2 completed stage 'build' has no executable contract");
  // The map key stays "build" while the fact inside says "deploy"; the expected message shows that
  // the fact's own id is the one looked up.
  auto unknown = active;
  unknown["build"].stage_id = "deploy";
  EXPECT_EQ(validate_recovered_completed_stages(ir, unknown, ws.root(), {"plan", "build"}, false).error().message(),
            "StageResult references unknown Workflow stage 'deploy'");

  // The final stage's checkpointed paths changed in the workspace.
  ws.write("src/main.c", "int main(void) { return 1; }\n");
  // With plan alone in the list it becomes the final stage, so its checkpoint is compared with the
  // edited file. The same call with the flag off passes.
  EXPECT_EQ(validate_recovered_completed_stages(ir, active, ws.root(), {"plan"}, true).error().message(),
            "recovered final Workflow stage 'plan' no longer matches its Git checkpoint");
  EXPECT_TRUE(validate_recovered_completed_stages(ir, active, ws.root(), {"plan"}, false).has_value());

  // A moved checkpoint ref is caught for every result, final or not.
  const std::string other = ws.git({"commit-tree", active["plan"].git->checkpoint_tree, "-m", "other"});
  ws.git({"update-ref", active["plan"].git->checkpoint_ref, other});
  EXPECT_EQ(validate_recovered_completed_stages(ir, active, ws.root(), {"plan"}, false).error().message(),
            "recovered Workflow stage 'plan' retained Git checkpoint is invalid");
}

TEST(ResumeAndRepairRecords, WrittenAsTheReplayReadsThem) {
  testing::SelectionFixture f;
  f.enter();
  auto ir = testing::three_stage_ir(2);
  ir.stages[2].contract = kernel::model::workflow::StageContract{};
  std::map<std::string, StageResultFact> active;
  // The hash is taken from the same feedback text, and the record checked below must carry both.
  const AcceptanceRepair repair{"ship", "bolder", kernel::util::sha256_hex("bolder")};
  // The fresh execution's journal holds its binding; a refused repair adds nothing to it.
  const std::string bound = test_support::file_text(f.journal());
  EXPECT_EQ(write_acceptance_repair_started(f.journal(), ir, active, "demo", "REQ-1", repair).error().message(),
            "Workflow stage 'ship' acceptance repair has no active StageResult to supersede");
  EXPECT_EQ(test_support::file_text(f.journal()), bound);

  StageResultFact shipped;
  shipped.workflow_id = "demo";
  shipped.req_id = "REQ-1";
  shipped.stage_id = "ship";
  // The result goes into the map, where the repair looks for something to supersede, and into the
  // journal, where the replay must later drop it.
  active.emplace("ship", shipped);
  ASSERT_TRUE(append_stage_result(f.journal(), shipped).has_value());
  ASSERT_TRUE(write_acceptance_repair_started(f.journal(), ir, active, "demo", "REQ-1", repair).has_value());
  // A successful repair removes the superseded result from the caller's map as well as recording
  // it.
  EXPECT_TRUE(active.empty());
  ASSERT_TRUE(write_execution_resumed(f.journal(), "demo", "REQ-1", "ship", "acceptance-repair-restart-stage:ship",
                                      /*restart=*/true)
                  .has_value());

  // Cutting off the binding leaves the records in the order written: stage result, repair, resume.
  const std::string text = test_support::file_text(f.journal()).substr(bound.size());
  // Takes the second line without its line end. For "a\nbc\n" the line ends are at 1 and 4, so it
  // starts at 2 and has length 4 - 1 - 1 = 2, giving "bc".
  const auto second = nlohmann::json::parse(
      text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1));
  // The whole object is compared, so an added or missing field fails too, while the order of the
  // keys does not matter.
  EXPECT_EQ(second, (nlohmann::json{{"schema_version", 1},
                                    {"kind", "acceptance_repair_started"},
                                    {"workflow_id", "demo"},
                                    {"req_id", "REQ-1"},
                                    {"stage_id", "ship"},
                                    {"feedback", "bolder"},
                                    {"feedback_sha256", kernel::util::sha256_hex("bolder")},
                                    {"supersedes_stage_result", true}}));
  EXPECT_NE(text.find(R"("resume_session":"restart")"), std::string::npos);
  // The stage result replay drops the superseded result too.
  auto replayed = read_stage_results(f.journal(), "demo", "REQ-1");
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  EXPECT_TRUE(replayed->active.empty());
}

}  // namespace
}  // namespace mirvak::app::workflow_run
