// Model client figures: event-stream parse throughput and per-request overhead on loopback.
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/openai_compat/openai_compat_provider.hpp"
#include "adapters/openai_compat/sse_reader.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "support/model_server.hpp"

namespace {

namespace asio = boost::asio;
namespace oc = mirvak::adapters::openai_compat;
namespace ts = mirvak::test_support;
using Clock = std::chrono::steady_clock;

// Measures the model client in parts: the event reader on a body in memory, the building of a long
// request body, one long streamed reply, and many short requests. This helper drives a coroutine
// to its end on the calling thread with an io_context of its own, and get then returns the value
// or rethrows the coroutine's exception. The networked parts share one provider and one local
// server, and queue their replies on that server before they start the clock.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

mirvak::kernel::model::ChatRequest request() {
  mirvak::kernel::model::ChatRequest rq;
  rq.model = "bench";
  rq.messages.push_back(mirvak::kernel::model::Message::user("Hi"));
  return rq;
}

// The reader alone over a body held in memory, fed in network-sized pieces.
void parse_throughput() {
  std::string body;
  const std::string piece = R"({"id":"c","object":"chat.completion.chunk","model":"bench","choices":[{"index":0,)"
                            R"("delta":{"content":"lorem ipsum dolor "},"finish_reason":null}]})";
  // Each event is 153 bytes: 145 of JSON, 6 of prefix and 2 newlines. The whole body is therefore
  // about 15.3 MB.
  for (int i = 0; i < 100000; ++i) body += "data: " + piece + "\n\n";
  body += "data: [DONE]\n\n";
  std::size_t chunks = 0;
  const auto start = Clock::now();
  oc::SseEventReader reader;
  // Pieces of 16,384 bytes don't line up with events: the first holds 107 whole events (16,371
  // bytes) and 13 bytes of the next, so the reader has to carry a partial event over to the next
  // feed. substr shortens the last piece to what is left.
  for (std::size_t at = 0; at < body.size(); at += 16384) {
    // The reader is drained after each piece, before more is fed, and only items that hold a
    // StreamChunk are counted.
    reader.feed(std::string_view(body).substr(at, 16384));
    while (auto p = reader.next()) chunks += std::holds_alternative<oc::StreamChunk>(*p) ? 1 : 0;
  }
  const double secs = seconds_since(start);
  std::printf("sse reader: %zu chunks, %.1f MB in %.3f s = %.1f MB/s\n", chunks, body.size() / 1e6, secs,
              body.size() / 1e6 / secs);
}

// A long streamed reply through the whole client: HTTP, reader and reasoning normaliser.
void streamed_throughput(ts::ModelServer& server, const std::shared_ptr<oc::OpenAiCompatProvider>& provider) {
  ts::SseStream stream;
  stream.role();
  const std::string text(200, 'x');
  // 20,000 pieces of 200 bytes make 4.0 MB of content, the amount the report shows when the whole
  // reply arrives.
  for (int i = 0; i < 20000; ++i) stream.text(text);
  stream.done();
  server.push(ts::Reply::stream(stream));
  const auto start = Clock::now();
  // The provider comes in as a parameter, so the coroutine frame holds its own shared_ptr; a
  // capture would live in the lambda object instead. A stream that doesn't open counts as 0 bytes.
  auto bytes = run([](std::shared_ptr<oc::OpenAiCompatProvider> p) -> asio::awaitable<std::size_t> {
    std::size_t n = 0;
    auto s = co_await p->chat_stream(request());
    if (!s) co_return 0;
    while (auto item = co_await (*s)->next()) {
      // An item may carry no chunk, and a chunk may carry no content, so both are tested before
      // the size is added.
      if (item->has_value() && (*item)->content) n += (*item)->content->size();
    }
    co_return n;
  }(provider));
  const double secs = seconds_since(start);
  std::printf("streamed reply end to end: %.1f MB of content in %.3f s = %.1f MB/s of content\n", bytes / 1e6, secs,
              bytes / 1e6 / secs);
}

// Times 300 plain and then 300 streamed requests. Each round queues one reply per request first,
// and the second kind is queued only after the first round has ended, so the two kinds don't mix.
// The figure includes run's new io_context for each request; 0.06 s for a round would print 200
// us.
void request_overhead(ts::ModelServer& server, const std::shared_ptr<oc::OpenAiCompatProvider>& provider) {
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) server.push(ts::text_answer("ok"));
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) (void)run(provider->chat(request()));
  double secs = seconds_since(start);
  std::printf("plain chat: %d requests, %.1f us per request\n", kRequests, secs / kRequests * 1e6);

  for (int i = 0; i < kRequests; ++i) server.push(ts::streamed_text_answer("ok", 1));
  start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    (void)run([](std::shared_ptr<oc::OpenAiCompatProvider> p) -> asio::awaitable<int> {
      auto s = co_await p->chat_stream(request());
      if (!s) co_return 0;
      // Reads until next yields nothing, so the time covers the whole reply and not just its
      // opening.
      while (co_await (*s)->next()) {
      }
      co_return 1;
    }(provider));
  }
  secs = seconds_since(start);
  std::printf("streamed chat: %d requests, %.1f us per request\n", kRequests, secs / kRequests * 1e6);
}

