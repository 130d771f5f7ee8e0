// An OpenAI-compatible model server for tests: replays scripted replies on loopback and logs what it received.
//
//   ModelServer server;                                   // base path "/v1"
//   ASSERT_TRUE(server.start());
//   server.push(streamed_text_answer("Hello"));           // one reply per "/chat/completions" request
//   server.push(tool_call_then_answer("bash", R"({"command":"ls"})", "Done"));
//   server.push(Reply::error(429, "slow down", "7"));
//   server.push(Reply::stream(SseStream().role().text("Hi").drop()));
//   ... run mirvak with base_url() ...
//   auto sent = server.chat_requests();                   // method, path, headers, body, parsed JSON
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The "usage" object of a reply.
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint32_t> cached_tokens;  // written as prompt_tokens_details.cached_tokens

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

/// The usage the one-line helpers send.
inline constexpr Usage kDefaultUsage{10, 5, 15, std::nullopt};

/// One tool call of a plain completion.
struct ToolCallSpec {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, sent as a string
};

/// A plain (non-streamed) chat completion. "id", "object", "created" and "model" are added when it is sent.
struct Completion {
  std::optional<std::string> content;  // absent: "content": null
  std::optional<std::string> reasoning_content;
  std::vector<ToolCallSpec> tool_calls;
  std::optional<std::string> finish_reason = "stop";
  std::optional<Usage> usage = kDefaultUsage;
  std::optional<std::string> model;  // absent: the model the request named
};

/// One step of a scripted event stream. Built through `SseStream`.
struct StreamStep {
  enum class Kind {
    kChunk,  // a completion chunk; id, object, created and model are added when sent
    kData,   // "data: " + text, then a blank line
    kLine,   // text, then one line end (comments, event lines)
    kRaw,    // bytes written as they are
    kPause,  // wait before the next write
    kHang,   // stop writing and hold the connection until the client leaves or the server stops
    kHold,   // wait until `released` returns true (the test saw what it waits for), then go on
    kDrop,   // close the connection without ending the body
  };
  Kind kind = Kind::kRaw;
  nlohmann::ordered_json chunk;  // kChunk: the "choices" and "usage" members
  std::string text;
  std::chrono::milliseconds pause{0};
  std::vector<std::size_t> split_at;  // byte offsets in the rendered step where a new write begins
  std::size_t times = 1;              // written this many times over (a long stream without holding it)
  std::function<bool()> released;     // kHold: polled on the server thread; must be thread-safe
};

/// A server-sent event stream, built step by step. What is added is exactly what is sent: no "[DONE]" unless
/// `done()` is called. Each step is one write (one HTTP chunk) unless split.
class SseStream {
 public:
  /// {"role": role, "content": ""}.
  SseStream& role(std::string role = "assistant");
  /// A content delta.
  SseStream& text(std::string delta);
  /// A "reasoning_content" delta.
  SseStream& reasoning(std::string delta);
  /// Any delta object, optionally with a finish reason (for quirks such as a null content).
  SseStream& delta(nlohmann::ordered_json delta, std::optional<std::string> finish_reason = std::nullopt);
  /// A tool call: a first fragment with id, type, name and empty arguments, then one chunk per argument fragment.
  SseStream& tool_call(std::uint32_t index, std::string id, std::string name,
                       std::vector<std::string> argument_fragments);
  /// An empty delta with this finish reason.
  SseStream& finish(std::string reason);
  /// A chunk whose "choices" is empty and which carries the usage.
  SseStream& usage(Usage usage);
  /// A completion chunk from its "choices"/"usage" members; the envelope is added when sent.
  SseStream& chunk(nlohmann::ordered_json members);
  /// "data: " + payload verbatim (malformed JSON, a whole hand-made chunk).
  SseStream& data(std::string payload);
  /// data: {"error": {"message": ..., "code": ..., "type": ...}}; a null code or empty type is left out.
  SseStream& error_event(std::string message, nlohmann::ordered_json code = nullptr, std::string type = "");
  /// ": text" comment line.
  SseStream& comment(std::string text);
  /// "event: name" line.
  SseStream& event(std::string name);
  /// Bytes written as they are, in one write.
  SseStream& raw(std::string bytes);
  /// "data: [DONE]".
  SseStream& done();
  SseStream& pause(std::chrono::milliseconds duration);
  SseStream& hang();
  /// Writes nothing more until `released()` returns true, so the rest of the reply follows an event the
  /// test waits for instead of a pause. Polled on the server thread.
  SseStream& hold_until(std::function<bool()> released);
  SseStream& drop();
  /// Splits the last step into several writes at these byte offsets of its rendered bytes.
  SseStream& split_last(std::vector<std::size_t> offsets);
  /// Writes the last step `times` times in all, rendered once.
  SseStream& repeat_last(std::size_t times);

