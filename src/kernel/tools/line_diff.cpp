// Line-based diff (on dtl) and the line similarity score edit uses to find the closest snippet.
#include "kernel/tools/line_diff.hpp"

#include <dtl/dtl.hpp>

#include "kernel/text/lines.hpp"

namespace mirvak::kernel::tools {

std::size_t common_line_count(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return 0;
  dtl::Diff<std::string_view, std::vector<std::string_view>> diff(a, b);
  diff.onOnlyEditDistance();
  diff.compose();
  const auto distance = static_cast<std::size_t>(diff.getEditDistance());
  return (a.size() + b.size() - distance) / 2;
}

double line_similarity(std::string_view a, std::string_view b) {
  const auto la = text::split_lines(a);
  const auto lb = text::split_lines(b);
  if (la.empty() && lb.empty()) return 1.0;
  const std::size_t common = common_line_count(la, lb);
  return static_cast<double>(common) / static_cast<double>(la.size() + lb.size() - common);
}

}  // namespace mirvak::kernel::tools
