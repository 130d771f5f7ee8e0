// A text as one word of a command a user is told to type.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::kernel::text {

/// `text` as the shell reads it: as it stands when it holds only characters the shell takes literally,
/// else in single quotes (a quote inside written '\'').
[[nodiscard]] std::string shell_word(std::string_view text);

}  // namespace mirvak::kernel::text
