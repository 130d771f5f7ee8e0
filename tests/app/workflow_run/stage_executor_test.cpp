// The stage executor's preparation, judges and recording, on a real git workspace with a scaffold
// contract; no model is involved.
#include "app/workflow_run/stage_executor.hpp"

#include <gtest/gtest.h>

#include "adapters/fs_wal.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/util/uuid.hpp"
#include "app/workflow_run/agent_trajectory.hpp"
#include "stage_fixture.hpp"
#include "support/file_size_limit.hpp"
#include "support/file_state.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace wf = kernel::model::workflow;
using testing::StageWorkspace;
using Action = kernel::engine::GateFailureAction;

// Returns a reference into `ir`, so the workflow must outlive it; passing a temporary would leave
// it dangling. An unknown id throws, which ends the test as a failure.
const wf::WorkflowStage& stage_named(const wf::WorkflowIR& ir, std::string_view id) {
  for (const auto& stage : ir.stages) {
    if (stage.id == id) return stage;
  }
  throw std::logic_error("no stage");
}

// A child session folder whose journal records one tool call with `result`.
void write_child_with_tool_call(const std::filesystem::path& home, const std::string& child, const std::string& tool,
                                const std::string& result) {
  // The journal is written straight into the place where child sessions live, so a gate finds
  // evidence without any model having run. An assertion failing in here returns from this helper
  // only, not from the calling test.
  const auto folder = home / "sessions" / child;
  std::filesystem::create_directories(folder);
  auto wal = adapters::FsWal::open(folder);
  ASSERT_TRUE(wal.has_value());
  kernel::model::AssistantToolCalls call;
  call.call_id = "call_1";
  call.name = tool;
  call.args = nlohmann::json::object();
  // The result sits in the same entry as the call, as JSON text whose "status" the gate compares.
  call.result = result;
  ASSERT_TRUE((*wal)->append(kernel::model::JournalEntryFull{kernel::util::random_uuid_v4(), std::nullopt,
                                                             kernel::model::EntryPayload(call)}));
}

TEST(HeadlessStageExecutorGates, ScriptGatesGetNoInputAndALimit) {
  StageWorkspace w;
  // The scripts that end get the default limit: a short one could run out before a loaded machine
  // started them.
  auto executor = w.executor(w.inputs(testing::two_stage_ir()));
  ASSERT_TRUE(executor);
  // The verdict is equality with the expected exit code, so a nonzero exit passes when it is the
  // one asked for.
  EXPECT_EQ(executor->judge_script("exit 3", 3), wf::GateVerdict::pass());
  // With no input `read` fails at once and the script exits 7. If the script could wait for input,
  // it would hang until the limit.
  EXPECT_EQ(executor->judge_script("read line || exit 7", 7), wf::GateVerdict::pass());
  auto in = w.inputs(testing::two_stage_ir());
  in.script_limit = std::chrono::milliseconds(1500);
  auto limited = w.executor(std::move(in));
  ASSERT_TRUE(limited);
  // The limit is reported in whole seconds, rounded down: 1500 ms reads as 1s.
  EXPECT_EQ(limited->judge_script("sleep 600", 0), wf::GateVerdict::fail("script `sleep 600` timed out after 1s"));
}

// `judge_tool_result` takes no stage, so the stage last prepared decides whose records count. The
// same question is asked twice with only that stage changed, and the verdict flips.
TEST(HeadlessStageExecutorGates, ToolResultJudgedBeforeTheFirstAttemptSeesOnlyTheStagesOwnRecords) {
  StageWorkspace w;
  write_child_with_tool_call(w.home(), "child-plan", "run_tests", R"({"status":"passed"})");
  const auto ir = testing::two_stage_ir();
  auto in = w.inputs(ir);
  // Ties the existing child to stage "plan", as a resumed run would, so its records belong to that
  // stage only.
  in.retained_children = {{"plan", "child-plan"}};
  auto executor = w.executor(std::move(in));
  ASSERT_TRUE(executor);

  // Entering "build": the records of plan's child are not build's evidence.
  w.repo.write("src/plan.md", "plan\n");
  // The plan file has to exist first, because it is a declared input of "build" and preparation
  // reads it.
  ASSERT_TRUE(executor->prepare_stage(stage_named(ir, "build"), {}, /*resuming=*/true).has_value());
  EXPECT_EQ(executor->judge_tool_result("run_tests", "passed", {}),
            wf::GateVerdict::fail("tool_result: required Tool 'run_tests' was not observed in the current stage"));
  // Entering "plan" after a resume: its retained child's records are.
  ASSERT_TRUE(executor->prepare_stage(stage_named(ir, "plan"), {}, /*resuming=*/true).has_value());
  EXPECT_EQ(executor->judge_tool_result("run_tests", "passed", {}), wf::GateVerdict::pass());
}

