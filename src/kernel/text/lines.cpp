// Line splitting.
#include "kernel/text/lines.hpp"

namespace mirvak::kernel::text {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const LineAt at = line_at(text, start);
    lines.push_back(at.line);
    start = at.next;
  }
  return lines;
}

LineAt line_at(std::string_view text, std::size_t start) {
  const std::size_t lf = text.find('\n', start);
  if (lf == std::string_view::npos) return {text.substr(start), text.size()};
  std::string_view line = text.substr(start, lf - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, lf + 1};
}

}  // namespace mirvak::kernel::text
