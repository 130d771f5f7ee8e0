// Tool runtime events.
#include "kernel/engine/tool_runtime/events.hpp"

#include <utility>

#include "kernel/model/envelope.hpp"
#include "kernel/engine/events/event_writer.hpp"
#include "kernel/engine/tool_runtime/ctx.hpp"
#include "kernel/model/event_view.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/output_sink.hpp"
#include "kernel/util/diagnostics.hpp"

namespace mirvak::kernel::engine::tool_runtime {

boost::asio::awaitable<void> emit(const ToolRuntimeCtx& ctx, model::CoreEvent event) {
  if (ctx.event_writer) {
    // Queued behind the session's earlier events; the writer appends it before the sink sees it.
    auto submitting = ctx.event_writer->submit(std::move(event), /*warn_on_failure=*/true);
    co_await std::move(submitting);
    co_return;
  }
  auto view = model::EventView::from_event(event);
  auto emitting = emit_with_view(ctx, std::move(event), std::move(view));
  co_await std::move(emitting);
}

boost::asio::awaitable<void> emit_with_view(const ToolRuntimeCtx& ctx, model::CoreEvent event, model::EventView view) {
  if (ctx.event_writer) {
    auto submitting = ctx.event_writer->submit_with_view(std::move(event), std::move(view), /*warn_on_failure=*/true);
    co_await std::move(submitting);
    co_return;
  }
  if (ctx.event_store) {
    auto appending = ctx.event_store->append(event);
    auto appended = co_await std::move(appending);
    if (!appended) diagnostics::warn("event store append failed", model::event_tag_name(event));
  }
  if (ctx.sink) {
    auto writing = ctx.sink->write_event(std::move(view));
    auto written = co_await std::move(writing);
    if (!written) diagnostics::warn("sink write_event failed", written.error().to_string());
  }
}

model::CoreEvent tool_call_event(const ToolRuntimeCtx& ctx, const std::string& name, const std::string& call_id,
                                 nlohmann::json args) {
  return model::events::ToolCall{ctx.turn, name, call_id, std::move(args)};
}

model::CoreEvent approval_requested_event(const ToolRuntimeCtx& ctx, const std::string& name, nlohmann::json args) {
  return model::events::ToolApprovalRequested{ctx.turn, ctx.correlation_id.to_string(), name, std::move(args),
                                              std::nullopt};
}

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

model::CoreEvent error_event(const ToolRuntimeCtx& ctx, const std::string& name, std::string error,
                             std::optional<std::string> hint, std::optional<nlohmann::json> schema,
                             std::uint64_t latency_ms) {
  return model::events::ToolError{ctx.turn, name, std::move(error), std::move(hint), std::move(schema), latency_ms};
}

model::CoreEvent result_event(const ToolRuntimeCtx& ctx, const std::string& name, std::string result_preview,
                              std::uint64_t latency_ms) {
  return model::events::ToolResult{ctx.turn, name, std::move(result_preview), latency_ms};
}

}  // namespace mirvak::kernel::engine::tool_runtime
