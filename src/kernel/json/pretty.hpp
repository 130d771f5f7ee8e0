// Two-space pretty layout of compact JSON, for what people may read (the task list file and listing).
#pragma once

#include <string>
#include <string_view>

namespace mirvak::kernel::json {

/// Lays out compact JSON with members and elements on their own lines, indented by two spaces
/// per level and a space after each colon; empty objects and arrays stay "{}" and "[]". No line
/// end after the last bracket. The input must be compact JSON (as the canonical writer makes it).
[[nodiscard]] std::string pretty_json(std::string_view compact);

}  // namespace mirvak::kernel::json