TEST(HeadlessStageExecutorGates, ScaffoldOperationStatuses) {
  using Status = wf::ScaffoldOperationStatus;
  {
    // Only the check that hangs gets a short limit, in a workspace of its own: the others must end
    // however slowly a loaded machine starts them.
    StageWorkspace hanging;
    auto in = hanging.inputs(testing::two_stage_ir());
    in.check_limit = std::chrono::milliseconds(1000);
    auto limited = hanging.executor(std::move(in));
    ASSERT_TRUE(limited);
    // No stage is prepared in this test, so the fact that a stage was entered is written by hand.
    ASSERT_TRUE(limited->write_fact("enter_stage", "build").has_value());
    // Expecting `Failed` means expecting a normal nonzero exit. A check stopped by its limit has
    // not exited that way, so the gate fails even though failure was asked for.
    const auto timed_out = limited->judge_scaffold_operation("hangs", Status::Failed);
    EXPECT_EQ(timed_out.kind, wf::GateVerdict::Kind::Fail);
    EXPECT_NE(timed_out.text.find("scaffold check 'hangs' timed out"), std::string::npos) << timed_out.text;
    EXPECT_EQ(hanging.kinds(), (std::vector<std::string>{"enter_stage", "scaffold_operation_failed"}));
  }
  StageWorkspace w;
  auto executor = w.executor(w.inputs(testing::two_stage_ir()));
  ASSERT_TRUE(executor);
  ASSERT_TRUE(executor->write_fact("enter_stage", "build").has_value());

  // The check exits with 4, which meets `Failed`; asking for `Passed` right after gives a failing
  // verdict that names the exit code.
  EXPECT_EQ(executor->judge_scaffold_operation("exits4", Status::Failed), wf::GateVerdict::pass());
  const auto passed_unexpectedly = executor->judge_scaffold_operation("exits4", Status::Passed);
  EXPECT_NE(passed_unexpectedly.text.find("exit=4"), std::string::npos) << passed_unexpectedly.text;
  w.repo.write("src/main.c", "int main(void) { return 0; }\n");
  EXPECT_EQ(executor->judge_scaffold_operation("unit", Status::Passed), wf::GateVerdict::pass());
  // A check that passes where failure was expected fails the gate too. The text is compared in
  // full because it also tells what may be revised: the current stage's own output, not that of
  // later stages.
  EXPECT_EQ(executor->judge_scaffold_operation("unit", Status::Failed).text,
            "scaffold operation 'unit' passed but Workflow expected a normal nonzero exit\n"
            "repair_scope: current_stage_declared_outputs\n"
            "next_action: revise only the current stage's declared output so this check exits normally with a "
            "nonzero status for the current requirement; do not replace it with already-satisfied behavior and do "
            "not modify later-stage outputs");
  EXPECT_EQ(executor->judge_scaffold_operation("nope", Status::Passed),
            wf::GateVerdict::fail("validated scaffold contract declares no operation 'nope'"));

  // The five judgements above leave only three facts after enter_stage, so a judgement does not
  // always add a line to the journal.
  EXPECT_EQ(w.kinds(),
            (std::vector<std::string>{"enter_stage", "scaffold_operation_expected_failure", "scaffold_operation_failed",
                                      "scaffold_operation_expected_status"}));
  // The check saw the run's trajectory, exported just before it.
  EXPECT_TRUE(std::filesystem::exists(trajectory_path(w.root(), w.session_folder().filename().string())));
}

