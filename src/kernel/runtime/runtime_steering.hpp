// Steering: a short instruction for the model step that is running, applied between steps, and
// replayed by a recovery turn when a previous run stopped before applying it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kernel/engine/turn/agent_error.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/runtime/runtime_intent.hpp"
#include "kernel/runtime/runtime_live_state.hpp"

namespace mirvak::kernel::engine {
class Session;
}  // namespace mirvak::kernel::engine

namespace mirvak::kernel::runtime {

inline constexpr std::string_view kSteerEmpty = "steer input is empty";
inline constexpr std::string_view kSteerTurnMismatch = "expected turn does not match the active turn";
inline constexpr std::string_view kSteerNoActiveTurn = "no active turn to steer";

/// A plain line sent as a steer of a turn that has ended (or another turn runs): it goes on as the
/// next prompt. Blank lines and steers of no turn at all are rejected as usual.
[[nodiscard]] bool steer_becomes_prompt(const RuntimeLiveState& live, const intent::SteerTurn& steer);

/// Said when such a line goes on as a prompt.
[[nodiscard]] std::string late_steer_text(std::string_view prompt);

/// The prompt of the turn that resumes a steer accepted for step `expected_turn` of an earlier run.
[[nodiscard]] std::string steer_recovery_prompt(std::uint32_t expected_turn);

/// Accepts the steer when it names the active step and is not blank, else emits
/// `turn_steer_rejected`. A steer the projection refuses (a reused id) is rejected with the refusal
/// as its reason; only a failed write is an error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, engine::AgentError>> apply_steer_command(
    const engine::EngineContext& context, const engine::Session& session, const RuntimeLiveState& live,
    intent::SteerTurn steer);

/// Records the steer as consumed by step `consuming_turn` and emits `turn_steer_applied`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, engine::AgentError>> mark_steer_applied(
    const engine::EngineContext& context, const engine::Session& session, std::string steer_id,
    std::uint32_t consuming_turn);

/// Applies every pending steer addressed to step `step` as consumed by `next`; true when one was.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, engine::AgentError>> apply_steers_after_step(
    const engine::EngineContext& context, const engine::Session& session, std::uint32_t step, std::uint32_t next);

}  // namespace mirvak::kernel::runtime
