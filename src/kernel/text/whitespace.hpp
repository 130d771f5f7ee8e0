// Unicode White_Space classification and trimming (std::isspace knows only ASCII).
#pragma once

#include <string_view>

namespace mirvak::kernel::text {

/// True for the 25 code points with the Unicode White_Space property (U+0009-U+000D, U+0020, U+0085,
/// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] constexpr bool is_unicode_whitespace(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

/// `text` without leading and trailing Unicode white space. Ill-formed bytes are never white space.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept;

/// True when `text` is empty or only Unicode white space.
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

}  // namespace mirvak::kernel::text
