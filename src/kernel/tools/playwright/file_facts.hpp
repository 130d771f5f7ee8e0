// Small file-system questions the playwright_test helpers ask, answered without throwing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::kernel::tools::playwright {

/// The canonical form of `path` (links resolved), or nothing when it cannot be had.
[[nodiscard]] std::optional<std::string> canonical_path(std::string_view path);

/// What stat (following links) says of a path.
struct FileFacts {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  /// Modification time; absent before the epoch.
  std::optional<std::int64_t> mtime_sec;
  std::uint32_t mtime_nsec = 0;
};
[[nodiscard]] std::optional<FileFacts> stat_path(std::string_view path);
/// As `stat_path`, not following a final link.
[[nodiscard]] std::optional<FileFacts> lstat_path(std::string_view path);

/// The text after the last "." of the final name, or nothing when it has none.
[[nodiscard]] std::optional<std::string> file_extension(std::string_view path);
/// The final "/"-separated name.
[[nodiscard]] std::string_view file_name(std::string_view path);
/// `path` relative to `base` when it lies inside it, component-wise; nothing otherwise.
[[nodiscard]] std::optional<std::string> relative_below(std::string_view base, std::string_view path);

}  // namespace mirvak::kernel::tools::playwright
