// Scripted replies of the test model server: completions, event streams and the one-line helpers.
#include "support/model_server.hpp"

#include <algorithm>
#include <cctype>

namespace mirvak::test_support {

nlohmann::ordered_json Usage::to_json() const {
  nlohmann::ordered_json out = {
      {"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}, {"total_tokens", total_tokens}};
  // The details object is left out when no cached count is set, so a client can meet both shapes;
  // a count of 0 that was set is still written.
  if (cached_tokens) out["prompt_tokens_details"] = {{"cached_tokens", *cached_tokens}};
  return out;
}

// --- SseStream ---

SseStream& SseStream::add_choice(nlohmann::ordered_json delta, std::optional<std::string> finish_reason) {
  nlohmann::ordered_json choice = {{"index", 0}, {"delta", std::move(delta)}};
  // The member is written as an explicit null while the choice is unfinished, rather than being
  // left out.
  choice["finish_reason"] = finish_reason ? nlohmann::ordered_json(*finish_reason) : nlohmann::ordered_json(nullptr);
  return chunk({{"choices", nlohmann::ordered_json::array({std::move(choice)})}});
}

SseStream& SseStream::role(std::string role) {
  // The opening delta carries an empty content string, so it adds nothing to the text a client
  // gathers.
  return add_choice({{"role", std::move(role)}, {"content", ""}}, std::nullopt);
}

SseStream& SseStream::text(std::string delta) { return add_choice({{"content", std::move(delta)}}, std::nullopt); }

SseStream& SseStream::reasoning(std::string delta) {
  return add_choice({{"reasoning_content", std::move(delta)}}, std::nullopt);
}

SseStream& SseStream::delta(nlohmann::ordered_json delta, std::optional<std::string> finish_reason) {
  return add_choice(std::move(delta), std::move(finish_reason));
}

SseStream& SseStream::tool_call(std::uint32_t index, std::string id, std::string name,
                                std::vector<std::string> argument_fragments) {
  // The first chunk alone carries the id, type and name, with empty arguments. The fragments that
  // follow repeat just the index, so a client has to join them to this call by index, in order.
  nlohmann::ordered_json first = {{"index", index},
                                  {"id", std::move(id)},
                                  {"type", "function"},
                                  {"function", {{"name", std::move(name)}, {"arguments", ""}}}};
  add_choice({{"tool_calls", nlohmann::ordered_json::array({std::move(first)})}}, std::nullopt);
  // With no fragments the loop adds nothing, and the call ends up with the empty arguments of its
  // first chunk.
  for (auto& fragment : argument_fragments) {
    nlohmann::ordered_json part = {{"index", index}, {"function", {{"arguments", std::move(fragment)}}}};
    add_choice({{"tool_calls", nlohmann::ordered_json::array({std::move(part)})}}, std::nullopt);
  }
  return *this;
}

SseStream& SseStream::finish(std::string reason) {
  // The last delta is an empty object, so the chunk carries the reason and no text.
  return add_choice(nlohmann::ordered_json::object(), std::move(reason));
}

SseStream& SseStream::usage(Usage usage) {
  // Usage travels in a chunk of its own whose choices array is empty, so a client that reads
  // choices[0] without a check fails on it.
  return chunk({{"choices", nlohmann::ordered_json::array()}, {"usage", usage.to_json()}});
}

// Keeps just the members given here. The id, object, created and model are added when the server
// renders the step, because id and model depend on the request being answered.
SseStream& SseStream::chunk(nlohmann::ordered_json members) {
  StreamStep step;
  step.kind = StreamStep::Kind::kChunk;
  step.chunk = std::move(members);
  steps_.push_back(std::move(step));
  return *this;
}

// The payload goes out as it stands after "data: ", with no JSON check, so a script can send
// malformed events as well as the closing marker.
SseStream& SseStream::data(std::string payload) {
  StreamStep step;
  step.kind = StreamStep::Kind::kData;
  step.text = std::move(payload);
  steps_.push_back(std::move(step));
  return *this;
}

SseStream& SseStream::error_event(std::string message, nlohmann::ordered_json code, std::string type) {
  nlohmann::ordered_json error = {{"message", std::move(message)}};
  // A JSON value rather than a string, so the code can be sent as a number or as text; null leaves
  // the member out.
  if (!code.is_null()) error["code"] = std::move(code);
  if (!type.empty()) error["type"] = std::move(type);
  return data(nlohmann::ordered_json{{"error", std::move(error)}}.dump());
}

SseStream& SseStream::comment(std::string text) {
  StreamStep step;
  step.kind = StreamStep::Kind::kLine;
  // A leading colon makes the line a comment in an event stream, which a client must skip.
  step.text = ": " + text;
  steps_.push_back(std::move(step));
  return *this;
}

SseStream& SseStream::event(std::string name) {
  StreamStep step;
  step.kind = StreamStep::Kind::kLine;
  // The step ends with a single line end, so the event stays open and the name applies to the data
  // step added next. Call this before that step.
  step.text = "event: " + name;
  steps_.push_back(std::move(step));
  return *this;
}

SseStream& SseStream::raw(std::string bytes) {
  StreamStep step;
  step.kind = StreamStep::Kind::kRaw;
  // Sent without a prefix or line end; the script has to supply the blank line that ends an event.
  step.text = std::move(bytes);
  steps_.push_back(std::move(step));
  return *this;
}

SseStream& SseStream::done() { return data("[DONE]"); }

SseStream& SseStream::pause(std::chrono::milliseconds duration) {
  StreamStep step;
  step.kind = StreamStep::Kind::kPause;
  step.pause = duration;
  steps_.push_back(std::move(step));
  return *this;
}

// The server calls the predicate on its own thread about every 10 ms until it returns true. It
// must return quickly and be fit to run beside the test thread, since a slow one stalls the other
// connections too.
SseStream& SseStream::hold_until(std::function<bool()> released) {
  StreamStep step;
  step.kind = StreamStep::Kind::kHold;
  step.released = std::move(released);
  steps_.push_back(std::move(step));
  return *this;
}

SseStream& SseStream::hang() {
  StreamStep step;
  step.kind = StreamStep::Kind::kHang;
  steps_.push_back(std::move(step));
  return *this;
}

SseStream& SseStream::drop() {
  StreamStep step;
  step.kind = StreamStep::Kind::kDrop;
  steps_.push_back(std::move(step));
  return *this;
}

SseStream& SseStream::split_last(std::vector<std::size_t> offsets) {
  if (!steps_.empty()) {
    // Sorted because the server cuts in one forward pass and skips an offset that lies behind the
    // previous cut. Offsets count the rendered bytes, so in a data event the first 6 are the
    // "data: " prefix. With no step added yet the call has no effect.
    std::sort(offsets.begin(), offsets.end());
    steps_.back().split_at = std::move(offsets);
  }
  return *this;
}

SseStream& SseStream::repeat_last(std::size_t times) {
  // Applies to steps that write bytes: 3 sends the same rendered bytes three times, 0 sends none.
  // Pauses and holds ignore it.
  if (!steps_.empty()) steps_.back().times = times;
  return *this;
}

SseStream& SseStream::line_end(std::string line_end) {
  // Read when the steps are rendered, so it also changes the steps added before this call; raw
  // steps stay as they are.
  line_end_ = std::move(line_end);
  return *this;
}

SseStream& SseStream::delay_between(std::chrono::milliseconds delay) {
  delay_between_ = delay;
  return *this;
}

SseStream& SseStream::model(std::string model) {
  model_ = std::move(model);
  return *this;
}

SseStream& SseStream::chunked(bool chunked) {
  // Without chunked framing the end of the body is marked by closing the connection, so such a
  // reply also ends keep-alive.
  chunked_ = chunked;
  return *this;
}

// --- Reply ---

Reply Reply::completion(Completion completion) {
  Reply r;
  r.kind_ = Kind::kCompletion;
  r.completion_ = std::move(completion);
  r.content_type_ = "application/json";
  return r;
}

Reply Reply::stream(SseStream stream, int status) {
  Reply r;
  r.kind_ = Kind::kStream;
  r.status_ = status;
  r.stream_ = std::move(stream);
  r.content_type_ = "text/event-stream";
  return r;
}

Reply Reply::json(const nlohmann::ordered_json& body, int status) {
  return Reply::body(status, body.dump(), "application/json");
}

Reply Reply::error(int status, std::string body, std::optional<std::string> retry_after) {
  // The content type follows the first character that is not blank: a brace or bracket means JSON,
  // anything else or an empty body means plain text. It has to be settled before the body is moved
  // from.
  auto first = body.find_first_not_of(" \t\r\n");
  bool looks_json = first != std::string::npos && (body[first] == '{' || body[first] == '[');
  Reply r = Reply::body(status, std::move(body), looks_json ? "application/json" : "text/plain; charset=utf-8");
  if (retry_after) r.headers_.emplace_back("Retry-After", std::move(*retry_after));
  return r;
}

Reply Reply::body(int status, std::string body, std::string content_type) {
  Reply r;
  r.kind_ = Kind::kBody;
  r.status_ = status;
  r.body_ = std::move(body);
  r.content_type_ = std::move(content_type);
  return r;
}

Reply Reply::hang(std::optional<std::chrono::milliseconds> duration) {
  Reply r;
  r.kind_ = Kind::kHang;
  // A hang never reaches the point where a status line is written, so the recorded status is 0.
  // Without a duration it lasts until the client leaves or the server stops.
  r.status_ = 0;
  r.hang_for_ = duration;
  return r;
}

Reply Reply::disconnect() {
  Reply r;
  r.kind_ = Kind::kDisconnect;
  r.status_ = 0;
  return r;
}

Reply& Reply::after(std::chrono::milliseconds delay) & {
  delay_ = delay;
  return *this;
}

// Inside the body *this is an lvalue, so the inner call picks the & overload instead of calling
// itself. The result refers to the same temporary, so store it by value.
Reply&& Reply::after(std::chrono::milliseconds delay) && { return std::move(after(delay)); }

Reply& Reply::held_until(std::function<bool()> released) & {
  released_ = std::move(released);
  return *this;
}

Reply&& Reply::held_until(std::function<bool()> released) && { return std::move(held_until(std::move(released))); }

Reply& Reply::with_header(std::string name, std::string value) & {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply&& Reply::with_header(std::string name, std::string value) && {
  return std::move(with_header(std::move(name), std::move(value)));
}

std::string_view Reply::label() const {
  switch (kind_) {
    case Kind::kCompletion:
      return "completion";
    case Kind::kStream:
      return "stream";
    case Kind::kBody:
      // A scripted body is labelled by its status: 204 gives "body", 429 gives "error". The label
      // ends up in the request log.
      return status_ >= 200 && status_ <= 299 ? "body" : "error";
    case Kind::kHang:
      return "hang";
    case Kind::kDisconnect:
      return "disconnect";
  }
  return "unknown";
}

// --- helpers ---

std::vector<std::string> split_text(std::string_view text, std::size_t pieces) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // At least one piece and at most one per byte; the early return for empty text keeps the upper
  // bound from falling below the lower one.
  pieces = std::clamp<std::size_t>(pieces, 1, text.size());
  std::size_t start = 0;
  for (std::size_t i = 1; i <= pieces && start < text.size(); ++i) {
    // Cuts fall at even byte positions: 10 bytes in 3 pieces end at 3, 6 and 10. The last piece
    // takes what remains.
    std::size_t end = i == pieces ? text.size() : text.size() * i / pieces;
    // Never cut inside a UTF-8 sequence: move forward past continuation bytes.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    // Moving past a long character can overtake later cuts. A 4-byte character followed by "a",
    // asked for in 5 pieces, yields two: the first cut moves from 1 to 4, the next three add
    // nothing, and the last takes "a".
    if (end <= start) continue;
    out.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

Reply text_answer(std::string text, std::optional<Usage> usage) {
  Completion c;
  c.content = std::move(text);
  c.usage = usage;
  return Reply::completion(std::move(c));
}

Reply held_text_answer(std::function<bool()> released, std::string text) {
  // The role chunk goes out before the hold, so the client has already seen the stream begin while
  // the text is kept back.
  return Reply::stream(SseStream().role().hold_until(std::move(released)).text(std::move(text)).finish("stop").done());
}

Reply streamed_text_answer(std::string text, std::size_t pieces, std::optional<Usage> usage) {
  SseStream s;
  s.role();
  for (auto& piece : split_text(text, pieces)) s.text(std::move(piece));
  s.finish("stop");
  // Usage follows the finishing chunk and precedes the end marker, where a client may already have
  // stopped reading choices.
  if (usage) s.usage(*usage);
  s.done();
  return Reply::stream(std::move(s));
}

Reply streamed_tool_call(std::string name, std::string arguments, std::string id, std::size_t fragments) {
  SseStream s;
  s.role();
  // Splitting ignores JSON structure, so a single fragment need not parse; the joined fragments
  // give back the arguments unchanged.
  s.tool_call(0, std::move(id), std::move(name), split_text(arguments, fragments));
  s.finish("tool_calls");
  s.usage(kDefaultUsage);
  s.done();
  return Reply::stream(std::move(s));
}

// Two replies for two chat requests in a row: the first asks for the tool, the second answers the
// request that brings its result. Push them together to keep that order.
std::vector<Reply> tool_call_then_answer(std::string name, std::string arguments, std::string answer) {
  std::vector<Reply> out;
  out.push_back(streamed_tool_call(std::move(name), std::move(arguments)));
  out.push_back(streamed_text_answer(std::move(answer)));
  return out;
}

// --- RecordedRequest ---

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first because std::equal with three iterators reads as many
    // characters from name as key has. The first matching field wins when a header is repeated.
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // The cast matters because std::tolower is undefined for a negative char.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  }
  return std::nullopt;
}

}  // namespace mirvak::test_support
