// The paths of the file tools: resolved from the session's workspace folder, then held to the
// call's scope (a stage's workset) by where they lead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kernel/tools/resolve_beneath.hpp"

namespace mirvak::kernel::model {
struct ToolContext;
}

namespace mirvak::kernel::tools {

/// `open_beneath` in the context's workspace folder, then the context's path scope.
[[nodiscard]] ToolExpected<Reached> open_tool_path(const model::ToolContext& context, std::string_view path, OpenAs as);

/// `open_beneath_allow_missing` in the context's workspace folder, then the path scope.
[[nodiscard]] ToolExpected<std::variant<Reached, Unreached>> open_tool_path_allow_missing(
    const model::ToolContext& context, std::string_view path, OpenAs as);

/// `plan_write_beneath` in the context's workspace folder, then the path scope.
[[nodiscard]] ToolExpected<WriteTarget> plan_tool_write(const model::ToolContext& context, std::string_view path);

/// The workspace itself, for a tool called without a path, shown by the context's workspace text.
[[nodiscard]] ToolExpected<Reached> open_tool_workspace(const model::ToolContext& context, OpenAs as);

/// A folder tool's root (opened `OpenAs::any`): the path when one is given, else the workspace.
[[nodiscard]] ToolExpected<Reached> open_tool_root(const model::ToolContext& context,
                                                   const std::optional<std::string>& path);
[[nodiscard]] ToolExpected<std::variant<Reached, Unreached>> open_tool_root_allow_missing(
    const model::ToolContext& context, const std::optional<std::string>& path);

/// The canonical place of an absolute path below the workspace ("" for the workspace itself); none
/// when it does not lie there.
[[nodiscard]] std::optional<std::string> workspace_relative(const WorkspaceFolder& workspace, std::string_view path);

}  // namespace mirvak::kernel::tools
