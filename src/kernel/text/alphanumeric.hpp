// Unicode letter-or-digit classification (std::isalnum knows only ASCII and the locale).
#pragma once

namespace mirvak::kernel::text {

/// True for a code point with the Unicode Alphabetic property or a numeric general category (Nd, Nl,
/// No): letters and digits of every script, as opposed to punctuation, symbols and white space.
[[nodiscard]] bool is_unicode_alphanumeric(char32_t cp) noexcept;

}  // namespace mirvak::kernel::text
