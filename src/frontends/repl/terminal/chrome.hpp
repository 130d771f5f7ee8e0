// The two chrome rows at the bottom of the screen: where they sit, their escape sequences, and
// how a chrome text is fitted to the width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frontends/repl/terminal/shared_terminal.hpp"

namespace mirvak::frontends::repl {

/// Used when the window size cannot be read.
inline constexpr std::uint16_t kDefaultRows = 24;
inline constexpr std::uint16_t kDefaultColumns = 80;

/// Row numbers (1-based) of the info bar and the prompt; the last row stays empty.
struct ReplPresentation {
  std::uint16_t info_bar_row = 0;
  std::uint16_t prompt_row = 0;

  /// Info bar on R - 2 (0 when R < 2), prompt on R - 1 (0 when R = 0).
  [[nodiscard]] static ReplPresentation for_rows(std::uint16_t rows);
  /// For the size read at the moment of drawing; 24 rows when it could not be read.
  [[nodiscard]] static ReplPresentation for_size(std::optional<TerminalSize> size);

  friend bool operator==(const ReplPresentation&, const ReplPresentation&) = default;
};

/// "\x1b[{info row};1H\x1b[2K{info}\x1b[{prompt row};1H\x1b[2K{prompt}".
[[nodiscard]] std::string chrome_text(ReplPresentation rows, std::string_view info_bar, std::string_view prompt);
/// "\x1b[{prompt row};1H\x1b[2K{prompt}".
[[nodiscard]] std::string prompt_row_text(ReplPresentation rows, std::string_view prompt);
/// Moves the terminal cursor behind `columns_before` columns of the prompt row (at most to its last
/// column).
[[nodiscard]] std::string cursor_text(ReplPresentation rows, std::optional<TerminalSize> size,
                                      std::size_t columns_before);

/// What one prompt row of `width` columns shows of a line: all of it when it fits in all but the
/// last column, else a stretch of whole characters around the cursor, with "…" where the line goes
/// on beyond the row. The line never wraps onto another row.
struct PromptView {
  std::string text;
  std::size_t cursor_column = 0;  ///< columns in front of the cursor on the row
  friend bool operator==(const PromptView&, const PromptView&) = default;
};
[[nodiscard]] PromptView prompt_view(std::string_view line, std::size_t cursor_columns, std::size_t width);
/// Whether `line` shows whole on a row of `width` columns, so typing at its end may be echoed.
[[nodiscard]] bool prompt_fits(std::string_view line, std::size_t width);

/// The info bar as it is drawn on a row of `width` columns: fitted again (`fit_info_bar`) when the
/// window has narrowed since it was composed, so it never wraps, and without trailing blanks, which
/// a terminal that rewraps its lines on a resize would carry onto a row of their own.
[[nodiscard]] std::string drawn_info_bar(std::string_view info_bar, std::size_t width);

/// Width 0: unchanged. Longer (in bytes) than the width: cut at the width, moved back to a
/// character boundary. Otherwise padded with spaces to the width.
[[nodiscard]] std::string fit_to_width(std::string_view text, std::size_t width);

/// The prompt line as it may be drawn: a line end (of a pasted block) as "↵", other control
/// characters made visible (they would move the cursor) and tabs as one space.
[[nodiscard]] std::string prompt_display_text(std::string_view text);

}  // namespace mirvak::frontends::repl
