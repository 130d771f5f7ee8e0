// Token estimates without a tokenizer: byte lengths divided by fixed ratios.
#include "kernel/engine/context/token_estimate.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "kernel/engine/context/tool_environment_memo.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::engine {
namespace {

// Turns byte lengths into token estimates and tier names into window sizes. The message overloads
// all end in the one that takes `MessageEstimateBytes`, so the ratios are applied in one place and
// sizes kept from earlier give the same result as the message itself. `estimate_request_overhead`
// prices what a request carries besides its history and remembers recent results, as serialising
// the tool definitions is the costly part.
std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

std::uint64_t opt_len(const std::optional<std::string>& text) { return text ? text->size() : 0; }

}  // namespace

// Names must match exactly, case included. "Custom(+5000)" gives 5000, while "Custom(0)",
// "Custom(++5)" and "Custom(4294967296)" end as T32k.
BudgetTier BudgetTier::parse(std::string_view text) {
  if (text == "T16k") return named(Kind::T16k);
  if (text == "T32k") return named(Kind::T32k);
  if (text == "T64k") return named(Kind::T64k);
  if (text == "T128k") return named(Kind::T128k);
  if (text == "T256k") return named(Kind::T256k);
  constexpr std::string_view kOpen = "Custom(";
  if (text.starts_with(kOpen) && text.ends_with(")")) {
    std::string_view digits = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
    // `from_chars` accepts no plus sign, so one is removed first.
    if (digits.starts_with("+")) digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && end == digits.data() + digits.size() && n != 0) return custom(n);
    }
  }
  return named(Kind::T32k);
}

std::uint32_t BudgetTier::tokens() const {
  switch (kind_) {
    case Kind::T16k:
      return 16384;
    case Kind::T32k:
      return 32768;
    case Kind::T64k:
      return 65536;
    case Kind::T128k:
      return 131072;
    case Kind::T256k:
      return 262144;
    case Kind::Custom:
      return custom_;
  }
  return 32768;
}

std::uint64_t estimate_message_tokens(const model::Message& m) {
  return estimate_message_tokens(m, opt_len(m.reasoning_content));
}

std::uint64_t estimate_message_tokens(const model::Message& m, std::uint64_t reasoning_bytes) {
  return estimate_message_tokens(message_estimate_bytes(m), reasoning_bytes);
}

MessageEstimateBytes message_estimate_bytes(const model::Message& m) {
  MessageEstimateBytes bytes;
  bytes.text = opt_len(m.content) + opt_len(m.tool_call_id) + opt_len(m.name);
  bytes.tool = std::string_view(m.role) == "tool";
  if (m.tool_calls) {
    for (const auto& call : *m.tool_calls) {
      // The fixed 32 bytes are added per call, so even a call with empty fields has a cost.
      bytes.calls += call.id.size() + call.type.size() + call.function.name.size() + call.function.arguments.size() + 32;
    }
  }
  return bytes;
}

std::uint64_t estimate_message_tokens(const MessageEstimateBytes& bytes, std::uint64_t reasoning_bytes) {
  const std::uint64_t text = bytes.text + reasoning_bytes;
  // Text and calls are rounded up separately. A tool message with 100 text bytes and no calls
  // costs 50 + 8 = 58; the same text in another role costs 34 + 8 = 42.
  const std::uint64_t text_tokens = bytes.tool ? ceil_div(text, 2) : ceil_div(text, 3);
  return text_tokens + ceil_div(bytes.calls, 2) + 8;
}

std::uint64_t estimate_tokens(std::span<const model::Message> messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += estimate_message_tokens(m);
  return total;
}

// Widened before multiplying, since a large custom count times 80 would not fit in 32 bits. T16k
// gives 13107.
std::uint64_t available_tokens(BudgetTier tier) { return static_cast<std::uint64_t>(tier.tokens()) * 80 / 100; }

std::uint32_t estimate_request_overhead(std::string_view system_prompt, std::span<const model::ToolDef> tool_defs) {
  // One memo serves all callers in the process. It is keyed by prompt and definitions alone, so
  // the result must not come to depend on anything else.
  static ToolEnvironmentMemo<std::uint32_t> memo;
  if (auto known = memo.find(system_prompt, tool_defs)) return *known;
  std::uint64_t system = 0;
  if (!system_prompt.empty()) system = estimate_message_tokens(model::Message::system(std::string(system_prompt)));
  // A ToolDef holds only valid text that the model client already sends; lossy writing
  // keeps this total even for a definition that somehow carries invalid UTF-8.
  std::vector<model::ToolDef> defs(tool_defs.begin(), tool_defs.end());
  const std::uint64_t bytes = json::to_json_lossy(defs).size();
  // The sums stick at the maximum and do not wrap. An empty prompt with two definitions of 900
  // JSON bytes gives 300 + 16 + 16 = 332.
  std::uint64_t total = kernel::util::saturating_add(system, ceil_div(bytes, 3));
  total = kernel::util::saturating_add(total, 8 * static_cast<std::uint64_t>(tool_defs.size()));
  total = kernel::util::saturating_add(total, 16);
  const auto overhead =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  memo.remember(system_prompt, tool_defs, overhead);
  return overhead;
}

}  // namespace mirvak::kernel::engine
