// Line-based diff (on dtl) and the line similarity score edit uses to find the closest snippet.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace mirvak::kernel::tools {

/// The length of the longest common subsequence of two line lists, from a minimal line diff.
[[nodiscard]] std::size_t common_line_count(const std::vector<std::string_view>& a,
                                            const std::vector<std::string_view>& b);

/// Equal lines over all diff entries (equal, removed and added lines) of the two texts split
/// into lines ("\n" ends a line, one "\r" before it dropped): C / (|a| + |b| - C). Two texts
/// without lines score 1.0.
[[nodiscard]] double line_similarity(std::string_view a, std::string_view b);

}  // namespace mirvak::kernel::tools
