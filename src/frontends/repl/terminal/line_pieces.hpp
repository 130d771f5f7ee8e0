// Splitting at every line feed, keeping empty pieces: "" is one empty line and "a\n" two lines,
// so a blank transcript row still takes its row.
#pragma once

#include <string_view>
#include <vector>

namespace mirvak::frontends::repl {

[[nodiscard]] inline std::vector<std::string_view> line_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto end = text.find('\n');
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

}  // namespace mirvak::frontends::repl
