// What a run of the turn loop carries from step to step: its counters and how it ended.
#pragma once

#include <cstdint>

#include "kernel/model/event_enums.hpp"
#include "kernel/model/journal_entry.hpp"

namespace mirvak::kernel::engine {

/// How a run ended. The engine sets completed, turn_limit, cancelled and runtime_error; callers set
/// the others. The order is kept by callers that map it.
enum class TurnTermination : std::uint8_t {
  completed,
  turn_limit,
  repeated_cycle,
  unresolved_final,
  cancelled,
  runtime_error,
  interrupted,
};

/// The cumulative counters of a run (the nine of a statistics delta), how it ended and its status.
struct TurnOutcome {
  model::StatsDelta stats;
  TurnTermination termination = TurnTermination::completed;
  model::FinalStatus final_status = model::FinalStatus::Completed;

  friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};

/// One step's result: the outcome so far and whether the step wants another model call.
struct StepOutcome {
  TurnOutcome outcome;
  bool continue_turn = false;
};

/// a + b, stopping at the type's largest value.
[[nodiscard]] constexpr std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}
[[nodiscard]] constexpr std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
/// A 64-bit count narrowed to 32 bits by saturation.
[[nodiscard]] constexpr std::uint32_t sat_u32(std::uint64_t v) {
  return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

}  // namespace mirvak::kernel::engine
