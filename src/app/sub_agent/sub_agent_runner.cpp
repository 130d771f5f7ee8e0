// The child runner: one child session from its folder to its "output.json".
#include "app/sub_agent/sub_agent_runner.hpp"

#include <sys/stat.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/compose/kernel_builder.hpp"
#include "app/compose/reopened_session.hpp"
#include "app/compose/session_files.hpp"
#include "app/sub_agent/browser_constrained_llm.hpp"
#include "app/sub_agent/sub_agent_registry.hpp"
#include "app/sub_agent/sub_agent_spawner.hpp"
#include "kernel/async/clock.hpp"
#include "kernel/async/join_handle.hpp"
#include "kernel/async/race.hpp"
#include "kernel/engine/turn/loop.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/context/system_prompt.hpp"
#include "kernel/json/json.hpp"
#include "kernel/ports/id_generator.hpp"
#include "kernel/ports/subprocess_runner.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/tools/now.hpp"

namespace mirvak::app::sub_agent {
namespace {

namespace engine = kernel::engine;
using kernel::error::Error;
using LoopOutcome = std::expected<engine::TurnOutcome, engine::AgentError>;

// Maps the engine's termination onto the child's own enumeration, one to one. The switch has no
// default, so a compiler can warn when the engine gains a value that has no case here.
SubAgentTermination termination_of(engine::TurnTermination t) {
  switch (t) {
    case engine::TurnTermination::completed:
      return SubAgentTermination::Completed;
    case engine::TurnTermination::turn_limit:
      return SubAgentTermination::TurnLimit;
    case engine::TurnTermination::repeated_cycle:
      return SubAgentTermination::RepeatedCycle;
    case engine::TurnTermination::unresolved_final:
      return SubAgentTermination::UnresolvedFinal;
    case engine::TurnTermination::cancelled:
      return SubAgentTermination::Cancelled;
    case engine::TurnTermination::runtime_error:
      return SubAgentTermination::RuntimeError;
    case engine::TurnTermination::interrupted:
      return SubAgentTermination::Interrupted;
  }
  // Reached only by a value outside the listed enumerators, which then counts as a runtime error
  // rather than as a completed run.
  return SubAgentTermination::RuntimeError;
}

// The loop never ran, or was abandoned with its processes cleaned up: nothing to count.
LoopOutcome zero_outcome() { return engine::TurnOutcome{}; }

// Uses lstat rather than stat, so a symbolic link is judged as the link itself and refused even
// when it points at a regular file. A missing path or a failed call also gives false.
bool is_regular_journal(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The text of the last assistant message that has any. Every assistant message carries a content, empty
// when the model only called tools, so an empty one does not count as an answer.
std::optional<std::string> final_response_of(const engine::Session& session) {
  // Works on a snapshot and walks it backwards. With "Done." followed by an assistant message that
  // has only tool calls, the empty content is passed over and "Done." is returned; with no
  // assistant text at all the result is empty.
  const auto messages = session.snapshot_messages();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "assistant" && it->content && !it->content->empty()) return *it->content;
  }
  return std::nullopt;
}

// Takes both arguments by value, so the coroutine owns the runner and the id. AbandonChildOnExit
// starts it detached while the calling frame is being destroyed, and references would dangle
// there.
boost::asio::awaitable<void> cleanup_subprocesses(std::shared_ptr<kernel::ports::SubprocessRunner> runner,
                                                  std::string session_id) {
  if (!runner) co_return;
  auto cleaning = runner->cleanup(std::move(session_id));
  co_await std::move(cleaning);
}

// A dropped runner must not leave the child running. The loop is told to stop through its own token and
// left to close its records and end its processes on its own (it honours the token at every wait); the
// runner's clean-up runs beside it in case it does not.
struct AbandonChildOnExit {
  // The references point into the frame of race_child_loop. The guard is declared after the loop
  // handle, so it is destroyed first and may still ask the handle whether the loop has finished.
  kernel::async::JoinHandle<LoopOutcome>& loop;
  kernel::async::CancellationToken& child;
  std::function<boost::asio::awaitable<void>()>& cleanup;
  boost::asio::any_io_executor executor;
  bool armed = true;
  ~AbandonChildOnExit() {
    // Nothing is left to stop once the loop has finished, and nothing once race_child_loop has
    // cleaned up itself and disarmed the guard.
    if (!armed || loop.is_finished()) return;
    child.cancel();
    // A destructor cannot await, so the clean-up runs as a detached task on the executor saved
    // earlier.
    if (cleanup) boost::asio::co_spawn(executor, cleanup(), boost::asio::detached);
  }
};

}  // namespace

