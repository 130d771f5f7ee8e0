// One-line previews of JSON values for tool action summaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirvak::kernel::model {

/// `text` in double quotes with \" \\ \t \r \n \0 escaped, and every other control, format,
/// separator, private-use, non-character or combining character written as \u{hex}; so the
/// result is one line that cannot carry terminal controls.
[[nodiscard]] std::string quote_preview_text(std::string_view text);

/// `rendering` itself when it has at most `width` characters, else its first `width` - 3
/// characters followed by "...".
[[nodiscard]] std::string shorten_preview(std::string rendering, std::size_t width);

/// A string value quoted as above, any other value as compact JSON, shortened to `width`.
[[nodiscard]] std::string value_preview(const nlohmann::json& value, std::size_t width);

}  // namespace mirvak::kernel::model
