// The model client's error classes, plain replies, capture, cancellation and time-outs.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/openai_compat/wire.hpp"
#include "kernel/util/sha256.hpp"
#include "provider_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/untrusted_tls_server.hpp"

namespace mirvak::adapters::openai_compat::testing {
namespace {

using namespace std::chrono_literals;
using test_support::ModelServer;
using test_support::Reply;
using test_support::SseStream;
using Kind = ports::LlmError::Kind;

// Drives the provider against a scripted local server and checks what a caller, a user and an
// exchange recorder get to see of each outcome. Tests queue replies with push, which the server
// hands out in order, then send a request through chat or a stream and inspect the error or reply.
// Bodies from the server are held back from error details, where a digest and a byte count stand
// in for them; the user's text alone adds a bounded message. Two free functions, one reading a
// message from a body and one recognising a context refusal, are also tested without a server.
class ProviderErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }
  ModelServer server;
};

std::string summary_of(std::string_view body) {
  return "sha256=" + kernel::util::sha256_hex(body) + " bytes=" + std::to_string(body.size());
}

TEST_F(ProviderErrorsTest, StatusesAndStreamedErrorsAreClassifiedWithoutQuotingTheBody) {
  struct Case {
    const char* name;
    Reply reply;
    Kind kind;
    std::string detail;
    // Filled where the server gave a usable delay; the comparison below runs for every case, so a
    // delay that should not be there fails too.
    std::optional<std::chrono::nanoseconds> retry_after;
    // Left empty where the case makes no claim about the status; the check is then skipped.
    std::optional<std::uint16_t> status;
  };
  const std::string secret = "SECRET-BODY-TEXT";
  std::vector<Case> cases;
  cases.push_back({"503", Reply::error(503, "busy"), Kind::Transient, "status 503: " + summary_of("busy"), {}, {}});
  cases.push_back({"408", Reply::error(408, secret), Kind::Transient, "status 408: " + summary_of(secret), {}, {}});
  // The delay is read in seconds with the blanks around it ignored, so " 7 " gives 7 s. The date
  // form in the next case gives no delay.
  cases.push_back({"429", Reply::error(429, secret, " 7 "), Kind::RateLimit, summary_of(secret), 7s, 429});
  cases.push_back({"429 date",
                   Reply::error(429, secret, "Wed, 21 Oct 2026 07:28:00 GMT"),
                   Kind::RateLimit,
                   summary_of(secret),
                   {},
                   429});
  cases.push_back({"404", Reply::error(404, secret), Kind::Permanent, summary_of(secret), {}, 404});
  // The digest is nested: the event's message is first replaced by its summary, and the text
  // classified under the status is then summarised again.
  cases.push_back({"error event 503",
                   Reply::stream(SseStream().role().error_event(secret, 503)),
                   Kind::Transient,
                   "status 503: " + summary_of(summary_of(secret)),
                   {},
                   {}});
  // A code sent as text is read like a number, so "429" is still a rate limit.
  cases.push_back({"error event \"429\"",
                   Reply::stream(SseStream().error_event(secret, "429")),
                   Kind::RateLimit,
                   summary_of(summary_of(secret)),
                   {},
                   429});
  // 1000 is no HTTP status, so the event is classed as a schema error and its message is
  // summarised once.
  cases.push_back({"error event 1000",
                   Reply::stream(SseStream().error_event(secret, 1000)),
                   Kind::Schema,
                   "SSE error: " + summary_of(secret),
                   {},
                   {}});
  // With a null code the error type decides: server_error is worth a retry, and no status appears
  // in the detail.
  cases.push_back({"server_error type",
                   Reply::stream(SseStream().error_event(secret, nullptr, "server_error")),
                   Kind::Transient,
                   summary_of(secret),
                   {},
                   {}});
  // The HTTP status says success and the body is not a stream, yet the error object inside decides
  // the class.
  cases.push_back({"plain JSON error to a stream request",
                   Reply::json({{"error", {{"message", secret}, {"code", 500}}}}),
                   Kind::Transient,
                   "status 500: " + summary_of(summary_of(secret)),
                   {},
                   {}});
  cases.push_back({"no choices",
                   Reply::stream(SseStream().chunk({{"choices", nlohmann::json::array()}})),
                   Kind::Schema,
                   "SSE chunk contained no choices or usage",
                   {},
                   {}});

  auto provider = make_provider(server.base_url());
  // The loop variable is not const because the reply is moved out into the server's queue.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(std::move(c.reply));
    Collected got = stream_all(provider, hi_request());
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind(), c.kind);
    EXPECT_EQ(got.error->detail(), c.detail);
    EXPECT_EQ(got.error->retry_after(), c.retry_after);
    if (c.status) {
      EXPECT_EQ(got.error->http_status(), c.status);
    }
    EXPECT_EQ(got.error->to_string().find(secret), std::string::npos);
    EXPECT_EQ(got.error->detail().find(secret), std::string::npos);
  }
}

