// The turn step. Records are written in a fixed order: turn start, the model call's records, the
// usage records, the assistant message, then the tool path, the continuation or the final answer.
#include "kernel/engine/turn/loop_engine.hpp"

#include <chrono>

#include "kernel/engine/turn/dispatch.hpp"
#include "kernel/engine/events/events.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/event_view.hpp"
#include "kernel/model/journal_meta.hpp"
#include "kernel/model/tool.hpp"
#include "kernel/model/tool_action_summary.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/ports/output_sink.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/diagnostics.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::engine {

namespace {

using StepResult = std::expected<StepOutcome, AgentError>;

// A plain call: emit_event copies what it needs into its own frame.
boost::asio::awaitable<void> emit(const EngineContext& context, model::CoreEvent event) {
  return emit_event(context, event);
}

// Counts Unicode scalar values, not bytes: "é" is two bytes of UTF-8 but counts as 1. Counts
// beyond 32 bits stop at the maximum instead of wrapping.
std::uint32_t chars(std::string_view text) { return kernel::util::saturating_u32(text::scalar_count(text)); }

}  // namespace

// The common end of a step that did not fail with an `AgentError`. It takes the outcome by value
// and hands it back in the result, so callers move theirs in and must not use it afterwards.
boost::asio::awaitable<StepOutcome> emit_turn_finished(TurnOutcome outcome, EngineContext context, std::uint32_t turn,
                                                       async::MonotonicTime started, model::TurnStatus status,
                                                       std::uint32_t tokens_in, std::uint32_t tokens_out,
                                                       bool continue_turn) {
  const auto elapsed = context.monotonic_clock()->now() - started;
  // The cast cuts towards zero: 1.9 ms is recorded as 1.
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  model::CoreEvent event{model::events::TurnFinished{turn, status, ms, tokens_in, tokens_out}};
  auto emitting = emit_event(context, event);
  co_await std::move(emitting);
  co_return StepOutcome{std::move(outcome), continue_turn};
}

// Changes `outcome` in place before the first write, so on a failed write the caller's counters
// already hold this step's tokens. The records go out one after another and the first failure
// stops the rest; those already written stay.
std::expected<std::pair<std::uint32_t, std::uint32_t>, AgentError> record_token_usage(
    const EngineContext& context, const StepUsage& usage, const std::string& request_id, const std::string& response_id,
    const std::optional<ContextAnchor>& anchor, std::uint32_t turn, TurnOutcome& outcome) {
  const LoopWriteContext writes = context.write_context();
  // Without provider figures the estimates count towards the outcome only and no usage record is
  // journaled. A prompt estimate of 1000 and an output estimate of 50 add 1050 to the total and
  // come back as the pair {1000, 50}.
  if (!usage.provider) {
    outcome.stats.total_tokens = kernel::util::saturating_add_u32(
        outcome.stats.total_tokens,
        kernel::util::saturating_add_u32(usage.local_prompt_estimate, usage.local_output_estimate));
    return std::pair{usage.local_prompt_estimate, usage.local_output_estimate};
  }
  const model::TokenUsage& u = *usage.provider;
  // Both the details block and the count inside it are optional; if either is missing, the cached
  // share is 0.
  const std::uint32_t cached =
      u.prompt_tokens_details && u.prompt_tokens_details->cached_tokens ? *u.prompt_tokens_details->cached_tokens : 0;
  outcome.stats.total_tokens = kernel::util::saturating_add_u32(outcome.stats.total_tokens, u.total_tokens);
  outcome.stats.cached_tokens = kernel::util::saturating_add_u32(outcome.stats.cached_tokens, cached);

  model::StatsDelta delta;
  delta.total_tokens = u.total_tokens;
  delta.cached_tokens = cached;
  // One reading of the clock serves the usage records below, so they carry the same time.
  const std::uint64_t ts = now_ts(writes);
  // The statistics delta goes with this record; the two usage records after it pass none.
  if (auto r = publish_meta(
          writes,
          model::JournalMetaFull(model::meta::TokenUsage{turn, u.prompt_tokens, u.completion_tokens, cached, ts}),
          delta);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = publish_meta(writes,
                            model::JournalMetaFull(model::meta::CorrelatedTokenUsage{request_id, turn, u.prompt_tokens,
                                                                                     u.completion_tokens, cached, ts}),
                            std::nullopt);
      !r) {
    return std::unexpected(r.error());
  }
  // The anchor exists only when the context pack carried a decision (see `call_llm`). Without one,
  // there is nothing to tie the provider's prompt count to, and this record is left out.
  if (anchor) {
    model::meta::ProviderContextUsage record{request_id,
                                             response_id,
                                             turn,
                                             anchor->history_anchor_message_id,
                                             anchor->window_digest,
                                             u.prompt_tokens,
                                             anchor->request_overhead_tokens,
                                             anchor->epoch,
                                             anchor->epoch_prefix_digest,
                                             ts};
    if (auto r = publish_meta(writes, model::JournalMetaFull(std::move(record)), std::nullopt); !r) {
      return std::unexpected(r.error());
    }
  }
  return std::pair{u.prompt_tokens, u.completion_tokens};
}

