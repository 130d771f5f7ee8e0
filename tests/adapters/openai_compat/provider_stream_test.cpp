// The model client against the test model server: request bodies, stream quirks, reasoning tags.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::adapters::openai_compat::testing {
namespace {

using test_support::ModelServer;
using test_support::Reply;
using test_support::SseStream;
using test_support::Usage;

class ProviderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }
  ModelServer server;
};

TEST_F(ProviderStreamTest, StreamedRequestPostsTheExactBodyWithTheBearerKeyWhateverTheTrailingSlashes) {
  for (const std::string suffix : {"", "/", "///"}) {
    server.push(test_support::streamed_text_answer("ok"));
    auto provider = make_provider(server.base_url() + suffix);
    auto request = hi_request();
    request.max_tokens = 1024;
    request.stream = false;  // the streamed body says true whatever the request holds
    Collected got = stream_all(provider, request);
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(got.content(), "ok");
  }
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"max_tokens":1024,"messages":[{"content":"Hi","role":"user"}],"model":"m",)"
                      R"("stream":true,"stream_options":{"include_usage":true}})");
  }
}

TEST_F(ProviderStreamTest, OneProviderReusesItsConnection) {
  auto provider = make_provider(server.base_url());
  for (int i = 0; i < 3; ++i) {
    server.push(test_support::streamed_text_answer("ok"));
    ASSERT_FALSE(stream_all(provider, hi_request()).error);
  }
  server.push(test_support::text_answer("plain"));
  ASSERT_TRUE(run_coro(provider->chat(hi_request())).has_value());
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) EXPECT_EQ(r.connection, sent[0].connection);
}

// Users behind a proxy name it in the environment; the model client must go through it. The test server plays
// the proxy: it is asked for the absolute address of a host that does not resolve.
TEST(ProviderProxyTest, RequestsGoThroughTheProxyNamedInTheEnvironment) {
  const std::string far_base = "http://model-host.invalid/v1";
  ModelServer proxy(test_support::ModelServerOptions{.base_path = far_base});
  ASSERT_TRUE(proxy.start());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const test_support::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  const test_support::ScopedEnv no_proxy("no_proxy", nullptr);
  const test_support::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  proxy.push(test_support::streamed_text_answer("via proxy"));
  auto provider = make_provider(far_base);
  Collected got = stream_all(provider, hi_request());
  ASSERT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.content(), "via proxy");
  const auto sent = proxy.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, far_base + "/chat/completions");
  EXPECT_EQ(sent[0].header("Host"), "model-host.invalid");
}

// Servers that parse every replayed call refuse a request holding malformed arguments, which would end the
// session for good; the history keeps them, the wire carries an empty object in their place.
TEST_F(ProviderStreamTest, MalformedReplayedArgumentsTravelAsAnEmptyObject) {
  auto request = hi_request();
  model::Message assistant;
  assistant.role = "assistant";
  assistant.tool_calls =
      std::vector<model::ToolCall>{{.id = "a", .function = {.name = "read_file", .arguments = R"({"path": "a.txt")"}},
                                   {.id = "b", .function = {.name = "read_file", .arguments = R"({"path":"b.txt"})"}},
                                   {.id = "c", .function = {.name = "task_list", .arguments = ""}}};
  request.messages.push_back(assistant);
  const model::ChatRequest kept = request;
  auto provider = make_provider(server.base_url());
  server.push(test_support::streamed_text_answer("ok"));
  ASSERT_FALSE(stream_all(provider, request).error);
  server.push(test_support::text_answer("plain"));
  ASSERT_TRUE(run_coro(provider->chat(request)).has_value());
  EXPECT_EQ(request.messages, kept.messages);
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    const auto body = nlohmann::json::parse(r.body);
    const auto& calls = body["messages"][1]["tool_calls"];
    ASSERT_EQ(calls.size(), 3u) << r.body;
    EXPECT_EQ(calls[0]["function"]["arguments"], "{}");
    EXPECT_EQ(calls[1]["function"]["arguments"], R"({"path":"b.txt"})");
    EXPECT_EQ(calls[2]["function"]["arguments"], "{}");
  }
}

TEST_F(ProviderStreamTest, DeclaredHistoryAndEffortAddTheirOptionsToTheStreamedBody) {
  server.set_models(
      {{"object", "list"},
       {"data",
        {{{"id", "m"},
          {"mirvak_capabilities", {{"schema_version", 1}, {"reasoning_history", "preserve_and_replay"}}}}}}});
  server.push(test_support::streamed_text_answer("ok"));
  auto provider = make_provider(server.base_url());
  provider->with_reasoning_effort("high");
  auto profile = run_coro(provider->prepare_model("m"));
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->resolution, ProfileResolution::declared);
  auto request = hi_request();
  request.max_tokens = 1024;
  request.replay_reasoning = true;
  Collected got = stream_all(provider, request);
  ASSERT_FALSE(got.error);
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"drop_thinking":false,"max_tokens":1024,"messages":[{"content":"Hi","role":"user"}],"model":"m",)"
            R"("reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true}})");
}

