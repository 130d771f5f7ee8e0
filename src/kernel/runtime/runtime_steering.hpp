// Steering: a short instruction for the model step that is running, applied between steps, and
// replayed by a recovery turn when a previous run stopped before applying it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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

/// Said when such a line goes on as a prompt.
[[nodiscard]] std::string late_steer_text(std::string_view prompt);

/// The prompt of the turn that resumes a steer accepted for step `expected_turn` of an earlier run.
[[nodiscard]] std::string steer_recovery_prompt(std::uint32_t expected_turn);

/// What became of a steer.
enum class SteerFate : std::uint8_t {
  /// Taken by the running turn, for the step that runs now.
  taken,
  /// Its turn has ended (or another runs): a plain line goes on as the next prompt.
  late,
  /// It would have been taken, but `refuse` was set: the caller answers it.
  refused,
  /// Rejected, with `turn_steer_rejected` emitted (blank, or no turn for it).
  rejected,
};

/// Takes the steer when it names a step of the running turn and is not blank, for the step running
/// now, and emits `turn_steer_accepted`; the turn's last look for steers after a step excludes this,
/// so a steer taken is always applied. A steer the projection refuses (a reused id) is rejected with
/// the refusal as its reason; only a failed write is an error.
[[nodiscard]] boost::asio::awaitable<std::expected<SteerFate, engine::AgentError>> apply_steer_command(
    const engine::EngineContext& context, const engine::Session& session, const RuntimeLiveState& live,
    intent::SteerTurn steer, bool refuse);

/// Records the steer as consumed by step `consuming_turn` and emits `turn_steer_applied`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, engine::AgentError>> mark_steer_applied(
    const engine::EngineContext& context, const engine::Session& session, std::string steer_id,
    std::uint32_t consuming_turn);

/// Applies every pending steer addressed to step `step` as consumed by `next`, then moves the live
/// state on: to `next` when `going_on` or a steer was applied, else (and always once the turn is
/// cancelled) to no step. The texts of the steers applied, in order.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, engine::AgentError>>
apply_steers_after_step(
    const engine::EngineContext& context, const engine::Session& session, RuntimeLiveState& live, std::uint32_t step,
    std::uint32_t next, bool going_on);

}  // namespace mirvak::kernel::runtime
