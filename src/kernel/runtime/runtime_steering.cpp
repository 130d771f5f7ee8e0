// Steer acceptance, application after a step and the recovery prompt.
#include "kernel/runtime/runtime_steering.hpp"

#include <optional>
#include <set>
#include <vector>

#include "kernel/engine/session/session.hpp"
#include "kernel/engine/turn/dispatch.hpp"
#include "kernel/model/event.hpp"
#include "kernel/runtime/runtime_facts.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::kernel::runtime {

namespace {
using Result = std::expected<void, engine::AgentError>;
}  // namespace

std::string steer_recovery_prompt(std::uint32_t expected_turn) {
  return "<steer_recovery>\nResume the accepted steer from interrupted turn " + std::to_string(expected_turn) +
         ". The steer message is already present in context. Continue from that direction without duplicating "
         "it.\n</steer_recovery>";
}

std::string late_steer_text(std::string_view prompt) {
  return "[steer] the turn ended before this line reached it; it goes as a prompt: " +
         engine::preview_for_turn_input(prompt, 180);
}

// The runtime's context, session and live state: the runtime task's frame holds them and awaits this at once
// (so for the two below).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::expected<SteerFate, engine::AgentError>> apply_steer_command(
    const engine::EngineContext& context, const engine::Session& session, const RuntimeLiveState& live,
    intent::SteerTurn steer, bool refuse) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  std::optional<std::uint32_t> active;
  std::string reason;
  {
    auto held = live.hold_steps();
    active = live.active_turn();
    // A steer typed for an earlier step of the running turn steers the step that runs now.
    const bool for_running = active && steer.expected_turn >= live.turn_first_step() && steer.expected_turn <= *active;
    if (text::is_blank(steer.prompt)) {
      reason = kSteerEmpty;
    } else if (for_running && refuse) {
      co_return SteerFate::refused;
    } else if (for_running) {
      steer.expected_turn = *active;
      auto committed = commit_user_facts(
          session, {model::TurnSteerAccepted{steer.steer_id, steer.expected_turn, steer.prompt, now_epoch()}});
      if (!committed) co_return std::unexpected(committed.error());
      if (*committed) {
        reason = std::move(**committed);
      }
    } else if (steer.prompt_when_late) {
      co_return SteerFate::late;
    } else {
      reason = active ? kSteerTurnMismatch : kSteerNoActiveTurn;
    }
  }
  if (reason.empty()) {
    auto emitting = emit(context, model::events::TurnSteerAccepted{steer.expected_turn, steer.steer_id});
    co_await std::move(emitting);
    co_return SteerFate::taken;
  }
  auto emitting =
      emit(context, model::events::TurnSteerRejected{steer.steer_id, steer.expected_turn, active, std::move(reason)});
  co_await std::move(emitting);
  co_return SteerFate::rejected;
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<Result> mark_steer_applied(const engine::EngineContext& context, const engine::Session& session,
                                                  std::string steer_id, std::uint32_t consuming_turn) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  if (auto committed = commit_fact(session, model::TurnSteerApplied{steer_id, consuming_turn, now_epoch()});
      !committed) {
    co_return std::unexpected(committed.error());
  }
  auto emitting = emit(context, model::events::TurnSteerApplied{consuming_turn, std::move(steer_id)});
  co_await std::move(emitting);
  co_return Result{};
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::expected<std::vector<std::string>, engine::AgentError>> apply_steers_after_step(
    const engine::EngineContext& context, const engine::Session& session, RuntimeLiveState& live, std::uint32_t step,
    std::uint32_t next, bool going_on) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  // Asked again after each round: a steer for this step may be accepted while an event is written.
  std::set<std::string> marked_ids;
  std::vector<std::string> applied;
  for (;;) {
    std::vector<model::AcceptedSteer> fresh;
    {
      // The last look and the move to the next step are one: a steer taken meanwhile is seen here.
      auto held = live.hold_steps();
      for (auto& steer : session.pending_steers_for_turn(step)) {
        if (marked_ids.insert(steer.steer_id).second) fresh.push_back(std::move(steer));
      }
      if (fresh.empty()) {
        const bool on = !context.cancel.is_cancelled() && (going_on || !marked_ids.empty());
        live.set_active_turn(on ? std::optional<std::uint32_t>(next) : std::nullopt);
        break;
      }
    }
    for (auto& steer : fresh) {
      applied.push_back(steer.content);
      auto marking = mark_steer_applied(context, session, std::move(steer.steer_id), next);
      auto marked = co_await std::move(marking);
      if (!marked) co_return std::unexpected(marked.error());
    }
  }
  co_return applied;
}

}  // namespace mirvak::kernel::runtime
