// The tool runtime: runs one model tool call from its argument text to a `ToolOutcome`.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/engine/tool_runtime/ctx.hpp"
#include "kernel/engine/tool_runtime/outcome.hpp"
#include "kernel/model/message.hpp"
#include "kernel/model/tool_context.hpp"

namespace mirvak::kernel::engine::tool_runtime {

/// Thread safety: shared between sessions; an implementation keeps no per-call state.
class ToolRuntime {
 public:
  virtual ~ToolRuntime() = default;
  /// Never fails: every ending is an outcome. Events go to the context's event store and sink.
  /// Runs on the caller's executor; the arguments are copied into the call.
  [[nodiscard]] virtual boost::asio::awaitable<ToolOutcome> execute(model::ToolCall call, model::ToolContext context,
                                                                    ToolRuntimeCtx runtime) const = 0;
};

/// The engine's only runtime: size check, parse, lookup, schema, follow-up route, competing
/// call, policy, approval, then the run under its time-out with progress ticks and cancellation,
/// effect evidence and output compression or projection.
class DefaultToolRuntime final : public ToolRuntime {
 public:
  [[nodiscard]] boost::asio::awaitable<ToolOutcome> execute(model::ToolCall call, model::ToolContext context,
                                                            ToolRuntimeCtx runtime) const override;
};

/// "timeout_secs" (or "timeoutSecs") when an unsigned integer, else the tool's default; bounded
/// by `max`; zero stays zero (no time-out); otherwise plus the headroom, bounded by `max` again.
[[nodiscard]] std::chrono::nanoseconds effective_timeout_with_headroom(const nlohmann::json& arguments,
                                                                       std::chrono::nanoseconds tool_default,
                                                                       std::chrono::nanoseconds max,
                                                                       std::chrono::nanoseconds headroom);

}  // namespace mirvak::kernel::engine::tool_runtime
