// What a test reads back of a file: its bytes and its permission bits.
#pragma once

#include <filesystem>
#include <string>

namespace mirvak::test_support {

/// The whole file; empty when it cannot be read.
[[nodiscard]] std::string file_text(const std::filesystem::path& path);

/// The permission bits of the path itself (a link is not followed); 0 when it does not exist.
[[nodiscard]] unsigned mode_of(const std::filesystem::path& path);

}  // namespace mirvak::test_support
