// Setting keys of the [companion] table of a TOML text in place, so that every other line of the
// user's configuration (comments, spacing, key order) stays as the user wrote it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::cli {

/// One key of the companion table and its text value.
using CompanionKey = std::pair<std::string_view, std::string_view>;

/// The text with each key set to its value as a TOML basic string inside the [companion] table: an
/// existing line of the key is replaced (its trailing comment kept), a missing key is added after
/// the table's last key, and a missing table is appended. A root-level `companion = …` value on one
/// line gives way to the table. Nothing when the table is written in a form this does not edit
/// (dotted keys, an inline table, a key spread over several lines); the caller checks the result
/// anyway and falls back to rewriting the document.
[[nodiscard]] std::optional<std::string> set_companion_keys(std::string_view text, std::span<const CompanionKey> keys);

/// A TOML basic string holding the text: quotes, backslashes and control characters escaped.
[[nodiscard]] std::string toml_basic_string(std::string_view text);

}  // namespace mirvak::cli
