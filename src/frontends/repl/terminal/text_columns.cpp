// Characters and their columns.
#include "frontends/repl/terminal/text_columns.hpp"

#include "frontends/repl/terminal/word_wrap.hpp"
#include "kernel/text/utf8.hpp"

#include <algorithm>

namespace mirvak::frontends::repl {
namespace {

// Splits UTF-8 text into the characters a user sees and adds up the columns they take. One forward
// scan finds where a character ends; measuring a text, fitting it to a width and stepping back all
// walk with it from the start of the text, so they agree on the boundaries. Positions are byte
// offsets, and nothing is kept between calls.
constexpr char32_t kZeroWidthJoiner = 0x200D;

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Scalars that never start a character of their own when something stands before them.
bool extends(char32_t c) { return !is_control(c) && column_width(c) == 0; }

}  // namespace

std::size_t next_character(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  const auto first = kernel::text::decode_utf8(text, pos);
  std::size_t end = pos + first.length;
  if (is_control(first.code_point)) return end;
  if (is_regional_indicator(first.code_point) && end < text.size()) {
    const auto second = kernel::text::decode_utf8(text, end);
    // Only one more indicator is taken, so four in a row make two flags.
    if (is_regional_indicator(second.code_point)) end += second.length;
  }
  while (end < text.size()) {
    const auto next = kernel::text::decode_utf8(text, end);
    // Tested before the zero-width case, which the joiner would match too, leaving the scalar
    // after it outside the character.
    if (next.code_point == kZeroWidthJoiner) {
      end += next.length;
      // The joiner binds the character after it, unless that one is a control character.
      if (end < text.size()) {
        const auto joined = kernel::text::decode_utf8(text, end);
        if (!is_control(joined.code_point)) end += joined.length;
      }
      continue;
    }
    if (!extends(next.code_point)) break;
    end += next.length;
  }
  return end;
}

// Where a character starts can depend on all the text before it, as in a run of flags, so the scan
// goes forward from byte 0. In "ab" with `pos` 2 it passes the end at 1 and returns 1.
std::size_t previous_character(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  std::size_t start = 0;
  for (std::size_t at = 0; at < pos;) {
    const std::size_t end = next_character(text, at);
    if (end >= pos) return at;
    start = at = end;
  }
  return start;
}

std::size_t character_columns(std::string_view character) {
  if (character.empty()) return 0;
  const auto first = kernel::text::decode_utf8(character, 0);
  std::size_t columns = column_width(first.code_point);
  // A flag's two indicators take a column each.
  if (is_regional_indicator(first.code_point) && character.size() > first.length) {
    const auto second = kernel::text::decode_utf8(character, first.length);
    if (is_regional_indicator(second.code_point)) columns += column_width(second.code_point);
  }
  return columns;
}

std::size_t text_columns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = next_character(text, pos);
    columns += character_columns(text.substr(pos, end - pos));
    pos = end;
  }
  return columns;
}

// Stops at the first character that does not fit, even if a later one would: with 2 columns, a
// narrow letter before a wide one is returned alone.
std::string_view leading_columns(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = next_character(text, pos);
    const std::size_t width = character_columns(text.substr(pos, end - pos));
    if (used + width > columns) break;
    used += width;
    pos = end;
  }
  return text.substr(0, pos);
}

}  // namespace mirvak::frontends::repl
