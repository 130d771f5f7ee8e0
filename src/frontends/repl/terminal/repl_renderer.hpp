// The REPL's drawing layer: transcript lines written into the scroll region above the chrome,
// and the chrome rows redrawn from the terminal's chrome state.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontends/repl/terminal/shared_terminal.hpp"

namespace mirvak::frontends::repl {

/// The bytes that put `text` as the newest line of the scroll region above `chrome` and then
/// redraw the chrome: "\x1b[1;{S}r\x1b[{S};1H\x1b[2K{text}\r\n\x1b[r{chrome}" with S one above the
/// chrome's first row. When the chrome does not start with "\x1b[{row};1H" for a row of at least
/// 3 (or is not UTF-8), plainly "{text}\r\n{chrome}".
[[nodiscard]] std::string scrollback_and_chrome_bytes(std::string_view text, std::string_view chrome);

/// The bytes that put `rows` as the newest rows of the scroll region above `chrome`, over the last
/// `replace` rows of the region (rows that showed an incomplete line which these rows carry on),
/// then write `tail` (the chrome, or what closes it): "\x1b[1;{S}r\x1b[{S - replace};1H", each row as
/// "\x1b[2K{row}\r\n", then "\x1b[r{tail}". Without a usable chrome row, plainly each row and
/// "\r\n", then `tail`.
[[nodiscard]] std::string scrollback_rows_bytes(const std::vector<std::string>& rows, std::size_t replace,
                                                std::string_view chrome, std::string_view tail);

/// The rows of the scroll region above the chrome of a window of `size` (0 without a region); its
/// last row is always left empty.
[[nodiscard]] std::size_t scroll_region_rows(std::optional<TerminalSize> size);

/// What leaves the screen at the end of a session: both chrome rows cleared and the cursor at the
/// start of the row below the last transcript line.
[[nodiscard]] std::string closing_chrome_bytes(std::optional<TerminalSize> size);

/// The chrome as it stands: both rows for the current window size, then the cursor put where the
/// editor's cursor is.
[[nodiscard]] std::string current_chrome_text(SharedTerminal::Locked& terminal);

/// How a change of the prompt row reaches the screen.
enum class PromptDraw {
  Row,              ///< redraw the prompt row, cursor at the editor's column
  Chrome,           ///< redraw both chrome rows, cursor at the editor's column
  Echo,             ///< write the given bytes where the cursor is (typing at the line's end)
  EchoFromRowStart  ///< clear the prompt row, then write the given bytes at its start
};

/// Thread safety: a thin handle; every operation takes the terminal's lock once.
class ReplRenderer {
 public:
  explicit ReplRenderer(std::shared_ptr<SharedTerminal> terminal) : terminal_(std::move(terminal)) {}

  [[nodiscard]] SinkResult render_raw(std::string_view bytes) const;
  /// Trailing "\r" and "\n" removed, then written as a line.
  [[nodiscard]] SinkResult render_line(std::string_view text) const;
  /// Each "\n"-separated piece with `render_line`; stops at the first failure.
  [[nodiscard]] SinkResult render_lines(std::string_view text) const;
  /// One write of `scrollback_and_chrome_bytes`.
  [[nodiscard]] SinkResult write_scrollback_and_chrome(std::string_view text, std::string_view chrome) const;

  /// A transcript line above the chrome, the chrome built from its state under the same lock.
  [[nodiscard]] SinkResult print_above_chrome(std::string_view line) const;
  /// `scrollback_rows_bytes` with the chrome as it stands, in one write under the lock.
  [[nodiscard]] SinkResult print_rows_above_chrome(const std::vector<std::string>& rows, std::size_t replace) const;
  /// The last rows of a session: `rows` into the scroll region, then the chrome cleared
  /// (`closing_chrome_bytes`), in one write.
  [[nodiscard]] SinkResult print_rows_and_close(const std::vector<std::string>& rows, std::size_t replace) const;
  /// The rows the scroll region holds for the window as it stands (0 without a region).
  [[nodiscard]] std::size_t scroll_region_rows() const;
  [[nodiscard]] SinkResult redraw_chrome() const;
  /// Stores `row` as the prompt row and draws it as `draw` says, in one write.
  [[nodiscard]] SinkResult show_prompt(PromptRow row, PromptDraw draw, std::string_view echo = {}) const;
  [[nodiscard]] std::string current_chrome() const;

  [[nodiscard]] SharedTerminal& terminal() const { return *terminal_; }

 private:
  std::shared_ptr<SharedTerminal> terminal_;
};

}  // namespace mirvak::frontends::repl
