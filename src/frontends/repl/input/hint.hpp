// The placeholder the prompt row shows while nothing is typed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirvak::frontends::repl::hint {

inline constexpr std::string_view kPlaceholder = ">  Ask anything, type / for commands";

/// The placeholder cut to its first `width` characters; whole when `width` is 0.
[[nodiscard]] std::string render_placeholder(std::size_t width);

}  // namespace mirvak::frontends::repl::hint
