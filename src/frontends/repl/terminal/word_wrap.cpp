// Word wrapping of transcript lines.
#include "frontends/repl/terminal/word_wrap.hpp"

#include "kernel/text/utf8.hpp"

namespace mirvak::frontends::repl {
namespace {

// Measures code points in terminal columns and breaks a line into rows that fit a width. Rows are
// found as byte ranges of the line, so a caller can map a row back to its text, and the strings
// are cut from those ranges. Tabs have to be expanded before wrapping, since the width lookup
// counts a tab as one column like any ordinary character.
struct Range {
  char32_t first;
  char32_t last;
};

bool in_ranges(char32_t c, std::initializer_list<Range> ranges) {
  for (const auto& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

}  // namespace

// Both ends of a range count as inside it. A code point in neither table takes one column, control
// characters included: U+0301 gives 0, U+4E2D gives 2 and "a" gives 1.
std::size_t column_width(char32_t c) {
  if (c == 0xFEFF) return 0;
  if (in_ranges(c, {{0x0300, 0x036F},   {0x0483, 0x0489},  {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
                    {0x0900, 0x0902},   {0x093C, 0x093C},  {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0E31, 0x0E31},
                    {0x0E34, 0x0E3A},   {0x1160, 0x11FF},  {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                    {0x202A, 0x202E},   {0x2060, 0x2064},  {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
                    {0xE0001, 0xE007F}, {0xE0100, 0xE01EF}})) {
    return 0;
  }
  if (in_ranges(c, {{0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2614, 0x2615},
                    {0x2648, 0x2653},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
                    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F5},   {0x26FA, 0x26FD},   {0x2705, 0x2705},
                    {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x2753, 0x2755},   {0x2757, 0x2757},
                    {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},
                    {0x2B55, 0x2B55},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
                    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
                    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
                    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
                    {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}})) {
    return 2;
  }
  return 1;
}

// Tab stops are counted in columns, not bytes, so a wide character before a tab shortens it by
// two. In "ab\tc" the tab stands at column 2 and becomes 6 blanks, which puts "c" at column 8.
std::string expand_tabs(std::string_view line) {
  if (line.find('\t') == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size() + 8);
  std::size_t column = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    const auto scalar = kernel::text::decode_utf8(line, pos);
    if (line[pos] == '\t') {
      const std::size_t blanks = 8 - column % 8;
      out.append(blanks, ' ');
      column += blanks;
    } else {
      out.append(line.substr(pos, scalar.length));
      column += column_width(scalar.code_point);
    }
    pos += scalar.length;
  }
  return out;
}

// Fills each row greedily, then goes back to the last usable blank. "hello big world" at width 8
// fills up to "hello bi", breaks at byte 5 and goes on at byte 6, giving [0,5), [6,9) and [10,15).
std::vector<WrappedRow> wrap_rows(std::string_view line, std::size_t width) {
  if (width == 0 || line.empty()) return {WrappedRow{0, line.size()}};
  std::vector<WrappedRow> rows;
  std::size_t begin = 0;
  while (begin < line.size()) {
    std::size_t pos = begin;
    std::size_t columns = 0;
    // The last blank seen in this row after some text (an indentation is no place to break).
    std::size_t break_at = std::string_view::npos;
    bool seen_text = false;
    while (pos < line.size()) {
      const auto scalar = kernel::text::decode_utf8(line, pos);
      const std::size_t w = column_width(scalar.code_point);
      // A zero-width scalar still fits a full row, so a combining mark stays on the row of its
      // letter.
      if (columns + w > width) break;
      if (line[pos] == ' ') {
        if (seen_text) break_at = pos;
      } else {
        seen_text = true;
      }
      columns += w;
      pos += scalar.length;
    }
    if (pos >= line.size()) {
      // The last row keeps its trailing blanks; only rows that end at a break are trimmed.
      rows.push_back({begin, line.size()});
      break;
    }
    std::size_t end = pos;
    std::size_t next = pos;
    if (line[pos] == ' ' && seen_text) {
      // The row is full just before a blank: the break falls there.
      break_at = pos;
    }
    if (break_at != std::string_view::npos && break_at > begin) {
      end = break_at;
      next = break_at;
    } else if (pos == begin) {
      // A character wider than the whole row still takes a row of its own.
      next = pos + kernel::text::decode_utf8(line, pos).length;
      // Taking the character moves the next row forward; if `next` stayed at `begin`, the outer
      // loop would never end.
      end = next;
    }
    while (end > begin && line[end - 1] == ' ') --end;
    rows.push_back({begin, end});
    while (next < line.size() && line[next] == ' ') ++next;
    begin = next;
  }
  if (rows.empty()) rows.push_back({0, 0});
  return rows;
}

std::vector<std::string> wrap_line(std::string_view line, std::size_t width) {
  std::vector<std::string> out;
  for (const auto& row : wrap_rows(line, width)) out.emplace_back(line.substr(row.begin, row.end - row.begin));
  return out;
}

}  // namespace mirvak::frontends::repl
