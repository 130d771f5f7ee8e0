// The small enumerations that events carry: how a turn, a final answer and a tool run ended.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mirvak::kernel::model {

enum class TurnStatus : std::uint8_t { Success, LlmError, ToolError, Cancelled };
enum class FinalStatus : std::uint8_t { Completed, Incomplete };
enum class ToolOutcomeKind : std::uint8_t { Ok, Rejected, Errored, TimedOut, Cancelled };

inline constexpr std::array<std::string_view, 4> kTurnStatusTexts = {"success", "llm_error", "tool_error", "cancelled"};
inline constexpr std::array<std::string_view, 2> kFinalStatusTexts = {"completed", "incomplete"};
inline constexpr std::array<std::string_view, 5> kToolOutcomeKindTexts = {"ok", "rejected", "errored", "timed_out",
                                                                          "cancelled"};

/// The JSON text of each value ("llm_error").
[[nodiscard]] constexpr std::string_view to_text(TurnStatus v) { return kTurnStatusTexts[static_cast<std::size_t>(v)]; }
[[nodiscard]] constexpr std::string_view to_text(FinalStatus v) {
  return kFinalStatusTexts[static_cast<std::size_t>(v)];
}
[[nodiscard]] constexpr std::string_view to_text(ToolOutcomeKind v) {
  return kToolOutcomeKindTexts[static_cast<std::size_t>(v)];
}

/// The name a transcript row shows ("LlmError", "TimedOut").
[[nodiscard]] constexpr std::string_view display_name(TurnStatus v) {
  constexpr std::array<std::string_view, 4> names = {"Success", "LlmError", "ToolError", "Cancelled"};
  return names[static_cast<std::size_t>(v)];
}
[[nodiscard]] constexpr std::string_view display_name(ToolOutcomeKind v) {
  constexpr std::array<std::string_view, 5> names = {"Ok", "Rejected", "Errored", "TimedOut", "Cancelled"};
  return names[static_cast<std::size_t>(v)];
}

}  // namespace mirvak::kernel::model
