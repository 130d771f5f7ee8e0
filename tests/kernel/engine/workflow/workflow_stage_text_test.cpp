// The texts a workflow stage attempt is given.
#include "kernel/engine/workflow/workflow_driver.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::engine {
namespace {

namespace wf = model::workflow;

// The passes run in the order user task, request id, workflow id. Here the first pass brings in
// "{user_task} of {req_id}", the second turns both request placeholders into r1, and the third
// inserts the text "{req_id}", which stays because its pass is already over. Another order would
// give another text.
TEST(WorkflowStageText, PlaceholdersAreReplacedInTurnOverTheWholeText) {
  // A request id inside the user task is replaced too; a task naming {user_task} is not re-expanded.
  EXPECT_EQ(substitute_placeholders("do {user_task} for {req_id} in {workflow_id}", "{user_task} of {req_id}", "r1",
                                    "{req_id}"),
            "do {user_task} of r1 for r1 in {req_id}");
  // An empty task removes each occurrence of its placeholder, not just the first.
  EXPECT_EQ(substitute_placeholders("{user_task}{user_task}", "", "r", "w"), "");
}

// The limit counts characters, not bytes: the accented letter takes two bytes in UTF-8, so the
// longest text kept whole here is 8192 bytes.
TEST(WorkflowStageText, BoundaryKeeps4096Characters) {
  const std::string e_acute = "\u00e9";
  std::string exact;
  for (int i = 0; i < 4096; ++i) exact += e_acute;
  EXPECT_EQ(boundary_for_retry(exact), exact);
  // One character over the limit drops that character and appends the marker, so the result is
  // longer than 4096 characters.
  EXPECT_EQ(boundary_for_retry(exact + "z"), exact + "\n...[check boundary truncated]");
  EXPECT_EQ(boundary_for_retry(""), "");
}

// Fields that are not interpolated must come back unchanged, which is why whole gates are
// compared, including the script gate's number.
TEST(WorkflowStageText, InterpolateGateTouchesOnlyPathsNeedlesAndCommands) {
  auto sub = [](wf::Gate g) { return interpolate_gate(g, "T", "R", "W"); };
  EXPECT_EQ(sub(wf::FileExistsGate{"{req_id}/{workflow_id}"}), wf::Gate(wf::FileExistsGate{"R/W"}));
  EXPECT_EQ(sub(wf::FileContainsGate{"{req_id}.md", "{user_task}"}), wf::Gate(wf::FileContainsGate{"R.md", "T"}));
  EXPECT_EQ(sub(wf::ScriptGate{"run {req_id}", 2}), wf::Gate(wf::ScriptGate{"run R", 2}));
  // In a script the task text T itself never appears; a quoted environment variable takes its
  // place, while the request id is written in directly. Quotes tightly around the placeholder are
  // absorbed, so the bare, single-quoted and double-quoted forms give the same result. Single
  // quotes left in place would stop the shell from expanding the variable.
  EXPECT_EQ(sub(wf::ScriptGate{R"(check {user_task} '{user_task}' "{user_task}" "for {user_task}")", 0}),
            wf::Gate(wf::ScriptGate{
                R"(check "$MIRVAK_USER_TASK" "$MIRVAK_USER_TASK" "$MIRVAK_USER_TASK" "for "$MIRVAK_USER_TASK"")", 0}));
  // Each text field holds a placeholder, so the gate equals its input only if none of them is
  // touched.
  const wf::Gate tool = wf::ToolResultGate{"t_{req_id}", "{req_id}", {"{workflow_id}"}};
  EXPECT_EQ(sub(tool), tool);
  const wf::Gate op = wf::ScaffoldOperationGate{"op-{req_id}", wf::ScaffoldOperationStatus::Failed};
  EXPECT_EQ(sub(op), op);
}

// Without a contract the prompt comes first and sections are appended only when they have content.
TEST(WorkflowStageText, PromptWithoutContract) {
  WorkflowStage stage;
  stage.id = "s1";
  struct Case {
    std::string prompt;
    std::string task;
    std::optional<std::string> handoff;
    std::string expected;
  };
  // The task gets its own section only if the prompt does not already name {user_task}. Task and
  // handoff are trimmed first, so blank ones such as " \t" add no heading at all.
  const std::vector<Case> cases = {
      {"Plan {req_id}", "  Fix it \n", std::nullopt, "Plan R\n\n# Invocation task\n\nFix it"},
      {"Plan: {user_task}", "Fix it", std::nullopt, "Plan: Fix it"},
      {"Plan", " \t", std::nullopt, "Plan"},
      {"Plan", "", std::string("  {\"a\":1}\n"), "Plan\n\n# Verified prerequisite handoff\n\n{\"a\":1}"},
      {"Plan", "", std::string(" \n "), "Plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + "|" + c.task);
    EXPECT_EQ(render_stage_prompt(stage, c.prompt, c.task, "R", "W", c.handoff), c.expected);
  }
}

TEST(WorkflowStageText, PromptWithContractIsBuiltFromSections) {
  WorkflowStage stage;
  stage.id = "build";
  stage.gates = {wf::FileExistsGate{"a"}, wf::ScriptGate{"true", 0}};
  stage.contract = wf::StageContract{.task_input = wf::StageTaskInput::Inline,
                                     .workset = "core",
                                     .inputs = {"spec/{req_id}.md"},
                                     .outputs = {"src/a.rs", "src/b.rs"}};
  // The boundary lists declared paths as written, so {req_id} stays unexpanded here although the
  // action section is substituted. The gate count is 2 because the stage holds two gates.
  const std::string boundary =
      "# Current stage completion boundary\n\nStage: build\nTask input: inline\nWorkset: core\n"
      "Declared inputs: spec/{req_id}.md\nDeclared outputs: src/a.rs, src/b.rs\nDeterministic gates: 2\n"
      "Complete only this stage. Do not perform work reserved for another stage.";

  // The prompt does not name the task, so the task leads in a section of its own. It keeps its
  // outer spaces there, while the handoff " {} " is trimmed to "{}".
  EXPECT_EQ(render_stage_prompt(stage, "Build {workflow_id}", " Fix it ", "R", "W", std::string(" {} ")),
            "# Source requirement\n\n Fix it \n\n# Verified prerequisite handoff\n\n{}\n\n"
            "# Current stage action\n\nBuild W\n\n" +
                boundary);
  // Once the prompt places the task itself, the source section is dropped so the task is not given
  // twice.
  EXPECT_EQ(render_stage_prompt(stage, "Build: {user_task}", "Fix it", "R", "W", std::nullopt),
            "# Current stage action\n\nBuild: Fix it\n\n" + boundary);

  // With handoff input the task is withheld: its placeholder becomes empty, leaving "Build: .",
  // and no source section replaces it. Workset and outputs carry over from the stage set up above.
  stage.contract->task_input = wf::StageTaskInput::Handoff;
  // Empty inputs are shown as "(none)", so the line is kept rather than left out.
  stage.contract->inputs.clear();
  stage.gates.clear();
  EXPECT_EQ(render_stage_prompt(stage, "Build: {user_task}.", "Fix it", "R", "W", std::nullopt),
            "# Current stage action\n\nBuild: .\n\n# Current stage completion boundary\n\nStage: build\n"
            "Task input: handoff\nWorkset: core\nDeclared inputs: (none)\nDeclared outputs: src/a.rs, src/b.rs\n"
            "Deterministic gates: 0\nComplete only this stage. Do not perform work reserved for another stage.");
}

// Without a value both helpers return the prompt unchanged; otherwise they append a heading, the
// given text and fixed instructions, separated by blank lines.
TEST(WorkflowStageText, RepairBoundaryAndRestartContext) {
  EXPECT_EQ(append_repair_boundary("P", std::nullopt), "P");
  EXPECT_EQ(append_repair_boundary("P", std::string("gate X failed")),
            "P\n\n# Deterministic check boundary from the previous attempt\n\ngate X failed\n\nUse this failed "
            "gate as the completion boundary. Continue from the information already supplied to this stage, "
            "make the smallest stage-scoped correction that can satisfy it, and finish so the Workflow can rerun "
            "the same deterministic gate. Do not repeat an unchanged observation.");
  EXPECT_EQ(append_restart_context("P", std::nullopt), "P");
  EXPECT_EQ(append_restart_context("P", std::string("be strict")),
            "P\n\n# Retained acceptance feedback\n\nbe strict\n\nApply this feedback within the current stage "
            "and rerun its required acceptance gate.");
}

TEST(WorkflowStageText, GateFailureActionNames) {
  EXPECT_EQ(GateFailureAction::start_attempt(true).name(), "start_attempt");
  EXPECT_EQ(GateFailureAction::retry(2, false).name(), "retry");
  EXPECT_EQ(GateFailureAction::rollover().name(), "rollover");
  // Rollover and halt take no arguments, so their restart flag is set by the factory itself.
  EXPECT_TRUE(GateFailureAction::rollover().restart_session);
  EXPECT_EQ(GateFailureAction::halt().name(), "halt");
  EXPECT_FALSE(GateFailureAction::halt().restart_session);
}

}  // namespace
}  // namespace mirvak::kernel::engine
