// How a scoped file-tool call names its target: a declared scope pattern plus an optional relative
// value, normalised to one workspace-relative path before anything touches the disk.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::app::sub_agent {

/// Longest refusal detail carried back in full; longer texts are cut to `kDetailKeepBytes`.
inline constexpr std::size_t kDetailMaxBytes = 256;
inline constexpr std::size_t kDetailKeepBytes = 208;

/// True for a pattern ending in "/**".
[[nodiscard]] bool is_subtree_scope(std::string_view pattern);
/// The pattern without its "/**" (the pattern itself when it has none).
[[nodiscard]] std::string_view subtree_root(std::string_view pattern);
/// True when `text` holds "*", "?", "[", "]", "{" or "}".
[[nodiscard]] bool has_glob_character(std::string_view text);

/// The text itself up to 256 bytes; else its first 208 bytes (back to a character boundary) and
/// "...[truncated original_bytes={}]" with the full length in bytes.
[[nodiscard]] std::string truncate_detail(std::string_view text);

/// "." when `value` is `root`; the rest after "root/" when it starts so; else `value` unchanged.
[[nodiscard]] std::string_view strip_repeated_scope_root(std::string_view root, std::string_view value);

/// The target path a scope and relative value name, or the code "unsafe_relative_target" (subtree
/// scope: an absolute value, a "..", or a leading "." component) or "exact_scope_rejects_relative".
[[nodiscard]] std::expected<std::string, std::string> normalize_scoped_target(
    std::string_view scope, const std::optional<std::string>& relative);

/// The concrete file target of a read or write: as `normalize_scoped_target`, after refusing a subtree
/// scope without a usable relative value ("subtree_file_target_requires_relative") and any relative
/// value with a glob character ("concrete_target_rejects_glob_pattern").
[[nodiscard]] std::expected<std::string, std::string> classify_scoped_target(
    std::string_view scope, const std::optional<std::string>& relative);

}  // namespace mirvak::app::sub_agent