// Works through the step in order and returns early at each possible end: model failure, tool
// calls, output limit, final answer. An `AgentError` leaves at once without `emit_turn_finished`;
// the four regular ends go through it. The counters travel in `outcome`, which is owned here until
// it is moved into the result.
boost::asio::awaitable<StepResult> execute_one_turn_inner(EngineContext context, std::shared_ptr<Session> session,
                                                          model::ToolRegistry registry, TurnOutcome outcome,
                                                          std::uint32_t turn, std::optional<std::string> user_text) {
  const LoopWriteContext writes = context.write_context();
  outcome.stats.turns = kernel::util::saturating_add_u32(outcome.stats.turns, 1);
  // Taken before the first event goes out, so the wall-clock start shown in `TurnStarted` does not
  // include the time those events take.
  const std::string wall_start = context.clock->now_iso();

  {
    auto emitting = emit(context, model::CoreEvent{model::events::TurnStart{turn}});
    co_await std::move(emitting);
  }
  // Present only when the caller passes the user's text for this step; the event carries a
  // shortened preview, not the whole text.
  if (user_text) {
    {
      auto emitting =
          emit(context, model::CoreEvent{model::events::TurnInput{turn, preview_for_turn_input(*user_text, 180)}});
      co_await std::move(emitting);
    }
  }
  {
    auto emitting = emit(context, model::CoreEvent{model::events::TurnStarted{turn, wall_start}});
    co_await std::move(emitting);
  }
  // The start must be in the journal before the model is called: if this write fails, the step
  // ends here and no request is sent.
  if (auto r = publish_meta(writes, model::JournalMetaFull(model::meta::TurnStart{turn, now_ts(writes)}), std::nullopt);
      !r) {
    co_return std::unexpected(r.error());
  }
  // Read after the opening records, so the duration in `TurnFinished` covers the model call and
  // what follows it, not the opening writes.
  const async::MonotonicTime started = context.monotonic_clock()->now();

  auto calling = call_llm(context, session, registry, turn);
  LlmCallResult called = co_await std::move(calling);

  // A failed or cancelled call is still a regular end of the step: it is recorded, the outcome is
  // marked, and the result holds a value. Only a failed write in this branch turns it into an
  // `AgentError`.
  if (!called) {
    const LlmFailure& failure = called.error();
    const bool cancelled = failure.error.kind() == ports::LlmError::Kind::Cancelled;
    model::TurnStatus status = model::TurnStatus::Cancelled;
    // A cancellation is not counted as a model error and leaves `model_error` unset; the status
    // set above stays `Cancelled`. Any other kind raises the counter and keeps the user's wording
    // of the reason.
    if (cancelled) {
      outcome.termination = TurnTermination::cancelled;
    } else {
      outcome.stats.llm_errors = kernel::util::saturating_add_u32(outcome.stats.llm_errors, 1);
      outcome.termination = TurnTermination::runtime_error;
      outcome.model_error = failure.error.user_text();
      outcome.durable_content_unreadable = failure.durable_content;
      status = model::TurnStatus::LlmError;
    }
    outcome.final_status = model::FinalStatus::Incomplete;
    model::events::LlmError event;
    event.turn = turn;
    event.request_id = failure.request_id;
    event.error = failure.error.audit_summary();
    event.status = failure.error.http_status();
    event.terminal = true;
    {
      // The record keeps the summary; the user reads what went wrong.
      const model::EventView shown(model::EventView::LlmError{turn, failure.error.user_text()});
      auto emitting = emit_event_with_view(context, model::CoreEvent{std::move(event)}, shown);
      co_await std::move(emitting);
    }
    model::StatsDelta delta;
    // Mirrors the counter in the outcome: 0 for a cancellation, 1 otherwise, so the journal's
    // statistics and the outcome agree.
    delta.llm_errors = cancelled ? 0 : 1;
    if (auto r = publish_meta(
            writes, model::JournalMetaFull(model::meta::LlmError{turn, failure.error.audit_summary(), now_ts(writes)}),
            delta);
        !r) {
      co_return std::unexpected(r.error());
    }
    // Both must be there: damage reported by the call and a callback to store it. The callback's
    // own failure is returned as an I/O error.
    if (failure.durable_content_damage && context.remember_content_damage) {
      // Remembered with the session, so that a later start does not resume it only to stop here again.
      if (auto r = context.remember_content_damage(*failure.durable_content_damage); !r) {
        co_return std::unexpected(AgentError::io(r.error()));
      }
    }
    // No usage was recorded for a failed call, hence the zeros. The false flag tells the caller
    // not to run another step.
    auto finishing = emit_turn_finished(std::move(outcome), context, turn, started, status, 0, 0, false);
    co_return co_await std::move(finishing);
  }

  LlmAnswer answer = std::move(*called);
  model::ResponseMessage message;
  // Moved, not copied: a long answer is held by the session and the journal already, and every further
  // copy here is another multiple of it at the turn's peak.
  if (!answer.response.choices.empty()) message = std::move(answer.response.choices.front().message);
  // Keeps absent content apart from empty content: the `LlmResponse` event below gets a preview
  // only when the provider sent a content field.
  const bool has_content = message.content.has_value();
  std::string raw_text = std::move(message.content).value_or("");
  std::vector<model::ToolCall> calls = std::move(message.tool_calls).value_or(std::vector<model::ToolCall>{});

  std::optional<std::string> reasoning;
  // Reasoning is kept only if the policy allows capturing it and the model's profile preserves
  // reasoning history; otherwise it goes away with `message`.
  if (context.reasoning_policy.captures_plaintext() && answer.preserves_reasoning) {
    reasoning = std::move(message.reasoning_content);
  }

  std::uint32_t dropped_chars = 0;
  // Applies when no tools are registered but the answer has both real text and calls. The calls
  // are dropped with one event each and the text is treated as the answer. If the text is blank
  // the calls stay and go to the tool path, since there would be no answer left without them.
  if (registry.size() == 0 && !text::is_blank(raw_text) && !calls.empty()) {
    for (const auto& call : calls) {
      {
        auto emitting = emit(context, model::CoreEvent{model::events::ToolConsistencyDrop{
                                          turn, call.id, "provider_tool_call_with_tool_choice_none"}});
        co_await std::move(emitting);
      }
      // The model did produce these characters, so they still count towards the output estimate
      // after `calls` is cleared.
      dropped_chars = kernel::util::saturating_add_u32(dropped_chars, chars(call.function.arguments));
    }
    calls.clear();
  }

  // The first call to a registered tool of the `non_observation` class ends the recovery
  // projection; one is enough, hence the break. Names the registry does not know are passed over.
  // This happens before the assistant message is published and before a tool runs.
  for (const auto& call : calls) {
    auto tool = registry.get(call.function.name);
    if (tool && tool->effect_class() == model::EffectClass::non_observation) {
      if (auto r = clear_recovery_tool_projection(writes, *session, turn, "non_observation_attempt"); !r) {
        co_return std::unexpected(r.error());
      }
      break;
    }
  }

  // The assistant message records the offloaded copy; the tool path keeps the full argument text so
  // its own size check still sees it.
  std::vector<model::ToolCall> recorded_calls = calls;
  std::optional<OffloadRecord> offload_record;
  // Without an audit log there is nowhere to offload to: the message then records the full
  // arguments and `offload_record` stays empty.
  if (context.audit_log) {
    const auto& tools = context.tool_config;
    offload_record =
        offload_tool_call_args(recorded_calls, *context.audit_log, tools.offload_dir_name,
                               tools.offload_threshold_chars, tools.large_argument_tools, tools.replace_offloaded_args);
  } else {
    diagnostics::warn("audit_log handle absent; skipping FM-008 tool-call offload");
  }

  std::string visible = has_content ? visible_assistant_text(raw_text) : std::string();

  // Measured on the raw text, not on `visible`, because the estimate is about what the model
  // produced. It must be taken before `raw_text` is moved into the assistant message.
  std::uint32_t output_sum = chars(raw_text);
  for (const auto& call : calls)
    output_sum = kernel::util::saturating_add_u32(output_sum, chars(call.function.arguments));
  output_sum = kernel::util::saturating_add_u32(output_sum, dropped_chars);
  // Four characters to a token, rounded up: 9 characters give (9 + 3) / 4 = 3 tokens, and 0
  // characters give 3 / 4 = 0.
  const std::uint32_t output_estimate = kernel::util::saturating_add_u32(output_sum, 3) / 4;

  StepUsage usage{answer.usage, answer.context_tokens, output_estimate};
  // Comes before the response event and the assistant message, so a failed usage write ends the
  // step with neither of them written.
  auto recorded =
      record_token_usage(context, usage, answer.request_id, answer.response.id, answer.anchor, turn, outcome);
  if (!recorded) co_return std::unexpected(recorded.error());
  const auto [tokens_in, tokens_out] = *recorded;

  {
    model::events::LlmResponse event;
    event.turn = turn;
    event.request_id = answer.request_id;
    if (has_content) event.content_preview = dispatch::preview(visible, 240);
    // Counts the calls left after the consistency drop above, whereas `content_chars` measures the
    // full raw text and the preview is cut from the visible text.
    event.tool_calls = kernel::util::saturating_u32(calls.size());
    event.content_chars = chars(raw_text);
    event.elapsed_ms = answer.elapsed_ms;
    {
      auto emitting = emit(context, model::CoreEvent{std::move(event)});
      co_await std::move(emitting);
    }
  }

  if (!calls.empty()) {
    model::EventView::ToolPlanBatch batch;
    batch.turn = turn;
    for (const auto& call : calls) {
      // Arguments are the model's own text and may not parse. The summary then gets them as one
      // JSON string, so a truncated `{"path":` still appears in the plan and does not fail the
      // step.
      auto args = json::parse_value(call.function.arguments);
      batch.plans.push_back(model::ToolPlanSummary{
          call.function.name,
          model::summarize_tool_action(call.function.name, args ? *args : nlohmann::json(call.function.arguments))});
    }
    auto showing = show_view(context, model::EventView(std::move(batch)));
    co_await std::move(showing);
  }

  model::StatsDelta assistant_delta;
  assistant_delta.turns = 1;
  assistant_delta.total_tokens =
      answer.usage ? answer.usage->total_tokens : kernel::util::saturating_add_u32(tokens_in, tokens_out);
  // Both arguments are moved from, so neither `raw_text` nor `recorded_calls` may be used below.
  // The returned transaction id identifies this message for the reasoning attached to it and for
  // the completed interaction.
  auto published = publish_message(writes, model::Message::assistant(std::move(raw_text), std::move(recorded_calls)),
                                   assistant_delta);
  if (!published) co_return std::unexpected(published.error());
  const std::string assistant_txn = *published;

  if (context.reasoning_policy.replays_volatile_plaintext() && reasoning && !reasoning->empty()) {
    session->attach_volatile_reasoning(assistant_txn, *reasoning);
  }
  {
    auto draining = emit_drained_tool_calls(context, session, turn);
    co_await std::move(draining);
  }
  // Shown only after the message is published: if that write fails, the step returns before the
  // text is displayed here.
  if (!visible.empty()) {
    auto showing = show_assistant_text(context, visible);
    co_await std::move(showing);
  }

  if (!calls.empty()) {
    // The tool path returns running totals, not the figures of this step, so the old count is kept
    // for comparison. Going from 2 to 3 errors gives `ToolError`; staying at 2 gives `Success`,
    // even though earlier steps had errors.
    const std::uint32_t errors_before = outcome.stats.tool_errors;
    std::shared_ptr<ToolCallPath> path = context.tool_path;
    if (!path) path = std::make_shared<UnavailableToolPath>();
    ToolPathRequest request{context, session, registry, outcome, std::move(calls), std::move(offload_record), turn};
    auto running = path->run(std::move(request));
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(ran.error());
    outcome = std::move(*ran);
    const model::TurnStatus status =
        outcome.stats.tool_errors > errors_before ? model::TurnStatus::ToolError : model::TurnStatus::Success;
    // Asks for another step even after tool errors, so that the model can answer to the results.
    auto finishing =
        emit_turn_finished(std::move(outcome), context, turn, started, status, tokens_in, tokens_out, true);
    co_return co_await std::move(finishing);
  }

  // Reached only without tool calls, as the branch above returns. The cut-off answer is already
  // published; the queued user message asks the model to go on, and the true flag makes the caller
  // run the next step. No `FinalResult` is emitted.
  if (answer.hit_output_limit) {
    if (auto r = publish_message(writes, model::Message::user(std::string(kOutputLimitContinuation)), std::nullopt);
        !r) {
      co_return std::unexpected(r.error());
    }
    auto draining = emit_drained_tool_calls(context, session, turn);
    co_await std::move(draining);
    auto finishing = emit_turn_finished(std::move(outcome), context, turn, started, model::TurnStatus::Success,
                                        tokens_in, tokens_out, true);
    co_return co_await std::move(finishing);
  }

  // The closing order matters: both journal writes must succeed before the final result is
  // announced, so no front end is told of a completed answer whose completion could not be
  // recorded.
  if (auto r = clear_recovery_tool_projection(writes, *session, turn, "final_response"); !r) {
    co_return std::unexpected(r.error());
  }
  if (auto r = publish_external_interaction_completed(writes, *session, assistant_txn); !r) {
    co_return std::unexpected(r.error());
  }
  {
    auto emitting = emit(
        context, model::CoreEvent{model::events::FinalResult{turn, model::FinalStatus::Completed, std::move(visible)}});
    co_await std::move(emitting);
  }
  auto finishing = emit_turn_finished(std::move(outcome), context, turn, started, model::TurnStatus::Success, tokens_in,
                                      tokens_out, false);
  co_return co_await std::move(finishing);
}

