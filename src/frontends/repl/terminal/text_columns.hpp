// Text as a terminal lays it out: whole characters as the user sees them (a letter with its
// combining marks, an emoji sequence joined by zero-width joiners, a flag) and the columns each
// takes, so the prompt can be edited and drawn without splitting one or miscounting its width.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirvak::frontends::repl {

/// The end of the character that starts at byte `pos` of UTF-8 `text`: its first scalar with the
/// combining marks, variation selectors and other zero-width scalars after it, a zero-width
/// joiner together with the scalar it joins, and a second regional indicator of a flag. A line
/// feed and other control characters stand alone. `text.size()` at the end.
[[nodiscard]] std::size_t next_character(std::string_view text, std::size_t pos);

/// The start of the character that ends at byte `pos` (0 at the start).
[[nodiscard]] std::size_t previous_character(std::string_view text, std::size_t pos);

/// The columns the character (as `next_character` delimits it) takes: those of its first scalar.
[[nodiscard]] std::size_t character_columns(std::string_view character);

/// The columns `text` takes: the sum over its characters.
[[nodiscard]] std::size_t text_columns(std::string_view text);

/// The longest run of whole characters from the start of `text` that takes at most `columns`.
[[nodiscard]] std::string_view leading_columns(std::string_view text, std::size_t columns);

}  // namespace mirvak::frontends::repl
