// The engine events a tool call raises, and the one operation that writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/engine/tool_runtime/denial_source.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/event_view.hpp"

namespace mirvak::kernel::engine::tool_runtime {

struct ToolRuntimeCtx;

/// Appends the event to the context's event store, then writes its view to the output sink.
/// Never fails: either failure is only a diagnostic and does not stop the other write.
[[nodiscard]] boost::asio::awaitable<void> emit(const ToolRuntimeCtx& ctx, model::CoreEvent event);
/// `emit`, with `view` shown in place of the event's own view.
[[nodiscard]] boost::asio::awaitable<void> emit_with_view(const ToolRuntimeCtx& ctx, model::CoreEvent event,
                                                          model::EventView view);

/// The fields every builder fills from the context; `name` is the tool name.
[[nodiscard]] model::CoreEvent tool_call_event(const ToolRuntimeCtx& ctx, const std::string& name,
                                               const std::string& call_id, nlohmann::json args);
[[nodiscard]] model::CoreEvent approval_requested_event(const ToolRuntimeCtx& ctx, const std::string& name,
                                                        nlohmann::json args);
[[nodiscard]] model::CoreEvent approval_decided_event(const ToolRuntimeCtx& ctx, const std::string& name, bool approved,
                                                      std::optional<std::string> reason, DenialSource by);
[[nodiscard]] model::CoreEvent started_event(const ToolRuntimeCtx& ctx, const std::string& name, nlohmann::json args);
[[nodiscard]] model::CoreEvent progress_event(const ToolRuntimeCtx& ctx, const std::string& name,
                                              std::uint64_t elapsed_ms);
[[nodiscard]] model::CoreEvent finished_event(const ToolRuntimeCtx& ctx, const std::string& name,
                                              model::ToolOutcomeKind outcome, std::uint64_t latency_ms,
                                              bool compressed = false, std::uint64_t kept_bytes = 0,
                                              std::uint64_t original_bytes = 0);
[[nodiscard]] model::CoreEvent cancelled_event(const ToolRuntimeCtx& ctx, const std::string& name,
                                               std::uint64_t latency_ms);
[[nodiscard]] model::CoreEvent timed_out_event(const ToolRuntimeCtx& ctx, const std::string& name,
                                               std::uint64_t after_ms);
[[nodiscard]] model::CoreEvent error_event(const ToolRuntimeCtx& ctx, const std::string& name, std::string error,
                                           std::optional<std::string> hint, std::optional<nlohmann::json> schema,
                                           std::uint64_t latency_ms);
[[nodiscard]] model::CoreEvent result_event(const ToolRuntimeCtx& ctx, const std::string& name,
                                            std::string result_preview, std::uint64_t latency_ms);

}  // namespace mirvak::kernel::engine::tool_runtime
