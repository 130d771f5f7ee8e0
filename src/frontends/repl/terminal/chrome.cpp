// Chrome rows and their escape sequences.
#include "frontends/repl/terminal/chrome.hpp"

#include <algorithm>
#include <string>

#include "kernel/ports/terminal_text.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::frontends::repl {
namespace {

// Go to the start of `row`, clear it, write `text`.
std::string row_text(std::uint16_t row, std::string_view text) {
  std::string out = "\x1b[" + std::to_string(row) + ";1H\x1b[2K";
  out += text;
  return out;
}

}  // namespace

ReplPresentation ReplPresentation::for_rows(std::uint16_t rows) {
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
  const std::size_t last_row = size ? size->rows : kDefaultRows;
  std::size_t row = rows.prompt_row + columns_before / width;
  row = std::min(row, std::max<std::size_t>(last_row, 1));
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(columns_before % width + 1) + "H";
}

std::string fit_to_width(std::string_view text, std::size_t width) {
  if (width == 0) return std::string(text);
  if (text.size() > width) return std::string(kernel::text::truncate_bytes(text, width));
  std::string out(text);
  out.append(width - text.size(), ' ');
  return out;
}

std::string prompt_display_text(std::string_view text) {
  std::string out = kernel::ports::sanitize_terminal_text(text, /*keep_line_feeds=*/false);
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

}  // namespace mirvak::frontends::repl
