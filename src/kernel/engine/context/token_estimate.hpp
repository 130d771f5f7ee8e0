// Byte-based token estimates for message lists and request overhead, and the budget tiers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {

/// A request budget: one of five named sizes or a custom token count.
class BudgetTier {
 public:
  enum class Kind : std::uint8_t { T16k, T32k, T64k, T128k, T256k, Custom };

  constexpr BudgetTier() = default;
  [[nodiscard]] static constexpr BudgetTier named(Kind kind) { return BudgetTier(kind, 0); }
  [[nodiscard]] static constexpr BudgetTier custom(std::uint32_t tokens) { return BudgetTier(Kind::Custom, tokens); }
  /// "T16k" .. "T256k" or "Custom(n)" (n non-zero, may carry one "+", fits 32 bits); anything
  /// else is T32k. Never fails.
  [[nodiscard]] static BudgetTier parse(std::string_view text);

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  /// 16384, 32768, 65536, 131072, 262144, or the custom count.
  [[nodiscard]] std::uint32_t tokens() const;

  friend bool operator==(const BudgetTier&, const BudgetTier&) = default;

 private:
  constexpr BudgetTier(Kind kind, std::uint32_t custom) : kind_(kind), custom_(custom) {}
  Kind kind_ = Kind::T32k;
  std::uint32_t custom_ = 0;
};

/// The estimate of one message: ceil(text bytes / 3), or / 2 for role "tool", plus
/// ceil(tool-call bytes / 2) (32 extra per call), plus 8.
[[nodiscard]] std::uint64_t estimate_message_tokens(const model::Message& message);
/// The same with `reasoning_bytes` counted for the reasoning in place of the message's own.
[[nodiscard]] std::uint64_t estimate_message_tokens(const model::Message& message, std::uint64_t reasoning_bytes);
/// What that estimate reads of a message, so that it can be kept beside it: the text bytes other than its
/// reasoning's, and the tool-call bytes (32 extra per call).
struct MessageEstimateBytes {
  std::uint64_t text = 0;
  std::uint64_t calls = 0;
  bool tool = false;
};
[[nodiscard]] MessageEstimateBytes message_estimate_bytes(const model::Message& message);
/// The estimate of a message from those bytes and its reasoning's.
[[nodiscard]] std::uint64_t estimate_message_tokens(const MessageEstimateBytes& bytes, std::uint64_t reasoning_bytes);
/// The sum over the list (0 for an empty list).
[[nodiscard]] std::uint64_t estimate_tokens(std::span<const model::Message> messages);
/// floor(tokens x 80 / 100).
[[nodiscard]] std::uint64_t available_tokens(BudgetTier tier);
/// The fixed cost of a request: the system prompt as one message (0 when empty), the compact
/// JSON of the tool definitions / 3, 8 per definition and 16; capped at the u32 maximum.
[[nodiscard]] std::uint32_t estimate_request_overhead(std::string_view system_prompt,
                                                      std::span<const model::ToolDef> tool_defs);

/// The answer's room a request reserves when neither the profile nor the context settings name one.
inline constexpr std::uint32_t kDefaultOutputReserve = 6144;

}  // namespace mirvak::kernel::engine
