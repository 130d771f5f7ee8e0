// ASCII-only case folding, trimming and separators for the fixed words and paths the Playwright reader matches.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::kernel::tools::playwright {

/// `text` with A-Z lower-cased; every other byte, UTF-8 included, is kept as it is.
[[nodiscard]] std::string ascii_lower(std::string_view text);

/// `text` without leading and trailing ASCII white space (space, \t, \n, \r, \f, \v).
[[nodiscard]] std::string_view trim_blank(std::string_view text);

/// `text` with every backslash turned into a slash, as reports and records write paths.
[[nodiscard]] std::string forward_slashes(std::string text);

}  // namespace mirvak::kernel::tools::playwright
