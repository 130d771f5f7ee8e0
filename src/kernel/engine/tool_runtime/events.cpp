// Tool runtime events.
#include "kernel/engine/tool_runtime/events.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "kernel/model/envelope.hpp"
#include "kernel/engine/events/event_writer.hpp"
#include "kernel/engine/tool_runtime/ctx.hpp"
#include "kernel/model/event_view.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/output_sink.hpp"
#include "kernel/util/diagnostics.hpp"

namespace mirvak::kernel::engine::tool_runtime {

namespace {

// What an emit needs of the context, copied into its frame: the emit functions below are plain calls, so
// nothing the caller passed is referenced after they return.
struct RuntimeEmitPorts {
  // Shared ownership keeps the ports alive while an emit is suspended, even if the context is gone
  // by then. Any of the three may be null, and a present writer makes the other two unused for
  // that event.
  std::shared_ptr<EventWriter> writer;
  std::shared_ptr<ports::EventStore> store;
  std::shared_ptr<ports::OutputSink> sink;
};

// Runs inside the plain emit call, before the coroutine exists, so the context is read only while
// the caller's reference is still valid.
RuntimeEmitPorts runtime_emit_ports_of(const ToolRuntimeCtx& ctx) {
  return {ctx.event_writer, ctx.event_store, ctx.sink};
}

// All parameters are taken by value so that the coroutine frame owns them. An Asio awaitable does
// not start until it is awaited, so a reference parameter could dangle by the time the body runs.
boost::asio::awaitable<void> emit_runtime_event(RuntimeEmitPorts ports, model::CoreEvent event,
                                                std::optional<model::EventView> view) {
  // The writer replaces the direct path entirely. Returning inside this branch is what keeps an
  // event from being appended and shown a second time by the code below.
  if (ports.writer) {
    // Queued behind the session's earlier events; the writer appends it before the sink sees it.
    auto submitting = view
                          ? ports.writer->submit_with_view(std::move(event), std::move(*view), /*warn_on_failure=*/true)
                          : ports.writer->submit(std::move(event), /*warn_on_failure=*/true);
    co_await std::move(submitting);
    co_return;
  }
  // A supplied view wins; otherwise it is derived from the event. The view reaches only the sink,
  // while the store is given the event itself, so a substituted view never alters what is
  // appended.
  if (!view) view = model::EventView::from_event(event);
  if (ports.store) {
    // The event is not moved here because its tag name is still needed for the warning if the
    // append fails.
    auto appending = ports.store->append(event);
    auto appended = co_await std::move(appending);
    // A failed append is only logged and control falls through, so the sink still gets the view.
    if (!appended) diagnostics::warn("event store append failed", model::event_tag_name(event));
  }
  if (ports.sink) {
    auto writing = ports.sink->write_event(std::move(*view));
    auto written = co_await std::move(writing);
    if (!written) diagnostics::warn("sink write_event failed", written.error().to_string());
  }
}

}  // namespace

// Not a coroutine itself: it copies what it needs and hands back the awaitable. Nothing is written
// until the caller awaits it.
boost::asio::awaitable<void> emit(const ToolRuntimeCtx& ctx, model::CoreEvent event) {
  return emit_runtime_event(runtime_emit_ports_of(ctx), std::move(event), std::nullopt);
}

// The event and the view are not compared with each other; keeping them consistent is up to the
// caller.
boost::asio::awaitable<void> emit_with_view(const ToolRuntimeCtx& ctx, model::CoreEvent event, model::EventView view) {
  return emit_runtime_event(runtime_emit_ports_of(ctx), std::move(event), std::move(view));
}

// Identified by `call_id` instead of the context's correlation id, which this event does not
// carry.
model::CoreEvent tool_call_event(const ToolRuntimeCtx& ctx, const std::string& name, const std::string& call_id,
                                 nlohmann::json args) {
  return model::events::ToolCall{ctx.turn, name, call_id, std::move(args)};
}

// The correlation id written here is the same string the decided, started, progress, finished,
// cancelled and timed-out builders use for that context, so the events of one call can be matched
// up. The last field is left empty.
model::CoreEvent approval_requested_event(const ToolRuntimeCtx& ctx, const std::string& name, nlohmann::json args) {
  return model::events::ToolApprovalRequested{ctx.turn, ctx.correlation_id.to_string(), name, std::move(args),
                                              std::nullopt};
}

// `approved` and `reason` are stored as given; a refusal without a reason is not rejected here.
model::CoreEvent approval_decided_event(const ToolRuntimeCtx& ctx, const std::string& name, bool approved,
                                        std::optional<std::string> reason, model::DenialSource by) {
  return model::events::ToolApprovalDecided{ctx.turn, ctx.correlation_id.to_string(), name, approved, std::move(reason),
                                            by};
}

model::CoreEvent started_event(const ToolRuntimeCtx& ctx, const std::string& name, nlohmann::json args) {
  return model::events::ToolStarted{ctx.turn, ctx.correlation_id.to_string(), name, std::move(args)};
}

model::CoreEvent progress_event(const ToolRuntimeCtx& ctx, const std::string& name, std::uint64_t elapsed_ms) {
  return model::events::ToolProgress{ctx.turn, ctx.correlation_id.to_string(), name, elapsed_ms};
}

// The arguments are positional, and the two byte counts have the same type, so swapping kept and
// original would still compile. Callers that leave out the last three report an uncompressed
// result with both counts 0.
model::CoreEvent finished_event(const ToolRuntimeCtx& ctx, const std::string& name, model::ToolOutcomeKind outcome,
                                std::uint64_t latency_ms, bool compressed, std::uint64_t kept_bytes,
                                std::uint64_t original_bytes) {
  return model::events::ToolFinished{
      ctx.turn, ctx.correlation_id.to_string(), name, outcome, latency_ms, compressed, kept_bytes, original_bytes};
}

model::CoreEvent cancelled_event(const ToolRuntimeCtx& ctx, const std::string& name, std::uint64_t latency_ms) {
  return model::events::ToolCancelled{ctx.turn, ctx.correlation_id.to_string(), name, latency_ms};
}

model::CoreEvent timed_out_event(const ToolRuntimeCtx& ctx, const std::string& name, std::uint64_t after_ms) {
  return model::events::ToolTimedOut{ctx.turn, ctx.correlation_id.to_string(), name, after_ms};
}

// Carries the turn and tool name but no correlation id, as does the result event below.
model::CoreEvent error_event(const ToolRuntimeCtx& ctx, const std::string& name, std::string error,
                             std::optional<std::string> hint, std::optional<nlohmann::json> schema,
                             std::uint64_t latency_ms) {
  return model::events::ToolError{ctx.turn, name, std::move(error), std::move(hint), std::move(schema), latency_ms};
}

// Stores the text at whatever length it arrives, so any shortening, for instance with `preview`,
// has to happen before this call.
model::CoreEvent result_event(const ToolRuntimeCtx& ctx, const std::string& name, std::string result_preview,
                              std::uint64_t latency_ms) {
  return model::events::ToolResult{ctx.turn, name, std::move(result_preview), latency_ms};
}

}  // namespace mirvak::kernel::engine::tool_runtime
