// Reading the files a scaffold contract declares: paths resolved inside the workspace without
// following symbolic links, and reads bounded by size.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/error/error.hpp"

namespace mirvak::app::scaffold_contract {

enum class ScaffoldPathKind { File, Folder };

/// The largest contract file read.
inline constexpr std::size_t kContractByteLimit = 65536;

/// The canonical path of `declared` inside the canonical `workspace_root`. Refuses an empty or
/// absolute path, "." (unless the whole path is ".") and ".." components, a missing component, a
/// symbolic link anywhere on the way (the last component included), an escape, and the wrong kind.
[[nodiscard]] std::expected<std::filesystem::path, Error> resolve_scaffold_path(
    std::string_view declared, const std::filesystem::path& workspace_root, ScaffoldPathKind kind);

/// The bytes of the file at `path` (absolute, below the canonical `workspace_root`), read as every
/// workspace file is (kernel/tools/workspace_file.hpp), refused when longer than `limit`. `label` names
/// the file in the error texts.
[[nodiscard]] std::expected<std::string, Error> bounded_read(const std::filesystem::path& workspace_root,
                                                             const std::filesystem::path& path, std::size_t limit,
                                                             std::string_view label);

}  // namespace mirvak::app::scaffold_contract