// What the engine would fold from a stream: text, tool calls by index, finish reason, usage.
struct Folded {
  std::string content;
  std::map<std::uint32_t, std::pair<std::string, std::string>> calls;  // index -> (name, arguments)
  std::optional<std::string> finish;
  std::optional<model::TokenUsage> usage;
  friend bool operator==(const Folded&, const Folded&) = default;
};

Folded fold(const Collected& got) {
  Folded f;
  for (const auto& c : got.chunks) {
    f.content += c.content.value_or("");
    if (c.tool_calls) {
      for (const auto& d : *c.tool_calls) {
        auto& [name, args] = f.calls[d.index];
        if (d.function && d.function->name) name += *d.function->name;
        if (d.function && d.function->arguments) args += *d.function->arguments;
      }
    }
    if (c.finish_reason) f.finish = c.finish_reason;
    if (c.usage) f.usage = c.usage;
  }
  return f;
}

TEST_F(ProviderStreamTest, StreamQuirksYieldTheSameChunksAsACleanStream) {
  const Usage usage{12, 7, 19, 4};
  SseStream clean;
  clean.role()
      .text("Hello ")
      .text("wörld")
      .tool_call(0, "call_1", "bash", {R"({"comm)", R"(and":"ls"})"})
      .finish("tool_calls")
      .usage(usage)
      .done();

  // A data line split across reads, one split inside the two bytes of "ö".
  const std::string split_payload = R"({"choices":[{"index":0,"delta":{"content":"wörld"}}]})";
  const std::size_t inside = std::string("data: ").size() + split_payload.find("ö") + 1;
  SseStream quirky;
  quirky.line_end("\r\n")
      .model("server-alias-7b")
      .comment("keep-alive")
      .event("message")
      .delta({{"role", "assistant"}, {"content", nullptr}})
      .raw("data:{\"ignored\":true}\r\n")  // a data field without the blank is skipped
      .text("Hello ")
      .data(split_payload)
      .split_last({4, inside})
      .tool_call(0, "call_1", "bash", {R"({"comm)", R"(and":"ls"})"})
      .finish("tool_calls")
      .usage(usage);  // no "[DONE]": the body just ends

  server.push(Reply::stream(clean));
  server.push(Reply::stream(quirky));
  auto provider = make_provider(server.base_url());
  Collected a = stream_all(provider, hi_request());
  Collected b = stream_all(provider, hi_request());
  ASSERT_FALSE(a.error) << a.error->to_string();
  ASSERT_FALSE(b.error) << b.error->to_string();
  EXPECT_EQ(fold(a), fold(b));
  EXPECT_EQ(fold(b).content, "Hello wörld");
  EXPECT_EQ(fold(b).calls.at(0), (std::pair<std::string, std::string>{"bash", R"({"command":"ls"})"}));
  EXPECT_EQ(fold(b).finish, "tool_calls");
  ASSERT_TRUE(fold(b).usage);
  EXPECT_EQ(fold(b).usage->total_tokens, 19u);
  ASSERT_TRUE(fold(b).usage->prompt_tokens_details);
  EXPECT_EQ(fold(b).usage->prompt_tokens_details->cached_tokens, 4u);
  // The null first content is an absent content, not an error; the usage chunk stands alone.
  EXPECT_FALSE(b.chunks.front().content);
  EXPECT_TRUE(b.chunks.back().usage);
  EXPECT_FALSE(b.chunks.back().finish_reason);
}

TEST_F(ProviderStreamTest, ThinkTagsAreSeparatedForATaggedContentModel) {
  server.set_models({{"object", "list"},
                     {"data",
                      {{{"id", "m"},
                        {"mirvak_capabilities",
                         {{"schema_version", 1},
                          {"reasoning_history", "preserve_and_replay"},
                          {"reasoning_wire_format", "tagged_content"}}}}}}});
  SseStream s;
  s.role().text("Hel").text("lo <thi").text("nk>plan</th").text("ink> world").done();
  server.push(Reply::stream(s));
  server.push(Reply::stream(s));
  auto provider = make_provider(server.base_url());
  ASSERT_TRUE(run_coro(provider->prepare_model("m")).has_value());

  auto request = hi_request();
  request.replay_reasoning = true;
  Collected kept = stream_all(provider, request);
  ASSERT_FALSE(kept.error);
  EXPECT_EQ(kept.content(), "Hello  world");
  EXPECT_EQ(kept.reasoning(), "plan");
  // Chunk by chunk: "Hel", "lo ", nothing, " world"; the third carries the reasoning.
  ASSERT_EQ(kept.chunks.size(), 5u);
  EXPECT_EQ(kept.chunks[1].content, "Hel");
  EXPECT_EQ(kept.chunks[2].content, "lo ");
  EXPECT_FALSE(kept.chunks[3].content);
  EXPECT_EQ(kept.chunks[3].reasoning_content, "plan");
  EXPECT_EQ(kept.chunks[4].content, " world");

  request.replay_reasoning = false;
  Collected dropped = stream_all(provider, request);
  ASSERT_FALSE(dropped.error);
  EXPECT_EQ(dropped.content(), "Hello  world");
  EXPECT_EQ(dropped.reasoning(), "");
}

