// The refusal of a window too small for one exchange, with the settings that mend it.
#include "kernel/engine/context/window_refusal.hpp"

#include <string_view>

namespace mirvak::kernel::engine {

std::string setting_place_text(const model::SettingPlace& place, std::string_view fallback_key) {
  if (place.key.empty()) return std::string(fallback_key) + " in the provider profile in config.toml";
  return place.key + " in " + place.table + " in " + place.file;
}

std::string window_raise_text(std::uint64_t tokens, const model::SettingPlace& window_setting) {
  const std::string where = setting_place_text(window_setting, "context_window_tokens");
  // A tier's value is the window itself: any larger one works as well.
  if (window_setting.budget_tier) {
    return where + " to \"Custom(" + std::to_string(tokens) +
           ")\" or a larger window where the server's context allows";
  }
  return where + " to " + std::to_string(tokens) + " or more where the server's context allows";
}

std::optional<std::string> window_refusal(std::uint32_t window, std::uint32_t overhead, std::uint32_t reserve,
                                          const model::SettingPlace& window_setting,
                                          const model::SettingPlace& reserve_setting) {
  const std::uint64_t fixed = std::uint64_t{overhead} + reserve;
  const std::uint64_t needed = fixed + kMinPromptRoomTokens;
  if (window >= needed) return std::nullopt;
  std::string text;
  const std::string answer_room = setting_place_text(reserve_setting, "max_output_tokens");
  if (window <= fixed) {
    text = "provider context window " + std::to_string(window) + " cannot reserve " + std::to_string(overhead) +
           " overhead and " + std::to_string(reserve) + " output tokens";
  } else {
    text = "a context window of " + std::to_string(window) +
           " tokens cannot hold one exchange: the system prompt and tool definitions take " + std::to_string(overhead) +
           " tokens and the answer's room (" + answer_room + ") " + std::to_string(reserve) + ", which leaves " +
           std::to_string(window - fixed) + " of the " + std::to_string(kMinPromptRoomTokens) + " a prompt needs";
  }
  text += "; set ";
  // Each way out is a whole setting that works as typed: the answer's room it names leaves a prompt's.
  const std::uint64_t base = std::uint64_t{overhead} + kMinPromptRoomTokens;
  const std::uint64_t most_output = window > base ? window - base : 0;
  if (most_output >= kMinAdvisedOutputTokens) {
    text += answer_room + " to " + std::to_string(most_output) + " or less, or ";
  }
  text += window_raise_text(needed, window_setting);
  return text;
}

}  // namespace mirvak::kernel::engine
