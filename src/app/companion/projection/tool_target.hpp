// What the phone is told a tool call does: a short label from the tool's name and, for calls that
// name a file inside the workspace, that file's relative path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mirvak::app::companion::projection {

/// Longest relative path shown to the phone, in bytes of its "/"-joined components.
inline constexpr std::size_t kMaxToolPathBytes = 240;

struct ToolTarget {
  std::string label;
  std::optional<std::string> path;
  friend bool operator==(const ToolTarget&, const ToolTarget&) = default;
};

/// The label of a tool name, compared whole after ASCII lower-casing ("Read file", ..., "Tool action").
[[nodiscard]] std::string describe_tool_action(std::string_view tool_name);

/// The label, and a path when the arguments hold a text "path" that is relative, free of "..",
/// free of control characters and 1 to 240 bytes once its current-folder and empty components are
/// dropped. Any other path is left out, so nothing outside the workspace reaches the phone.
[[nodiscard]] ToolTarget describe_tool_target(std::string_view tool_name, const nlohmann::json& args);

}  // namespace mirvak::app::companion::projection
