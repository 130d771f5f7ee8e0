// Transcript lines in the scroll region and chrome redraws.
#include "frontends/repl/terminal/repl_renderer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "frontends/repl/terminal/chrome.hpp"
#include "frontends/repl/terminal/info_bar.hpp"
#include "frontends/repl/terminal/text_columns.hpp"
#include "frontends/repl/terminal/line_pieces.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::frontends::repl {
namespace {

// The first row of a chrome text that starts with "\x1b[{row};1H".
std::optional<std::uint16_t> chrome_first_row(std::string_view chrome) {
  if (!kernel::text::is_valid_utf8(chrome) || !chrome.starts_with("\x1b[")) return std::nullopt;
  std::string_view rest = chrome.substr(2);
  // `std::from_chars` does not accept a leading plus sign, so it is skipped here.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || !rest.substr(digits).starts_with(";1H")) return std::nullopt;
  std::uint16_t row = 0;
  const auto parsed = std::from_chars(rest.data(), rest.data() + digits, row);
  // A row beyond 65535, such as 70000, is reported as out of range and gives no row.
  if (parsed.ec != std::errc{} || parsed.ptr != rest.data() + digits) return std::nullopt;
  return row;
}

}  // namespace

std::string scrollback_and_chrome_bytes(std::string_view text, std::string_view chrome) {
  std::string out;
  out.reserve(text.size() + chrome.size() + 32);
  const auto first_row = chrome_first_row(chrome);
  // A scroll region needs at least two rows, hence a first chrome row of 3 or more. With 23 the
  // region is rows 1 to 22: the text goes on row 22, and the line feed there scrolls only the
  // region, which leaves row 22 empty and the chrome in place.
  if (first_row && *first_row >= 3) {
    const std::string last = std::to_string(*first_row - 1);
    out += "\x1b[1;" + last + "r";
    out += "\x1b[" + last + ";1H\x1b[2K";
    out += text;
    // Resetting the region also moves the cursor to the top left, so the chrome that follows has
    // to position itself.
    out += "\r\n\x1b[r";
  } else {
    out += text;
    out += "\r\n";
  }
  out += chrome;
  return out;
}

// `chrome` is read only for its first row and is not written; what ends up on the chrome's rows is
// decided by `tail`.
std::string scrollback_rows_bytes(const std::vector<std::string>& rows, std::size_t replace, std::string_view chrome,
                                  std::string_view tail) {
  std::string out;
  std::size_t size = tail.size() + 32;
  for (const auto& row : rows) size += row.size() + 8;
  out.reserve(size);
  const auto first_row = chrome_first_row(chrome);
  if (first_row && *first_row >= 3) {
    const std::size_t last = *first_row - 1;
    // The rows being replaced are still inside the region: the region keeps at least one row.
    const std::size_t start = last - std::min(replace, last - 1);
    out += "\x1b[1;" + std::to_string(last) + "r";
    out += "\x1b[" + std::to_string(start) + ";1H";
    for (const auto& row : rows) {
      // The row may still show older, longer text, so it is cleared first; clearing does not move
      // the cursor.
      out += "\x1b[2K";
      out += row;
      out += "\r\n";
    }
    out += "\x1b[r";
  } else {
    for (const auto& row : rows) {
      out += row;
      out += "\r\n";
    }
  }
  out += tail;
  return out;
}

// A row number of 0 means there is no such row to clear, so each row is tested by itself.
std::string closing_chrome_bytes(std::optional<TerminalSize> size) {
  const auto rows = ReplPresentation::for_size(size);
  std::string out;
  if (rows.info_bar_row != 0) out += "\x1b[" + std::to_string(rows.info_bar_row) + ";1H\x1b[2K";
  if (rows.prompt_row != 0) out += "\x1b[" + std::to_string(rows.prompt_row) + ";1H\x1b[2K";
  // The region's last row is left empty by every transcript write: the shell carries on there.
  if (rows.info_bar_row >= 2) out += "\x1b[" + std::to_string(rows.info_bar_row - 1) + ";1H";
  return out;
}

namespace {

// Without a known window size the default width is used, so the fitting of the texts still has a
// limit.
std::size_t columns_of(std::optional<TerminalSize> size) { return size ? size->columns : kDefaultColumns; }

// The prompt row and the cursor on it, for the window as it is.
std::string prompt_row_and_cursor(SharedTerminal::Locked& terminal) {
  const auto size = terminal.size();
  const auto rows = ReplPresentation::for_size(size);
  // The text and the cursor column come from the same view, so the cursor matches the part of the
  // line that is shown.
  const auto view = prompt_view(terminal.prompt().text, terminal.prompt().cursor_columns, columns_of(size));
  return prompt_row_text(rows, view.text) + cursor_text(rows, size, view.cursor_column);
}

}  // namespace

// The `Locked` argument means the caller already holds the terminal's lock. The cursor text comes
// last because drawing the rows moves the cursor.
std::string current_chrome_text(SharedTerminal::Locked& terminal) {
  const auto size = terminal.size();
  const auto rows = ReplPresentation::for_size(size);
  const std::size_t width = columns_of(size);
  const auto view = prompt_view(terminal.prompt().text, terminal.prompt().cursor_columns, width);
  std::string out = chrome_text(rows, drawn_info_bar(terminal.info_bar(), width), view.text);
  out += cursor_text(rows, size, view.cursor_column);
  return out;
}