// Stands in when the context has no tool path. It runs nothing and answers each call with a "not
// available" message, so that no call in the assistant message is left without its reply.
boost::asio::awaitable<std::expected<TurnOutcome, AgentError>> UnavailableToolPath::run(ToolPathRequest request) {
  const LoopWriteContext writes = request.context.write_context();
  if (auto bound = request.session->bind_effective_tool_inventory(request.registry); !bound) {
    co_return std::unexpected(AgentError::session(bound.error()));
  }
  // An execution of unknown outcome stops the path before any reply is written. Only the first one
  // is named in the error.
  auto unresolved = request.session->unresolved_tool_executions();
  if (!unresolved.empty()) {
    co_return std::unexpected(AgentError::session(unknown_tool_outcome_text(unresolved.front().call_id, unresolved.front().tool)));
  }
  TurnOutcome outcome = request.outcome;
  // Each call counts as one call and one error, in the journal and in the outcome: two calls raise
  // `tool_errors` by 2, which the step then reports as `ToolError`. If a write fails midway, the
  // replies before it stay published.
  for (const auto& call : request.calls) {
    model::StatsDelta delta;
    delta.tool_calls = 1;
    delta.tool_errors = 1;
    auto published = publish_message(
        writes, model::Message::tool(call.id, call.function.name, "tool " + call.function.name + " is not available"),
        delta);
    if (!published) co_return std::unexpected(published.error());
    outcome.stats.tool_calls = kernel::util::saturating_add_u32(outcome.stats.tool_calls, 1);
    outcome.stats.tool_errors = kernel::util::saturating_add_u32(outcome.stats.tool_errors, 1);
  }
  co_return outcome;
}

}  // namespace mirvak::kernel::engine