TEST(ServerErrorMessage, TheServersOwnWordsBoundedAndMadeSafe) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> message;
  };
  const std::string long_text(400, 'x');
  // The limit counts bytes. The ellipsis takes 3, so 400 letters become 297 plus 3, which is
  // exactly 300. In the last case the 297th byte is the first half of a two-byte letter, so the
  // cut moves back to 296 and the result has 299 bytes.
  const std::vector<Case> cases = {
      {"a JSON body's error message", R"({"error":{"message":"model 'x' not found, try pulling it first"}})",
       "model 'x' not found, try pulling it first"},
      {"the first line of a text body", "\n  upstream exploded  \nat frame 1\n", "upstream exploded"},
      {"a JSON body without an error message says nothing", R"({"detail":"not this"})", std::nullopt},
      {"an error that is not an object says nothing", R"({"error":"flat"})", std::nullopt},
      {"a blank body says nothing", " \n\t", std::nullopt},
      {"control characters are written visibly", "\x1b[2Jwiped\tthe\x07screen", "\\u{1b}[2Jwiped\\u{9}the\\u{7}screen"},
      {"a long message is cut to 300 bytes", long_text, std::string(297, 'x') + "\u2026"},
      {"a cut never splits a character", std::string(296, 'x') + "\u00e9\u00e9\u00e9",
       std::string(296, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    const auto message = server_error_message(c.body);
    EXPECT_EQ(message, c.message) << c.what;
    // The bound holds for each message produced, whatever way it was shortened or escaped;
    // escaping makes a text longer.
    if (message) {
      EXPECT_LE(message->size(), kServerMessageMaxBytes) << c.what;
    }
  }
}

// A refusal of a prompt past the server's context, in the words of the servers that send one, is told
// apart from other errors; the advice names context_window_tokens and the size to set it to.
TEST(ContextSizeRefusal, TheServersWordsNameTheSettingThatMendsIt) {
  struct Case {
    const char* what;
    std::string body;
    // The window set in the provider profile, or none when the default packing size applies.
    std::optional<std::uint32_t> configured;
    std::optional<std::string> advice_end;  // none: no refusal
  };
  const std::string llama =
      R"({"error":{"code":400,"message":"request (9000 tokens) exceeds the available context size (8192 tokens), )"
      R"(try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})";
  // The size advised depends on both numbers. With a server context of 8192, a window of 16384 or
  // none is told 8192. A window of 8000 is already below that and was still refused, so the advice
  // is less than 8000. When the body gives no size, the advice falls back on the configured
  // window, or on the server's context size in words.
  const std::vector<Case> cases = {
      {"llama-server's body, no window set", llama, std::nullopt, "([providers.<name>]) to 8192"},
      {"llama-server's body, a larger window set", llama, 16384, "([providers.<name>]) to 8192"},
      {"llama-server's body, a window the server still refuses", llama, 8000,
       "([providers.<name>]) to less than 8000, its value now"},
      {"an older llama-server's words alone",
       R"({"error":{"message":"the request exceeds the available context size, try increasing it"}})", std::nullopt,
       "([providers.<name>]) to the server's context size"},
      {"the code other servers send",
       R"({"error":{"message":"too long","code":"context_length_exceeded"}})", 4096,
       "([providers.<name>]) to less than 4096, its value now"},
      {"a text body in llama-server's words", "request exceeds the available context size", std::nullopt,
       "([providers.<name>]) to the server's context size"},
      {"another 400", R"({"error":{"message":"model 'x' not found","type":"invalid_request_error"}})", std::nullopt,
       std::nullopt},
      {"a body that is not JSON", "bad request", std::nullopt, std::nullopt},
      {"a server context past mirvak's own window, no window set",
       R"({"error":{"message":"request exceeds the available context size, try increasing it","n_ctx":75000}})",
       std::nullopt, "(75000 tokens) is smaller than this request, not than the 65536 tokens mirvak packs its requests to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto refusal = context_size_refusal(c.body);
    // Presence must match first; the cases that are no refusal have nothing further to check.
    ASSERT_EQ(refusal.has_value(), c.advice_end.has_value());
    if (!refusal) continue;
    const std::string advice = context_size_advice(*refusal, c.configured);
    EXPECT_TRUE(advice.starts_with("the model server's context")) << advice;
    // A window is named only where setting it mends the refusal, and never above mirvak's own.
    const bool past_own_window = !c.configured && refusal->server_context_tokens &&
                                 *refusal->server_context_tokens >= 65536;
    // With 75000 tokens at the server and no window set, the default of 65536 already fits, so
    // naming the setting would send the user the wrong way and it must be missing from the text.
    EXPECT_EQ(advice.find("set context_window_tokens in the provider profile in config.toml") != std::string::npos,
              !past_own_window)
        << advice;
    EXPECT_TRUE(advice.ends_with(*c.advice_end)) << advice;
  }
}

TEST_F(ProviderErrorsTest, TheServersMessageReachesTheUserButNoRecord) {
  struct Case {
    const char* name;
    Reply reply;
    std::string user_text;
  };
  const std::string json_body = R"({"error":{"message":"model 'x' not found, try pulling it first"}})";
  std::vector<Case> cases;
  // The three parts of the text come in a fixed order: class and status, the body's digest, then
  // the server's message.
  cases.push_back({"404 with a JSON body", Reply::body(404, json_body, "application/json"),
                   "permanent status 404: " + summary_of(json_body) +
                       "; server message: model 'x' not found, try pulling it first"});
  // The digest covers the whole body with its second line, while the message shown stops after the
  // first.
  cases.push_back(
      {"500 with a text body", Reply::error(500, "upstream exploded\ntrace"),
       "transient: status 500: " + summary_of("upstream exploded\ntrace") + "; server message: upstream exploded"});
  const std::string refusal =
      R"({"error":{"code":400,"message":"request (9000 tokens) exceeds the available context size (8192 tokens), )"
      R"(try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})";
  // A context refusal gets the advice as a fourth part after the server's message. No window is
  // configured here, so the size named is the server's own 8192.
  cases.push_back({"a 400 past the server's context", Reply::body(400, refusal, "application/json"),
                   "permanent status 400: " + summary_of(refusal) +
                       "; server message: request (9000 tokens) exceeds the available context size (8192 tokens), "
                       "try increasing it; the model server's context (8192 tokens) is smaller than the requests "
                       "mirvak packs: set context_window_tokens in the provider profile in config.toml "
                       "([providers.<name>]) to 8192"});
  // The user still reads the event's original message, although the detail holds just a digest of
  // a digest.
  cases.push_back({"a streamed error event", Reply::stream(SseStream().role().error_event("overloaded", 503)),
                   "transient: status 503: " + summary_of(summary_of("overloaded")) + "; server message: overloaded"});
  auto provider = make_provider(server.base_url());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(std::move(c.reply));
    Collected got = stream_all(provider, hi_request());
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->user_text(), c.user_text);
    // What the records take of an error holds no byte of the body.
    EXPECT_EQ(got.error->detail().find("server message"), std::string::npos);
    // This check is wider than its neighbours: the audit summary may not contain even the word
    // "server".
    EXPECT_EQ(got.error->audit_summary().find("server"), std::string::npos);
    EXPECT_EQ(got.error->to_string_with_detail().find("server message"), std::string::npos);
  }
}