// The same empty file is judged in two roles: as the output of "plan" it fails, as the input of
// "build" it is accepted with 0 bytes. The rest checks what stops a preparation.
TEST(HeadlessStageExecutorContract, EmptyOutputsFailEmptyInputsPassAndWorksetsHold) {
  StageWorkspace w;
  auto ir = testing::two_stage_ir();
  auto executor = w.executor(w.inputs(ir));
  ASSERT_TRUE(executor);
  w.repo.write("src/plan.md", "");
  EXPECT_EQ(executor->judge_stage_contract(stage_named(ir, "plan")),
            wf::GateVerdict::fail("stage_contract: Workflow stage 'plan' output validation failed: Workflow output "
                                  "artifact is empty: 'src/plan.md'"));
  auto handoff = executor->prepare_stage(stage_named(ir, "build"), {}, /*resuming=*/false);
  ASSERT_TRUE(handoff.has_value()) << handoff.error();
  // Two levels are checked: the outer value says the preparation succeeded, the inner one that
  // there is a handoff to give.
  ASSERT_TRUE(handoff->has_value());
  const auto parsed = nlohmann::json::parse(**handoff);
  EXPECT_EQ(parsed["declared_inputs"][0]["bytes"], 0);
  EXPECT_EQ(parsed["user_task"]["mode"], "handoff");
  EXPECT_EQ(parsed["user_task"]["sha256"], kernel::util::sha256_hex("the parser"));

  // A completed stage without a result cannot hand anything off.
  auto missing = executor->prepare_stage(stage_named(ir, "build"), {"plan"}, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "completed Workflow stage 'plan' has no active StageResult");

  auto outside = ir.stages[0];
  outside.contract->outputs = {"docs/notes.md"};
  auto refused = executor->prepare_stage(outside, {}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Workflow output artifact 'docs/notes.md' is outside write workset 'code'");
  // The outputs still point outside the workset here, yet the unknown workset is what gets
  // reported, so the workset is looked up before the outputs are compared with it.
  outside.contract->workset = "nowhere";
  EXPECT_EQ(executor->prepare_stage(outside, {}, false).error(),
            "Workflow stage 'plan' references undeclared Scaffold workset 'nowhere'");
}

TEST(HeadlessStageExecutorContract, ANameBeginningWithDotsIsOrdinaryAndALinkOutsideStillEscapes) {
  StageWorkspace w;
  // Both names are on the read list, so `link.md` cannot be refused merely for being undeclared;
  // what remains to refuse it is where it leads.
  w.repo.write(".mirvak/scaffold.toml", std::string(testing::kStageContractText) +
                                            "\n[[worksets]]\nid = \"top\"\nread = [\"..notes.md\", \"link.md\"]\n"
                                            "write = [\"..notes.md\"]\n");
  w.repo.write("..notes.md", "notes\n");
  test_support::TempDir outside;
  // The link's own path lies inside the workspace while its target is in another temporary folder,
  // so only resolving the link reveals the escape.
  std::filesystem::create_symlink(outside.write("secret.md", "secret\n"), w.root() / "link.md");
  auto ir = testing::two_stage_ir();
  auto stage = stage_named(ir, "build");
  stage.contract->workset = "top";
  stage.contract->inputs = {"..notes.md"};
  stage.contract->outputs = {"..notes.md"};
  auto executor = w.executor(w.inputs(ir));
  ASSERT_TRUE(executor);

  // A check that took any leading ".." for a parent folder would refuse this name; only a whole
  // ".." component leads upwards.
  auto handoff = executor->prepare_stage(stage, {}, /*resuming=*/false);
  ASSERT_TRUE(handoff.has_value()) << handoff.error();
  ASSERT_TRUE(handoff->has_value());
  const auto parsed = nlohmann::json::parse(**handoff);
  EXPECT_EQ(parsed["declared_inputs"][0]["path"], "..notes.md");
  EXPECT_EQ(parsed["declared_inputs"][0]["sha256"], kernel::util::sha256_hex("notes\n"));

  stage.contract->inputs = {"link.md"};
  auto escaped = executor->prepare_stage(stage, {}, /*resuming=*/false);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error(), "Workflow artifact escapes workspace: 'link.md'");
}

