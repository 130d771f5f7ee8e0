// Engine events: durable in the event store first, then shown through the output sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace mirvak::kernel::model {
struct CoreEvent;
struct EventView;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::engine {

struct EngineContext;
class Session;

/// Appends the event to the event store, then writes its view to the sink; neither failure is
/// reported and missing ports are skipped. With the context's event writer the event is queued
/// behind the earlier ones and this returns at once (unless the queue is full); without one both
/// writes complete before it returns.
[[nodiscard]] boost::asio::awaitable<void> emit_event(const EngineContext& context, const model::CoreEvent& event);
/// `emit_event` with `view` shown in place of the event's own view: a display text the stored
/// record leaves out.
[[nodiscard]] boost::asio::awaitable<void> emit_event_with_view(const EngineContext& context,
                                                                const model::CoreEvent& event,
                                                                const model::EventView& view);
/// `emit_event` for a streamed delta of the model's answer: with the context's event writer it may
/// wait there for the deltas that follow (until `release_streamed_deltas`), so that one sync of the
/// event log covers several of them.
[[nodiscard]] boost::asio::awaitable<void> emit_streamed_delta(const EngineContext& context,
                                                               const model::CoreEvent& event);
/// Tells the context's event writer that the streamed deltas emitted so far are all there is at
/// hand: they are written now rather than with whatever comes next. Call it before waiting for the
/// next piece of the stream. Nothing without a writer.
void release_streamed_deltas(const EngineContext& context);
/// `emit_event`, then waits until the writer has written everything queued, then a flush of the
/// event store (its result ignored). For the events that open and close a run.
[[nodiscard]] boost::asio::awaitable<void> emit_event_and_flush(const EngineContext& context,
                                                                const model::CoreEvent& event);
/// A view that is only shown (the tool plan of an answer): straight to the sink, never stored.
[[nodiscard]] boost::asio::awaitable<void> show_view(const EngineContext& context, const model::EventView& view);
/// Assistant text for the sink's `write_assistant`, in its place among the queued events.
[[nodiscard]] boost::asio::awaitable<void> show_assistant_text(const EngineContext& context, std::string text);
/// A runtime reply for the sink's `write_reply`, in its place among the queued events.
[[nodiscard]] boost::asio::awaitable<void> show_reply_text(const EngineContext& context, std::string text);
/// Completes once the context's event writer has written everything queued before the call; at
/// once without a writer. A turn's end, a cancellation and the session's end wait on it.
[[nodiscard]] boost::asio::awaitable<void> drain_events(const EngineContext& context);
/// `drain_events`, then the sink's derived state (task list, goal) refreshed from `session`, its
/// result ignored; nothing without a sink.
[[nodiscard]] boost::asio::awaitable<void> refresh_sink_state(const EngineContext& context,
                                                              std::shared_ptr<Session> session);

/// `drain_events`, then the sink's view of the session's goal and side chat refreshed; nothing
/// without a sink.
[[nodiscard]] boost::asio::awaitable<void> refresh_sink_interaction_state(const EngineContext& context,
                                                                          std::shared_ptr<Session> session);

/// One `tool_consistency_drop` ("assistant_drained") for every tool call whose results the session
/// swept from its message list since the last call.
[[nodiscard]] boost::asio::awaitable<void> emit_drained_tool_calls(const EngineContext& context,
                                                                   std::shared_ptr<Session> session,
                                                                   std::uint32_t turn);

}  // namespace mirvak::kernel::engine
