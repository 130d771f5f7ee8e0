// Chrome rows and their escape sequences.
#include "frontends/repl/terminal/chrome.hpp"

#include <algorithm>
#include <string>

#include "frontends/repl/terminal/info_bar.hpp"
#include "frontends/repl/terminal/text_columns.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::frontends::repl {
namespace {

constexpr std::string_view kPromptEllipsis = "\xE2\x80\xA6";  // …
constexpr std::string_view kLineEndMark = "\xE2\x86\xB5";     // ↵

// Go to the start of `row`, clear it, write `text`.
std::string row_text(std::uint16_t row, std::string_view text) {
  std::string out = "\x1b[" + std::to_string(row) + ";1H\x1b[2K";
  out += text;
  return out;
}

}  // namespace

ReplPresentation ReplPresentation::for_rows(std::uint16_t rows) {
  // The subtraction is guarded so that a tiny window gives row 0 instead of wrapping round: 24
  // rows give 22 and 23, 1 row gives 0 and 0.
  return {static_cast<std::uint16_t>(rows < 2 ? 0 : rows - 2), static_cast<std::uint16_t>(rows == 0 ? 0 : rows - 1)};
}

ReplPresentation ReplPresentation::for_size(std::optional<TerminalSize> size) {
  return for_rows(size ? size->rows : kDefaultRows);
}

std::string chrome_text(ReplPresentation rows, std::string_view info_bar, std::string_view prompt) {
  return row_text(rows.info_bar_row, info_bar) + row_text(rows.prompt_row, prompt);
}

std::string prompt_row_text(ReplPresentation rows, std::string_view prompt) {
  return row_text(rows.prompt_row, prompt);
}

std::string cursor_text(ReplPresentation rows, std::optional<TerminalSize> size, std::size_t columns_before) {
  const std::size_t width = size ? size->columns : kDefaultColumns;
  // Terminal columns count from 1, hence the + 1: in 80 columns, 5 columns before give column 6
  // and 90 give 80. A width of 0 still yields column 1.
  const std::size_t column = std::min(columns_before + 1, std::max<std::size_t>(width, 1));
  return "\x1b[" + std::to_string(rows.prompt_row) + ";" + std::to_string(column) + "H";
}

// Strictly less, because the last column is kept for the cursor behind the text. Width 0 means no
// limit.
bool prompt_fits(std::string_view line, std::size_t width) { return width == 0 || text_columns(line) < width; }

// With width 10, 20 one-column letters and the cursor at 10, room is 9 and keep is 6: the text
// starts at letter 4 behind an ellipsis, 7 letters are shown, another ellipsis follows, and the
// cursor column is 7.
PromptView prompt_view(std::string_view line, std::size_t cursor_columns, std::size_t width) {
  if (prompt_fits(line, width)) return {std::string(line), cursor_columns};
  // The last column stays free, so the cursor behind the last character never wraps the row.
  const std::size_t room = width > 1 ? width - 1 : 1;
  const std::size_t ellipsis = text_columns(kPromptEllipsis);
  // The byte offset of the cursor: the longest run of characters within `cursor_columns`.
  const std::size_t cursor_at = leading_columns(line, cursor_columns).size();
  std::size_t start = 0;
  std::size_t lead = 0;
  if (cursor_columns + ellipsis >= room) {
    // The cursor would fall past the row: it goes near the row's end, the line's start left out.
    lead = ellipsis;
    // Room is set aside for an ellipsis on both sides and for the character under the cursor. The
    // comparison comes first because the unsigned subtraction would wrap on a very narrow row.
    const std::size_t keep = room > lead + ellipsis + 1 ? room - lead - ellipsis - 1 : 0;
    start = cursor_at;
    std::size_t kept = 0;
    while (start > 0) {
      const std::size_t before = previous_character(line, start);
      const std::size_t width_before = text_columns(line.substr(before, start - before));
      // A wide character that would pass the limit is left out whole, so fewer columns than keep
      // may stand before the cursor.
      if (kept + width_before > keep) break;
      kept += width_before;
      start = before;
    }
  }
  PromptView view;
  if (lead > 0) view.text = std::string(kPromptEllipsis);
  const std::string_view rest = line.substr(start);
  const std::size_t cursor_in_rest = text_columns(line.substr(start, cursor_at - start));
  std::string_view shown = rest;
  if (lead + text_columns(rest) > room) {
    shown = leading_columns(rest, room > lead + ellipsis ? room - lead - ellipsis : 0);
  }
  view.text += shown;
  // The ellipsis at the end appears only when something was cut; its columns were already taken
  // off the limit above.
  if (shown.size() < rest.size()) view.text += kPromptEllipsis;
  view.cursor_column = lead + cursor_in_rest;
  return view;
}

std::string drawn_info_bar(std::string_view info_bar, std::size_t width) {
  // fit_info_bar pads its result to the width, so the blanks are stripped after fitting, not
  // before.
  std::string bar =
      width == 0 || text_columns(info_bar) <= width ? std::string(info_bar) : fit_info_bar(info_bar, width);
  while (!bar.empty() && bar.back() == ' ') bar.pop_back();
  return bar;
}

std::string fit_to_width(std::string_view text, std::size_t width) {
  if (width == 0) return std::string(text);
  if (text.size() > width) return std::string(kernel::text::truncate_bytes(text, width));
  std::string out(text);
  out.append(width - text.size(), ' ');
  return out;
}

std::string prompt_display_text(std::string_view text) {
  // Line feeds must come through the sanitizing unchanged, or the loop below could not turn them
  // into the mark.
  const std::string safe = kernel::ports::sanitize_terminal_text(text, /*keep_line_feeds=*/true);
  std::string out;
  out.reserve(safe.size());
  // Going byte by byte does not split characters: the bytes of a multi-byte UTF-8 character are
  // 0x80 or above and match neither case.
  for (const char c : safe) {
    if (c == '\n') {
      out += kLineEndMark;
    } else {
      out += c == '\t' ? ' ' : c;
    }
  }
  return out;
}

}  // namespace mirvak::frontends::repl
