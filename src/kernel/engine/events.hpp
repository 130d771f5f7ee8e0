// Engine events: durable in the event store first, then shown through the output sink.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace mirvak::kernel::model {
struct CoreEvent;
struct EventView;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::engine {

struct EngineContext;
class Session;

/// Appends the event to the event store, then writes its view to the sink; both writes complete
/// before this returns and neither failure is reported. Missing ports are skipped.
[[nodiscard]] boost::asio::awaitable<void> emit_event(const EngineContext& context, const model::CoreEvent& event);
/// `emit_event`, then a flush of the event store (its result ignored). For the events that open and
/// close a run.
[[nodiscard]] boost::asio::awaitable<void> emit_event_and_flush(const EngineContext& context,
                                                                const model::CoreEvent& event);
/// A view that is only shown (the tool plan of an answer): straight to the sink, never stored.
[[nodiscard]] boost::asio::awaitable<void> show_view(const EngineContext& context, const model::EventView& view);

/// One `tool_consistency_drop` ("assistant_drained") for every tool call whose results the session
/// swept from its message list since the last call.
[[nodiscard]] boost::asio::awaitable<void> emit_drained_tool_calls(const EngineContext& context,
                                                                   std::shared_ptr<Session> session,
                                                                   std::uint32_t turn);

}  // namespace mirvak::kernel::engine