// The history of a run's step 200: a system prompt, the task, then 200 read_file calls and their results.
mirvak::kernel::model::ChatRequest long_history() {
  namespace model = mirvak::kernel::model;
  model::ChatRequest rq;
  rq.model = "bench";
  rq.stream = true;
  rq.messages.push_back(model::Message::system(std::string(12000, 's')));
  rq.messages.push_back(model::Message::user("go"));
  for (int i = 0; i < 200; ++i) {
    model::ToolCall call;
    call.id = "call_" + std::to_string(i);
    call.function.name = "read_file";
    call.function.arguments = R"({"path": "a.txt"})";
    // Each call is followed by a tool message with the same id. With the system and user messages,
    // the history comes to 402 messages.
    rq.messages.push_back(model::Message::assistant("", {call}));
    rq.messages.push_back(model::Message::tool(call.id, "read_file", "     1\thello\n"));
  }
  return rq;
}

// The streamed body of one request at step 200: through the value tree, as the body was built before,
// beside the provider's writer the first time and once it has written the previous step's body.
void request_body(const std::shared_ptr<oc::OpenAiCompatProvider>& provider) {
  constexpr int kRounds = 200;
  const auto rq = long_history();
  const mirvak::kernel::ports::ModelContextProfile profile;
  std::size_t bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // The copy is made inside the timed loop, so its cost is part of the value tree figure.
    auto copy = rq;
    auto tree = mirvak::kernel::json::to_value(copy);
    (*tree)["stream_options"] = nlohmann::json{{"include_usage", true}};
    bytes += mirvak::kernel::json::value_text(*tree)->size();
  }
  const double tree_us = seconds_since(start) / kRounds * 1e6;
  double first_us = 0;
  for (int i = 0; i < kRounds; ++i) {
    // A new provider each round has no earlier body to build on. It is created before the clock
    // starts, and only its serializer is used, so nothing is sent to this address.
    auto fresh = oc::OpenAiCompatProvider::create("http://127.0.0.1:9/v1", "bench", std::chrono::milliseconds(0));
    start = Clock::now();
    bytes += (*fresh)->serialize_stream_chat_request(rq, profile)->size();
    first_us += seconds_since(start) * 1e6;
  }
  first_us /= kRounds;
  auto step = rq;
  // Dropping the last call and its result leaves 400 messages, the history one step earlier.
  // Serializing it next, outside the clock, gives the shared provider a previous body.
  step.messages.resize(step.messages.size() - 2);
  (void)provider->serialize_stream_chat_request(step, profile);
  start = Clock::now();
  // Even rounds write the full history and odd rounds the shorter one, starting with the full one
  // after the untimed short one. Each body thus differs from the one before by a single call and
  // result, and the average covers both growing and shrinking.
  for (int i = 0; i < kRounds; ++i)
    bytes += provider->serialize_stream_chat_request(i % 2 ? step : rq, profile)->size();
  const double warm_us = seconds_since(start) / kRounds * 1e6;
  std::printf(
      "request body at step 200 (%zu messages, %.1f KB): value tree %.0f us  writer first %.0f us  "
      "writer after the previous step %.0f us  (checksum %zu)\n",
      rq.messages.size(), provider->serialize_stream_chat_request(rq, profile)->size() / 1e3, tree_us, first_us,
      warm_us, bytes % 7);
}

}  // namespace

int main() {
  parse_throughput();
  ts::ModelServer server;
  // The server is started before its base URL is read for the provider. The reader figure above
  // needs neither and is already printed if the start fails.
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "test server: %s\n", started.error().c_str());
    return 1;
  }
  auto provider = oc::OpenAiCompatProvider::create(server.base_url(), "bench", std::chrono::milliseconds(0));
  if (!provider) return 1;
  request_body(*provider);
  streamed_throughput(server, *provider);
  request_overhead(server, *provider);
  return 0;
}