// The error text is set only when the loop itself returned an error. A loop that returned an
// outcome whose termination is runtime_error keeps its counters and leaves the error empty, so the
// two cases stay distinguishable.
LoopResult normalize_loop_result(const LoopOutcome& loop) {
  if (!loop) {
    return LoopResult{kernel::model::StatsDelta{}, SubAgentTermination::RuntimeError, /*incomplete=*/true,
                      loop.error().to_string()};
  }
  return LoopResult{loop->stats, termination_of(loop->termination),
                    loop->final_status == kernel::model::FinalStatus::Incomplete, std::nullopt, loop->model_error};
}

std::string compose_sub_agent_system_prompt(const std::filesystem::path& workspace, std::string_view base,
                                            const std::optional<std::string>& extra) {
  std::string prompt(base);
  // The extra text goes in front of the base: "Stage rules. \n" and "Base" give "Stage
  // rules.\n\nBase". Trimming first keeps the gap at one blank line however the extra text ends.
  if (extra) prompt = std::string(kernel::text::trim_end(*extra)) + "\n\n" + prompt;
  return compose_system_prompt(workspace, prompt);
}

boost::asio::awaitable<RacedLoop> race_child_loop(boost::asio::awaitable<LoopOutcome> loop_body,
                                                  kernel::async::CancellationToken parent,
                                                  kernel::async::CancellationToken child,
                                                  std::chrono::nanoseconds grace,
                                                  std::function<boost::asio::awaitable<void>()> cleanup) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The loop is a separate task, so it keeps running after the first wait ends and can use the
  // grace period to close its records.
  auto loop = kernel::async::spawn(executor, std::move(loop_body));
  AbandonChildOnExit guard{loop, child, cleanup, executor};

  // A loop that threw is a failed loop: its text goes into "output.json" like any engine error.
  const auto take = [&loop]() -> LoopOutcome {
    // Taking moves the outcome out of the handle, so each path through this function calls it at
    // most once. The nested result has three cases: no value, a task that threw, and a loop
    // outcome, which may itself hold an engine error.
    auto taken = loop.try_take();
    if (taken && taken->has_value()) return std::move(**taken);
    std::string why = "sub-agent turn loop ended without a result";
    if (taken && taken->error().error) {
      try {
        std::rethrow_exception(taken->error().error);
      } catch (const std::exception& e) {
        why = std::string("sub-agent turn loop failed: ") + e.what();
      } catch (...) {
      }
    }
    return std::unexpected(engine::AgentError::session(why));
  };

  {
    auto waiting = kernel::async::race_of(loop.finished(), parent.cancelled());
    co_await std::move(waiting);
  }
  // A finished loop wins over a simultaneous cancellation: its real outcome and counters are kept,
  // and the flag only records that the parent was cancelled as well.
  if (loop.is_finished()) co_return RacedLoop{take(), parent.is_cancelled()};

  // The parent was cancelled first: the child stops on its own token, or is stopped after the grace.
  child.cancel();
  {
    auto clock = kernel::async::make_steady_clock();
    auto waiting = kernel::async::with_timeout(
        clock, std::chrono::duration_cast<kernel::async::MonotonicDuration>(grace), loop.finished());
    co_await std::move(waiting);
  }
  if (loop.is_finished()) co_return RacedLoop{take(), true};
  // The grace has run out. The loop is aborted before the clean-up is awaited, and the function
  // returns only once that clean-up has ended.
  loop.abort();
  if (cleanup) {
    auto cleaning = cleanup();
    co_await std::move(cleaning);
  }
  // Disarmed only after the clean-up has been awaited. If this frame is dropped during that wait,
  // the guard is still armed.
  guard.armed = false;
  co_return RacedLoop{zero_outcome(), true};
}

