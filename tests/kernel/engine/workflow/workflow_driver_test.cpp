// The stage driver against scripted executors: label trace, executor calls and outcome per scenario.
#include "kernel/engine/workflow/workflow_driver.hpp"

#include "kernel/engine/workflow/scripted_stage_executor.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

namespace mirvak::kernel::engine {
namespace {

namespace wf = model::workflow;
using test_support::ScriptedStageExecutor;
using Labels = std::vector<std::string>;

constexpr std::string_view kTask = "Fix it";
// Replaces {req_id} in file and script gates, so "out/{req_id}.txt" turns into "out/r-1.txt" in
// the interpolation test below.
constexpr std::string_view kReq = "r-1";

// A gate that expects exit code 0. The scripted executor logs it as "script:check s1:0" and
// answers with the next queued verdict, so the command is never run.
wf::Gate check(const std::string& id) { return wf::ScriptGate{"check " + id, 0}; }

// A stage with a prompt and exactly one script gate, so each judgement of it uses up one verdict.
// That is what lets a scenario's verdict list be read as one entry per judgement.
WorkflowStage prompted(std::string id) {
  WorkflowStage s;
  s.prompt = "Work on " + id;
  s.gates = {check(id)};
  // Has to come after the two uses of `id` above, since the move leaves the parameter without a
  // dependable value.
  s.id = std::move(id);
  return s;
}

// The maximum counts retries, not attempts: 1 allows a first attempt and one more, and 0 halts on
// the first failure although the stage is retryable. Without a value, the default maximum given to
// the driver applies.
WorkflowStage retryable(WorkflowStage s, std::optional<std::uint32_t> max = std::nullopt) {
  s.retryable = true;
  s.max_retries = max;
  return s;
}

// Adds a contract, which is judged after the gates have passed and does not draw on the script
// verdicts. `session` decides whether a retry continues the child (Continue) or restarts it
// (Fresh).
WorkflowStage with_contract(WorkflowStage s, wf::StageRetrySession session) {
  s.contract = wf::StageContract{.workset = "src", .retry_session = session};
  return s;
}

WorkflowIR ir_of(std::vector<WorkflowStage> stages) {
  WorkflowIR ir;
  // The same id is passed to render_stage_prompt and judge_all_gates below; expected prompts would
  // no longer match if it were changed here alone.
  ir.workflow_id = "wf";
  ir.stages = std::move(stages);
  return ir;
}

GateVerdict P() { return GateVerdict::pass(); }
GateVerdict F(std::string text) { return GateVerdict::fail(std::move(text)); }

// Fills in a resume record for one stage. The callback sets just the fields a scenario is about
// and the others keep their defaults, so a missing assignment such as continue_session is part of
// the case.
PendingStageResume pending(std::string stage_id, std::function<void(PendingStageResume&)> fill) {
  PendingStageResume p;
  p.stage_id = std::move(stage_id);
  fill(p);
  return p;
}

// One drive of the workflow with its scripted input and the expected results. `labels` is the
// driver's own trace and `calls` is what reached the executor; the two differ where a step, such
// as a skipped stage, involves no executor call.
struct Scenario {
  std::string name;
  std::vector<WorkflowStage> stages;
  // One verdict per script gate judged, in order. The list must be used up exactly, because the
  // runner also checks that none is left.
  std::vector<GateVerdict> verdicts;
  Labels labels;
  DriveOutcome outcome;
  /// Executor calls other than the script judgements.
  Labels calls;
  // Without a value the drive starts from the beginning; otherwise it carries the ids of completed
  // stages and, optionally, one pending stage.
  std::optional<DriveResume> resume = std::nullopt;
  // Runs after the verdicts have been loaded and before the drive, to script errors, exhaustion
  // flags or contract verdicts.
  std::function<void(ScriptedStageExecutor&)> setup = nullptr;
  // The retry limit for stages that set no max_retries of their own.
  std::uint32_t default_max = 1;
};

DriveOutcome halted(std::string stage, std::string reason) {
  return DriveOutcome::halted(std::move(stage), std::move(reason));
}

// The table goes from fresh runs to resumed ones. A retry shows up as "retry:s1:1", then
// "run_llm:s1", then "continue_llm:s1:1" or "restart_llm:s1:1", where the number is the retry
// index and not the attempt number.
std::vector<Scenario> scenarios() {
  const auto ok = DriveOutcome::completed();
  return {
      {"pass first time",
       {prompted("s1")},
       {P()},
       {"load_ir", "enter:s1", "run_llm:s1", "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]", "run:s1", "completed:s1"}},
      {"retry then pass",
       {retryable(prompted("s1"))},
       {F("A"), P()},
       {"load_ir", "enter:s1", "run_llm:s1", "retry:s1:1", "run_llm:s1", "continue_llm:s1:1", "gates_pass:s1",
        "completed"},
       ok,
       {"prepare:s1:[]", "run:s1", "gate_failed:s1:retry:1:A", "continue:s1", "completed:s1"}},
      {"gate-first skip",
       {[] {
         auto s = prompted("s1");
         // The gates are judged before any attempt. The one verdict is a pass, so there is no
         // "run:s1" call, yet the stage is still recorded as completed.
         s.gate_first = true;
         return s;
       }()},
       {P()},
       {"load_ir", "enter:s1", "gate_first_pass:s1", "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]", "completed:s1"}},
      {"gate-first failure leads to a first attempt",
       {[] {
         auto s = prompted("s1");
         // The same setting with a failing first verdict. The failure is recorded as start_attempt
         // rather than as a retry, so the stage gets its attempt although it is not retryable.
         s.gate_first = true;
         return s;
       }()},
       {F("A"), P()},
       {"load_ir", "enter:s1", "gate_first_fail:s1", "run_llm:s1", "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]", "gate_failed:s1:start_attempt:A", "run:s1", "completed:s1"}},
      {"not retryable halts on the first failure",
       {prompted("s1")},
       {F("A")},
       {"load_ir", "enter:s1", "run_llm:s1", "halt:s1"},
       halted("s1", "A"),
       {"prepare:s1:[]", "run:s1", "gate_failed:s1:halt:A"}},
      {"max_retries 0 halts on the first failure",
       {retryable(prompted("s1"), 0)},
       {F("A")},
       {"load_ir", "enter:s1", "run_llm:s1", "halt:s1"},
       halted("s1", "A"),
       {"prepare:s1:[]", "run:s1", "gate_failed:s1:halt:A"}},
      {"retries run out",
       {retryable(prompted("s1"))},
       {F("A"), F("B")},
       {"load_ir", "enter:s1", "run_llm:s1", "retry:s1:1", "run_llm:s1", "continue_llm:s1:1", "halt:s1"},
       halted("s1", "B"),
       {"prepare:s1:[]", "run:s1", "gate_failed:s1:retry:1:A", "continue:s1", "gate_failed:s1:halt:B"}},
      {"fresh retry session restarts the child",
       {with_contract(retryable(prompted("s1")), wf::StageRetrySession::Fresh)},
       {F("A"), P()},
       {"load_ir", "enter:s1", "run_llm:s1", "retry:s1:1", "restart_scheduled:s1:1", "run_llm:s1", "restart_llm:s1:1",
        "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]", "run:s1", "gate_failed:s1:retry:1:restart:A", "restart:s1", "contract:s1", "completed:s1"}},
      {"second unchanged boundary restarts; a new boundary resets the count",
       {[] {
         auto s = retryable(prompted("s1"), 3);
         // Traced with a limit of 2: the first A counts 1 and retry 1 continues; the second A
         // counts 2 and retry 2 restarts; B is a new text, so the count is back at 1 and retry 3
         // continues. The maximum of 3 leaves room for all of them.
         s.restart_after_unchanged_gate_failures = 2;
         return s;
       }()},
       {F("A"), F("A"), F("B"), P()},
       {"load_ir", "enter:s1", "run_llm:s1", "retry:s1:1", "run_llm:s1", "continue_llm:s1:1", "retry:s1:2",
        "restart_scheduled:s1:2", "run_llm:s1", "restart_llm:s1:2", "retry:s1:3", "run_llm:s1", "continue_llm:s1:3",
        "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]", "run:s1", "gate_failed:s1:retry:1:A", "continue:s1", "gate_failed:s1:retry:2:restart:A",
        "restart:s1", "gate_failed:s1:retry:3:B", "continue:s1", "completed:s1"}},
      {"a restart starts the unchanged count again",
       {[] {
         auto s = retryable(prompted("s1"), 4);
         // The third A in a row reaches the limit, so retry 3 restarts. The fourth A counts as 1
         // again and retry 4 continues; if the restart did not reset the count, it would stand at
         // 4 and force another restart.
         s.restart_after_unchanged_gate_failures = 3;
         return s;
       }()},
       {F("A"), F("A"), F("A"), F("A"), P()},
       {"load_ir", "enter:s1", "run_llm:s1", "retry:s1:1", "run_llm:s1", "continue_llm:s1:1", "retry:s1:2",
        "run_llm:s1", "continue_llm:s1:2", "retry:s1:3", "restart_scheduled:s1:3", "run_llm:s1", "restart_llm:s1:3",
        "retry:s1:4", "run_llm:s1", "continue_llm:s1:4", "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]", "run:s1", "gate_failed:s1:retry:1:A", "continue:s1", "gate_failed:s1:retry:2:A", "continue:s1",
        "gate_failed:s1:retry:3:restart:A", "restart:s1", "gate_failed:s1:retry:4:A", "continue:s1", "completed:s1"}},
      {"rollover after the retries are spent",
       {retryable(prompted("s1"))},
       {F("A"), F("B"), P()},
       {"load_ir", "enter:s1", "run_llm:s1", "retry:s1:1", "run_llm:s1", "continue_llm:s1:1", "attempt_rollover:s1",
        "run_llm:s1", "restart_llm:s1:1", "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]", "run:s1", "gate_failed:s1:retry:1:A", "continue:s1", "gate_failed:s1:rollover:restart:B",
        "restart:s1", "completed:s1"},
       std::nullopt,
       [](ScriptedStageExecutor& e) {
         // The first attempt is not exhausted, so A leads to the ordinary retry 1. The second is,
         // so B causes a rollover where "retries run out" halts. The rollover uses up no retry:
         // the restart label still carries index 1.
         e.exhausted = {false, true, false};
       }},
      {"attempt error halts",
       {prompted("s1")},
       {},
       {"load_ir", "enter:s1", "run_llm:s1", "stage_error:s1"},
       halted("s1", "provider down"),
       {"prepare:s1:[]", "run:s1"},
       std::nullopt,
       [](ScriptedStageExecutor& e) { e.attempt_errors[1] = "provider down"; }},
      {"unmet precondition halts",
       {[] {
         auto s = prompted("s2");
         // No stage s1 has been completed, and the check comes before prepare_stage, which is why
         // the expected executor calls are empty.
         s.preconditions = {"s1"};
         return s;
       }()},
       {},
       {"load_ir", "enter:s2", "precondition_halt:s2"},
       halted("s2", "precondition 's1' not completed"),
       {}},
      {"completed stage is skipped although its precondition is unmet",
       {[] {
          auto s = prompted("s1");
          // "zz" is completed nowhere. It does no harm because s1 is listed as completed in the
          // resume, and that is looked at before the preconditions.
          s.preconditions = {"zz"};
          return s;
        }(),
        [] {
          auto s = prompted("s2");
          // Met by the completion carried in the resume, not by a run of s1. The same list reaches
          // prepare_stage, hence "prepare:s2:[s1]".
          s.preconditions = {"s1"};
          return s;
        }()},
       {P()},
       {"load_ir", "skip_completed:s1", "enter:s2", "run_llm:s2", "gates_pass:s2", "completed"},
       ok,
       {"prepare:s2:[s1]", "run:s2", "completed:s2"},
       DriveResume{{"s1"}, std::nullopt}},
      {"prepare failure halts",
       {prompted("s1")},
       {},
       {"load_ir", "enter:s1", "stage_prepare_halt:s1"},
       halted("s1", "no scaffold"),
       {"prepare:s1:[]"},
       std::nullopt,
       [](ScriptedStageExecutor& e) { e.prepare_error = "no scaffold"; }},
      {"gate-only stage without gates passes at once",
       {[] {
         WorkflowStage s;
         s.id = "g";
         // The missing prompt takes precedence over this flag: the trace shows "gate_only:g" and
         // no gate_first label.
         s.gate_first = true;
         return s;
       }()},
       {},
       {"load_ir", "enter:g", "gate_only:g", "gates_pass:g", "completed"},
       ok,
       {"prepare:g:[]", "completed:g"}},
      {"gate-only stage retries by judging again",
       {[] {
         auto s = retryable(prompted("g"));
         // Without a prompt there is nothing to run, so a retry goes straight back to judging the
         // gates. It still counts as retry 1 and is recorded as such, but no continue or restart
         // call follows.
         s.prompt.reset();
         return s;
       }()},
       {F("A"), P()},
       {"load_ir", "enter:g", "gate_only:g", "retry:g:1", "gate_only:g", "gates_pass:g", "completed"},
       ok,
       {"prepare:g:[]", "gate_failed:g:retry:1:A", "completed:g"}},
      {"stage without gates or contract passes after its first attempt",
       {[] {
         auto s = prompted("s1");
         // With nothing left to judge, finishing the attempt is enough to pass. The verdict list
         // is empty for the same reason.
         s.gates.clear();
         return s;
       }()},
       {},
       {"load_ir", "enter:s1", "run_llm:s1", "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]", "run:s1", "completed:s1"}},
      {"a judge error is a failure with a fixed text",
       {prompted("s1")},
       {GateVerdict::error("spawn exploded")},
       {"load_ir", "enter:s1", "run_llm:s1", "halt:s1"},
       halted("s1", "workflow gate could not be judged"),
       {"prepare:s1:[]", "run:s1", "gate_failed:s1:halt:workflow gate could not be judged"}},
      {"a contract judge error is a failure with a fixed text",
       {with_contract(prompted("s1"), wf::StageRetrySession::Continue)},
       {P()},
       {"load_ir", "enter:s1", "run_llm:s1", "halt:s1"},
       halted("s1", "workflow stage contract could not be judged"),
       {"prepare:s1:[]", "run:s1", "contract:s1", "gate_failed:s1:halt:workflow stage contract could not be judged"},
       std::nullopt,
       [](ScriptedStageExecutor& e) { e.contract_verdicts = {GateVerdict::error("io")}; }},
      {"a failing contract ends the judgement with its text",
       {with_contract(retryable(prompted("s1")), wf::StageRetrySession::Continue)},
       {P(), P()},
       {"load_ir", "enter:s1", "run_llm:s1", "retry:s1:1", "run_llm:s1", "continue_llm:s1:1", "gates_pass:s1",
        "completed"},
       ok,
       {"prepare:s1:[]", "run:s1", "contract:s1", "gate_failed:s1:retry:1:output empty", "continue:s1", "contract:s1",
        "completed:s1"},
       std::nullopt,
       [](ScriptedStageExecutor& e) { e.contract_verdicts = {F("output empty")}; }},
      {"recorded terminal halt stops before any judgement",
       {prompted("s1")},
       {},
       {"load_ir", "enter:s1", "post_attempt_terminal_halt:s1"},
       halted("s1", "operator stopped"),
       {"prepare:s1:[]:resuming"},
       DriveResume{{},
                   pending("s1",
                           [](auto& p) {
                             // The recorded halt wins over the other two fields, which would each
                             // lead to a judgement by themselves. The stage is still prepared, but
                             // no verdict is asked for and the halt text becomes the outcome.
                             p.terminal_halt = "operator stopped";
                             p.judge_before_attempt = true;
                             p.boundary = "x";
                           })}},
      {"finished attempt is judged first and passes",
       {prompted("s1")},
       {P()},
       {"load_ir", "enter:s1", "post_attempt_gates_pass:s1", "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]:resuming", "completed:s1"},
       DriveResume{{}, pending("s1", [](auto& p) { p.judge_before_attempt = true; })}},
      {"finished exhausted attempt rolls over",
       {prompted("s1")},
       {F("A"), P()},
       {"load_ir", "enter:s1", "post_attempt_gates_fail:s1", "attempt_rollover:s1", "run_llm:s1", "restart_llm:s1:0",
        "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]:resuming", "gate_failed:s1:rollover:restart:A", "restart:s1", "completed:s1"},
       DriveResume{{},
                   pending("s1",
                           [](auto& p) {
                             p.judge_before_attempt = true;
                             // Exhaustion carried over from before the resume leads to a rollover
                             // even though the stage is not retryable. No retry has been counted,
                             // so the label reads "restart_llm:s1:0".
                             p.attempt_exhausted = true;
                           })}},
      {"finished attempt retries from the carried index",
       {retryable(prompted("s1"), 2)},
       {F("A"), P()},
       {"load_ir", "enter:s1", "post_attempt_gates_fail:s1", "retry:s1:2", "run_llm:s1", "continue_llm:s1:2",
        "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]:resuming", "gate_failed:s1:retry:2:A", "continue:s1", "completed:s1"},
       DriveResume{{},
                   pending("s1",
                           [](auto& p) {
                             p.judge_before_attempt = true;
                             // One retry was spent before the resume, so the failure leads to
                             // retry 2, the last one that max_retries 2 allows.
                             p.retry_index = 1;
                             p.continue_session = true;
                             p.continuation = "ignored once judged";
                           })}},
      {"finished attempt out of retries halts",
       {retryable(prompted("s1"))},
       {F("A")},
       {"load_ir", "enter:s1", "post_attempt_gates_fail:s1", "halt:s1"},
       halted("s1", "A"),
       {"prepare:s1:[]:resuming", "gate_failed:s1:halt:A"},
       DriveResume{{},
                   pending("s1",
                           [](auto& p) {
                             p.judge_before_attempt = true;
                             // The single retry of the default maximum is already spent, so the
                             // failed judgement halts the stage without another attempt.
                             p.retry_index = 1;
                           })}},
      {"carried boundary is judged first, then the child continues",
       {prompted("s1")},
       {F("A"), P()},
       {"load_ir", "enter:s1", "gate_first_fail:s1", "run_llm:s1", "resume_llm:s1", "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]:resuming", "gate_failed:s1:start_attempt:A", "continue:s1", "completed:s1"},
       DriveResume{{},
                   pending("s1",
                           [](auto& p) {
                             // A boundary without judge_before_attempt makes the driver judge
                             // first as if the stage were gate_first, and the failure is recorded
                             // as start_attempt. With continue_session set the child is continued;
                             // the next scenario leaves it unset and gets a restart.
                             p.boundary = "old";
                             p.continue_session = true;
                             p.continuation = "keep going";
                           })}},
      {"carried boundary without a retained child restarts it",
       {prompted("s1")},
       {F("A"), P()},
       {"load_ir", "enter:s1", "gate_first_fail:s1", "run_llm:s1", "resume_restart_llm:s1", "gates_pass:s1",
        "completed"},
       ok,
       {"prepare:s1:[]:resuming", "gate_failed:s1:start_attempt:restart:A", "restart:s1", "completed:s1"},
       DriveResume{{}, pending("s1", [](auto& p) { p.boundary = "old"; })}},
      {"pending stage applies only to its own stage",
       {prompted("s1"), prompted("s2")},
       {P(), P()},
       {"load_ir", "enter:s1", "run_llm:s1", "gates_pass:s1", "enter:s2", "run_llm:s2", "resume_llm:s2",
        "gates_pass:s2", "completed"},
       ok,
       {"prepare:s1:[]", "run:s1", "completed:s1", "prepare:s2:[s1]:resuming", "continue:s2", "completed:s2"},
       DriveResume{{}, pending("s2", [](auto& p) { p.continue_session = true; })}},
      {"failure to record a completion halts without a label",
       {prompted("s1")},
       {P()},
       {"load_ir", "enter:s1", "run_llm:s1", "gates_pass:s1"},
       halted("s1", "disk full"),
       {"prepare:s1:[]", "run:s1", "completed:s1"},
       std::nullopt,
       [](ScriptedStageExecutor& e) { e.record_completed_error = "disk full"; }},
      {"failure to record a gate failure halts without a label",
       {retryable(prompted("s1"))},
       {F("A")},
       {"load_ir", "enter:s1", "run_llm:s1"},
       halted("s1", "journal gone"),
       {"prepare:s1:[]", "run:s1", "gate_failed:s1:retry:1:A"},
       std::nullopt,
       [](ScriptedStageExecutor& e) { e.record_gate_failure_error = "journal gone"; }},
      {"stages in order, with a skill",
       {[] {
          auto s = prompted("s1");
          // A skill adds a "load_skill" label between entering the stage and running it, but no
          // executor call.
          s.skill = "review";
          return s;
        }(),
        [] {
          auto s = prompted("s2");
          // Met during this drive: s1 was completed just before, so it also appears in the list
          // handed to the preparation of s2.
          s.preconditions = {"s1"};
          return s;
        }()},
       {P(), P()},
       {"load_ir", "enter:s1", "load_skill:review", "run_llm:s1", "gates_pass:s1", "enter:s2", "run_llm:s2",
        "gates_pass:s2", "completed"},
       ok,
       {"prepare:s1:[]", "run:s1", "completed:s1", "prepare:s2:[s1]", "run:s2", "completed:s2"}},
      {"default maximum applies without max_retries",
       {retryable(prompted("s1"))},
       {F("A"), F("B"), P()},
       {"load_ir", "enter:s1", "run_llm:s1", "retry:s1:1", "run_llm:s1", "continue_llm:s1:1", "retry:s1:2",
        "run_llm:s1", "continue_llm:s1:2", "gates_pass:s1", "completed"},
       ok,
       {"prepare:s1:[]", "run:s1", "gate_failed:s1:retry:1:A", "continue:s1", "gate_failed:s1:retry:2:B", "continue:s1",
        "completed:s1"},
       std::nullopt,
       nullptr,
       2},
  };
}

TEST(WorkflowDriver, ScenarioTable) {
  for (const auto& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    ScriptedStageExecutor executor;
    // Each scenario gets a new executor, so verdicts, flags and the attempt counter never carry
    // over from one row to the next.
    executor.verdicts.assign(sc.verdicts.begin(), sc.verdicts.end());
    if (sc.setup) sc.setup(executor);
    DriveTrace trace;
    auto outcome = drive_resumable(ir_of(sc.stages), kTask, kReq, executor, sc.default_max, trace, sc.resume);
    EXPECT_EQ(trace.labels, sc.labels);
    EXPECT_EQ(outcome, sc.outcome);
    Labels calls;
    for (const auto& c : executor.calls) {
      // Script judgements are left out to keep the table short; how many took place is still
      // covered by the check for unused verdicts below.
      if (!c.starts_with("script:")) calls.push_back(c);
    }
    EXPECT_EQ(calls, sc.calls);
    // Catches a driver that judges less often than the scenario expects, which the filtered call
    // list would not show.
    EXPECT_TRUE(executor.verdicts.empty()) << "unused verdicts: " << executor.verdicts.size();
  }
}

// Expected prompts are put together with the driver's own helpers. The test therefore fixes which
// parts are combined and in which order, not their wording.
TEST(WorkflowDriver, AttemptPromptsCarryTheBoundaryAndResumeTexts) {
  const std::string rendered = render_stage_prompt(prompted("s1"), "Work on s1", kTask, kReq, "wf", std::nullopt);
  // Far longer than a usual gate message, so the retry prompt has to go through boundary_for_retry
  // to match.
  const std::string long_failure(5000, 'x');

  {
    SCOPED_TRACE("a retry gets the bounded failure text");
    ScriptedStageExecutor executor;
    executor.verdicts = {F(long_failure), P()};
    DriveTrace trace;
    (void)drive_resumable(ir_of({retryable(prompted("s1"))}), kTask, kReq, executor, 1, trace, std::nullopt);
    ASSERT_EQ(executor.prompts.size(), 2u);
    EXPECT_EQ(executor.prompts[0], rendered);
    EXPECT_EQ(executor.prompts[1], append_repair_boundary(rendered, boundary_for_retry(long_failure)));
  }
  {
    SCOPED_TRACE("a continued child gets the trimmed continuation");
    ScriptedStageExecutor executor;
    executor.verdicts = {F("A"), P()};
    DriveTrace trace;
    DriveResume resume{{}, pending("s1", [](auto& p) {
                         // "old" merely triggers a judgement before the attempt. That judgement
                         // fails with "A", and the new text replaces the old one in the prompt.
                         p.boundary = "old";
                         p.continue_session = true;
                         p.continuation = "  keep going \n";
                       })};
    (void)drive_resumable(ir_of({prompted("s1")}), kTask, kReq, executor, 1, trace, resume);
    ASSERT_EQ(executor.prompts.size(), 1u);
    // A continued child is sent the continuation in place of the rendered stage prompt, with
    // surrounding whitespace removed and the new boundary appended.
    EXPECT_EQ(executor.prompts[0], append_repair_boundary("keep going", std::string("A")));
  }
  {
    SCOPED_TRACE("an empty continuation falls back to the stage prompt");
    ScriptedStageExecutor executor;
    // With no carried boundary nothing is judged before the attempt, so this one verdict belongs
    // to the judgement after it.
    executor.verdicts = {P()};
    DriveTrace trace;
    DriveResume resume{{}, pending("s1", [](auto& p) {
                         p.continue_session = true;
                         // Only whitespace, so nothing remains after trimming and the rendered
                         // stage prompt is used instead.
                         p.continuation = " \t";
                       })};
    (void)drive_resumable(ir_of({prompted("s1")}), kTask, kReq, executor, 1, trace, resume);
    ASSERT_EQ(executor.prompts.size(), 1u);
    EXPECT_EQ(executor.prompts[0], rendered);
  }
  {
    SCOPED_TRACE("a restarted child gets the stage prompt, boundary and retained feedback");
    ScriptedStageExecutor executor;
    executor.verdicts = {F("A"), P()};
    DriveTrace trace;
    DriveResume resume{{}, pending("s1", [](auto& p) {
                         p.boundary = "old";
                         // continue_session is not set, so the child is restarted and needs the
                         // full stage prompt again; this text must not appear in it.
                         p.continuation = "ignored on restart";
                         p.acceptance_feedback = "tighten the parser";
                       })};
    (void)drive_resumable(ir_of({prompted("s1")}), kTask, kReq, executor, 1, trace, resume);
    ASSERT_EQ(executor.prompts.size(), 1u);
    // The order matters: the boundary is appended to the stage prompt first, and the acceptance
    // feedback goes around that result.
    EXPECT_EQ(executor.prompts[0],
              append_restart_context(append_repair_boundary(rendered, std::string("A")), "tighten the parser"));
  }
}

TEST(WorkflowDriver, GatesAreInterpolatedAndFileGatesSeeTheWorkspace) {
  test_support::TempDir dir;
  WorkflowStage stage = retryable(prompted("s1"));
  // In the script gate both placeholders are replaced. The expected call "script:test -s
  // out/r-1.txt # wf:3" ends in ":3" because the executor logs the expected exit code after the
  // command.
  stage.gates = {wf::FileExistsGate{"out/{req_id}.txt"}, wf::ScriptGate{"test -s out/{req_id}.txt # {workflow_id}", 3},
                 wf::ToolResultGate{"cargo_{req_id}", "{req_id}", {}}};
  ScriptedStageExecutor executor;
  // File gates are judged against this directory rather than by queued verdicts, so it has to
  // exist and be writable for the test.
  executor.root = dir.path();
  // Two verdicts are enough for three gates and two judgements: the first judgement stops at the
  // missing file, and the second asks the executor only about the script and tool_result gates.
  executor.verdicts = {P(), P()};
  executor.on_attempt = [&](int attempt) {
    // The file is created during the second attempt, before its gates are judged. The first
    // judgement thus fails on the missing file and the second finds it.
    if (attempt == 2) (void)dir.write("out/r-1.txt", "done");
  };
  DriveTrace trace;
  auto outcome = drive_resumable(ir_of({stage}), kTask, kReq, executor, 1, trace, std::nullopt);
  EXPECT_EQ(outcome, DriveOutcome::completed());
  EXPECT_EQ(trace.labels, (Labels{"load_ir", "enter:s1", "run_llm:s1", "retry:s1:1", "run_llm:s1", "continue_llm:s1:1",
                                  "gates_pass:s1", "completed"}));
  // The file gate failed the first time, so only the second judgement reached the other gates; the
  // tool_result gate is used as written.
  EXPECT_EQ(
      executor.calls,
      (Labels{"prepare:s1:[]", "run:s1", "gate_failed:s1:retry:1:file_exists: 'out/r-1.txt' not found", "continue:s1",
              "script:test -s out/r-1.txt # wf:3", "tool_result:cargo_{req_id}:{req_id}", "completed:s1"}));
}

TEST(WorkflowDriver, JudgeAllGatesStopsAtTheFirstFailure) {
  WorkflowStage stage = with_contract(prompted("s1"), wf::StageRetrySession::Continue);
  stage.gates = {check("a"), check("b"), check("c")};
  ScriptedStageExecutor executor;
  // The third verdict is there so that a wrongly continued judgement would find a pass; the call
  // list then shows that neither gate c nor the contract was reached.
  executor.verdicts = {P(), F("b failed"), P()};
  EXPECT_EQ(judge_all_gates(stage, executor, kTask, kReq, "wf"), std::optional<std::string>("b failed"));
  EXPECT_EQ(executor.calls, (Labels{"script:check a:0", "script:check b:0"}));

  executor.calls.clear();
  // The assignment also discards the verdict left over from the first part.
  executor.verdicts = {P(), P(), P()};
  // No value means that everything passed. The contract comes last and passes because no contract
  // verdict is queued.
  EXPECT_EQ(judge_all_gates(stage, executor, kTask, kReq, "wf"), std::nullopt);
  EXPECT_EQ(executor.calls, (Labels{"script:check a:0", "script:check b:0", "script:check c:0", "contract:s1"}));
}

}  // namespace
}  // namespace mirvak::kernel::engine
