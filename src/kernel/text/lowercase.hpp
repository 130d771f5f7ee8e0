// Unicode lower-casing of UTF-8 text (std::tolower knows only single bytes).
#pragma once

#include <string>
#include <string_view>

namespace mirvak::kernel::text {

/// `text` with every character replaced by its simple (one-to-one) Unicode lower-case mapping.
/// Ill-formed bytes come out as U+FFFD. Where the platform offers no UTF-8 character tables only
/// ASCII letters are mapped.
[[nodiscard]] std::string to_lower(std::string_view text);

}  // namespace mirvak::kernel::text
