// What the runtime's goal, steer and side-chat handling share: committing interaction facts, text
// replies and event emission.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/engine/turn/agent_error.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/model/interaction.hpp"

namespace mirvak::kernel::model {
struct CoreEvent;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::engine {
class Session;
}  // namespace mirvak::kernel::engine

namespace mirvak::kernel::runtime {

/// Seconds since the Unix epoch on the wall clock; 0 before it.
[[nodiscard]] std::uint64_t now_epoch();

/// A fresh identifier for goals, side chats, their messages and continuations.
[[nodiscard]] std::string fresh_id();

/// Commits a fact the runtime itself decided on: a refusal or a failed write ends the runtime.
[[nodiscard]] std::expected<void, engine::AgentError> commit_fact(const engine::Session& session,
                                                                  const model::InteractionFact& fact);

/// What committing facts asked for by a user command gives: nothing written and the projection's
/// refusal, or every fact written.
using UserCommit = std::expected<std::optional<std::string>, engine::AgentError>;

/// Commits facts asked for by a user command. They are checked in order against one copy of the
/// projection first, so a refusal (bad input) writes none of them and is handed back for a reply
/// instead of ending the session; a failed write still ends it.
[[nodiscard]] UserCommit commit_user_facts(const engine::Session& session,
                                           const std::vector<model::InteractionFact>& facts);

/// Commits a user command's facts; a refusal is answered "{prefix} {refusal}" instead and nothing
/// is written. True when the facts were written. Arguments are taken by value: the coroutine starts
/// only when awaited.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, engine::AgentError>> commit_command(
    const engine::EngineContext& context, const engine::Session& session, std::vector<model::InteractionFact> facts,
    std::string prefix);

/// A text reply through the context's sink's `write_reply`, without a line end; a failed write is
/// ignored.
[[nodiscard]] boost::asio::awaitable<void> reply(const engine::EngineContext& context, std::string text);

/// `emit_event` with the event held by the call; the context must outlive it.
[[nodiscard]] boost::asio::awaitable<void> emit(const engine::EngineContext& context, model::CoreEvent event);

}  // namespace mirvak::kernel::runtime
