// The MCP line protocol's reading of what a server sends, which needs no process: the checks of a
// line, what a frame is to a request waiting for its response, a server's question, the coarse text
// of a JSON error value and the matching of response ids.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"
#include "kernel/ports/human_interaction.hpp"

namespace mirvak::adapters::mcp {

/// Largest frame in either direction, in bytes, without the line end.
inline constexpr std::size_t kMaxFrameBytes = 262144;

/// The text of an error value: its `message` member when that is a string, else the value itself
/// when it is a string, else "request failed"; cut to 240 Unicode scalar values.
[[nodiscard]] std::string coarse_error(const nlohmann::json& value);

/// Whether a frame's `id` is the integer `id` (a float or a string of the same digits is not).
[[nodiscard]] bool is_response_id(const nlohmann::json& frame_id, std::uint64_t id);

/// A line the server wrote, without its line end and a "\r" before it. Tool errors "read MCP frame:
/// stream did not contain valid UTF-8" and "MCP inbound frame size is invalid" (empty or too long).
[[nodiscard]] std::expected<std::string, kernel::error::Error> checked_line(std::string line);

/// A frame read while a request waits for its response.
struct InboundFrame {
  enum class Kind { response, server_request, notification };
  Kind kind = Kind::notification;
  nlohmann::json value;  // response: its result; server_request: the whole frame; notification: null
};

/// What a checked line is to the request with `id`. Errors: the JSON reader's (json), "MCP inbound
/// frame is not JSON-RPC 2.0", "MCP server error: {coarse error}", "MCP response result is missing"
/// and "MCP response identity is invalid" (tool).
[[nodiscard]] std::expected<InboundFrame, kernel::error::Error> read_inbound_frame(std::string_view line,
                                                                                   std::uint64_t id);

/// The question of an "elicitation/create" request frame of server `server_name`, checked. Tool errors
/// "MCP elicitation params are invalid", "MCP elicitation message is missing", "MCP elicitation schema
/// is missing", or the request's own check.
[[nodiscard]] std::expected<kernel::ports::McpElicitationRequest, kernel::error::Error> elicitation_request(
    const nlohmann::json& frame, std::string server_name);

}  // namespace mirvak::adapters::mcp