// The handoff's limit is inclusive: the declared inputs' paths are grown until the compact handoff
// is exactly 16384 bytes, then by one byte more.
TEST(HeadlessStageExecutorContract, AHandoffOfExactly16384BytesIsAcceptedAndOneMoreByteFails) {
  StageWorkspace w;
  auto ir = testing::two_stage_ir();
  auto stage = stage_named(ir, "build");
  // A path of `length` bytes under src/, in folders of 200-byte names (a name may not exceed 255).
  const auto input_of = [&](int index, std::size_t length) {
    // For index 0 and length 3000 the path starts as `src/in0`, 7 characters. Fourteen folders of
    // 201 characters with their slash make it 2821, and a slash with 178 letters brings it to
    // 3000.
    std::string path = "src/in" + std::to_string(index);
    while (path.size() + 1 + 200 < length) path += "/" + std::string(200, 'd');
    path += "/" + std::string(length - path.size() - 1, 'f');
    // The files are empty, so their size and hash take the same room in every handoff and only the
    // path's length changes it.
    w.repo.write(path, "");
    return path;
  };
  // Four inputs stay at 3000 characters and the fifth takes up the difference. One path alone
  // could not fill the handoff, since a path that long would exceed the system's limit.
  const auto handoff_for = [&](std::size_t last_length) {
    stage.contract->inputs.clear();
    for (int i = 0; i < 4; ++i) stage.contract->inputs.push_back(input_of(i, 3000));
    stage.contract->inputs.push_back(input_of(4, last_length));
    auto executor = w.executor(w.inputs(ir));
    return executor->prepare_stage(stage, {}, /*resuming=*/false);
  };
  auto shorter = handoff_for(3000);
  ASSERT_TRUE(shorter.has_value()) << shorter.error();
  ASSERT_TRUE(shorter->has_value());
  // Strictly less, because the subtraction below is unsigned and would wrap round if the first
  // handoff were already too large.
  ASSERT_LT((*shorter)->size(), 16384u);
  // Each added path character is plain ASCII that JSON does not escape, so it adds exactly one
  // byte. A first handoff of 16000 bytes, say, would give 3000 + 384 = 3384.
  const std::size_t exact_length = 3000 + (16384 - (*shorter)->size());

  auto exact = handoff_for(exact_length);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  ASSERT_TRUE(exact->has_value());
  EXPECT_EQ((*exact)->size(), 16384u);
  EXPECT_EQ(nlohmann::json::parse(**exact)["declared_inputs"].size(), 5u);

  // One character more makes 16385 bytes, which is refused with an error rather than cut short.
  auto over = handoff_for(exact_length + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Workflow stage 'build' handoff exceeds 16384 bytes");
}

// A process fact that is not recorded says whether the journal did not open or the line was not
// written; nothing of a line that failed stays in the journal.
TEST(HeadlessStageExecutorRecording, AFailedFactSaysWhetherTheJournalOpenedOrTheLineWasNotWritten) {
  StageWorkspace w;
  const auto ir = testing::two_stage_ir();
  auto executor = w.executor(w.inputs(ir));
  ASSERT_TRUE(executor);
  const auto journal = w.session_folder() / "journal.jsonl";
  ASSERT_TRUE(executor->write_fact("workflow_started").has_value());
  const std::string before = test_support::file_text(journal);

  {
    // The limit equals the journal's present size, so not one further byte fits. It lives in its
    // own block so that it is gone before the later steps, and `active` is asserted because
    // without the limit the write would simply succeed.
    const test_support::FileSizeLimit limit(before.size());
    ASSERT_TRUE(limit.active());
    auto unwritten = executor->write_fact("stage_entered", "plan");
    ASSERT_FALSE(unwritten.has_value());
    EXPECT_EQ(unwritten.error().message(), "write Workflow process fact 'stage_entered' to '" + journal.string() +
                                               "': File too large");
  }
  // Comparing the whole text shows that no part of the failed line was left at the end, where it
  // would spoil the next one.
  EXPECT_EQ(test_support::file_text(journal), before);

  // The whole folder is removed and not just the journal, since a missing file could be created
  // anew but not inside a missing folder.
  std::filesystem::remove_all(w.session_folder());
  auto unopened = executor->write_fact("stage_entered", "plan");
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error().message(), "append Workflow process fact 'stage_entered' to '" + journal.string() +
                                            "': No such file or directory");
}

