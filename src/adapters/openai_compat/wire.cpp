// Error classification, reply parsing and the streamed payload records.
#include "adapters/openai_compat/wire.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::adapters::openai_compat {

namespace json = kernel::json;
namespace model = kernel::model;
namespace ports = kernel::ports;

// The streamed wire records. Keys a delta lacks read as absent; the positional form must carry
// every key.
struct SseToolCallFunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
struct SseToolCallDelta {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<SseToolCallFunctionDelta> function;
};
struct SseDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<SseToolCallDelta>> tool_calls;
};
struct SseChoice {
  SseDelta delta;
  std::optional<std::string> finish_reason;
};
struct SseChunk {
  std::vector<SseChoice> choices;
  std::optional<model::TokenUsage> usage;
};
struct SseErrorBody {
  std::string message;
  // Kept as raw JSON because the code may come as a number or as a string; usable_code() sorts out
  // which values count.
  std::optional<nlohmann::json> code;
  std::optional<std::string> type;
};
struct SseErrorEnvelope {
  SseErrorBody error;
};

MIRVAK_JSON_DECLARE(SseToolCallFunctionDelta) {
  using T = SseToolCallFunctionDelta;
  // Built on the first call and shared by later ones; the language makes that first initialisation
  // thread-safe. The records are declared innermost first, so a nested record is already declared
  // where an outer one names it.
  static const auto s =
      json::record<T>("SseToolCallFunctionDelta", {json::field<&T::name>("name", json::array_required),
                                                   json::field<&T::arguments>("arguments", json::array_required)});
  return s;
}
MIRVAK_JSON_DECLARE(SseToolCallDelta) {
  using T = SseToolCallDelta;
  static const auto s = json::record<T>(
      "SseToolCallDelta", {json::field<&T::index>("index"), json::field<&T::id>("id", json::array_required),
                           json::field<&T::type>("type", json::array_required),
                           json::field<&T::function>("function", json::array_required)});
  return s;
}
MIRVAK_JSON_DECLARE(SseDelta) {
  using T = SseDelta;
  static const auto s =
      json::record<T>("SseDelta", {json::field<&T::role>("role", json::array_required),
                                   json::field<&T::content>("content", json::array_required),
                                   json::field<&T::reasoning_content>("reasoning_content", json::array_required),
                                   json::field<&T::tool_calls>("tool_calls", json::array_required)});
  return s;
}
MIRVAK_JSON_DECLARE(SseChoice) {
  using T = SseChoice;
  static const auto s =
      json::record<T>("SseChoice", {json::field<&T::delta>("delta"), json::field<&T::finish_reason>("finish_reason")});
  return s;
}
MIRVAK_JSON_DECLARE(SseChunk) {
  using T = SseChunk;
  // A chunk may come without "choices", as one that carries only usage does; the list is then
  // empty, and parse_sse_data() decides whether what is left is enough.
  static const auto s = json::record<T>(
      "SseChunk", {json::field<&T::choices>("choices", json::defaulted), json::field<&T::usage>("usage")});
  return s;
}
MIRVAK_JSON_DECLARE(SseErrorBody) {
  using T = SseErrorBody;
  static const auto s = json::record<T>(
      "SseErrorBody", {json::field<&T::message>("message"), json::field<&T::code>("code", json::array_required),
                       json::field<&T::type>("type", json::array_required)});
  return s;
}
MIRVAK_JSON_DECLARE(SseErrorEnvelope) {
  using T = SseErrorEnvelope;
  static const auto s = json::record<T>("SseErrorEnvelope", {json::field<&T::error>("error")});
  return s;
}

std::string body_summary(std::string_view bytes) {
  // The hash and length let two failures be recognised as the same body without any of its text
  // reaching an error or a log.
  return "sha256=" + kernel::util::sha256_hex(bytes) + " bytes=" + std::to_string(bytes.size());
}

