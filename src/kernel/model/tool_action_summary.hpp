// One-line summaries of a tool call's arguments and of a tool's result, for transcript rows.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirvak::kernel::model {

/// The action text of a call: the tool's main argument ("cmd=\"ls\"", "path=\"a.txt\""), else its
/// first two arguments in key order, "tool=NAME" for no arguments, or "args=..." when the
/// arguments are not an object.
[[nodiscard]] std::string summarize_tool_action(std::string_view name, const nlohmann::json& args);

/// The first non-blank line of a result preview, trimmed and shortened to 96 characters, or "ok".
[[nodiscard]] std::string summarize_tool_observation(std::string_view result_preview);

}  // namespace mirvak::kernel::model