  /// Line end of the lines this builder forms ("\n" by default, "\r\n" for CRLF streams).
  SseStream& line_end(std::string line_end);
  /// Wait between consecutive writes.
  SseStream& delay_between(std::chrono::milliseconds delay);
  /// The "model" field of every chunk (default: the model the request named).
  SseStream& model(std::string model);
  /// false: no chunked encoding; the body ends when the connection closes (then `drop` looks like a normal end).
  SseStream& chunked(bool chunked);

  const std::vector<StreamStep>& steps() const { return steps_; }
  const std::string& line_end() const { return line_end_; }
  std::chrono::milliseconds delay_between() const { return delay_between_; }
  const std::optional<std::string>& model() const { return model_; }
  bool chunked() const { return chunked_; }

 private:
  SseStream& add_choice(nlohmann::ordered_json delta, std::optional<std::string> finish_reason);

  std::vector<StreamStep> steps_;
  std::string line_end_ = "\n";
  std::chrono::milliseconds delay_between_{0};
  std::optional<std::string> model_;
  bool chunked_ = true;
};

/// One scripted answer to one request.
class Reply {
 public:
  enum class Kind { kCompletion, kStream, kBody, kHang, kDisconnect };

  /// A plain chat completion as JSON.
  static Reply completion(Completion completion);
  /// An event stream ("text/event-stream").
  static Reply stream(SseStream stream, int status = 200);
  /// Any JSON document with this status ("application/json"), such as an error object sent to a stream request.
  /// Keys are written in the order the value holds them (a `nlohmann::json` has them sorted).
  static Reply json(const nlohmann::ordered_json& body, int status = 200);
  /// An error status with this body; "Retry-After" is written verbatim when given.
  static Reply error(int status, std::string body, std::optional<std::string> retry_after = std::nullopt);
  /// Any body with any status and content type.
  static Reply body(int status, std::string body, std::string content_type);
  /// Never answers: holds the connection until the client leaves or the server stops, or closes it silently
  /// after `duration` when given.
  static Reply hang(std::optional<std::chrono::milliseconds> duration = std::nullopt);
  /// Closes the connection at once, without a response.
  static Reply disconnect();

  /// Waits this long before sending anything.
  Reply& after(std::chrono::milliseconds delay) &;
  Reply&& after(std::chrono::milliseconds delay) &&;
  /// Sends nothing until `released()` returns true (after the delay), so a reply of any kind follows
  /// an event the test waits for. Polled on the server thread; must be thread-safe.
  Reply& held_until(std::function<bool()> released) &;
  Reply&& held_until(std::function<bool()> released) &&;
  /// Adds a response header.
  Reply& with_header(std::string name, std::string value) &;
  Reply&& with_header(std::string name, std::string value) &&;

  Kind kind() const { return kind_; }
  int status() const { return status_; }
  const Completion& completion() const { return completion_; }
  const SseStream& stream() const { return stream_; }
  const std::string& body() const { return body_; }
  const std::string& content_type() const { return content_type_; }
  const Headers& headers() const { return headers_; }
  std::chrono::milliseconds delay() const { return delay_; }
  const std::optional<std::chrono::milliseconds>& hang_for() const { return hang_for_; }
  const std::function<bool()>& released() const { return released_; }
  /// Short name of the kind, as recorded in the request log ("completion", "stream", ...).
  std::string_view label() const;

 private:
  Kind kind_ = Kind::kBody;
  int status_ = 200;
  Completion completion_;
  SseStream stream_;
  std::string body_;
  std::string content_type_;
  Headers headers_;
  std::chrono::milliseconds delay_{0};
  std::optional<std::chrono::milliseconds> hang_for_;
  std::function<bool()> released_;
};

// One-line scripts for the common cases.

