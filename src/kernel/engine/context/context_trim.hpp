// The context managers' toolkit: context units, the priority trimmer and the tool-protocol check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {

/// The positions kept or dropped together with position `i` (ascending, never empty): an
/// assistant message with tool calls and the run of tool results right after it. Requires
/// i < messages.size().
[[nodiscard]] std::vector<std::size_t> context_unit_indices(std::span<const model::Message> messages, std::size_t i);

struct TrimInput {
  /// Carried along; the trimmer does not use it.
  BudgetTier tier;
  std::span<const model::Message> messages;
  std::span<const std::size_t> protected_indexes;
  std::size_t recency_n = 0;
  bool retain_task_messages = false;
};

struct TrimResult {
  std::vector<model::Message> kept;
  std::size_t dropped = 0;
};

/// Drops whole units of the least important messages, oldest first, until the estimate fits
/// `budget`; protected and first-user units always stay. The result may still exceed the budget.
[[nodiscard]] TrimResult trim_to_budget(const TrimInput& input, std::uint64_t budget);

/// The first violation of the tool-call protocol ("orphan tool result at message {}", ...), or
/// success.
[[nodiscard]] std::expected<void, std::string> validate_tool_protocol(std::span<const model::Message> messages);
/// As above, over messages held elsewhere (the session checks a history unit without copying it).
[[nodiscard]] std::expected<void, std::string> validate_tool_protocol(std::span<const model::Message* const> messages);

}  // namespace mirvak::kernel::engine