namespace {

// A decimal unsigned 64-bit number with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // Needed because std::from_chars accepts no plus sign. Only one is removed, so "+5" gives 5 and
  // "++5" gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks count: a number beyond 64 bits sets ec, while "12s" parses as 12 but stops before
  // the end. A Retry-After given as a date fails here too and so yields no delay.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> usable_code(const std::optional<nlohmann::json>& code) {
  // Takes a non-negative integer or a string of decimal digits; a fraction, a boolean or a word
  // such as "rate_limited" yields none, and the caller then goes by the error's type.
  if (!code) return std::nullopt;
  std::optional<std::uint64_t> value;
  if (code->is_number_unsigned())
    value = code->get<std::uint64_t>();
  else if (code->is_number_integer() && code->get<std::int64_t>() >= 0)
    value = code->get<std::uint64_t>();
  else if (code->is_string())
    value = parse_u64(code->get_ref<const std::string&>());
  // Only three-digit values can pass for an HTTP status: "429" is kept, while 42 and 1302 are
  // dropped. The range also makes the narrowing to 16 bits lossless.
  if (!value || *value >= 65536 || *value < 100 || *value > 999) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

LlmError classify_http_status_error(std::uint16_t status, std::optional<std::string_view> retry_after,
                                    std::string_view body_text) {
  std::string summary = body_summary(body_text);
  if (status == 408 || (status >= 500 && status <= 599)) {
    return LlmError::transient("status " + std::to_string(status) + ": " + summary);
  }
  if (status == 429) {
    std::optional<std::chrono::nanoseconds> delay;
    if (retry_after) {
      if (auto secs = parse_u64(kernel::text::trim(*retry_after))) {
        // Seconds beyond what nanoseconds can hold are no usable delay either.
        constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
        // The bound is 9223372036 seconds. One second more would overflow the signed 64-bit
        // nanosecond count on conversion, so the delay stays unset and the error is still a rate
        // limit.
        if (*secs <= kMaxSecs) delay = std::chrono::seconds(static_cast<std::int64_t>(*secs));
      }
    }
    return LlmError::rate_limit(std::move(summary), delay);
  }
  // The status goes along as a value of its own here, whereas the transient case writes it into
  // the text.
  return LlmError::permanent(std::move(summary), status);
}

std::optional<std::string> bounded_server_message(std::string_view message) {
  // The message is outside text: it must not drive the terminal it is shown on.
  std::string safe = kernel::ports::sanitize_terminal_text(kernel::text::trim(message), /*keep_line_feeds=*/false);
  // Tested after sanitising, since only then is it known whether anything visible is left.
  if (kernel::text::is_blank(safe)) return std::nullopt;
  for (auto at = safe.find('\t'); at != std::string::npos; at = safe.find('\t', at)) safe.replace(at, 1, "\\u{9}");
  if (safe.size() > kServerMessageMaxBytes) {
    constexpr std::string_view kCut = "\u2026";
    // The ellipsis takes 3 bytes in UTF-8, so at most 297 bytes of text are kept and the result
    // stays within 300. A character that straddles the cut is left out whole, which can make the
    // result a little shorter.
    safe = std::string(kernel::text::truncate_bytes(safe, kServerMessageMaxBytes - kCut.size())) + std::string(kCut);
  }
  return safe;
}

std::optional<std::string> server_error_message(std::string_view body_text) {
  const std::string_view body = kernel::text::trim(body_text);
  if (body.empty()) return std::nullopt;
  // A body that starts like JSON but does not parse, such as one cut off midway, falls through to
  // the line search below and is treated as plain text.
  if (body.front() == '{' || body.front() == '[') {
    // A JSON body speaks through its error message only; its other text is no message.
    if (auto doc = json::parse_value(body)) {
      // An array parses but has no "error" member, so it gives no message. The same goes for an
      // "error" that is a bare string instead of an object.
      if (!doc->is_object()) return std::nullopt;
      const auto error = doc->find("error");
      if (error == doc->end() || !error->is_object()) return std::nullopt;
      const auto message = error->find("message");
      if (message == error->end() || !message->is_string()) return std::nullopt;
      return bounded_server_message(message->get_ref<const std::string&>());
    }
  }
  for (const std::string_view line : kernel::text::split_lines(body)) {
    if (!kernel::text::is_blank(line)) return bounded_server_message(line);
  }
  return std::nullopt;
}

LlmError classify_http_error_reply(std::uint16_t status, std::optional<std::string_view> retry_after,
                                   std::string_view body_text) {
  LlmError error = classify_http_status_error(status, retry_after, body_text);
  // The message only adds text for the user; the kind of error is already settled by the status
  // and does not depend on what the body says.
  if (auto message = server_error_message(body_text)) return std::move(error).with_server_message(std::move(*message));
  return error;
}

std::optional<ContextSizeRefusal> context_size_refusal(std::string_view body_text) {
  const std::string_view body = kernel::text::trim(body_text);
  constexpr std::string_view kLlamaWords = "exceeds the available context size";
  // Anything that is not a JSON object is searched for the phrase as plain text. Such a refusal
  // carries no context size, because "n_ctx" is read from an error object only.
  if (body.empty() || body.front() != '{') {
    if (body.find(kLlamaWords) != std::string_view::npos) return ContextSizeRefusal{};
    return std::nullopt;
  }
  // Unlike in server_error_message(), a malformed object is not searched as text: it counts as no
  // refusal.
  auto doc = json::parse_value(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto error = doc->find("error");
  if (error == doc->end() || !error->is_object()) return std::nullopt;
  // A missing key and a value that is not a string both read as empty text, which matches none of
  // the tests below; a numeric "code" is therefore harmless. The views point into doc and must not
  // outlive it.
  const auto text_of = [&](std::string_view key) -> std::string_view {
    const auto it = error->find(std::string(key));
    return it != error->end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                 : std::string_view();
  };
  // Any one of the three signs is enough, as servers differ in which fields they fill.
  const bool refused = text_of("type") == "exceed_context_size_error" || text_of("code") == "context_length_exceeded" ||
                       text_of("message").find(kLlamaWords) != std::string_view::npos;
  if (!refused) return std::nullopt;
  ContextSizeRefusal refusal;
  // The size is optional: a missing, negative or textual "n_ctx" leaves it unset, and the body
  // still counts as a refusal.
  if (const auto n_ctx = error->find("n_ctx"); n_ctx != error->end() && n_ctx->is_number_unsigned()) {
    refusal.server_context_tokens = n_ctx->get<std::uint64_t>();
  }
  return refusal;
}

std::string context_size_advice(const ContextSizeRefusal& refusal, std::optional<std::uint32_t> configured) {
  std::string advice = "the model server's context";
  const auto server = refusal.server_context_tokens;
  if (server) advice += " (" + std::to_string(*server) + " tokens)";
  // Without a window set mirvak packs to its own, which such a server holds: a window named at the
  // server's size would only let requests grow.
  constexpr std::uint64_t kOwnWindow = 65536;
  // For example, with no window set and a server of 131072 tokens, naming 131072 would raise the
  // window above 65536, so the text only states the facts and suggests no setting.
  if (server && !configured && *server >= kOwnWindow) {
    return advice + " is smaller than this request, not than the " + std::to_string(kOwnWindow) +
           " tokens mirvak packs its requests to";
  }
  advice +=
      " is smaller than the requests mirvak packs: set context_window_tokens in the provider profile in "
      "config.toml ([providers.<name>])";
  // A size is named only if it lowers the window: a server of 32768 gives "to 32768" when 131072
  // is configured, and a server of 8192 gives "to 8192" when nothing is.
  if (server && (!configured || *configured > *server)) return advice + " to " + std::to_string(*server);
  // Reached when the server's size is unknown or the window is already no larger than it. With
  // 8192 configured against a server of 32768 the advice is to go below 8192, since the requests
  // were still too long.
  if (configured) return advice + " to less than " + std::to_string(*configured) + ", its value now";
  return advice + " to the server's context size";
}

std::expected<model::ChatResponse, LlmError> parse_chat_response_text(std::uint16_t status,
                                                                      std::optional<std::string_view> retry_after,
                                                                      std::string_view text) {
  // Tested before any parsing, so an error body is never read as a reply, even if it happens to
  // have the shape of one.
  if (status < 200 || status > 299) {
    return std::unexpected(classify_http_error_reply(status, retry_after, text));
  }
  auto response = json::from_json<model::ChatResponse>(text);
  if (!response) return std::unexpected(LlmError::schema(response.error().message + "; " + body_summary(text)));
  return std::move(*response);
}

SsePayload parse_sse_data(std::string_view payload) {
  const std::string_view text = kernel::text::trim(payload);
  // Must come before the parse: the marker is not valid JSON and would otherwise be reported as an
  // invalid chunk.
  if (text == "[DONE]") return StreamEnd{};
  auto doc = json::parse(text);
  if (!doc) {
    return LlmError::schema("invalid SSE chunk: " + doc.error().message + "; " + body_summary(text));
  }
  // An "error" that does not fit the envelope is not reported from here; the payload goes on to be
  // read as a chunk and is judged by those rules.
  if (doc->root.is_object() && doc->root.find("error") != nullptr) {
    if (auto envelope = json::from_node<SseErrorEnvelope>(doc->root, &*doc)) {
      const std::string& message = envelope->error.message;
      const std::string summary = body_summary(message);
      LlmError error = LlmError::schema("SSE error: " + summary);
      // A usable code wins over the type: 503 gives a transient error and 400 a permanent one,
      // even beside "server_error". The type decides only without such a code, and if neither
      // helps the schema error stands. A payload has no Retry-After header, so a 429 here carries
      // no delay.
      if (auto code = usable_code(envelope->error.code)) {
        error = classify_http_status_error(*code, std::nullopt, summary);
      } else if (envelope->error.type == "server_error") {
        error = LlmError::transient(summary);
      }
      if (auto shown = bounded_server_message(message)) return std::move(error).with_server_message(std::move(*shown));
      return error;
    }
  }
  auto chunk = json::from_node<SseChunk>(doc->root, &*doc);
  if (!chunk) {
    return LlmError::schema("invalid SSE chunk: " + chunk.error().message + "; " + body_summary(text));
  }
  // Either part alone is enough. A chunk with usage and no choices passes, and its role, content
  // and tool calls stay absent.
  if (chunk->choices.empty() && !chunk->usage) {
    return LlmError::schema("SSE chunk contained no choices or usage");
  }
  StreamChunk out;
  if (!chunk->choices.empty()) {
    SseChoice& choice = chunk->choices.front();
    out.role = std::move(choice.delta.role);
    out.content = std::move(choice.delta.content);
    out.reasoning_content = std::move(choice.delta.reasoning_content);
    // An absent list stays absent and an empty one stays empty, so the receiver can tell the two
    // apart.
    if (choice.delta.tool_calls) {
      std::vector<ports::ToolCallDelta> calls;
      calls.reserve(choice.delta.tool_calls->size());
      for (SseToolCallDelta& d : *choice.delta.tool_calls) {
        ports::ToolCallDelta call;
        // The server's index is passed on unchanged. Nothing is joined here: each delta leaves as
        // its own fragment, in the order received.
        call.index = d.index;
        call.id = std::move(d.id);
        call.type = std::move(d.type);
        // Without a "function" object the call's function stays absent, which differs from one
        // present with neither name nor arguments.
        if (d.function) {
          call.function = ports::ToolCallFunctionDelta{std::move(d.function->name), std::move(d.function->arguments)};
        }
        calls.push_back(std::move(call));
      }
      out.tool_calls = std::move(calls);
    }
    out.finish_reason = std::move(choice.finish_reason);
  }
  // Outside the branch above, because usage may come with a choice or on its own.
  out.usage = std::move(chunk->usage);
  return out;
}

}  // namespace mirvak::adapters::openai_compat
