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
/// Moves the terminal cursor behind `columns_before` columns of the prompt row, following the
/// line onto the next row when it is wider than the window.
[[nodiscard]] std::string cursor_text(ReplPresentation rows, std::optional<TerminalSize> size,
                                      std::size_t columns_before);

/// Width 0: unchanged. Longer (in bytes) than the width: cut at the width, moved back to a
/// character boundary. Otherwise padded with spaces to the width.
[[nodiscard]] std::string fit_to_width(std::string_view text, std::size_t width);

/// The prompt line as it may be drawn: control characters made visible (they would move the
/// cursor) and tabs as one space, so one character takes one column.
[[nodiscard]] std::string prompt_display_text(std::string_view text);

}  // namespace mirvak::frontends::repl
