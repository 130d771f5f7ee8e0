// The repair hint and the bounded preview the tool runtime puts in its events and observations.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"

namespace mirvak::kernel::engine::tool_runtime {

/// The hint for a failed call by the error's kind: malformed JSON (with the schema's required
/// fields for a missing field), an unknown tool, a refusal that changed nothing; none otherwise.
[[nodiscard]] std::optional<std::string> hint_for(const error::Error& error, const nlohmann::json* schema);

/// The text when it has at most `max_chars` characters, else its first `max_chars` characters
/// followed by "…(truncated)".
[[nodiscard]] std::string preview(std::string_view text, std::size_t max_chars);

}  // namespace mirvak::kernel::engine::tool_runtime
