// The refusal of a window too small for one exchange, with the settings that mend it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/model/setting_place.hpp"

namespace mirvak::kernel::engine {

/// The least room a window must leave beside the fixed cost and the answer's room: one prompt's.
inline constexpr std::uint32_t kMinPromptRoomTokens = 1024;
/// The least answer room the advice names.
inline constexpr std::uint32_t kMinAdvisedOutputTokens = 256;

/// "max_output_tokens in [providers.local] in ~/.mirvak/config.toml"; an empty key names the provider
/// profile's `fallback_key`.
[[nodiscard]] std::string setting_place_text(const model::SettingPlace& place, std::string_view fallback_key);

/// None when a window of `window` tokens holds the fixed cost `overhead`, the answer's room `reserve` and
/// kMinPromptRoomTokens. Else, when the window is not larger than the two reservations, "provider context
/// window {} cannot reserve {} overhead and {} output tokens", otherwise why no prompt fits; either way
/// followed by the values of the settings named (`window_setting` sizes the window, `reserve_setting` the
/// answer's room) that would hold one, as they are typed.
[[nodiscard]] std::optional<std::string> window_refusal(std::uint32_t window, std::uint32_t overhead,
                                                        std::uint32_t reserve,
                                                        const model::SettingPlace& window_setting,
                                                        const model::SettingPlace& reserve_setting);

/// "; set ... to {} or more where the server's context allows": the window setting raised to `tokens`.
[[nodiscard]] std::string window_raise_text(std::uint64_t tokens, const model::SettingPlace& window_setting);

}  // namespace mirvak::kernel::engine