// Gate failures are recorded first, then a completion, and then a second executor finds that
// completion's result already in the journal and must reuse it without making another checkpoint.
TEST(HeadlessStageExecutorRecording, GateFailuresAndAStageResultWrittenOnce) {
  StageWorkspace w;
  const auto ir = testing::two_stage_ir();
  const auto& plan = stage_named(ir, "plan");
  // Read before anything is recorded, to show later that the checkpoint commit did not move the
  // user's branch.
  const std::string head = w.git({"rev-parse", "HEAD"});
  {
    auto executor = w.executor(w.inputs(ir));
    ASSERT_TRUE(executor);
    ASSERT_TRUE(executor->record_gate_failure(plan, "first", Action::start_attempt(true)).has_value());
    ASSERT_TRUE(executor->record_gate_failure(plan, "second", Action::retry(2, false)).has_value());
    ASSERT_TRUE(executor->record_gate_failure(plan, "third", Action::rollover()).has_value());
    ASSERT_TRUE(executor->record_gate_failure(plan, "fourth", Action::halt()).has_value());
    // The test writes the output itself and runs no attempt, which is why the result's mode is
    // "gate_first_skip".
    w.repo.write("src/plan.md", "the plan\n");
    ASSERT_TRUE(executor->record_stage_completed(plan).has_value());
  }
  auto lines = w.journal();
  // Four gate failures, then the two facts that completing the stage adds: its result and its
  // completion.
  ASSERT_EQ(lines.size(), 6u);
  struct GateFactRow {
    const char* action;
    bool restart;
    nlohmann::json retry_index;
  };
  // Only a retry carries an index; the others record null. A rollover restarts the session without
  // being asked to, and a halt does not.
  const GateFactRow expected[] = {
      {"start_attempt", true, nullptr}, {"retry", false, 2}, {"rollover", true, nullptr}, {"halt", false, nullptr}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i]["kind"], "gate_failed");
    EXPECT_EQ(lines[i]["action"], expected[i].action) << i;
    EXPECT_EQ(lines[i]["restart_session"], expected[i].restart) << i;
    EXPECT_EQ(lines[i]["retry_index"], expected[i].retry_index) << i;
  }
  EXPECT_EQ(lines[4]["kind"], "stage_result");
  EXPECT_EQ(lines[4]["execution_mode"], "gate_first_skip");
  EXPECT_EQ(lines[4]["outputs"][0]["path"], "src/plan.md");
  ASSERT_TRUE(lines[4]["git"].is_object());
  const std::string ref = lines[4]["git"]["checkpoint_ref"];
  // The ref must resolve to the recorded commit, so the checkpoint is reachable through a ref of
  // its own and not through the user's branch.
  EXPECT_EQ(w.git({"rev-parse", ref}), lines[4]["git"]["checkpoint_commit"].get<std::string>());
  EXPECT_EQ(lines[5]["kind"], "stage_completed");
  // The user's HEAD and index are untouched.
  EXPECT_EQ(w.git({"rev-parse", "HEAD"}), head);
  EXPECT_EQ(w.git({"diff", "--cached", "--name-only"}), "");

  // After an interruption the stored result is only checked; no second checkpoint.
  const std::string refs_before = w.git({"for-each-ref", "refs/mirvak"});
  {
    // A new executor on the same session folder stands for a restarted process: all it knows of
    // the finished stage comes from the journal.
    auto executor = w.executor(w.inputs(ir));
    ASSERT_TRUE(executor);
    ASSERT_TRUE(executor->record_stage_completed(plan).has_value());
    w.repo.write("src/plan.md", "changed\n");
    // The stored result describes the old contents, so the changed file no longer matches and
    // completion is refused instead of recording a new result.
    auto drifted = executor->record_stage_completed(plan);
    ASSERT_FALSE(drifted.has_value());
    EXPECT_EQ(drifted.error(), "orphaned Workflow StageResult for 'plan' no longer matches its output artifacts");
  }
  EXPECT_EQ(w.git({"for-each-ref", "refs/mirvak"}), refs_before);
  // Six earlier lines plus one more completion. The stored result was not written again, and the
  // refused completion added nothing.
  EXPECT_EQ(w.kinds().size(), 7u);
  EXPECT_EQ(w.kinds().back(), "stage_completed");
}

}  // namespace
}  // namespace mirvak::app::workflow_run
