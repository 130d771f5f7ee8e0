// Formatters shared by every transcript row: token counts, seconds, widths and clock times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::kernel::ports {

/// "0", the plain number below 100, else thousands with one decimal ("1.2k"), or whole
/// thousands ("2k") for a multiple of 1000.
[[nodiscard]] std::string format_token_count(std::uint32_t count);

/// Milliseconds as seconds: "1.5s"; with `force_decimal` false a whole second is "2s".
[[nodiscard]] std::string format_seconds(std::uint64_t millis, bool force_decimal);

/// The output tokens a reply of `content_chars` characters is estimated to have: (chars + 3) / 4,
/// the addition saturating at the u32 maximum.
[[nodiscard]] std::uint32_t estimated_output_tokens(std::uint32_t content_chars);

/// Shortens `text` to `width` characters (Unicode scalar values), ending in "..." when the width
/// leaves room for it.
[[nodiscard]] std::string truncate_display(std::string_view text, std::size_t width);

/// "unknown" for "unknown" or a blank text; an RFC 3339 time stamp as local "%H:%M:%S"; any other
/// text unchanged.
[[nodiscard]] std::string display_clock_time(std::string_view text);

/// The local clock time ("%H:%M:%S") of an RFC 3339 `started_at` plus `elapsed_ms`, or none when
/// the start does not parse or the sum cannot be represented.
[[nodiscard]] std::optional<std::string> display_end_clock_time(std::string_view started_at, std::uint64_t elapsed_ms);

/// Number of Unicode scalar values in UTF-8 `text` (an invalid byte counts as one).
[[nodiscard]] std::size_t display_width(std::string_view text);

}  // namespace mirvak::kernel::ports
