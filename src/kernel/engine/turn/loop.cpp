// The turn loop around the steps: opening and closing records, the user's text, the step limit.
#include "kernel/engine/turn/loop.hpp"

#include "kernel/engine/events/event_writer.hpp"
#include "kernel/engine/events/events.hpp"
#include "kernel/engine/turn/loop_engine.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/journal_meta.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/ports/output_sink.hpp"
#include "kernel/ports/subprocess_runner.hpp"
#include "kernel/util/uuid.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::engine {

// Runs a session from its opening records to its closing ones as a chain of coroutines. The entry
// point checks the context and gives it a fresh event writer; the run then opens the records,
// stores the user's text and repeats steps until one asks to stop or the limit is reached. The
// outcome is passed into each step and replaced by what the step returns, so its totals end up in
// the closing records. Failures travel back as values, and the event queue is drained before the
// caller gets either result.
boost::asio::awaitable<void> cleanup_subprocesses(EngineContext context) {
  if (!context.subprocess_runner) co_return;
  auto cleaning = context.subprocess_runner->cleanup(context.session_id);
  co_await std::move(cleaning);
}

// The start event is emitted and flushed before the journal record is published; only the journal
// write decides whether the call succeeds.
boost::asio::awaitable<std::expected<void, AgentError>> open_session_records(EngineContext context) {
  {
    model::CoreEvent event{model::events::SessionStart{context.session_id, context.clock->now_iso()}};
    auto emitting = emit_event_and_flush(context, event);
    co_await std::move(emitting);
  }
  const LoopWriteContext writes = context.write_context();
  co_return publish_meta(writes,
                         model::JournalMetaFull(model::meta::SessionStart{now_ts(writes), context.workspace.string()}),
                         std::nullopt);
}

// Stores the user's text as a message and marks the start of the interaction it belongs to. The
// steps depend on their order: the recovery projection is cleared before the new message is
// published, and the interaction record follows the message it names. The first failure ends the
// call, and nothing here takes back what was already published.
boost::asio::awaitable<std::expected<void, AgentError>> begin_turn(EngineContext context,
                                                                   std::shared_ptr<Session> session,
                                                                   std::string user_text,
                                                                   std::optional<std::string> message_txn) {
  const LoopWriteContext writes = context.write_context();
  if (auto r = clear_recovery_tool_projection(writes, *session, 0, "new_user"); !r)
    co_return std::unexpected(r.error());
  // Only an id in the journal's own form is taken.
  std::string txn;
  if (message_txn) {
    if (const auto parsed = util::Uuid::parse(*message_txn); parsed && parsed->to_string() == *message_txn) {
      txn = std::move(*message_txn);
    }
  }
  // A missing id and one refused above both end up here: the message gets a fresh id and no error
  // is raised.
  if (txn.empty()) txn = util::random_uuid_v4();
  // The stored text, the message and the interaction record below all carry this same `txn`, which
  // ties them together.
  auto stored = project_durable_text(writes, txn, "user", user_text);
  if (!stored) co_return std::unexpected(stored.error());
  if (auto r = publish_message_with_txn(writes, model::Message::user(std::move(*stored)), std::nullopt, txn); !r) {
    co_return std::unexpected(r.error());
  }
  model::meta::ExternalInteractionStarted started{util::random_uuid_v4(), txn, now_ts(writes)};
  if (auto r = publish_meta(writes, model::JournalMetaFull(std::move(started)), std::nullopt); !r) {
    co_return std::unexpected(r.error());
  }
  auto draining = emit_drained_tool_calls(context, session, 0);
  co_await std::move(draining);
  co_return std::expected<void, AgentError>{};
}

// Cleans up the processes first, then emits the end event, then publishes the journal record with
// the totals.
boost::asio::awaitable<std::expected<void, AgentError>> close_session_records(EngineContext context,
                                                                              TurnOutcome outcome) {
  // The process port reports no failure of its clean-up, so there is no error to return here.
  {
    auto cleaning = cleanup_subprocesses(context);
    co_await std::move(cleaning);
  }
  // The reference stays valid across the awaits below because `outcome` was taken by value and
  // lives in the coroutine's frame.
  const model::StatsDelta& s = outcome.stats;
  {
    model::CoreEvent event{
        model::events::SessionEnd{s.turns, s.tool_calls, s.tool_errors, s.llm_errors, context.clock->now_iso()}};
    auto emitting = emit_event_and_flush(context, event);
    co_await std::move(emitting);
  }
  const LoopWriteContext writes = context.write_context();
  model::meta::SessionEnd end{s.turns,        s.tool_calls,    s.tool_errors, s.llm_errors,
                              s.total_tokens, s.cached_tokens, now_ts(writes)};
  co_return publish_meta(writes, model::JournalMetaFull(end), s);
}

