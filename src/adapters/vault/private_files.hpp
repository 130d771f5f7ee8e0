// Owner-only folders and files of the model-exchange vault, with the vault's own error texts.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::adapters::vault {

/// Creates the folder with its missing parents and sets it to 0700, also when it existed. A path
/// that is not a real folder (a symbolic link included) is refused.
[[nodiscard]] std::expected<void, std::string> ensure_private_directory(const std::filesystem::path& path);

/// What `ensure_private_directory` would refuse, without creating or changing anything: a path that
/// exists but is not a real folder (a symbolic link included). A missing folder passes.
[[nodiscard]] std::expected<void, std::string> check_private_directory(const std::filesystem::path& path);

/// The path itself (not a link target) must be a regular file with no group or other bit.
[[nodiscard]] std::expected<void, std::string> check_private_file(const std::filesystem::path& path);

/// The whole file as text after `check_private_file`; none when the path does not exist. A file
/// longer than `max_bytes` is refused.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_private_file(
    const std::filesystem::path& path, std::size_t max_bytes);

/// Appends `bytes` to the file (created 0600, no link followed) after `check_private_file`, and
/// flushes it to disk. With `reads`, a torn last line a crash left is set aside first, as the session
/// stores do (a line the next one would be glued onto). Errors: "{open_verb}: {}" and "{write_verb}: {}"
/// with the system error.
[[nodiscard]] std::expected<void, std::string> append_private_file(
    const std::filesystem::path& path, std::string_view bytes, std::string_view open_verb, std::string_view write_verb,
    const std::function<bool(std::string_view)>& reads = {});

/// Flushes a folder's entries to disk.
[[nodiscard]] std::expected<void, std::string> sync_directory(const std::filesystem::path& path);

/// The operating system's text for an errno value.
[[nodiscard]] std::string system_error_text(int error);

}  // namespace mirvak::adapters::vault
