// Engine events: the event store sees every event before the sink does, so the two orders match.
#include "kernel/engine/events/events.hpp"

#include <memory>
#include <string>
#include <utility>

#include "kernel/model/envelope.hpp"
#include "kernel/engine/events/event_writer.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/event_view.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/output_sink.hpp"

namespace mirvak::kernel::engine {

// The public functions are plain calls that copy the ports and the event into a coroutine frame, so
// nothing the caller passed is referenced after it returns. With the session's writer an event is
// only queued; without one it is appended and shown here.
namespace {

// Any of the three may be null, and the coroutines below test for that. Holding them by shared
// pointer keeps them alive while an emit is suspended, even if the context goes away meanwhile.
struct EngineEmitPorts {
  std::shared_ptr<ports::EventStore> store;
  std::shared_ptr<ports::OutputSink> sink;
  std::shared_ptr<EventWriter> writer;
};

EngineEmitPorts engine_emit_ports_of(const EngineContext& context) {
  return {context.event_store, context.output_sink, context.event_writer};
}

// The writer takes precedence: when it is set, the store and sink held here are left alone, and
// awaiting this only waits for room in the queue. Without it, `streamed` has no effect, since the
// event is written before this completes.
boost::asio::awaitable<void> emit_on(EngineEmitPorts ports, model::CoreEvent event, bool streamed = false,
                                     std::optional<model::EventView> view = std::nullopt) {
  if (ports.writer) {
    // The view is tested before `streamed`, so an event that brings its own view is never held
    // back as a delta.
    if (view) {
      auto submitting = ports.writer->submit_with_view(std::move(event), std::move(*view), /*warn_on_failure=*/false);
      co_await std::move(submitting);
    } else if (streamed) {
      auto submitting = ports.writer->submit_streamed(std::move(event));
      co_await std::move(submitting);
    } else {
      auto submitting = ports.writer->submit(std::move(event), /*warn_on_failure=*/false);
      co_await std::move(submitting);
    }
    co_return;
  }
  // The append is awaited before the sink is touched, which keeps the stored order and the shown
  // order the same. Its result is dropped, so an event the store refuses is still shown; an
  // exception, however, leaves this coroutine and skips the sink. The event is passed without a
  // move because the view and the delta text are read from it below.
  if (ports.store) {
    auto append = ports.store->append(event);
    auto appended = co_await std::move(append);
    (void)appended;
  }
  if (ports.sink) {
    auto write = ports.sink->write_event(view ? std::move(*view) : model::EventView::from_event(event));
    auto written = co_await std::move(write);
    (void)written;
    // `delta` points into `event`, which lives in this coroutine's frame and so stays valid across
    // the await. The text goes out after the view, the same order the writer uses.
    if (const auto* delta = std::get_if<model::events::AssistantTextDelta>(&event.value())) {
      auto streaming = ports.sink->write_assistant_delta(delta->delta);
      auto streamed_text = co_await std::move(streaming);
      (void)streamed_text;
    }
  }
}

// Without a writer there is nothing to wait for, because each emit has done its own writing by the
// time it completes.
boost::asio::awaitable<void> drain_engine_writer(std::shared_ptr<EventWriter> writer) {
  if (!writer) co_return;
  auto draining = writer->drain();
  co_await std::move(draining);
}

// The order emit, drain, flush matters: with a writer the emit only queues, so a flush straight
// after it could run before the event reached the store. With three items queued ahead, the drain
// waits for four.
boost::asio::awaitable<void> emit_and_flush_on(EngineEmitPorts ports, model::CoreEvent event) {
  auto emit = emit_on(ports, std::move(event));
  co_await std::move(emit);
  // The run's opening and closing records are on disk, with everything before them, once this returns.
  auto draining = drain_engine_writer(ports.writer);
  co_await std::move(draining);
  if (!ports.store) co_return;
  auto flush = ports.store->flush();
  auto flushed = co_await std::move(flush);
  (void)flushed;
}

boost::asio::awaitable<void> emit_engine_drained_on(EngineEmitPorts ports, std::shared_ptr<Session> session,
                                                    std::uint32_t turn) {
  // The events are gathered once, before the first emit, and each emit is awaited before the next
  // begins, so they keep their order. An empty result emits nothing.
  for (auto& event : drained_tool_call_events(*session, turn)) {
    auto emit = emit_on(ports, std::move(event));
    co_await std::move(emit);
  }
}

// The store never sees the view. It still goes through the writer when there is one, so that it
// cannot overtake events queued earlier.
boost::asio::awaitable<void> show_on(EngineEmitPorts ports, model::EventView view) {
  if (ports.writer) {
    auto showing = ports.writer->show(std::move(view));
    co_await std::move(showing);
    co_return;
  }
  if (!ports.sink) co_return;
  auto write = ports.sink->write_event(std::move(view));
  auto written = co_await std::move(write);
  (void)written;
}

boost::asio::awaitable<void> show_engine_assistant_on(EngineEmitPorts ports, std::string text, bool reply) {
  if (ports.writer) {
    auto showing = reply ? ports.writer->show_reply(std::move(text)) : ports.writer->show_assistant(std::move(text));
    co_await std::move(showing);
    co_return;
  }
  if (!ports.sink) co_return;
  auto write = reply ? ports.sink->write_reply(std::move(text)) : ports.sink->write_assistant(std::move(text));
  auto written = co_await std::move(write);
  (void)written;
}

// Draining first means the sink has been handed every item submitted before this began; a direct
// call could overtake queued events.
boost::asio::awaitable<void> refresh_sink_after_drain(std::shared_ptr<EventWriter> writer,
                                                      std::shared_ptr<ports::OutputSink> sink,
                                                      std::shared_ptr<Session> session) {
  auto draining = drain_engine_writer(std::move(writer));
  co_await std::move(draining);
  if (!sink) co_return;
  // The session is read only here, after the drain, so the sink gets its state as of now rather
  // than as of the call. It must not be null when there is a sink.
  auto refreshing = sink->refresh_derived_state(*session, session->request_left_out());
  auto refreshed = co_await std::move(refreshing);
  (void)refreshed;
}

boost::asio::awaitable<void> refresh_interaction_after_drain(std::shared_ptr<EventWriter> writer,
                                                             std::shared_ptr<ports::OutputSink> sink,
                                                             std::shared_ptr<Session> session) {
  auto draining = drain_engine_writer(std::move(writer));
  co_await std::move(draining);
  if (!sink) co_return;
  auto refreshing = sink->refresh_interaction_state(*session);
  auto refreshed = co_await std::move(refreshing);
  (void)refreshed;
}

}  // namespace

// The returned awaitable is lazy: nothing is queued or written until it is awaited, so the order
// of events follows the awaits, not the calls.
boost::asio::awaitable<void> emit_event(const EngineContext& context, const model::CoreEvent& event) {
  return emit_on(engine_emit_ports_of(context), event);
}

boost::asio::awaitable<void> emit_event_with_view(const EngineContext& context, const model::CoreEvent& event,
                                                  const model::EventView& view) {
  return emit_on(engine_emit_ports_of(context), event, /*streamed=*/false, view);
}

// With a writer the delta may stay queued until `release_streamed_deltas`, a later unstreamed item
// or a drain. A long burst releases itself: at the default capacity of 256, the 64th queued item
// does so.
boost::asio::awaitable<void> emit_streamed_delta(const EngineContext& context, const model::CoreEvent& event) {
  return emit_on(engine_emit_ports_of(context), event, /*streamed=*/true);
}

// Unlike its neighbours this is no coroutine: it acts during the call and does not wait for the
// writes. Without a writer no delta is ever held, so there is nothing to do.
void release_streamed_deltas(const EngineContext& context) {
  if (context.event_writer) context.event_writer->release_streamed();
}

boost::asio::awaitable<void> emit_event_and_flush(const EngineContext& context, const model::CoreEvent& event) {
  return emit_and_flush_on(engine_emit_ports_of(context), event);
}

boost::asio::awaitable<void> show_view(const EngineContext& context, const model::EventView& view) {
  return show_on(engine_emit_ports_of(context), view);
}

boost::asio::awaitable<void> show_assistant_text(const EngineContext& context, std::string text) {
  return show_engine_assistant_on(engine_emit_ports_of(context), std::move(text), /*reply=*/false);
}

boost::asio::awaitable<void> show_reply_text(const EngineContext& context, std::string text) {
  return show_engine_assistant_on(engine_emit_ports_of(context), std::move(text), /*reply=*/true);
}

// Completion means that everything submitted earlier has been tried; a failed append counts as
// done and is not reported here.
boost::asio::awaitable<void> drain_events(const EngineContext& context) {
  return drain_engine_writer(context.event_writer);
}

boost::asio::awaitable<void> refresh_sink_state(const EngineContext& context, std::shared_ptr<Session> session) {
  return refresh_sink_after_drain(context.event_writer, context.output_sink, std::move(session));
}

boost::asio::awaitable<void> refresh_sink_interaction_state(const EngineContext& context,
                                                            std::shared_ptr<Session> session) {
  return refresh_interaction_after_drain(context.event_writer, context.output_sink, std::move(session));
}

// The session is shared with the coroutine because its events are gathered only once the result is
// awaited.
boost::asio::awaitable<void> emit_drained_tool_calls(const EngineContext& context, std::shared_ptr<Session> session,
                                                     std::uint32_t turn) {
  return emit_engine_drained_on(engine_emit_ports_of(context), std::move(session), turn);
}

}  // namespace mirvak::kernel::engine