TEST_F(ProviderErrorsTest, UnreadableChunkIsASchemaErrorThatSummarisesThePayload) {
  // The role chunk before the broken one shows that what was read earlier is still delivered.
  server.push(Reply::stream(SseStream().role().data("{not json SECRET")));
  auto provider = make_provider(server.base_url());
  Collected got = stream_all(provider, hi_request());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind(), Kind::Schema);
  // Only the two ends are pinned, because the middle carries the parser's own wording. The digest
  // is taken over the payload without its "data:" prefix.
  EXPECT_TRUE(got.error->detail().starts_with("invalid SSE chunk: ")) << got.error->detail();
  EXPECT_TRUE(got.error->detail().ends_with("; " + summary_of("{not json SECRET"))) << got.error->detail();
  EXPECT_EQ(got.chunks.size(), 1u);  // the role chunk came first
}

TEST_F(ProviderErrorsTest, PlainChatReadsTheReplyAndNormalisesReasoning) {
  test_support::Completion completion;
  // Think tags in the content and a separate reasoning field come together here, to show that one
  // is treated as reasoning and the other as ordinary text.
  completion.content = "<think>a</think>b";
  completion.reasoning_content = "hidden";
  completion.model = "server-alias";
  server.push(Reply::completion(completion));
  auto provider = make_provider(server.base_url());
  auto request = hi_request();
  // 0.2 has no exact float form; widened to double it would print as 0.20000000298..., so the body
  // below proves that the short form is written.
  request.temperature = 0.2f;
  auto reply = run_coro(provider->chat(request));
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  // The reply names the model as the server does, not as the request asked for it.
  EXPECT_EQ(reply->model, "server-alias");
  ASSERT_EQ(reply->choices.size(), 1u);
  // Structured reasoning without keep: the field is dropped, the content left as sent.
  EXPECT_EQ(reply->choices[0].message.content, "<think>a</think>b");
  EXPECT_FALSE(reply->choices[0].message.reasoning_content);
  // The direct route keeps the kernel key order and the short temperature.
  EXPECT_EQ(server.chat_requests().at(0).body,
            R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"temperature":0.2})");
}

