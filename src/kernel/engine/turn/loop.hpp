// The turn loop: one user interaction of a session, from its opening records to its closing ones.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kernel/engine/turn/agent_error.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/engine/turn/loop_support.hpp"
#include "kernel/model/tool_registry.hpp"

namespace mirvak::kernel::engine {

class Session;

/// Runs one interaction to its end: checks the reasoning policy and content projection (refusals
/// are `AgentError::Session`, nothing written), opens the records, publishes the user text (when
/// present and not empty), runs steps until a final answer or `max_turns` steps (0: no limit), then
/// cleans up the session's subprocesses and closes the records. A step error still cleans up the
/// subprocesses (best effort) but writes no `session_end`.
[[nodiscard]] boost::asio::awaitable<std::expected<TurnOutcome, AgentError>> execute_turn(
    EngineContext context, Session session, model::ToolRegistry registry, std::string system_prompt,
    std::optional<std::string> user_text, std::uint32_t max_turns);

/// Publishes the user message and the start of an external interaction for it. The message's
/// transaction id is `message_txn` when that is a canonical UUID, else a fresh one.
[[nodiscard]] boost::asio::awaitable<std::expected<void, AgentError>> begin_turn(
    EngineContext context, std::shared_ptr<Session> session, std::string user_text,
    std::optional<std::string> message_txn = std::nullopt);
/// The `session_start` event (flushed) and journal meta.
[[nodiscard]] boost::asio::awaitable<std::expected<void, AgentError>> open_session_records(EngineContext context);
/// Ends what the session's commands left running (nothing without a subprocess runner).
[[nodiscard]] boost::asio::awaitable<void> cleanup_subprocesses(EngineContext context);
/// Subprocess clean-up, then the `session_end` event (flushed) and journal meta with the outcome's
/// counters as its statistics delta.
[[nodiscard]] boost::asio::awaitable<std::expected<void, AgentError>> close_session_records(EngineContext context,
                                                                                            TurnOutcome outcome);

/// The text of the limit's final result.
inline constexpr std::string_view kTurnLimitMessage = "turn limit reached before the agent produced a final response";

}  // namespace mirvak::kernel::engine