boost::asio::awaitable<std::expected<SubAgentRunResult, Error>> run_sub_agent_session(SubAgentRunOptions options) {
  // A continuation id wins over an explicit id, and a new UUID is the last resort. The id also
  // selects the folder, so a continued child works in its earlier folder and writes "output.json"
  // to the same path.
  const std::string id = options.continuation     ? *options.continuation
                         : options.sub_session_id ? *options.sub_session_id
                                                  : kernel::ports::UuidIdGen().next();
  const std::filesystem::path folder = session_dir(options.home, id);

  std::optional<ReopenedSession> reopened;
  if (options.continuation) {
    const auto journal = folder / "journal.jsonl";
    // Checked before the folder is created, so trying to continue an unknown id does not leave a
    // new folder behind.
    if (!is_regular_journal(journal)) {
      co_return std::unexpected(
          Error::session("cannot continue sub-agent session " + id + ": no journal at " + journal.string()));
    }
    auto read = read_stored_session(folder, id, options.workspace);
    if (!read) {
      co_return std::unexpected(
          Error::session("cannot continue sub-agent session " + id + ": " + read.error().to_string()));
    }
    // Kept in memory for now: committing it needs the child's journal, which exists only after the
    // kernel is built.
    reopened = std::move(*read);
  }

  const std::string started_at = kernel::tools::now_iso_str();
  if (auto made = create_private_session_dir(folder); !made) co_return std::unexpected(Error::io(made.error().message()));
  SubAgentKernelSpec spec;
  spec.sub_session_id = id;
  // The placeholder goes to the kernel only; "output.json" receives the optional parent id as it
  // was given.
  spec.parent_session_id = options.parent_session_id.value_or("unknown-parent");
  spec.workspace = options.workspace;
  spec.model = options.model;
  spec.context = options.context;
  spec.tools = options.tools;
  spec.provider = options.provider;
  // Without a grant the child's kernel gets default-constructed capabilities, not those of the
  // parent.
  spec.capabilities = options.authority_grant ? options.authority_grant->capabilities : kernel::ports::Capabilities{};
  spec.reasoning_policy = options.reasoning_policy;
  spec.depth = options.depth;
  spec.spawners = spawner_factory();
  auto built = KernelBuilder::for_sub_agent(options.home, std::move(spec));
  if (!built) co_return std::unexpected(Error::config("for_sub_agent: " + built.error().message()));
  engine::EngineContext child = std::move(*built);
  // Both overrides replace what the builder chose, and only when the caller supplied one.
  if (options.action_policy) child.policy = options.action_policy;
  if (options.output_sink) child.output_sink = options.output_sink;

  if (reopened) {
    // Must come before the session is moved out of the reopened state just below. A failed commit
    // ends the run before any turn starts.
    if (auto committed = commit_reopened_session(*reopened, *child.wal, folder); !committed) {
      co_return std::unexpected(Error::session("cannot continue sub-agent session " + id + ": " + committed.error().message()));
    }
  }
  auto session = std::make_shared<engine::Session>(
      reopened ? std::move(reopened->session)
               : engine::Session::new_session(id, options.workspace, engine::TaskStore::empty(id), /*resumed=*/false));

  // A parent registry is used as it is, with no browser state. Otherwise the stage policy and the
  // project inputs, or default inputs when none are given, decide the starting tools.
  kernel::model::ToolRegistry base;
  std::shared_ptr<BrowserActionState> browser;
  if (options.parent_tool_registry) {
    base = std::move(*options.parent_tool_registry);
  } else {
    const SubAgentProjectToolInputs inputs = options.project_tool_inputs.value_or(SubAgentProjectToolInputs{});
    auto project = build_sub_agent_tool_registry_for_project_with_contract(
        options.stage_tool_policy, inputs.stage_scope, inputs.declared_policy, inputs.contract_scope);
    if (!project) co_return std::unexpected(std::move(project.error()));
    base = std::move(project->registry);
    browser = std::move(project->browser);
  }
  // Applied to either kind of starting registry. The setup record, the system prompt and the turn
  // loop below all use the narrowed result, so the prompt describes the tools the loop is given.
  auto registry = apply_sub_agent_authority(base, options.authority_grant);
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  // The wrapper holds the same browser state object that came with the project registry, and it
  // has to be in place before the turn loop uses the model.
  if (browser) child.llm = std::make_shared<BrowserConstrainedLlm>(child.llm, browser);

  // The record of the child's setup, then the built-in prompt that describes it.
  const engine::SessionMeta meta = engine::meta_for(child, *registry);
  const std::string system_prompt = compose_sub_agent_system_prompt(
      options.workspace, engine::build_system_prompt(child, *registry, meta), options.extra_system_prompt);
  const std::filesystem::path output_path = folder / "output.json";

  RacedLoop raced{zero_outcome(), false};
  // A parent cancelled before the start means no turn runs, yet the code below still writes
  // "output.json", with Cancelled as the termination.
  if (options.cancellation.is_cancelled()) {
    child.cancel.cancel();
    raced.aborted_by_orchestrator = true;
  } else {
    // Captures the runner and the id by value, since the guard may call it while this function's
    // frame is going away.
    std::function<boost::asio::awaitable<void>()> cleanup = [runner = child.subprocess_runner, id] {
      return cleanup_subprocesses(runner, id);
    };
    auto loop = engine::execute_turn(child, *session, *registry, system_prompt, options.prompt, options.max_turns);
    auto racing = race_child_loop(std::move(loop), options.cancellation, child.cancel,
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(kCancelGrace), cleanup);
    raced = co_await std::move(racing);
  }

  const LoopResult normalized = normalize_loop_result(raced.result);
  const std::string finished_at = kernel::tools::now_iso_str();
  // Cancellation by the parent overrides how the loop ended. A child that finishes after 3 turns
  // just as the parent is cancelled reports 3 turns and Cancelled, not Completed.
  const SubAgentTermination termination =
      raced.aborted_by_orchestrator ? SubAgentTermination::Cancelled : normalized.termination;

  SubAgentRunResult result;
  result.sub_session_id = id;
  result.session_dir = folder;
  result.output_path = output_path;
  // Read from the session, not from the loop's outcome, so text the child produced before it
  // failed or was stopped is still reported.
  result.final_response = final_response_of(*session);
  result.error = normalized.error;
  result.turns = normalized.stats.turns;
  result.tool_calls = normalized.stats.tool_calls;
  result.tool_errors = normalized.stats.tool_errors;
  result.llm_errors = normalized.stats.llm_errors;
  result.incomplete = normalized.incomplete;
  result.aborted_by_orchestrator = raced.aborted_by_orchestrator;
  result.termination = termination;
  result.model_error = normalized.model_error;

  SubAgentOutput output;
  output.sub_session_id = id;
  output.parent_session_id = options.parent_session_id;
  output.req_id = options.req_id;
  output.sub_skill = options.sub_skill;
  output.stage_id = options.stage_id;
  output.depth = options.depth;
  output.started_at = started_at;
  output.finished_at = finished_at;
  if (raced.aborted_by_orchestrator) output.abort_reason = AbortReason::Cancelled;
  output.turns = result.turns;
  output.tool_calls = result.tool_calls;
  output.tool_errors = result.tool_errors;
  output.llm_errors = result.llm_errors;
  output.incomplete = result.incomplete;
  output.aborted_by_orchestrator = result.aborted_by_orchestrator;
  output.termination = termination;
  output.error = result.error;
  output.final_response = result.final_response;
  // Filled by position, so the order must match the struct's fields. The action counters and the
  // token total are recorded here only; the returned result does not carry them.
  output.stats = SerializableSessionStats{result.turns,
                                          result.tool_calls,
                                          result.tool_errors,
                                          result.llm_errors,
                                          normalized.stats.action_rejections,
                                          normalized.stats.action_boundary_episodes,
                                          result.incomplete,
                                          termination,
                                          normalized.stats.total_tokens,
                                          0};
  auto text = kernel::json::to_json(output);
  if (!text) co_return std::unexpected(Error::io("serialize output.json: " + text.error().message));
  // A failed write turns the whole run into an error, even when the loop itself completed.
  if (auto written = write_private_session_file(output_path, *text); !written) {
    co_return std::unexpected(Error::io("write output.json: " + written.error().message()));
  }

  // Read once the loop is over, so that it names the last entry the child journaled. The spawner
  // demands this id for every run that is not incomplete.
  result.child_terminal_event_id = session->latest_journal_event_id();
  co_return result;
}

// Clears what would make the run a continuation or a granted child; the stage's tool inputs,
// action policy and output sink pass through. This is a plain function returning the coroutine, so
// nothing runs until the caller awaits it.
boost::asio::awaitable<std::expected<SubAgentRunResult, Error>> run_sub_agent(SubAgentRunOptions options) {
  options.continuation.reset();
  options.authority_grant.reset();
  options.parent_tool_registry.reset();
  options.reasoning_policy = kernel::ports::ReasoningPolicy{};
  return run_sub_agent_session(std::move(options));
}

boost::asio::awaitable<std::expected<SubAgentRunResult, Error>> continue_sub_agent(SubAgentRunOptions options,
                                                                                   std::string continuation) {
  options.authority_grant.reset();
  options.parent_tool_registry.reset();
  options.reasoning_policy = kernel::ports::ReasoningPolicy{};
  // Replaces any continuation already in the options and takes precedence over an explicit child
  // id.
  options.continuation = std::move(continuation);
  return run_sub_agent_session(std::move(options));
}

}  // namespace mirvak::app::sub_agent
