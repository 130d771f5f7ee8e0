// The quoted form of a path used in tool messages.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::kernel::tools {

/// The path between double quotes: a backslash before every `"` and `\`; \n \r \t \0 as such;
/// other control characters (C0, DEL and C1) as \u{hex}; bytes that are not UTF-8 as \xHH.
/// Every other character is written as it is.
[[nodiscard]] std::string quote_path(std::string_view path);

}  // namespace mirvak::kernel::tools
