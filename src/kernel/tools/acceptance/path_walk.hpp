// Resolving a path one name at a time, as the kernel does, so that a caller can judge each step: the
// room's shown folders and the way to mirvak's home are decided by where each link lies.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::kernel::tools::acceptance {

/// Called with each name reached (its absolute path, links above it resolved) and what lstat found
/// there, before a link is read or a folder entered; false ends the walk.
using PathStep = std::function<bool(const std::string& reached, const struct stat& info)>;

/// Where the absolute `path` leads, each link read where it lies (at most 40); none when a name is
/// missing, a name follows one that is no folder, a link cannot be read, or `step` ended the walk.
[[nodiscard]] std::optional<std::string> walk_path(std::string_view path, const PathStep& step);

}  // namespace mirvak::kernel::tools::acceptance