TEST_F(ProviderErrorsTest, PlainChatBodyErrors) {
  auto provider = make_provider(server.base_url());
  server.push(Reply::body(200, "not json", "text/plain"));
  auto bad = run_coro(provider->chat(hi_request()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Kind::Schema);
  // The detail ends in the body's digest, as it does for a chunk that cannot be read.
  EXPECT_TRUE(bad.error().detail().ends_with("; " + summary_of("not json")));

  // The same provider goes on after a failed reply; one bad body does not spoil later requests.
  server.push(Reply::error(503, "busy"));
  auto busy = run_coro(provider->chat(hi_request()));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().detail(), "status 503: " + summary_of("busy"));

  // Invalid UTF-8 is replaced before parsing, so the reply still reads.
  server.push(Reply::body(200,
                          "{\"id\":\"1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\","
                          "\"content\":\"a\xff"
                          "b\"}}]}",
                          "application/json"));
  auto lossy = run_coro(provider->chat(hi_request()));
  ASSERT_TRUE(lossy.has_value()) << lossy.error().to_string();
  // The bytes EF BF BD are U+FFFD in UTF-8, put where the lone 0xFF stood. The literal is split
  // before "b" because a hex escape would otherwise take the letter as one more digit.
  EXPECT_EQ(lossy->choices[0].message.content,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(ProviderErrorsTest, ConnectionRefusedIsTransient) {
  test_support::ClosedPort closed;
  // A port of 0 would mean that the helper found none, and the test would then prove nothing about
  // a refused connection.
  ASSERT_NE(closed.port(), 0);
  auto provider = make_provider(closed.base_url());
  auto reply = run_coro(provider->chat(hi_request()));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), Kind::Transient);
  EXPECT_FALSE(reply.error().detail().empty());
}

// A failure that the same request would meet again is permanent and names its reason; a refused
// connection (above) and a silent server (below) stay transient.
TEST_F(ProviderErrorsTest, TransportFailuresThatCannotMendArePermanent) {
  test_support::UntrustedTlsServer untrusted;
  struct Case {
    std::string what;
    std::string base_url;
    // A fragment that the user's text must contain, so the reason is named without pinning the
    // transport library's whole sentence.
    std::string reason;
  };
  // "rotocol" leaves out the first letter so that both spellings, with a capital and without,
  // match.
  const std::vector<Case> cases = {
      {"certificate that does not verify", untrusted.base_url(), "certificate"},
      {"protocol the client does not speak", "ftp://127.0.0.1:9/v1", "rotocol"},
      {"malformed URL", "http://[::1/v1", "URL"},
  };
  for (const auto& c : cases) {
    auto provider = make_provider(c.base_url);
    auto plain = run_coro(provider->chat(hi_request()));
    ASSERT_FALSE(plain.has_value()) << c.what;
    EXPECT_EQ(plain.error().kind(), Kind::Permanent) << c.what << ": " << plain.error().to_string();
    EXPECT_FALSE(plain.error().is_retriable()) << c.what;
    // No HTTP exchange took place, so there must be no status, not even a zero.
    EXPECT_EQ(plain.error().http_status(), std::nullopt) << c.what;
    EXPECT_NE(plain.error().user_text().find(c.reason), std::string::npos) << c.what << ": " << plain.error().user_text();
    // The same failure is sent through the streaming route, which has to class it as the plain one
    // does.
    Collected streamed = stream_all(provider, hi_request());
    ASSERT_TRUE(streamed.error) << c.what;
    EXPECT_EQ(streamed.error->kind(), Kind::Permanent) << c.what << ": " << streamed.error->to_string();
  }
  // Shows that the certificate case really reached the TLS server and did not fail earlier, for
  // instance on the address.
  EXPECT_GE(untrusted.connections(), 1u);
}