TEST_F(ProviderStreamTest, StructuredReasoningNeverReachesTheEngineWithoutKeep) {
  SseStream s;
  s.role().reasoning("secret plan").text("answer").done();
  server.push(Reply::stream(s));
  auto provider = make_provider(server.base_url());
  Collected got = stream_all(provider, hi_request());
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.content(), "answer");
  EXPECT_EQ(got.reasoning(), "");
}

struct AtHandCollected {
  Collected got;
  std::size_t at_hand = 0;  // items (and the end) taken without a wait
};

// Collects a stream the way the engine reads it: whatever is at hand first, a wait only when nothing is.
AtHandCollected stream_all_at_hand(const std::shared_ptr<OpenAiCompatProvider>& provider, model::ChatRequest request) {
  return run_coro(
      [](std::shared_ptr<OpenAiCompatProvider> p, model::ChatRequest rq) -> boost::asio::awaitable<AtHandCollected> {
        auto opened = co_await p->chat_stream(std::move(rq));
        AtHandCollected out;
        if (!opened) {
          out.got.error = opened.error();
          co_return out;
        }
        std::unique_ptr<ports::ChatStream> stream = std::move(*opened);
        for (;;) {
          std::optional<ports::StreamItem> item;
          if (auto at_hand = stream->try_next()) {
            ++out.at_hand;
            item = std::move(*at_hand);
          } else {
            auto next = stream->next();
            item = co_await std::move(next);
          }
          if (!item) break;
          if (!item->has_value()) {
            out.got.error = item->error();
            break;
          }
          out.got.chunks.push_back(std::move(**item));
        }
        co_return out;
      }(provider, std::move(request)));
}

// Taking what is at hand gives the same items, errors and end as waiting for each, whatever the stream's
// shape; items that arrived together are at hand.
TEST_F(ProviderStreamTest, ItemsTakenAtHandAreTheItemsAWaitGives) {
  const std::string one = R"(data: {"choices":[{"index":0,"delta":{"content":"one "}}]})";
  const std::string two = R"(data: {"choices":[{"index":0,"delta":{"content":"two "}}]})";
  const std::string three = R"(data: {"choices":[{"index":0,"delta":{"content":"three"}}]})";
  SseStream together;
  together.raw(one + "\n\n" + two + "\n\n" + three + "\n\n").pause(std::chrono::milliseconds(50)).done();
  SseStream split;
  split.role()
      .text("Hel")
      .data(R"({"choices":[{"index":0,"delta":{"content":"wörld"}}]})")
      .split_last({3, 20})
      .finish("stop")
      .usage(Usage{1, 2, 3});  // no "[DONE]": the body just ends
  SseStream failing;
  failing.role().text("part").error_event("overloaded", "busy").text("never");
  SseStream paced;
  paced.role().text("a").text("b").text("c").done().delay_between(std::chrono::milliseconds(5));
  SseStream dropped;
  dropped.role().text("cut").drop();

  for (const auto& [name, stream] : std::vector<std::pair<std::string, SseStream>>{
           {"together", together}, {"split", split}, {"failing", failing}, {"paced", paced}, {"dropped", dropped}}) {
    SCOPED_TRACE(name);
    server.push(Reply::stream(stream));
    server.push(Reply::stream(stream));
    auto provider = make_provider(server.base_url());
    Collected awaited = stream_all(provider, hi_request());
    AtHandCollected taken = stream_all_at_hand(provider, hi_request());
    EXPECT_EQ(taken.got.chunks, awaited.chunks);
    EXPECT_EQ(taken.got.error, awaited.error);
    if (name == "together") {
      EXPECT_EQ(taken.got.content(), "one two three");
      EXPECT_GE(taken.at_hand, 2u) << "the items that arrived with the first were not at hand";
    }
  }
}

struct TimedChunks {
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> texts;  // content, when taken
  std::size_t waits = 0;                                                             // items the reader had to wait for
  std::size_t bursts = 0;  // times the reader ran out of items at hand
};