SinkResult ReplRenderer::render_raw(std::string_view bytes) const { return terminal_->write_all(bytes); }

// Line ends are removed in any mix, so "a\r\n\n" is written as "a". A text of nothing but line
// ends is still written, as an empty line.
SinkResult ReplRenderer::render_line(std::string_view text) const {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return terminal_->write_line(text);
}

SinkResult ReplRenderer::render_lines(std::string_view text) const {
  // "a\n" gives two lines, "a" and an empty one. Pieces written before a failure stay on the
  // screen.
  for (const auto line : line_pieces(text)) {
    if (auto written = render_line(line); !written) return written;
  }
  return {};
}

// The chrome is the caller's own text here, not built from the terminal's state as in
// `print_above_chrome`.
SinkResult ReplRenderer::write_scrollback_and_chrome(std::string_view text, std::string_view chrome) const {
  return terminal_->write_all(scrollback_and_chrome_bytes(text, chrome));
}

SinkResult ReplRenderer::print_above_chrome(std::string_view line) const {
  return terminal_->with_lock([&](SharedTerminal::Locked& terminal) {
    // Building the chrome and writing it under one lock keeps another writer from changing the
    // prompt or info bar in between.
    return terminal.write(scrollback_and_chrome_bytes(line, current_chrome_text(terminal)));
  });
}

SinkResult ReplRenderer::print_rows_above_chrome(const std::vector<std::string>& rows, std::size_t replace) const {
  return terminal_->with_lock([&](SharedTerminal::Locked& terminal) {
    const std::string chrome = current_chrome_text(terminal);
    // The chrome is passed twice: once to find the region, once as the tail that redraws it.
    return terminal.write(scrollback_rows_bytes(rows, replace, chrome, chrome));
  });
}

SinkResult ReplRenderer::print_rows_and_close(const std::vector<std::string>& rows, std::size_t replace) const {
  return terminal_->with_lock([&](SharedTerminal::Locked& terminal) {
    const std::string chrome = current_chrome_text(terminal);
    // The live chrome only locates the region; the closing bytes take its place as the tail.
    auto written = terminal.write(scrollback_rows_bytes(rows, replace, chrome, closing_chrome_bytes(terminal.size())));
    // The chrome is marked inactive even when the write failed, and the write's result is still
    // returned.
    terminal.set_chrome_active(false);
    return written;
  });
}

std::size_t scroll_region_rows(std::optional<TerminalSize> size) {
  const auto rows = ReplPresentation::for_size(size);
  // The limit of 3 matches the one in `scrollback_rows_bytes`: an info bar on row 23 gives 22
  // rows, one on row 2 gives 0.
  return rows.info_bar_row >= 3 ? rows.info_bar_row - 1 : 0;
}

// The `repl::` is needed because the member's name hides the free function.
std::size_t ReplRenderer::scroll_region_rows() const { return repl::scroll_region_rows(terminal_->size()); }

SinkResult ReplRenderer::redraw_chrome() const {
  return terminal_->with_lock(
      [](SharedTerminal::Locked& terminal) { return terminal.write(current_chrome_text(terminal)); });
}

SinkResult ReplRenderer::show_prompt(PromptRow row, PromptDraw draw, std::string_view echo) const {
  return terminal_->with_lock([&](SharedTerminal::Locked& terminal) {
    // The row is stored before anything is drawn, so the fit test and every redraw below use the
    // new text.
    terminal.prompt() = std::move(row);
    // An echo is only right on a row that shows the whole line in the window as it is.
    const bool echo_fits = prompt_fits(terminal.prompt().text, columns_of(terminal.size()));
    switch (draw) {
      case PromptDraw::Echo:
        // The echo carries no positioning of its own here, so it relies on the cursor already
        // being at the end of the line. A line too wide for the window gets a full redraw of the
        // row instead.
        if (echo_fits) return terminal.write(echo);
        return terminal.write(prompt_row_and_cursor(terminal));
      case PromptDraw::EchoFromRowStart: {
        if (!echo_fits) return terminal.write(prompt_row_and_cursor(terminal));
        // An empty prompt text clears the row before the echo is added, and both go out in one
        // write.
        std::string out = prompt_row_text(ReplPresentation::for_size(terminal.size()), "");
        out += echo;
        return terminal.write(out);
      }
      case PromptDraw::Row:
        return terminal.write(prompt_row_and_cursor(terminal));
      case PromptDraw::Chrome:
        return terminal.write(current_chrome_text(terminal));
    }
    return SinkResult{};
  });
}

std::string ReplRenderer::current_chrome() const {
  // The lock is released on return, so the text is a snapshot that a later change of prompt, info
  // bar or window size makes out of date.
  return terminal_->with_lock([](SharedTerminal::Locked& terminal) { return current_chrome_text(terminal); });
}

}  // namespace mirvak::frontends::repl