TEST_F(ProviderErrorsTest, CaptureRecordsRequestChunksAndCompletion) {
  auto recorder = std::make_shared<MemoryRecorder>();
  server.push(test_support::streamed_text_answer("hello", 2));
  auto provider = make_provider(server.base_url());
  provider->with_exchange_recorder(recorder, "session-1");
  Collected got = stream_all(provider, hi_request());
  ASSERT_FALSE(got.error);
  const auto calls = recorder->snapshot();
  // One begin, at least one chunk and one complete make three; the assertion also protects the
  // front and back accesses below.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().op, "begin");
  EXPECT_EQ(calls.front().bytes, server.chat_requests().at(0).body);  // the bytes sent are the bytes captured
  EXPECT_EQ(recorder->contexts.at(0).session_id, "session-1");
  std::string body;
  // Walks the calls between the first and the last. Chunk numbers start at 0, so the call at index
  // 1 has sequence 0.
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].op, "chunk");
    EXPECT_EQ(calls[i].sequence, i - 1);
    // How the transfer is cut into chunks is left open, so the pieces are joined before they are
    // searched.
    body += calls[i].bytes;
  }
  // The capture holds the raw stream, including the end marker that never becomes a chunk for the
  // caller.
  EXPECT_NE(body.find("data: [DONE]"), std::string::npos);
  EXPECT_EQ(calls.back().op, "complete");
  EXPECT_EQ(calls.back().status, 200);
  EXPECT_EQ(calls.back().outcome, model::ExchangeOutcome::completed);
}

TEST_F(ProviderErrorsTest, ACopyWithoutTheRecorderKeepsTheSettingsAndCapturesNothing) {
  auto recorder = std::make_shared<MemoryRecorder>();
  auto provider = make_provider(server.base_url());
  provider->with_reasoning_effort("high");
  // The effort is set before the copy and must carry over. The recorder is attached to the parent
  // after it and must not reach the child.
  auto child = provider->without_exchange_recorder();
  provider->with_exchange_recorder(recorder, "session-1");
  EXPECT_EQ(child->context_identity(), provider->context_identity());

  // Replies are handed out in the order they were pushed, so the child has to stream first.
  server.push(test_support::streamed_text_answer("from the child"));
  server.push(test_support::streamed_text_answer("from the parent"));
  ASSERT_FALSE(stream_all(child, hi_request()).error);
  EXPECT_TRUE(recorder->snapshot().empty());
  ASSERT_FALSE(stream_all(provider, hi_request()).error);
  EXPECT_FALSE(recorder->snapshot().empty());

  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body) << "same request options";
  // Both requests came over one connection, which works only if the copy shares the parent's pool
  // and the first transfer left the connection reusable.
  EXPECT_EQ(sent[0].connection, sent[1].connection) << "same connection pool";
}

TEST_F(ProviderErrorsTest, CaptureOutcomesOfFailedExchanges) {
  auto provider = make_provider(server.base_url());
  auto recorder = std::make_shared<MemoryRecorder>();
  provider->with_exchange_recorder(recorder, "s");

  server.push(Reply::body(200, "not json", "text/plain"));
  ASSERT_FALSE(run_coro(provider->chat(hi_request())).has_value());
  auto calls = recorder->snapshot();
  // The calls are begin, one chunk and complete. A body that fails to parse is still a completed
  // exchange, with the parse error as its outcome.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].op, "chunk");
  EXPECT_EQ(calls[1].bytes, "not json");
  EXPECT_EQ(calls[2].outcome, model::ExchangeOutcome::parse_error);

  // The recorder is emptied between exchanges so that the indexes below start at the new begin.
  recorder->calls.clear();
  server.push(Reply::error(404, "gone"));
  // An HTTP error yields no chunks, although the recorder still sees the exchange through to
  // complete.
  ASSERT_FALSE(stream_all(provider, hi_request()).chunks.size());
  calls = recorder->snapshot();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].op, "complete");
  EXPECT_EQ(calls[2].status, 404);
  EXPECT_EQ(calls[2].outcome, model::ExchangeOutcome::http_error);

  // A stream dropped early is recorded as dropped.
  recorder->calls.clear();
  // The answer comes in three pieces, so one call to next leaves part of the stream unread.
  server.push(test_support::streamed_text_answer("abc", 3));
  run_coro([](std::shared_ptr<OpenAiCompatProvider> p) -> boost::asio::awaitable<void> {
    // The stream is a local of this coroutine and is destroyed when the body ends; that
    // destruction is what gets recorded.
    auto stream = co_await p->chat_stream(hi_request());
    EXPECT_TRUE(stream.has_value());
    (void)co_await (*stream)->next();
  }(provider));
  calls = recorder->snapshot();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, "fail");
  // For a fail call the bytes field carries the reason instead of data from the server.
  EXPECT_EQ(calls.back().bytes, "response_stream_dropped");
  EXPECT_EQ(calls.back().outcome, model::ExchangeOutcome::cancelled);
}

