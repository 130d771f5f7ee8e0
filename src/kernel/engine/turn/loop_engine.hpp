// One step of a turn: one model call and what follows from its answer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kernel/async/clock.hpp"
#include "kernel/engine/turn/agent_error.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/engine/turn/loop_llm.hpp"
#include "kernel/engine/turn/loop_support.hpp"
#include "kernel/model/event_enums.hpp"
#include "kernel/model/tool_registry.hpp"

namespace mirvak::kernel::engine {

class Session;

/// The user message queued after an answer cut off at the output limit without tool calls.
inline constexpr std::string_view kOutputLimitContinuation =
    "The provider stopped your previous response at its output-token limit. Preserve the work you already "
    "did, do not repeat the plan or emit replacement code blocks, and continue the task now. Use the "
    "available tools to make concrete progress before attempting a final response.";

/// Runs step `turn`: records its start, calls the model, records the answer and its usage, then runs
/// the tool calls, queues an output-limit continuation, or closes the interaction with a final
/// answer. A model failure is not an error: it ends the step with the outcome marked cancelled or
/// runtime_error. Journal write failures and tool-path failures are errors.
[[nodiscard]] boost::asio::awaitable<std::expected<StepOutcome, AgentError>> execute_one_turn_inner(
    EngineContext context, std::shared_ptr<Session> session, model::ToolRegistry registry, TurnOutcome outcome,
    std::uint32_t turn, std::optional<std::string> user_text);

/// Emits `turn_finished` (elapsed since `started` on the context's monotonic clock) and returns the
/// outcome with the flag.
[[nodiscard]] boost::asio::awaitable<StepOutcome> emit_turn_finished(TurnOutcome outcome, EngineContext context,
                                                                     std::uint32_t turn, async::MonotonicTime started,
                                                                     model::TurnStatus status, std::uint32_t tokens_in,
                                                                     std::uint32_t tokens_out, bool continue_turn);

/// Token counts of an answer, as the provider reported them or as estimated locally.
struct StepUsage {
  std::optional<model::TokenUsage> provider;
  std::uint32_t local_prompt_estimate = 0;
  std::uint32_t local_output_estimate = 0;
};

/// Credits the step's tokens to the outcome and journals the usage records; returns (prompt,
/// completion) tokens, or the first failed write.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, AgentError> record_token_usage(
    const EngineContext& context, const StepUsage& usage, const std::string& request_id, const std::string& response_id,
    const std::optional<ContextAnchor>& anchor, std::uint32_t turn, TurnOutcome& outcome);

}  // namespace mirvak::kernel::engine
