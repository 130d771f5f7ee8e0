// Reads a test model server script from JSON, for the standalone server program and for tests that keep their
// scripts in files.
#pragma once

#include "support/model_server.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::test_support {

/// A whole script file:
///   {"base_path": "/v1", "loop": false, "models": {listing}, "models_reply": {reply}, "replies": [{reply}, ...]}
/// or just the array of replies. A reply is an object with a "kind":
///   "text" {text, usage?}                  "completion" {content?, reasoning_content?, tool_calls?, finish_reason?,
///   "streamed_text" {text, pieces?, usage?}                  usage?, model?}
///   "streamed_tool_call" {name, arguments, id?, fragments?}
///   "stream" {events, line_end? ("lf"|"crlf"), delay_ms_between?, chunked?, model?, status?}
///   "json" {body, status?}   "error" {status, body (text or JSON), retry_after?}   "hang" {ms?}   "disconnect" {}
/// and, for every kind, "delay_ms" and "headers" ({name: value}).
/// A stream event is an object with one of: role, text, reasoning, delta (+ finish_reason), tool_call {index?, id,
/// name, arguments (text or list of fragments)}, finish, usage, chunk, data, error {message, code?, type?}, comment,
/// event, raw, done, pause_ms, hang, drop; plus an optional "split_at" list of byte offsets.
/// A usage is {prompt_tokens, completion_tokens, total_tokens, prompt_tokens_details?: {cached_tokens}}; null means
/// no usage.
struct ServerScript {
  std::string base_path = "/v1";
  bool loop = false;
  std::optional<Reply> models;
  std::vector<Reply> replies;
};

/// Errors name the place: "replies[2].events[0]: unknown event".
[[nodiscard]] std::expected<ServerScript, std::string> parse_server_script(const nlohmann::ordered_json& doc);
[[nodiscard]] std::expected<Reply, std::string> parse_reply(const nlohmann::ordered_json& value);

}  // namespace mirvak::test_support
