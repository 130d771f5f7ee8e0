/*
 * Sorts what an MCP server writes, one line at a time, for the one request waiting on it. A raw
 * line passes `checked_line` first, then `read_inbound_frame` parses it and settles whether it
 * answers the request, asks something or merely notifies. A question goes on to
 * `elicitation_request`, whose errors the client sends back to the server as a reply, while an
 * error from the first two ends the waiting request. Nothing is kept between calls.
 */
#include "adapters/mcp/jsonrpc_frame.hpp"

#include <nlohmann/json.hpp>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::adapters::mcp {

using kernel::error::Error;
using FrameJson = nlohmann::json;

namespace {

std::unexpected<Error> frame_failure(std::string_view text) { return std::unexpected(Error::tool(text)); }

}  // namespace

std::string coarse_error(const nlohmann::json& value) {
  constexpr std::size_t kMaxScalars = 240;
  const std::string* text = nullptr;
  if (value.is_object()) {
    auto it = value.find("message");
    if (it != value.end() && it->is_string()) text = &it->get_ref<const std::string&>();
  } else if (value.is_string()) {
    text = &value.get_ref<const std::string&>();
  }
  if (text == nullptr) return "request failed";
  return std::string(kernel::text::truncate_scalars(*text, kMaxScalars));
}

// The unsigned case comes first because `is_number_integer` holds for unsigned numbers too, and
// one above the signed range would be misread there. Without the sign test, -1 would convert to
// 18446744073709551615 and match that id.
bool is_response_id(const nlohmann::json& frame_id, std::uint64_t id) {
  if (frame_id.is_number_unsigned()) return frame_id.get<std::uint64_t>() == id;
  if (frame_id.is_number_integer()) {
    auto value = frame_id.get<std::int64_t>();
    return value >= 0 && static_cast<std::uint64_t>(value) == id;
  }
  return false;
}

std::expected<std::string, Error> checked_line(std::string line) {
  // Taken off before the size check, so a frame of exactly 262144 bytes plus "\r" still passes,
  // while a lone "\r" becomes empty and is refused.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!kernel::text::is_valid_utf8(line)) {
    return frame_failure("read MCP frame: stream did not contain valid UTF-8");
  }
  if (line.empty() || line.size() > kMaxFrameBytes) {
    return frame_failure("MCP inbound frame size is invalid");
  }
  return line;
}

std::expected<InboundFrame, Error> read_inbound_frame(std::string_view line, std::uint64_t id) {
  auto frame = kernel::json::parse_value(line);
  if (!frame) return std::unexpected(Error::json(frame.error().message));
  auto version = frame->is_object() ? frame->find("jsonrpc") : frame->end();
  if (!frame->is_object() || version == frame->end() || *version != "2.0") {
    return frame_failure("MCP inbound frame is not JSON-RPC 2.0");
  }
  const bool has_method = frame->contains("method");
  const auto frame_id = frame->find("id");
  const bool has_id = frame_id != frame->end();
  // Decided before ids are compared: the server numbers its own requests, so a question with id 1
  // may arrive while our request 1 waits.
  if (has_method && has_id) return InboundFrame{InboundFrame::Kind::server_request, std::move(*frame)};
  if (has_id && is_response_id(*frame_id, id)) {
    // The member's presence decides, not its value: `"error": null` fails the request as "request
    // failed", even beside a `result`.
    if (auto error = frame->find("error"); error != frame->end()) {
      return frame_failure("MCP server error: " + coarse_error(*error));
    }
    if (auto result = frame->find("result"); result != frame->end()) {
      return InboundFrame{InboundFrame::Kind::response, std::move(*result)};
    }
    return frame_failure("MCP response result is missing");
  }
  if (has_method) return InboundFrame{};  // a notification
  return frame_failure("MCP response identity is invalid");
}

std::expected<kernel::ports::McpElicitationRequest, Error> elicitation_request(const FrameJson& frame,
                                                                               std::string server_name) {
  auto params = frame.find("params");
  if (params == frame.end() || !params->is_object()) return frame_failure("MCP elicitation params are invalid");
  kernel::ports::McpElicitationRequest request;
  request.server_name = std::move(server_name);
  auto mode = params->find("mode");
  // A mode that is absent or not a string, such as 7, counts as "form"; any other string is kept
  // for `validate` to judge.
  request.mode = mode != params->end() && mode->is_string() ? mode->get<std::string>() : "form";
  auto message = params->find("message");
  if (message == params->end() || !message->is_string()) return frame_failure("MCP elicitation message is missing");
  request.message = message->get<std::string>();
  auto schema = params->find("requestedSchema");
  if (schema == params->end()) return frame_failure("MCP elicitation schema is missing");
  request.requested_schema = *schema;
  if (auto valid = kernel::ports::McpElicitationRequest::validate(request); !valid) {
    return std::unexpected(valid.error());
  }
  return request;
}

}  // namespace mirvak::adapters::mcp
