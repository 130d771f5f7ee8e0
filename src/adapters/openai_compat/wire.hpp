// Reading what the model server sends: error statuses, reply bodies and streamed event payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kernel/model/message.hpp"
#include "kernel/model/llm_error.hpp"
#include "kernel/ports/llm_provider.hpp"

namespace mirvak::adapters::openai_compat {

using kernel::ports::LlmError;
using kernel::ports::StreamChunk;

/// "sha256={} bytes={}": how a remote body appears in an error, never quoted.
[[nodiscard]] std::string body_summary(std::string_view bytes);

/// Status outside 2xx: 408 and 5xx transient, 429 rate limit (delay from Retry-After in whole
/// seconds), anything else permanent. The body is only summarised.
[[nodiscard]] LlmError classify_http_status_error(std::uint16_t status, std::optional<std::string_view> retry_after,
                                                  std::string_view body_text);

/// The most of a server's own error message that is shown.
inline constexpr std::size_t kServerMessageMaxBytes = 300;

/// The server's own message in an error body, for the user: the "error.message" text of a JSON
/// body, or the first non-blank line of any other body; control characters written visibly and cut
/// to at most `kServerMessageMaxBytes` bytes. None when the body has no such text.
[[nodiscard]] std::optional<std::string> server_error_message(std::string_view body_text);

/// `message` made fit to show: control characters written visibly, cut at a character boundary to
/// at most `kServerMessageMaxBytes` bytes. None when nothing but blanks is left.
[[nodiscard]] std::optional<std::string> bounded_server_message(std::string_view message);

/// `classify_http_status_error` with the body's own message attached for the user.
[[nodiscard]] LlmError classify_http_error_reply(std::uint16_t status, std::optional<std::string_view> retry_after,
                                                 std::string_view body_text);

/// An error body by which the server refuses a prompt longer than its context: a llama-server's
/// ("exceeds the available context size", type "exceed_context_size_error") or the code
/// "context_length_exceeded". Holds the server's context size when the body names it ("n_ctx").
struct ContextSizeRefusal {
  std::optional<std::uint64_t> server_context_tokens;
};
[[nodiscard]] std::optional<ContextSizeRefusal> context_size_refusal(std::string_view body_text);

/// What mends such a refusal: `context_window_tokens` of the provider profile, at most the server's
/// context size; `configured` is the window the profile sets now, if any.
[[nodiscard]] std::string context_size_advice(const ContextSizeRefusal& refusal,
                                              std::optional<std::uint32_t> configured);

/// A 2xx body read as a `ChatResponse`; other statuses are classified.
[[nodiscard]] std::expected<kernel::model::ChatResponse, LlmError> parse_chat_response_text(
    std::uint16_t status, std::optional<std::string_view> retry_after, std::string_view text);

/// "[DONE]" in a data line.
struct StreamEnd {};
/// One data payload: the end, an error, or a chunk.
using SsePayload = std::variant<StreamEnd, LlmError, StreamChunk>;

/// Reads one "data: " payload: "[DONE]", an error object (with or without an HTTP-like code),
/// or a chunk of which only the first choice is used.
[[nodiscard]] SsePayload parse_sse_data(std::string_view payload);

}  // namespace mirvak::adapters::openai_compat
