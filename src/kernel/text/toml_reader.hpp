// Parsing TOML text under the limits that every TOML input of ours shares.
#pragma once

#include <toml++/toml.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::kernel::text {

/// The deepest a TOML input may nest: the parts of a table header, the parts of a dotted key and
/// the arrays and inline tables of a value, added up along one path. Far beyond any real file,
/// far below what makes the TOML library run out of stack.
inline constexpr std::size_t kMaxTomlDepth = 128;

/// A place in a TOML text, both 1-based; the column counts characters.
struct TomlPlace {
  std::size_t line = 0;
  std::size_t column = 0;
};

/// Where `text` first nests deeper than `limit`, or none. Only scans: nothing is built, so a text
/// of any depth is safe here. Where the text is not valid TOML the scan counts on the cautious
/// side; the TOML library then refuses that text anyway.
[[nodiscard]] std::optional<TomlPlace> find_excess_toml_depth(std::string_view text, std::size_t limit = kMaxTomlDepth);

/// The document, after the depth check. The error is the reader's message followed by
/// " at line {} column {}", or "key path or nesting deeper than 128 at line {} column {}".
[[nodiscard]] std::expected<toml::table, std::string> parse_toml(std::string_view text);

}  // namespace mirvak::kernel::text
