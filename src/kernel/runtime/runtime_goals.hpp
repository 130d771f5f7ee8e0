// The session goal in the runtime: the user's goal commands, accounting after each turn and the
// continuation turns that keep an active goal going.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kernel/engine/turn/agent_error.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/model/interaction_projection.hpp"
#include "kernel/runtime/runtime_intent.hpp"

namespace mirvak::kernel::engine {
class Session;
}  // namespace mirvak::kernel::engine

namespace mirvak::kernel::runtime {

inline constexpr std::string_view kGoalNone = "[goal] none";
inline constexpr std::string_view kGoalObjectiveEmpty = "[goal] objective must not be empty";
inline constexpr std::string_view kGoalBudgetExhausted = "[goal] increase the exhausted budget before resuming";

/// "[goal] {status} · {objective} · tokens {used}/{budget or unbounded} · {seconds}s", or "[goal] none".
[[nodiscard]] std::string goal_show_line(const std::optional<model::SessionGoal>& goal);

/// "&", "<" and ">" escaped, in that order, for the markup around the continuation prompt.
[[nodiscard]] std::string escape_goal_markup(std::string_view text);

struct GoalContinuation {
  std::string prompt;
  std::string goal_id;
};

/// The prompt of the next continuation turn while the goal is active; none otherwise.
[[nodiscard]] std::optional<GoalContinuation> next_goal_continuation(const engine::Session& session);

/// Emits `goal_updated` with the session's goal; nothing without one.
[[nodiscard]] boost::asio::awaitable<void> emit_goal_updated(const engine::EngineContext& context,
                                                             const engine::Session& session);

/// Handles one goal command. A fact the projection refuses is answered with "[goal] {refusal}" and
/// changes nothing; only a failed write is an error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, engine::AgentError>> apply_goal_command(
    const engine::EngineContext& context, const engine::Session& session, GoalIntent command);

/// After a turn that completed without error: records the turn's tokens and whole seconds, marks an
/// active goal whose budget is used up `budget_limited`, then emits `goal_updated`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, engine::AgentError>> account_goal_progress(
    const engine::EngineContext& context, const engine::Session& session, std::uint64_t token_delta,
    std::uint64_t elapsed_seconds);

/// "[goal] paused: its turn failed ({failure}); type /goal resume to go on".
[[nodiscard]] std::string goal_paused_after_failure_text(std::string_view failure);

/// After a continuation turn that failed: an active goal is paused, so that what failed does not run
/// again by itself (at once, or at the next start), and the user is told why and how to go on.
[[nodiscard]] boost::asio::awaitable<std::expected<void, engine::AgentError>> pause_goal_after_failure(
    const engine::EngineContext& context, const engine::Session& session, std::string failure);

}  // namespace mirvak::kernel::runtime
