// The runtime session: one task per session that queues prompts, runs one turn at a time and
// handles the commands of its front end.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kernel/engine/turn/agent_error.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/engine/turn/loop_support.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/runtime/runtime_facts.hpp"
#include "kernel/runtime/runtime_handle.hpp"

namespace mirvak::kernel::ports {
class OutputSink;
}  // namespace mirvak::kernel::ports

namespace mirvak::kernel::engine {
class MessageHub;
class Session;
}  // namespace mirvak::kernel::engine

namespace mirvak::kernel::runtime {

/// The audit folder reported when audit was not requested.
inline constexpr std::string_view kAuditDisabledDir = "/dev/null/mirvakcore-audit-disabled";

struct RuntimeOptions {
  /// Replaces the context's system prompt in the runtime's own copy.
  std::string system_prompt;
  /// Queued as the first prompt when present and not empty (not trimmed).
  std::optional<std::string> initial_prompt;
  /// 8 for the headless run and the REPL, 16 for the companion host.
  std::size_t intent_capacity = 8;
  /// Where the event store's live feed is forwarded from; without one it is not forwarded.
  std::optional<boost::asio::any_io_executor> executor;
  /// What the user can do once the session cannot continue. When set, a turn that fails because the
  /// session can no longer ask the model (a tool's outcome unknown) does not end the runtime: it stays
  /// for its front end, starts no turn, steer recovery, goal continuation or side answer while the
  /// session cannot continue, and answers each prompt and side question with
  /// `cannot_continue_text(reason, advice)`; when it ends, its result is that turn's error. Unset,
  /// such a turn ends the runtime with its error.
  std::optional<std::string> cannot_continue_advice;
};

/// "this session cannot continue: {reason}; {advice}".
[[nodiscard]] std::string cannot_continue_text(std::string_view reason, std::string_view advice);

/// The closing error of a front end whose session ended unable to continue: the error of the turn
/// that left it so, then `cannot_continue_text`. A turn's error that begins with the reason (a call
/// whose outcome is unknown, then its own failure, such as a full disk) is said within it, after the
/// reason; one that only says the same is left out.
[[nodiscard]] std::string ended_unable_to_continue_text(std::string_view turn_error, std::string_view reason,
                                                        std::string_view advice);

using RuntimeResult = std::expected<engine::TurnOutcome, engine::AgentError>;

/// What creation returns. Nothing runs until the front end spawns `task`; the handle accepts intents
/// at once (they wait in the channel).
struct RuntimeSession {
  RuntimeHandle handle;
  std::shared_ptr<engine::Session> session;
  std::shared_ptr<engine::MessageHub> hub;
  std::shared_ptr<const std::filesystem::path> audit_dir;
  /// Yields the session's cumulative statistics, or the error that ended it.
  boost::asio::awaitable<RuntimeResult> task;
};

/// A fresh session for the context's session id and workspace, then
/// `create_runtime_session_with_session`.
[[nodiscard]] RuntimeSession create_runtime_session(engine::EngineContext context,
                                                    std::shared_ptr<ports::OutputSink> sink, bool audit,
                                                    const model::ToolRegistry& registry, RuntimeOptions options);

/// Builds the channel, the event broadcast, a new hub with the session and the sink subscribed, and
/// the unspawned task. None of its steps fails.
[[nodiscard]] std::expected<RuntimeSession, engine::AgentError> create_runtime_session_with_session(
    engine::EngineContext context, std::shared_ptr<ports::OutputSink> sink, bool audit,
    const model::ToolRegistry& registry, RuntimeOptions options, engine::Session session);

}  // namespace mirvak::kernel::runtime