// With `busy`, the reader blocks that long each time it runs out of items at hand, as the engine does
// while it syncs the burst it just took. `taken` (when set) is called with each content piece as the
// reader takes it.
TimedChunks stream_timed(const std::shared_ptr<OpenAiCompatProvider>& provider,
                         std::chrono::milliseconds busy = std::chrono::milliseconds(0),
                         std::function<void(const std::string&)> taken = {}) {
  return run_coro([](std::shared_ptr<OpenAiCompatProvider> p, std::chrono::milliseconds busy,
                     std::function<void(const std::string&)> taken) -> boost::asio::awaitable<TimedChunks> {
    auto opened = co_await p->chat_stream(hi_request());
    TimedChunks out;
    EXPECT_TRUE(opened.has_value());
    if (!opened) co_return out;
    std::unique_ptr<ports::ChatStream> stream = std::move(*opened);
    for (;;) {
      std::optional<ports::StreamItem> item;
      auto at_hand = stream->try_next();
      if (!at_hand && busy.count() > 0) {
        ++out.bursts;
        std::this_thread::sleep_for(busy);
        at_hand = stream->try_next();
      }
      if (at_hand) {
        item = std::move(*at_hand);
      } else {
        ++out.waits;
        auto next = stream->next();
        item = co_await std::move(next);
      }
      if (!item || !item->has_value()) break;
      if ((*item)->content && !(*item)->content->empty()) {
        out.texts.emplace_back(*(*item)->content, std::chrono::steady_clock::now());
        if (taken) taken(*(*item)->content);
      }
    }
    co_return out;
  }(provider, busy, std::move(taken)));
}

// A stream of a hundred short pieces a millisecond apart; `expected` gets their text.
SseStream hundred_pieces_a_millisecond_apart(std::string& expected) {
  SseStream quick;
  quick.role();
  for (int i = 0; i < 100; ++i) {
    quick.text(std::to_string(i) + " ");
    expected += std::to_string(i) + " ";
  }
  quick.done().delay_between(std::chrono::milliseconds(1));
  return quick;
}

// A model that streams faster than the reader needs waking wakes it for a group of pieces at a time,
// every piece still coming in order; a piece that follows the last wake closely is handed over soon
// after, not when the next bytes or the end of the stream come.
TEST_F(ProviderStreamTest, QuickPiecesWakeTheReaderInGroupsAndNoneWaitsForTheNext) {
  std::string expected;
  server.push(Reply::stream(hundred_pieces_a_millisecond_apart(expected)));
  auto provider = make_provider(server.base_url());
  TimedChunks grouped = stream_timed(provider);
  std::string got;
  for (const auto& [text, at] : grouped.texts) got += text;
  EXPECT_EQ(got, expected);
  // One wake per piece would be about 100; a wake at most every 32 ms gives about 5.
  EXPECT_LT(grouped.waits, 75u);

  // The server sends nothing after "b" until the reader has it (or a deadline no working client needs
  // has passed; the stream's own limit is 20 s), so a "b" that waits for the bytes after it fails by the
  // order of events, whatever the load on the machine.
  auto has_b = std::make_shared<std::atomic<bool>>(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  SseStream lone;
  lone.role()
      .text("a")
      .pause(std::chrono::milliseconds(1))
      .text("b")
      .hold_until([has_b, deadline] { return has_b->load() || std::chrono::steady_clock::now() > deadline; })
      .done();
  server.push(Reply::stream(lone));
  TimedChunks timed = stream_timed(provider, std::chrono::milliseconds(0), [has_b](const std::string& text) {
    if (text == "b") has_b->store(true);
  });
  ASSERT_EQ(timed.texts.size(), 2u);
  EXPECT_EQ(timed.texts[1].first, "b");
  EXPECT_TRUE(timed.texts[1].second < deadline) << "the piece after a close one waited for the bytes that followed it";
}

// A reader busy after each burst (the engine syncs it) still gets the pieces in groups of one wake
// each, not in the few that arrived while it was busy: each burst costs the engine a sync.
TEST_F(ProviderStreamTest, ABusyReaderGetsOneGroupPerWakeNotWhatCameWhileItWasBusy) {
  std::string expected;
  server.push(Reply::stream(hundred_pieces_a_millisecond_apart(expected)));
  auto provider = make_provider(server.base_url());
  const auto started = std::chrono::steady_clock::now();
  TimedChunks grouped = stream_timed(provider, std::chrono::milliseconds(3));
  const auto took = std::chrono::steady_clock::now() - started;
  std::string got;
  for (const auto& [text, at] : grouped.texts) got += text;
  EXPECT_EQ(got, expected);
  // Taking what came while busy would make a burst every 3 ms or so, about one per three pieces.
  const auto intervals = static_cast<std::size_t>(took / std::chrono::milliseconds(32));
  EXPECT_LE(grouped.bursts, intervals + 4) << "the stream took " << took.count() / 1000000 << " ms";
}

}  // namespace
}  // namespace mirvak::adapters::openai_compat::testing
