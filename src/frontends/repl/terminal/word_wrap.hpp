// Breaking a transcript line into screen rows: at the last blank that fits where there is one, so
// words are not cut at the window's edge, with tabs and wide characters counted by the columns
// they take.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::frontends::repl {

/// The columns one character takes on a terminal: 0 for combining marks and zero-width
/// characters, 2 for East Asian wide and full-width characters and emoji, else 1.
[[nodiscard]] std::size_t column_width(char32_t code_point);

/// `line` with every tab replaced by the blanks up to the next multiple of 8 columns.
[[nodiscard]] std::string expand_tabs(std::string_view line);

/// One screen row: the bytes [begin, end) of the wrapped text.
struct WrappedRow {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const WrappedRow&, const WrappedRow&) = default;
};

/// The rows of `line` (no line feeds, no tabs) at `width` columns: each row ends before the last
/// blank that keeps it within the width, or is cut at the width when it holds no blank; the blanks
/// at a break belong to no row. An empty line is one empty row; a width of 0 leaves the line whole.
[[nodiscard]] std::vector<WrappedRow> wrap_rows(std::string_view line, std::size_t width);

/// The texts of `wrap_rows`.
[[nodiscard]] std::vector<std::string> wrap_line(std::string_view line, std::size_t width);

}  // namespace mirvak::frontends::repl