TEST_F(ProviderErrorsTest, RecorderRefusalsReplaceTheOutcome) {
  auto provider = make_provider(server.base_url());
  auto recorder = std::make_shared<MemoryRecorder>();
  provider->with_exchange_recorder(recorder, "s");

  // The refusal comes before anything is sent, which the empty request log below confirms. This is
  // also why no reply is queued for the first call.
  recorder->refuse = "begin";
  auto refused = run_coro(provider->chat(hi_request()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::Internal);
  EXPECT_EQ(refused.error().detail(), "capture model request: disk full");
  EXPECT_TRUE(server.chat_requests().empty());

  // This time the exchange begins and breaks at the first captured piece; the reply itself was
  // fine, yet the caller gets the capture's error.
  recorder->refuse = "chunk";
  server.push(test_support::streamed_text_answer("abc"));
  Collected got = stream_all(provider, hi_request());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->detail(), "capture model response: disk full");
  const auto calls = recorder->snapshot();
  // The recorder refused a chunk but still takes the closing call, so the record ends with a fail
  // and is not left open.
  EXPECT_EQ(calls.back().op, "fail");
  EXPECT_EQ(calls.back().bytes, "response_stream_dropped");
}

// Bounds on wall time tell "ended by the mechanism under test" from "never ended": far from both, so
// a loaded machine or the sanitizer build does not trip them.
constexpr auto kEndedEarly = 15s;

TEST_F(ProviderErrorsTest, DroppingAStreamAbortsAHangingTransferAtOnce) {
  // After one piece of text the server keeps the connection open and sends nothing more, so the
  // transfer cannot end by itself.
  server.push(Reply::stream(SseStream().role().text("partial").hang()));
  auto provider = make_provider(server.base_url());  // no read limit: only the drop can end it
  const auto start = std::chrono::steady_clock::now();
  run_coro([](std::shared_ptr<OpenAiCompatProvider> p) -> boost::asio::awaitable<void> {
    auto stream = co_await p->chat_stream(hi_request());
    EXPECT_TRUE(stream.has_value());
    // Reading one chunk makes sure that the transfer is running before the stream is dropped at
    // the end of the coroutine.
    auto first = co_await (*stream)->next();
    EXPECT_TRUE(first && first->has_value());
  }(provider));
  // The proof is taken on the server's side: it sees the client close the connection. The log is
  // checked for being empty first, because the condition may run before the request is recorded.
  ASSERT_TRUE(
      server.wait_until([](const auto& log) { return !log.empty() && log.front().client_closed; }, kEndedEarly));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kEndedEarly);
}

TEST_F(ProviderErrorsTest, ReadTimeLimitEndsASilentServer) {
  // Two kinds of silence are queued: a stream that stalls after its first chunk, and a server that
  // does not answer at all.
  server.push(Reply::stream(SseStream().role().hang()));
  server.push(Reply::hang());
  // The limit of 300 ms is far below the bound checked at the end, so both waits together fit with
  // room to spare.
  auto provider = make_provider(server.base_url(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  Collected got = stream_all(provider, hi_request());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind(), Kind::Transient);
  auto plain = run_coro(provider->chat(hi_request()));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind(), Kind::Transient);
  // The clock was started before the first request, so this bound covers both the stream and the
  // plain call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kEndedEarly);
}

}  // namespace
}  // namespace mirvak::adapters::openai_compat::testing