namespace {

boost::asio::awaitable<std::expected<TurnOutcome, AgentError>> run_turn_records(EngineContext context, Session session,
                                                                                model::ToolRegistry registry,
                                                                                std::optional<std::string> user_text,
                                                                                std::uint32_t max_turns) {
  // The subscriber and every step work on this one session, hence the shared ownership. The
  // subscriber is registered before the first journal record of the run is published.
  auto shared = std::make_shared<Session>(std::move(session));
  register_session_subscriber(context.write_context(), shared);

  {
    auto opening = open_session_records(context);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
  }
  // Empty text opens no interaction in the journal, though the first step still receives it.
  if (user_text && !user_text->empty()) {
    auto beginning = begin_turn(context, shared, *user_text);
    auto begun = co_await std::move(beginning);
    if (!begun) co_return std::unexpected(begun.error());
  }

  TurnOutcome outcome;
  std::uint32_t step = 0;
  for (;;) {
    std::optional<std::string> text = step == 0 ? user_text : std::nullopt;
    auto stepping = execute_one_turn_inner(context, shared, registry, outcome, step, std::move(text));
    auto stepped = co_await std::move(stepping);
    if (!stepped) {
      // This path returns without reaching the closing records, which otherwise do the process
      // clean-up, so it is done here.
      auto refreshing = refresh_sink_state(context, shared);
      co_await std::move(refreshing);
      // A failed step must not leave the session's background processes running.
      auto cleaning = cleanup_subprocesses(context);
      co_await std::move(cleaning);
      co_return std::unexpected(stepped.error());
    }
    outcome = stepped->outcome;
    if (!stepped->continue_turn) break;
    // Saturating keeps the counter from wrapping to 0, where the next step would be handed the
    // user's text again.
    step = kernel::util::saturating_add_u32(step, 1);
    // With a limit of 3, steps 0, 1 and 2 run; the counter then reaches 3, which is above 2, and
    // the loop goes on to the limit message. With 0 the subtraction gives the largest 32-bit
    // value, which no counter exceeds.
    if (step <= max_turns - 1) continue;  // wraps for 0: no limit
    outcome.termination = TurnTermination::turn_limit;
    outcome.final_status = model::FinalStatus::Incomplete;
    // The counter has already moved on, so the event names the step before it: 2 for a limit of 3.
    model::CoreEvent event{model::events::FinalResult{step == 0 ? 0 : step - 1, model::FinalStatus::Incomplete,
                                                      std::string(kTurnLimitMessage)}};
    auto emitting = emit_event(context, event);
    co_await std::move(emitting);
    break;
  }

  auto closing = close_session_records(context, outcome);
  auto closed = co_await std::move(closing);
  if (!closed) co_return std::unexpected(closed.error());
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<std::expected<TurnOutcome, AgentError>> execute_turn(EngineContext context, Session session,
                                                                            model::ToolRegistry registry,
                                                                            std::string system_prompt,
                                                                            std::optional<std::string> user_text,
                                                                            std::uint32_t max_turns) {
  // Both checks come before the writer is made and anything is recorded, so a refused context
  // leaves no opening records behind.
  if (auto valid = context.reasoning_policy.validate(); !valid)
    co_return std::unexpected(AgentError::session(valid.error()));
  if (auto valid = context.validate_content_projection(); !valid) {
    co_return std::unexpected(AgentError::session(valid.error()));
  }
  context.system_prompt = std::move(system_prompt);
  // One writer per run: a context copied from another session must not write into that one's queue.
  context.event_writer = std::make_shared<EventWriter>(context.event_store, context.output_sink);
  auto running = run_turn_records(context, std::move(session), std::move(registry), std::move(user_text), max_turns);
  // The result is held without being looked at, so that a failed run drains its events just as a
  // successful one does.
  auto ran = co_await std::move(running);
  // Whatever ended the run, its events are written before the caller hears of it.
  auto draining = drain_events(context);
  co_await std::move(draining);
  co_return ran;
}

}  // namespace mirvak::kernel::engine
