// Text helpers of the turn step: previews for events and the repair hint of a failed tool call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mirvak::kernel::error {
class Error;
}  // namespace mirvak::kernel::error

namespace mirvak::kernel::engine {

/// The words joined by single spaces; longer than `max_chars` characters: the first max_chars - 1
/// followed by "…".
[[nodiscard]] std::string preview_for_turn_input(std::string_view text, std::size_t max_chars);

/// The text after the first "</think>" when there is one, else the whole text; trimmed.
[[nodiscard]] std::string visible_assistant_text(std::string_view text);

namespace dispatch {

/// The text itself up to `max_chars` characters, else its first max_chars characters and
/// "…(truncated)".
[[nodiscard]] std::string preview(std::string_view text, std::size_t max_chars);

/// The repair hint shown with a failed tool call, by the kind of its error; none for most kinds.
[[nodiscard]] std::optional<std::string> hint_for(const error::Error& error, const nlohmann::json* schema);

}  // namespace dispatch

}  // namespace mirvak::kernel::engine
