// Cleaning a model reply down to the JSON text it holds.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::workflow_compiler {

/// Trims the reply, keeps what follows the last "</think>", drops one leading "```json" or "```" fence
/// and every trailing "```", trimming between the steps. A reply without a leading fence comes back
/// trimmed (after the think step) and otherwise unchanged.
[[nodiscard]] std::string strip_json_fences(std::string_view reply);

}  // namespace mirvak::workflow_compiler
