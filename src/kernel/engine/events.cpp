// Engine events: the event store sees every event before the sink does, so the two orders match.
#include "kernel/engine/events.hpp"

#include <memory>

#include "audit/envelope.hpp"
#include "kernel/engine/engine_context.hpp"
#include "kernel/engine/loop_write.hpp"
#include "kernel/engine/session.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/event_view.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/output_sink.hpp"

namespace mirvak::kernel::engine {

// The public functions are plain calls that copy the ports and the event into a coroutine frame, so
// nothing the caller passed is referenced after it returns.
namespace {

// Sends one engine event to the store and then to the sink, and builds the flushing, draining and
// show-only variants on the same pattern. The public functions read the context only while they
// are being called; after that each coroutine works from its own shared pointers and event. A null
// port skips its half, and the result either port returns is dropped, so an append that reports
// failure does not stop the event from being shown. An exception from a port is not caught here
// and reaches whoever awaits.
boost::asio::awaitable<void> emit_on(std::shared_ptr<ports::EventStore> store,
                                     std::shared_ptr<ports::OutputSink> sink, model::CoreEvent event) {
  if (store) {
    // The event is passed without a move because the sink's view is built from it afterwards.
    auto append = store->append(event);
    auto appended = co_await std::move(append);
    (void)appended;
  }
  if (sink) {
    auto write = sink->write_event(model::EventView::from_event(event));
    auto written = co_await std::move(write);
    (void)written;
  }
}

boost::asio::awaitable<void> flush_on(std::shared_ptr<ports::EventStore> store) {
  if (!store) co_return;
  auto flush = store->flush();
  auto flushed = co_await std::move(flush);
  (void)flushed;
}

boost::asio::awaitable<void> emit_and_flush_on(std::shared_ptr<ports::EventStore> store,
                                               std::shared_ptr<ports::OutputSink> sink, model::CoreEvent event) {
  // The store is copied into the emit, not moved, since the flush below needs the same pointer.
  // The flush comes second so that it follows the append of this event.
  auto emit = emit_on(store, sink, std::move(event));
  co_await std::move(emit);
  auto flush = flush_on(store);
  co_await std::move(flush);
}

boost::asio::awaitable<void> drain_on(std::shared_ptr<ports::EventStore> store,
                                      std::shared_ptr<ports::OutputSink> sink, std::shared_ptr<Session> session,
                                      std::uint32_t turn) {
  // The frame's shared pointer keeps the session alive while the loop is suspended. Each event is
  // appended and shown before the next one starts, which keeps their order.
  for (auto& event : drained_tool_call_events(*session, turn)) {
    auto emit = emit_on(store, sink, std::move(event));
    co_await std::move(emit);
  }
}

boost::asio::awaitable<void> show_on(std::shared_ptr<ports::OutputSink> sink, model::EventView view) {
  if (!sink) co_return;
  auto write = sink->write_event(std::move(view));
  auto written = co_await std::move(write);
  (void)written;
}

}  // namespace

boost::asio::awaitable<void> emit_event(const EngineContext& context, const model::CoreEvent& event) {
  return emit_on(context.event_store, context.output_sink, event);
}

boost::asio::awaitable<void> emit_event_and_flush(const EngineContext& context, const model::CoreEvent& event) {
  return emit_and_flush_on(context.event_store, context.output_sink, event);
}

boost::asio::awaitable<void> show_view(const EngineContext& context, const model::EventView& view) {
  return show_on(context.output_sink, view);
}

boost::asio::awaitable<void> emit_drained_tool_calls(const EngineContext& context, std::shared_ptr<Session> session,
                                                     std::uint32_t turn) {
  return drain_on(context.event_store, context.output_sink, std::move(session), turn);
}

}  // namespace mirvak::kernel::engine
