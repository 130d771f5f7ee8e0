// One model attempt of a stage: the child's texts and policy, its run on a thread of its own with its
// own single-threaded scheduler, and its journal read back into the executor's accounting.
#include "app/workflow_run/stage_executor.hpp"

#include <iostream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/sub_agent/project_tool_scope.hpp"
#include "app/sub_agent/sub_agent_runner.hpp"
#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/workflow_report.hpp"
#include "kernel/util/saturating.hpp"
#include "kernel/async/scheduler.hpp"
#include "kernel/engine/tool_runtime/ctx.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/tools/workspace_file.hpp"
#include "kernel/ports/id_generator.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;
using sub_agent::SubAgentTermination;

namespace {

// The cast goes by number, so both enums must list the same enumerators in the same order. One
// inserted or moved in just one of them would compile and put a wrong termination into the
// journal's attempt fact.
wf::SubAgentTermination record_termination(SubAgentTermination t) {
  return static_cast<wf::SubAgentTermination>(static_cast<int>(t));
}

std::string paths_json(const std::vector<std::string>& paths) {
  auto text = kernel::json::value_text(nlohmann::json(paths));
  return text ? *text : "[]";
}

// Past this a SKILL.md is not loaded; the prompt it would open is no place for more.
constexpr std::uint64_t kMaxSkillBytes = 1024 * 1024;

// A stage can rewrite the skills of later stages: SKILL.md is read as every workspace file is, so a
// link out of the workspace or a FIFO put in its place loads nothing, and says so.
std::optional<std::string> read_skill(const fs::path& workspace, const std::string& stage_id,
                                      const std::string& skill) {
  const std::string relative = "skills/" + skill + "/SKILL.md";
  auto text = kernel::tools::read_workspace_file(workspace.string(), relative, kMaxSkillBytes);
  if (text) return std::move(*text);
  if (!text.error().missing()) {
    std::cerr << terminal_safe("[workflow_run] stage '" + stage_id + "' skill '" + skill + "' not loaded: " + relative +
                               ": " + text.error().text)
              << "\n";
    std::cerr.flush();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HeadlessStageExecutor::last_model_error() const {
  if (outcomes_.empty()) return std::nullopt;
  return outcomes_.back().model_error;
}

// Both paths yield an error, so callers can return the result directly; when the fact cannot be
// written, the write's own message replaces the stage's text.
std::unexpected<std::string> HeadlessStageExecutor::stage_error(const WorkflowStage& stage, const std::string& text) {
  if (auto written = write_fact("stage_error", stage.id, text); !written)
    return std::unexpected(written.error().message());
  return std::unexpected(text);
}

std::expected<void, std::string> HeadlessStageExecutor::run_stage(const WorkflowStage& stage,
                                                                  const std::string& prompt) {
  return run_child_attempt(stage, prompt, std::nullopt, /*restart=*/false);
}

// Opens a child with a new session id, as run_stage does. It differs in the fact written and in
// leaving out the provenance paragraph; the skill text goes in again.
std::expected<void, std::string> HeadlessStageExecutor::restart_stage(const WorkflowStage& stage,
                                                                      const std::string& prompt) {
  return run_child_attempt(stage, prompt, std::nullopt, /*restart=*/true);
}

// Needs a child kept for the stage, either from retained_children in create or from an earlier
// attempt whose journal was read. Without one it fails before a thread is started.
std::expected<void, std::string> HeadlessStageExecutor::continue_stage(const WorkflowStage& stage,
                                                                       const std::string& prompt) {
  auto retained = retained_child(stage.id);
  if (!retained) {
    const std::string text = "cannot continue Workflow stage '" + stage.id + "': no completed Sub-Agent session";
    AttemptOutcome outcome{stage.id, prompt, stage.skill, "", std::nullopt, text};
    outcomes_.push_back(std::move(outcome));
    return stage_error(stage, text);
  }
  return run_child_attempt(stage, prompt, std::move(retained), /*restart=*/false);
}

// Wraps child_attempt_steps so that its many early returns need no bookkeeping of their own: the
// steps fill the outcome as they go, and whatever it holds by then is pushed to outcomes_.
std::expected<void, std::string> HeadlessStageExecutor::run_child_attempt(const WorkflowStage& stage,
                                                                          const std::string& prompt,
                                                                          std::optional<std::string> continue_child,
                                                                          bool restart) {
  AttemptOutcome outcome;
  outcome.stage_id = stage.id;
  outcome.skill = stage.skill;
  if (withdrawn_) {
    // Nothing more runs under an approval that a stage's change withdrew.
    outcome.error = *withdrawn_;
    outcomes_.push_back(std::move(outcome));
    return stage_error(stage, *withdrawn_);
  }
  // Marked before the steps and not after: an attempt that fails halfway may already have changed
  // the workspace, and stage_overstepped compares nothing while unjudged_ is false.
  stage_ran();
  auto done = child_attempt_steps(stage, prompt, continue_child, restart, outcome);
  if (!done) outcome.error = done.error();
  outcomes_.push_back(std::move(outcome));
  return done;
}

// The order matters. The entry fact, the contract check, the policy and the turn budget come
// first, so a refusal costs no model turn. The child then runs, its journal is read from the last
// cursor, and the attempt is recorded before the verdict is formed; a failed attempt thus still
// counts its turns, its metrics and its index.
std::expected<void, std::string> HeadlessStageExecutor::child_attempt_steps(
    const WorkflowStage& stage, const std::string& prompt, const std::optional<std::string>& continue_child,
    bool restart, AttemptOutcome& outcome) {
  // Cleared at once, so that a return before the child's journal is read leaves no tool record of
  // an earlier attempt for judge_tool_result to pass on.
  current_records_ = std::vector<StageToolRecord>{};
  last_exhausted_ = false;
  // A stopped run makes no attempt more: the journal ends where it stopped.
  if (cancel_.is_cancelled()) return std::unexpected(std::string(kRunInterrupted));
  const bool continuing = continue_child.has_value();
  // A continued child keeps its id, so its journal also holds earlier attempts and child_cursor_
  // must tell the new entries apart. A first run and a restart draw a new id.
  const std::string child_id = continuing ? *continue_child : kernel::ports::UuidIdGen().next();
  outcome.child_session_id = child_id;

  std::string text;
  // A continued session had its chance to load the skill when it was opened. In a new one the
  // order is SKILL.md, the stage's prompt, then the provenance paragraph on a first run.
  if (!continuing && stage.skill) {
    if (auto skill = read_skill(inputs_.workspace, stage.id, *stage.skill)) {
      text = "# SKILL.md (load first)\n\n" + *skill + "\n\n# Stage task\n\n";
    }
  }
  text += prompt;
  if (!continuing && !restart) {
    text += "\n\n# Mirvak execution provenance\n\nWorkflow parent session ID: " + inputs_.parent_session_id +
            "\nStage child session ID: " + child_id;
  }
  outcome.prompt = text;

  if (continuing) {
    if (auto w = write_fact("continue_stage", stage.id, child_id); !w) return std::unexpected(w.error().message());
  } else if (restart) {
    if (auto w = write_fact("restart_stage", stage.id); !w) return std::unexpected(w.error().message());
  } else {
    if (auto w = write_fact("enter_stage", stage.id); !w) return std::unexpected(w.error().message());
    if (stage.skill) {
      if (auto w = write_fact("load_skill", stage.id, *stage.skill); !w) return std::unexpected(w.error().message());
    }
  }

  const auto* contract = inputs_.contract ? &*inputs_.contract : nullptr;
  if (contract != nullptr) {
    // An earlier stage may have changed the contract since it was read. Checking now keeps the
    // policy below from resting on rules the workspace no longer declares.
    if (auto valid = contract->revalidate(inputs_.workspace); !valid) {
      if (auto w = write_fact("scaffold_preflight_failed", stage.id, valid.error().message()); !w)
        return std::unexpected(w.error().message());
      return std::unexpected(valid.error().message());
    }
  }

  // The scaffold policy, the stage's scoped tools and the context the child reads beside its prompt.
  std::shared_ptr<kernel::ports::PolicyPort> policy;
  std::optional<sub_agent::SubAgentProjectToolInputs> tool_inputs;
  std::optional<std::string> context;
  auto policy_failed = [&](const std::string& why) -> std::unexpected<std::string> {
    if (auto w = write_fact("scaffold_policy_failed", stage.id, why); !w) return std::unexpected(w.error().message());
    return std::unexpected(why);
  };
  const auto& frozen = freeze_.frozen();
  if (!stage.contract && frozen) {
    // Every child of the run is offered the workflow-wide tool set; the stage's own policy decides
    // which of them run. Stages without a contract (schema 1) have no workset, so their file tools
    // keep their plain form, as in every other child of such a run.
    sub_agent::SubAgentProjectToolInputs project;
    project.declared_policy = frozen->profile;
    tool_inputs = std::move(project);
  }
  // With no scaffold contract, a stage that has its own contract is refused and a plain one runs
  // with a null policy. With one, a plain stage gets the contract's mutation policy and a
  // contracted stage a policy built for its workset.
  if (contract == nullptr) {
    if (stage.contract) {
      return policy_failed("Workflow stage '" + stage.id + "' v2 contract requires a validated Scaffold Contract");
    }
  } else if (!stage.contract) {
    auto made = contract->mutation_policy(inputs_.workspace);
    if (!made) return policy_failed(made.error().message());
    policy = std::make_shared<scaffold_contract::ScaffoldMutationPolicy>(std::move(*made));
    context = contract->rendered_context();
  } else {
    const bool with_source =
        stage.tool_policy == wf::StageToolPolicy::FileOnly && stage.contract->task_input == wf::StageTaskInput::Inline;
    auto stage_policy =
        with_source
            ? contract->stage_policy_with_source_named_file_workset(
                  inputs_.workspace, stage.contract->workset, inputs_.req_id, inputs_.workflow_id, inputs_.user_task)
            : contract->stage_policy_with_resolved_workset(inputs_.workspace, stage.contract->workset, inputs_.req_id,
                                                           inputs_.workflow_id);
    if (!stage_policy) return policy_failed(stage_policy.error().message());
    std::vector<std::string> outputs;
    // Each declared output is tried against the policy as a write_file call before the child
    // starts. A decision other than Allow ends the attempt, because the child would spend its
    // turns on an output it may not write.
    for (const auto& declared : stage.contract->outputs) {
      const std::string output = substituted(declared);
      const auto decision = stage_policy->policy.decide_action("write_file", nlohmann::json{{"path", output}});
      if (!std::holds_alternative<kernel::engine::tool_runtime::policy::Allow>(decision)) {
        return policy_failed("Workflow stage '" + stage.id + "' declared output '" + output +
                             "' is not eligible for its resolved write Policy");
      }
      outputs.push_back(output);
    }
    auto scope = sub_agent::ProjectToolScope::try_new_with_outputs(stage_policy->workset, outputs);
    if (!scope) return policy_failed(scope.error().message());
    sub_agent::SubAgentProjectToolInputs project;
    project.stage_scope = std::move(*scope);
    if (frozen) {
      project.declared_policy = frozen->profile;
      if (frozen->scope) {
        auto shared = sub_agent::ProjectToolScope::try_new(*frozen->scope);
        if (!shared) return policy_failed(shared.error().message());
        project.contract_scope = std::move(*shared);
      }
    }
    tool_inputs = std::move(project);
    context = contract->rendered_context() + "\n\n# Current Workflow stage contract\n\nStage: " + stage.id +
              "\nTask input: " + std::string(wf::stage_task_input_name(stage.contract->task_input)) +
              "\nStatic Tool profile: " + std::string(wf::stage_tool_policy_name(stage.tool_policy)) +
              "\nWorkset: " + stage_policy->workset.id + "\nRead paths: " + paths_json(stage_policy->workset.read) +
              "\nWrite paths: " + paths_json(stage_policy->workset.write) +
              "\nGit commits are owned by the Workflow host and outer delivery process.";
    // Moved out last: the output checks, the scope and the context text above still read
    // stage_policy.
    policy = std::make_shared<scaffold_contract::ScaffoldMutationPolicy>(std::move(stage_policy->policy));
  }

  if (!continuing) {
    if (auto w = write_fact("sub_agent_started", stage.id, child_id); !w) return std::unexpected(w.error().message());
  }
  if (auto w = write_fact("llm_request", stage.id); !w) return std::unexpected(w.error().message());

  auto& state = stages_[stage.id];
  const std::uint32_t used = state.turns_used;
  // The attempt's own limit, cut to what is left of the stage's total. With attempt_max_turns 8,
  // max_turns 20 and 15 turns used, limit starts at 8 and ends at min(8, 5) = 5. With no attempt
  // limit it starts at 20 and also ends at 5. With neither set, 0 is passed on.
  std::uint32_t limit = 0;
  if (stage.contract && stage.contract->attempt_max_turns) {
    limit = *stage.contract->attempt_max_turns;
  } else if (stage.max_turns) {
    limit = *stage.max_turns;
  }
  if (stage.max_turns) {
    // Must come before the subtraction below, which is unsigned: 21 turns used of 20 would wrap to
    // a huge allowance. The count includes turns that create read back from the journals.
    if (used >= *stage.max_turns) {
      return stage_error(
          stage, "Workflow stage '" + stage.id + "' exhausted its total max_turns=" + std::to_string(*stage.max_turns));
    }
    limit = std::min(limit == 0 ? *stage.max_turns : limit, *stage.max_turns - used);
  }

  sub_agent::SubAgentRunOptions options;
  options.req_id = inputs_.req_id;
  options.prompt = text;
  options.home = inputs_.home;
  options.workspace = inputs_.workspace;
  options.model = inputs_.run.model;
  options.provider = inputs_.run.provider;
  options.context = inputs_.run.context;
  options.tools = inputs_.run.tools;
  options.sub_session_id = child_id;
  options.sub_skill = stage.skill;
  options.stage_id = stage.id;
  options.parent_session_id = inputs_.parent_session_id;
  options.cancellation = cancel_;
  options.max_concurrency = 1;
  options.max_turns = limit;
  options.stage_fixed_value = sub_agent::kStageChildFixedValue;
  options.extra_system_prompt = context;
  options.project_tool_inputs = tool_inputs;
  options.stage_tool_policy = stage.tool_policy;
  options.action_policy = policy;
  options.output_sink = inputs_.stage_output;

  // The child runs on a thread of its own; this thread waits for it.
  std::expected<sub_agent::SubAgentRunResult, std::string> ran = std::unexpected(std::string("sub-agent did not run"));
  {
    auto runtime = kernel::async::ThreadRuntime::start();
    if (!runtime) {
      ran = std::unexpected(runtime.error());
    } else {
      // An exception leaving this method would skip the push to outcomes_ in run_child_attempt, so
      // one thrown by the child's run becomes an ordinary error text and is journaled as
      // stage_error below.
      try {
        auto run = continuing ? sub_agent::continue_sub_agent(std::move(options), child_id)
                              : sub_agent::run_sub_agent(std::move(options));
        auto result = (*runtime)->block_on(std::move(run));
        if (result) {
          ran = std::move(*result);
        } else {
          ran = std::unexpected(result.error().to_string());
        }
      } catch (const std::exception& e) {
        ran = std::unexpected(std::string(e.what()));
      }
    }
  }
  // Stopped from outside while the child ran: nothing about the attempt is recorded, so the journal
  // reads as it would after a kill and the same request resumes the stage as it resumes a killed run.
  if (cancel_.is_cancelled()) return std::unexpected(std::string(kRunInterrupted));
  // No StageAttemptFact is written for a run that returned no result, and neither retained_child
  // nor the cursor moves. If that child is continued later, its leftover entries still lie past
  // the old cursor and are counted then.
  if (!ran) {
    if (auto w = write_fact("stage_error", stage.id, ran.error()); !w) return std::unexpected(w.error().message());
    std::cerr << terminal_safe("[workflow_run] stage '" + stage.id + "' sub-agent run failed: " + ran.error()) << "\n"
              << std::flush;
    return std::unexpected(ran.error());
  }
  outcome.final_text = ran->final_response;

  const fs::path folder = children_ / child_id;
  // The cursor is the number of journal entries already accounted for. With cursor 40 and 55
  // entries now, progress covers the 15 new ones and 55 becomes the next cursor; without it a
  // continued child's earlier turns would be charged twice.
  const std::uint64_t cursor = child_cursor_.contains(child_id) ? child_cursor_[child_id] : 0;
  auto progress = read_child_progress(folder, child_id, cursor);
  if (!progress) {
    if (progress.error().code() == ErrorCode::ChildCursorPastJournal) {
      return std::unexpected(progress.error().message());
    }
    return std::unexpected("read Workflow child '" + child_id + "' durable progress: " + progress.error().message());
  }

  // Kept before the verdict is formed, so continue_stage can take up a child whose attempt is
  // judged a failure below.
  state.retained_child = child_id;
  // These are the records judge_tool_result looks at, replaced with each attempt, while
  // state.tool_records gathers them for the observed paths of the stage's result. A journal that
  // cannot be read stays here as an error for the gate and does not end the attempt.
  current_records_ = read_stage_tool_journal(folder);
  if (current_records_) {
    state.tool_records.insert(state.tool_records.end(), current_records_->begin(), current_records_->end());
  }

  const auto& metrics = progress->metrics;
  // Saturating, because a count that wrapped round to a small number would hand the stage its turn
  // budget back.
  state.turns_used = kernel::util::saturating_u32(kernel::util::saturating_add(state.turns_used, metrics.turns));
  add_stage_metrics(state.metrics, metrics);
  add_stage_metrics(totals_, metrics);

  // The journal comes first: the attempt count and the cursor move once the fact is appended, so
  // they do not run ahead of what create would replay. The first attempt has index 1.
  wf::StageAttemptFact fact;
  fact.workflow_id = inputs_.workflow_id;
  fact.req_id = inputs_.req_id;
  fact.stage_id = stage.id;
  fact.attempt_index = state.attempts + 1;
  fact.child_session_id = child_id;
  fact.journal_entries = progress->entries;
  fact.metrics = metrics;
  fact.termination = record_termination(ran->termination);
  fact.incomplete = ran->incomplete;
  fact.aborted_by_orchestrator = ran->aborted_by_orchestrator;
  if (auto appended = append_stage_attempt(journal_, fact); !appended)
    return std::unexpected(appended.error().message());
  state.attempts = fact.attempt_index;
  child_cursor_[child_id] = progress->entries;

  // Running out of turns or repeating a cycle is not in the verdict's list below, so unless the
  // child also reported an error the stage's gates decide on what it left. After 5 turns that
  // bring the stage to 20, the detail reads turns=5 total_turns=20.
  if (stage.contract &&
      (ran->termination == SubAgentTermination::TurnLimit || ran->termination == SubAgentTermination::RepeatedCycle)) {
    last_exhausted_ = true;
    if (auto w =
            write_fact("stage_attempt_exhausted", stage.id,
                       "turns=" + std::to_string(metrics.turns) + " total_turns=" + std::to_string(state.turns_used));
        !w) {
      return std::unexpected(w.error().message());
    }
  }

  // The first reason wins: the child's own error, then a bad ending or LLM errors, then a scaffold
  // contract that no longer holds after the child's work. TurnLimit and RepeatedCycle are left out
  // on purpose for the gates.
  std::optional<std::string> verdict = ran->error;
  if (!verdict) {
    const auto t = ran->termination;
    if (ran->aborted_by_orchestrator || ran->llm_errors > 0 || t == SubAgentTermination::UnresolvedFinal ||
        t == SubAgentTermination::Cancelled || t == SubAgentTermination::RuntimeError ||
        t == SubAgentTermination::Interrupted) {
      verdict = "sub-agent failed: aborted=" + std::string(ran->aborted_by_orchestrator ? "true" : "false") +
                " llm_errors=" + std::to_string(ran->llm_errors) +
                " termination=" + std::string(sub_agent::termination_name(t));
      if (ran->llm_errors > 0) outcome.model_error = ran->model_error;
    } else if (contract != nullptr) {
      if (auto valid = contract->revalidate(inputs_.workspace); !valid) verdict = valid.error().message();
    }
  }
  if (verdict) return stage_error(stage, *verdict);
  if (auto w = write_fact(continuing ? "sub_agent_continued" : "sub_agent_completed", stage.id, child_id); !w) {
    return std::unexpected(w.error().message());
  }
  return {};
}

}  // namespace mirvak::app::workflow_run
