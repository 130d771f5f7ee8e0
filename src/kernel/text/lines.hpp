// Line splitting with the usual "lines" rule: split at LF, one CR before the LF belongs to the line end.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace mirvak::kernel::text {

/// The lines of `text`: split at each "\n", dropping one "\r" directly before it. A final line
/// without "\n" keeps any "\r" it ends with; a final "\n" does not start another (empty) line, so ""
/// has no lines and "a\n\nb" has three. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

/// One line of a text by the rule of `split_lines`, and where the line after it begins (the text's
/// size after the last line).
struct LineAt {
  std::string_view line;
  std::size_t next;
};

/// The line that begins at `start`, a position below the text's size where a line begins.
[[nodiscard]] LineAt line_at(std::string_view text, std::size_t start);

/// How many "\n" the text holds, sixteen bytes a step.
[[nodiscard]] std::size_t count_line_ends(std::string_view text);

}  // namespace mirvak::kernel::text
