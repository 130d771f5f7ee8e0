// Small pieces of the MCP line protocol that need no process: the coarse text of a JSON error
// value and the matching of response ids.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mirvak::adapters::mcp {

/// Largest frame in either direction, in bytes, without the line end.
inline constexpr std::size_t kMaxFrameBytes = 262144;

/// The text of an error value: its `message` member when that is a string, else the value itself
/// when it is a string, else "request failed"; cut to 240 Unicode scalar values.
[[nodiscard]] std::string coarse_error(const nlohmann::json& value);

/// Whether a frame's `id` is the integer `id` (a float or a string of the same digits is not).
[[nodiscard]] bool is_response_id(const nlohmann::json& frame_id, std::uint64_t id);

}  // namespace mirvak::adapters::mcp
