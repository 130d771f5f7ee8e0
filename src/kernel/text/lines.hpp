// Line splitting with the usual "lines" rule: split at LF, one CR before the LF belongs to the line end.
#pragma once

#include <string_view>
#include <vector>

namespace mirvak::kernel::text {

/// The lines of `text`: split at each "\n", dropping one "\r" directly before it. A final line
/// without "\n" keeps any "\r" it ends with; a final "\n" does not start another (empty) line, so ""
/// has no lines and "a\n\nb" has three. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace mirvak::kernel::text
