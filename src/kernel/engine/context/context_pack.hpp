// The fixed-window cut shared by the stateless strategies, and the unit ids every strategy uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/engine/session/session_state.hpp"
#include "kernel/error/error.hpp"
#include "kernel/model/context_pack.hpp"
#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {

class KeptModelView;

/// True when the message carries at least one tool call.
[[nodiscard]] inline bool has_tool_calls(const model::Message& message) {
  return message.tool_calls.has_value() && !message.tool_calls->empty();
}

/// "tool-exchange:{ids joined by ,}" for a unit led by a message with tool calls, else
/// "message:{position}:{role}" of its first message, `lead` at position `first`.
[[nodiscard]] std::string context_unit_id(const model::Message& lead, std::size_t first);

/// The identities of the stateless fixed-window strategies.
inline constexpr std::string_view kSuccess64kId = "success-64k-v1";
inline constexpr std::string_view kSuccess64kDigest =
    "178866bd7a532d36ae7ed44d031d32543802afa7ae96b1752046a312d61a8cea";
inline constexpr std::string_view kSuccess40kId = "success-40k-v1";
inline constexpr std::string_view kSuccess40kDigest =
    "30299f3267aea79bec278e538384f4913f29ae6a5c07b54c0d84f7bd71bcc823";
inline constexpr std::string_view kSuccess40kExactHistoryId = "success-40k-exact-history-v1";
inline constexpr std::string_view kSuccess40kExactHistoryDigest =
    "e6a7d2946efd7fda5260c75a3ff19581572f50f6fc64d46d0ce5cdce58f60a6b";

/// One fixed-window strategy: its identity, the window it assumes and the budget it cuts to.
struct FixedWindowSpec {
  std::string_view strategy_id;
  std::string_view strategy_digest;
  std::uint32_t window_tokens = 0;
  std::uint32_t budget_tokens = 0;
};

/// A report of a named strategy: its identity, one budget for all three budget fields, the
/// source and kept estimates and the dropped-message count, each narrowed to 32 bits.
[[nodiscard]] ContextPackReport named_strategy_report(std::string_view strategy_id, std::string_view strategy_digest,
                                                      std::uint32_t window_tokens, std::uint32_t budget_tokens,
                                                      std::uint64_t source_tokens, std::uint64_t kept_tokens,
                                                      std::uint64_t dropped_messages);

/// The shared algorithm of the fixed-window strategies over a history read in place: the whole history
/// when it fits the budget, else the oldest whole units dropped (never the newest, never system
/// messages or the first user message) until it does. When that cut would take a unit of an abandoned
/// turn (`ModelViewMessage::abandoned_turn`) with everything older, or cannot fit, the abandoned turns'
/// units go first and then the oldest of the rest. Fails with `Error::config` when no such cut fits.
/// Each message is estimated once and each drop is taken off the remaining estimate, so the cut costs
/// what the history's length and the kept messages' copies cost.
[[nodiscard]] std::expected<ContextPack, error::Error> pack_fixed_window(const FixedWindowSpec& spec,
                                                                         std::span<const ModelViewMessage> history);
/// The same over a model view that shows the whole history, read through the facts the session keeps of
/// each message as it is appended (`Session::read_kept_model_view`): the same pack, byte for byte, without
/// reading every message again.
[[nodiscard]] std::expected<ContextPack, error::Error> pack_fixed_window(const FixedWindowSpec& spec,
                                                                         const KeptModelView& history);
/// The same over a copied history.
[[nodiscard]] std::expected<ContextPack, error::Error> pack_fixed_window(const FixedWindowSpec& spec,
                                                                         const std::vector<model::Message>& history);

}  // namespace mirvak::kernel::engine