/// A plain completion answering `text`.
Reply text_answer(std::string text, std::optional<Usage> usage = kDefaultUsage);
/// A streamed answer: role, `text` in `pieces` content deltas, finish "stop", usage, "[DONE]".
Reply streamed_text_answer(std::string text, std::size_t pieces = 3, std::optional<Usage> usage = kDefaultUsage);
/// A streamed answer held before its first delta until `released` returns true: role, `text` in one
/// content delta, finish "stop", "[DONE]".
Reply held_text_answer(std::function<bool()> released, std::string text);
/// A streamed tool call: role, the call with `arguments` in `fragments` pieces, finish "tool_calls", usage, "[DONE]".
Reply streamed_tool_call(std::string name, std::string arguments, std::string id = "call_1", std::size_t fragments = 3);
/// A streamed tool call followed by a streamed final answer: two replies.
std::vector<Reply> tool_call_then_answer(std::string name, std::string arguments, std::string answer);
/// Cuts `text` into at most `pieces` non-empty pieces without splitting a UTF-8 sequence.
std::vector<std::string> split_text(std::string_view text, std::size_t pieces);

/// One request the server received.
struct RecordedRequest {
  std::size_t index = 0;       // 0-based, in order of arrival
  std::size_t connection = 0;  // 1-based number of the TCP connection it came on (equal numbers: a reused connection)
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  Headers headers;     // in order, names as sent, values without surrounding blanks
  std::string body;
  std::optional<nlohmann::json> json;  // the body parsed, when it is JSON
  std::string served;                  // reply label, or "models", "script exhausted", "no route", "request too large",
                                       // "context size exceeded"
  int status = 0;                      // status answered; 0 when nothing was answered (hang, disconnect)
  bool script_exhausted = false;
  bool client_closed = false;  // the client went away while the server was waiting or writing

  /// First header of this name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ModelServerOptions {
  std::string base_path = "/v1";  // chat is served at base_path + "/chat/completions", listing at base_path + "/models"
  std::uint16_t port = 0;         // 0: an ephemeral port
  bool loop_script = false;       // start the script again when it runs out instead of answering 500
  std::size_t max_body_bytes = 64u << 20;
  /// Called on the server thread after each request is recorded; it must not call `stop`.
  std::function<void(const RecordedRequest&)> on_request;
};

/// The server. Listens on 127.0.0.1 only.
///
/// Thread safety: every member may be called from any thread while the server runs; requests are served on one
/// internal thread, asynchronously, so a hanging reply never holds up another request. `stop` closes every
/// connection, including hanging ones, and returns promptly.
class ModelServer {
 public:
  explicit ModelServer(ModelServerOptions options = {});
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  /// Binds 127.0.0.1 and starts serving. Error: the bind or listen failure text.
  [[nodiscard]] std::expected<void, std::string> start();
  /// Closes the listener and every connection and joins the server thread. Idempotent.
  void stop();

  std::uint16_t port() const;
  /// "http://127.0.0.1:{port}{base_path}".
  std::string base_url() const;

  /// Appends to the script of "/chat/completions" replies, consumed one per request.
  void push(Reply reply);
  void push(std::vector<Reply> replies);
  /// Appends to a script of its own for chat requests that ask for no stream (a side chat's questions),
  /// which take from it before the script above while it holds a reply: their answers keep their own
  /// order whenever they come among the streamed ones.
  void push_unstreamed(Reply reply);
  /// The reply of "/models", served (not consumed) for every request to it. Default: {"object":"list","data":[]}.
  void set_models(const nlohmann::ordered_json& listing);
  void set_models_reply(Reply reply);
  /// Refuses every chat request whose prompt counts more than `tokens` (about four bytes of its messages and
  /// tools a token) with a 400 whose body is a real llama-server's ("request (N tokens) exceeds the available context
  /// size (M tokens), try increasing it"), without taking a scripted reply; nothing: no limit (the default).
  void set_context_size(std::optional<std::size_t> tokens);

  /// Scripted replies not yet consumed.
  std::size_t remaining() const;
  /// Chat requests that found the script empty.
  std::size_t exhausted_count() const;
  /// Copies of the log.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> chat_requests() const;
  /// Waits until at least `count` requests were recorded; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  /// Waits until at least `count` chat requests were recorded; false on time-out.
  bool wait_for_chat_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  /// Waits until `done(log)` holds; false on time-out.
  bool wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                  std::chrono::milliseconds timeout) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvak::test_support
