// Line splitting.
#include "kernel/text/lines.hpp"

#include <algorithm>
#include <cstring>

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

std::size_t count_line_ends(std::string_view text) {
  // The compiler's own vector type, so SSE2 on x86-64 and NEON on ARM.
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const Bytes line_end = Bytes{} + static_cast<unsigned char>('\n');
  std::size_t count = 0;
  std::size_t at = 0;
  while (text.size() - at >= sizeof(Bytes)) {
    // A lane that sees a line end is all ones, so subtracting it adds one: 255 steps fit one lane's byte.
    Bytes lanes{};
    const std::size_t steps = std::min<std::size_t>((text.size() - at) / sizeof(Bytes), 255);
    for (std::size_t i = 0; i < steps; ++i, at += sizeof(Bytes)) {
      Bytes block;
      std::memcpy(&block, text.data() + at, sizeof block);
      lanes -= reinterpret_cast<Bytes>(block == line_end);
    }
    for (std::size_t lane = 0; lane < sizeof(Bytes); ++lane) count += lanes[lane];
  }
  for (; at < text.size(); ++at) count += text[at] == '\n';
  return count;
}

}  // namespace mirvak::kernel::text
