// Recognising Playwright runs typed into bash, directly, through a package runner or through a
// package script, so the tool runtime can route them to playwright_test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kernel/model/feedback.hpp"
#include "kernel/model/tool_context.hpp"

namespace mirvak::kernel::tools::playwright {

inline constexpr std::uint64_t kPackageJsonLimit = 1'048'576;

/// "explicit_playwright_command", "playwright_package_script" or nothing. A heuristic reading of
/// the text: nothing is run; the workspace's package.json (at most 1 MiB) is read only when no
/// explicit command was found.
[[nodiscard]] std::optional<std::string> resolve_playwright_command(std::string_view command,
                                                                    std::string_view workspace);

/// The route diagnostic for a bash call whose string "command" runs Playwright; nothing for any
/// other call.
[[nodiscard]] std::optional<model::ToolRouteDiagnostic> playwright_route_diagnostic(std::string_view tool_name,
                                                                                    const nlohmann::json& arguments,
                                                                                    const model::ToolContext& context);

}  // namespace mirvak::kernel::tools::playwright
