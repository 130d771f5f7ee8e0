// The test model server on the wire: every reply kind, the request log, shutdown during hangs, and the program.
#include "e2e/wire_client.hpp"
#include "support/build_paths.hpp"
#include "support/model_server.hpp"
#include "support/model_server_script.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

// Drives a scriptable HTTP server that imitates a chat completions endpoint and checks what it
// puts on the wire. A test pushes replies, sends raw requests or libcurl transfers to the server's
// port, then compares the parsed response and the server's request log with literal text. Replies
// are consumed in push order, so the order of pushes and requests decides which request meets
// which reply. Tests of hanging replies use extra threads and wait for a logged request or a first
// chunk before they go on. The last part starts the server as a child process and checks its
// output, port file, log file and exit codes.
extern char** environ;

namespace mirvak::e2e {
namespace {

using namespace std::chrono_literals;
using test_support::Completion;
using test_support::ModelServer;
using test_support::ModelServerOptions;
using test_support::Reply;
using test_support::SseStream;
using test_support::Usage;
using Json = nlohmann::json;

// Includes the default base path "/v1". Servers built with another base path need their own
// target, as the empty base path test and the program test do.
constexpr std::string_view kChatPath = "/v1/chat/completions";
const std::string kStreamBody =
    R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"stream":true,"stream_options":{"include_usage":true}})";

// The wire form of one chunk of request 1 for model "m", written out independently of the server's code.
std::string chunk_line(std::string_view members, std::string_view le = "\n", std::string_view model = "m") {
  // The id ends in 1, so the result matches only the first request a server receives. The line end
  // is written twice: one ends the data line, the other is the blank line that ends the event, so
  // a CRLF chunk finishes with "\r\n\r\n".
  return "data: {\"id\":\"chatcmpl-test-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"" +
         std::string(model) + "\"," + std::string(members) + "}" + std::string(le) + std::string(le);
}

class ModelServerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override {
    auto started = server.start();
    ASSERT_TRUE(started) << started.error();
  }

  // Puts the content type and bearer token ahead of the caller's headers, sends one request and
  // parses the raw reply. The default body asks for a stream with usage; pass another body for a
  // plain completion. It may be called from several threads, as the concurrency test does, since
  // it changes nothing in the fixture itself.
  WireResponse post_chat(const std::string& body = kStreamBody, std::vector<std::string> headers = {}) {
    headers.insert(headers.begin(), {"Content-Type: application/json", "Authorization: Bearer test-key"});
    return parse_response(exchange_raw(server.port(), http_request("POST", kChatPath, body, headers)));
  }

  // GoogleTest builds a new fixture object for each test, so the script, request log and request
  // numbering start afresh and no test sees another's replies.
  ModelServer server;
};

TEST_F(ModelServerTest, PlainCompletionIsAnsweredAndTheRequestIsLogged) {
  server.push(test_support::text_answer("Hello"));
  const std::string body = R"({"model":"local-m","messages":[{"role":"user","content":"Hi"}]})";
  auto r = post_chat(body);

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_TRUE(r.complete);
  // Compared as text, not as parsed JSON, so key order and spacing count too. The model name must
  // be the one from the request, since the scripted reply names none.
  EXPECT_EQ(r.body,
            R"({"id":"chatcmpl-test-1","object":"chat.completion","created":1700000000,"model":"local-m",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].index, 0u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, kChatPath);
  EXPECT_EQ(log[0].path, kChatPath);
  // The header was sent as "Authorization" and is looked up in lower case, the next one in upper
  // case: log lookups must ignore case.
  EXPECT_EQ(log[0].header("authorization"), "Bearer test-key");
  EXPECT_EQ(log[0].header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(log[0].body, body);
  ASSERT_TRUE(log[0].json);
  EXPECT_EQ(log[0].json->at("model"), "local-m");
  EXPECT_EQ(log[0].served, "completion");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_FALSE(log[0].script_exhausted);
  EXPECT_EQ(server.remaining(), 0u);
  EXPECT_EQ(server.chat_requests().size(), 1u);
}

TEST_F(ModelServerTest, CompletionCarriesToolCallsReasoningAndAServerAlias) {
  Completion c;
  c.reasoning_content = "look first";
  c.tool_calls = {{"call_7", "read_file", R"({"path":"a.txt"})"}};
  c.finish_reason = "tool_calls";
  // The fourth number is the cached token count. It appears on the wire as
  // prompt_tokens_details.cached_tokens, an object that is absent when just three numbers are
  // given, as the text answer's usage shows.
  c.usage = Usage{3, 4, 7, 2};
  c.model = "alias-of-m";
  server.push(Reply::completion(c));
  auto r = post_chat(R"({"model":"m","messages":[]})");

  ASSERT_EQ(r.status, 200);
  auto doc = Json::parse(r.body);
  EXPECT_EQ(doc["model"], "alias-of-m");
  const auto& message = doc["choices"][0]["message"];
  // No content was set, so the key must be present with a null value. The contains check has to
  // come first: message is const, and indexing a const JSON object with a missing key is
  // undefined.
  EXPECT_TRUE(message.contains("content") && message["content"].is_null());
  EXPECT_EQ(message["reasoning_content"], "look first");
  // Parsed values are compared, so key order does not matter here. The arguments stay a string
  // that holds JSON, not a nested object, hence the escaped quotes.
  EXPECT_EQ(message["tool_calls"], Json::parse(R"([{"id":"call_7","type":"function",
      "function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}])"));
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(doc["usage"], Json::parse(R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,
      "prompt_tokens_details":{"cached_tokens":2}})"));
}

TEST_F(ModelServerTest, StreamedTextAnswerIsOneEventPerWrite) {
  server.push(test_support::streamed_text_answer("Hello wörld", 3));
  auto r = post_chat();

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(r.chunked);
  EXPECT_TRUE(r.complete);
  // A chunk that both starts with "data: " and ends with a blank line holds whole events. Together
  // with the equal payload and chunk counts below, this shows one event per write.
  for (const auto& chunk : r.chunks) {
    EXPECT_TRUE(chunk.starts_with("data: ")) << chunk;
    EXPECT_TRUE(chunk.ends_with("\n\n")) << chunk;
  }
  auto payloads = data_payloads(r.body);
  ASSERT_EQ(payloads.size(), r.chunks.size());
  ASSERT_GE(payloads.size(), 4u);
  EXPECT_EQ(payloads.back(), "[DONE]");
  // The end marker is not JSON, so it is removed before the loop parses the remaining payloads.
  payloads.pop_back();

  auto first = Json::parse(payloads.front());
  EXPECT_EQ(first["choices"][0]["delta"]["role"], "assistant");
  std::string text;
  std::size_t content_chunks = 0;
  std::optional<std::string> finish;
  Json usage;
  for (const auto& p : payloads) {
    auto chunk = Json::parse(p);
    EXPECT_EQ(chunk["id"], "chatcmpl-test-1");
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    EXPECT_EQ(chunk["model"], "m");
    // The usage chunk has an empty choices array. It must be handled before the code below takes
    // element 0 and reads its delta.
    if (chunk["choices"].empty()) {
      usage = chunk["usage"];
      continue;
    }
    const auto& choice = chunk["choices"][0];
    // The opening chunk carries the role and may carry content as well. Leaving it out keeps the
    // count at the three pieces the answer was split into.
    if (choice["delta"].contains("content") && !choice["delta"].contains("role")) {
      text += choice["delta"]["content"].get<std::string>();
      ++content_chunks;
    }
    if (!choice["finish_reason"].is_null()) finish = choice["finish_reason"].get<std::string>();
  }
  EXPECT_EQ(text, "Hello wörld");
  EXPECT_EQ(content_chunks, 3u);
  EXPECT_EQ(finish, "stop");
  EXPECT_EQ(usage, Json::parse(R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})"));
}

TEST_F(ModelServerTest, StreamQuirksAreWrittenExactly) {
  struct Case {
    const char* name;
    SseStream stream;
    std::vector<std::string> chunks;
  };
  const std::string hi = R"("choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}])";
  // Each case pairs a scripted stream with the exact chunks expected, one entry per write. Split
  // offsets count bytes from the start of the last event: with {3, 13} the first write is "dat",
  // the second is the next ten bytes up to and including 0xC3, and the third starts with 0xA9, so
  // the two-byte character is cut in half. A tool call gives a head chunk with empty arguments,
  // then one chunk per fragment.
  std::vector<Case> cases = {
      {"crlf lines, comment and event lines",
       SseStream().line_end("\r\n").comment("keep-alive").event("delta").text("Hi").done(),
       {": keep-alive\r\n", "event: delta\r\n", chunk_line(hi, "\r\n"), "data: [DONE]\r\n\r\n"}},
      {"no [DONE], usage chunk with empty choices",
       SseStream().text("Hi").usage({1, 2, 3}),
       {chunk_line(hi),
        chunk_line(R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})")}},
      {"data line split across writes, inside a UTF-8 sequence",
       SseStream().data("{\"x\":\"\xC3\xA9\"}").split_last({3, 13}),
       {"dat", "a: {\"x\":\"\xC3", "\xA9\"}\n\n"}},
      {"malformed payload and an error object in the stream",
       SseStream().data("{not json").error_event("overloaded", 503, "server_error"),
       {"data: {not json\n\n", R"(data: {"error":{"message":"overloaded","code":503,"type":"server_error"}})"
                               "\n\n"}},
      {"null first content and the server's model alias",
       SseStream().model("served-alias").delta({{"role", "assistant"}, {"content", nullptr}}),
       {chunk_line(R"("choices":[{"index":0,"delta":{"role":"assistant","content":null},"finish_reason":null}])", "\n",
                   "served-alias")}},
      {"tool call arguments in fragments",
       SseStream().tool_call(0, "call_1", "bash", {"{\"cmd\":", "\"ls\"}"}).finish("tool_calls"),
       {chunk_line(R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
                   R"("function":{"name":"bash","arguments":""}}]},"finish_reason":null}])"),
        chunk_line(R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":"}}]},)"
                   R"("finish_reason":null}])"),
        chunk_line(R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]},)"
                   R"("finish_reason":null}])"),
        chunk_line(R"("choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}])")}},
      {"raw bytes verbatim, reasoning delta",
       SseStream().raw("data: {\"partial\"").raw(":1}\n\n").reasoning("think"),
       {"data: {\"partial\"", ":1}\n\n",
        chunk_line(R"("choices":[{"index":0,"delta":{"reasoning_content":"think"},"finish_reason":null}])")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, because chunk_line writes the id of request 1. On a shared
    // server the second case would already carry a different request number.
    ModelServer one;
    ASSERT_TRUE(one.start());
    one.push(Reply::stream(c.stream));
    auto r = parse_response(
        exchange_raw(one.port(), http_request("POST", kChatPath, kStreamBody, {"Content-Type: application/json"})));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    // Compares the chunk lists, not the joined body, so a wrong write boundary fails even when the
    // bytes are right.
    EXPECT_EQ(r.chunks, c.chunks);
  }
}

// The content deltas of a streamed body, joined.
std::string joined_content(const std::string& body) {
  std::string text;
  for (const auto& p : data_payloads(body)) {
    // "[DONE]" is not JSON and would make the parser throw.
    if (p == "[DONE]") continue;
    auto chunk = Json::parse(p);
    if (chunk["choices"].empty()) continue;
    const auto& delta = chunk["choices"][0]["delta"];
    // An opening delta may hold a null content, which cannot be read as a string, so it adds
    // nothing to the text.
    if (delta.contains("content") && delta["content"].is_string()) text += delta["content"].get<std::string>();
  }
  return text;
}

TEST_F(ModelServerTest, ToolCallThenAnswerScriptsTwoTurns) {
  const std::string arguments = R"({"command":"ls -la","timeout":5})";
  server.push(test_support::tool_call_then_answer("bash", arguments, "all done"));
  // One push of this helper queues two replies: the tool call for the first request and the text
  // answer for the second.
  ASSERT_EQ(server.remaining(), 2u);

  auto payloads = data_payloads(post_chat().body);
  ASSERT_FALSE(payloads.empty());
  EXPECT_EQ(payloads.back(), "[DONE]");
  payloads.pop_back();
  std::vector<Json> calls;
  std::optional<std::string> finish;
  for (const auto& p : payloads) {
    auto chunk = Json::parse(p);
    if (chunk["choices"].empty()) continue;
    const auto& choice = chunk["choices"][0];
    // Collects the tool call part of each delta in arrival order. Element 0 is enough because the
    // script makes a single call.
    if (choice["delta"].contains("tool_calls")) calls.push_back(choice["delta"]["tool_calls"][0]);
    if (!choice["finish_reason"].is_null()) finish = choice["finish_reason"].get<std::string>();
  }
  ASSERT_EQ(calls.size(), 4u);  // the head and three fragments
  EXPECT_EQ(calls[0],
            Json::parse(R"({"index":0,"id":"call_1","type":"function","function":{"name":"bash","arguments":""}})"));
  std::string joined;
  // Starts at 1 because element 0 is the head with the id, name and empty arguments. The later
  // deltas carry no id; a client has to match them by index and join their arguments in order.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_FALSE(calls[i].contains("id"));
    EXPECT_EQ(calls[i]["index"], 0);
    joined += calls[i]["function"]["arguments"].get<std::string>();
  }
  EXPECT_EQ(joined, arguments);
  EXPECT_EQ(finish, "tool_calls");

  // The second request takes the second scripted reply. The server goes by position in the script
  // and needs no tool result in the request.
  EXPECT_EQ(joined_content(post_chat().body), "all done");
}

TEST(ModelServerHelpers, SplitTextKeepsUtf8SequencesWhole) {
  // Six bytes in three pieces give two bytes each. When more pieces are asked for than there are
  // characters, as with "ab" and 5, fewer pieces come back instead of empty ones.
  EXPECT_EQ(test_support::split_text("abcdef", 3), (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_EQ(test_support::split_text("ab", 5), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(test_support::split_text("", 3).empty());
  // "é" and "ö" are two bytes each; no piece may start or end inside one.
  auto pieces = test_support::split_text("\xC3\xA9\xC3\xB6x", 4);
  std::string joined;
  for (const auto& p : pieces) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them.
    // 0xA9 would give 0x80 and fail, while the lead byte 0xC3 gives 0xC0. The joined text is
    // checked as well, so nothing may be lost between pieces.
    EXPECT_NE(static_cast<unsigned char>(p.front()) & 0xC0, 0x80) << p;
    joined += p;
  }
  EXPECT_EQ(joined, "\xC3\xA9\xC3\xB6x");
}

TEST_F(ModelServerTest, ErrorStatusesCarryTheirBodyAndRetryAfter) {
  struct Case {
    Reply reply;
    int status;
    std::string head_line;  // must appear in the head, exactly
    std::string body;
  };
  const std::string error_object = R"({"error":{"message":"model is loading","code":503}})";
  // Retry-After values must reach the wire unchanged: " 7 " gives two spaces after the colon, one
  // from the header format and one from the value. The head is searched as raw text because a
  // parsed header could hide such spacing.
  std::vector<Case> cases = {
      {Reply::error(503, "busy"), 503, "HTTP/1.1 503 Service Unavailable", "busy"},
      {Reply::error(429, "slow down", " 7 "), 429, "\r\nRetry-After:  7 ", "slow down"},
      {Reply::error(429, "later", "Wed, 21 Oct 2015 07:28:00 GMT"), 429,
       "\r\nRetry-After: Wed, 21 Oct 2015 07:28:00 GMT", "later"},
      {Reply::error(404, R"({"error":{"message":"no such model"}})"), 404, "\r\nContent-Type: application/json",
       R"({"error":{"message":"no such model"}})"},
      // An error object as plain JSON although a stream was asked for.
      {Reply::json(nlohmann::ordered_json::parse(error_object), 200), 200, "\r\nContent-Type: application/json",
       error_object},
      {Reply::body(200, "not json at all", "text/plain"), 200, "\r\nContent-Type: text/plain", "not json at all"},
  };
  // The whole script is queued first and consumed in order, so entry i of the request log belongs
  // to case i. The checks on log[0] and log[1] below depend on this.
  for (auto& c : cases) server.push(c.reply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head_line);
    auto r = post_chat();
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.head.find(c.head_line), std::string::npos) << r.head;
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.complete);
  }
  auto log = server.requests();
  ASSERT_EQ(log.size(), cases.size());
  EXPECT_EQ(log[0].served, "error");
  EXPECT_EQ(log[1].status, 429);
}

// libcurl is what the model client is built on, so it is the client that must see these faults.
struct CurlOutcome {
  // The three fields are filled even when the transfer fails: body keeps the bytes that arrived
  // before the fault, and status stays 0 if no response line was received.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Write callback for libcurl, which may call it many times per transfer. It must return the full
// byte count, since a different number makes libcurl abort with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Runs one POST on a handle owned by the caller. Reusing the handle lets libcurl reuse its
// connection, and options set earlier, such as headers, stay in force. The handle still points at
// this call's body and output after the return, so start the next transfer through this function,
// which sets both again.
CurlOutcome curl_post(CURL* curl, const std::string& url, const std::string& body) {
  CurlOutcome out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  // libcurl neither copies the body nor, without this size, looks past its first NUL byte. The
  // body has to live until curl_easy_perform returns, which the caller's reference ensures.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

TEST_F(ModelServerTest, DroppedConnectionsAreTransferErrorsForTheClient) {
  // The same dropped stream is queued twice, once for the raw client and once for libcurl. The
  // disconnect and the stream without chunked encoding follow for the last two transfers.
  server.push(Reply::stream(SseStream().text("a").drop()));
  server.push(Reply::stream(SseStream().text("a").drop()));
  server.push(Reply::disconnect());
  server.push(Reply::stream(SseStream().text("a").done().chunked(false)));

  auto raw = post_chat();
  EXPECT_EQ(raw.status, 200);
  // The one event did arrive. What is missing is the end of the chunked body, so the response
  // counts as incomplete; libcurl reports the same fault below as a partial file.
  EXPECT_EQ(raw.chunks.size(), 1u);
  EXPECT_FALSE(raw.complete);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  auto url = server.base_url() + "/chat/completions";
  auto dropped = curl_post(curl.get(), url, kStreamBody);
  EXPECT_EQ(dropped.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(dropped.code);
  EXPECT_EQ(data_payloads(dropped.body).size(), 1u);

  // Here the connection closes before a single response byte, which libcurl reports as a different
  // error from a body that was cut short.
  auto nothing = curl_post(curl.get(), url, kStreamBody);
  EXPECT_EQ(nothing.code, CURLE_GOT_NOTHING) << curl_easy_strerror(nothing.code);

  // Without chunked encoding the close is the normal end of the body.
  auto close_delimited = curl_post(curl.get(), url, kStreamBody);
  EXPECT_EQ(close_delimited.code, CURLE_OK) << curl_easy_strerror(close_delimited.code);
  EXPECT_EQ(data_payloads(close_delimited.body).back(), "[DONE]");
}

TEST_F(ModelServerTest, KeepAliveConnectionsAreNumberedAndExpectContinueIsAnswered) {
  server.push({test_support::text_answer("one"), test_support::text_answer("two"), test_support::text_answer("three")});
  auto url = server.base_url() + "/chat/completions";
  {
    // Both transfers run on one handle, so they can share a kept-alive connection. The log must
    // show the same connection number for them. The third transfer uses a second handle, which has
    // its own connections and so must get another number.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    EXPECT_EQ(curl_post(curl.get(), url, kStreamBody).code, CURLE_OK);
    EXPECT_EQ(curl_post(curl.get(), url, kStreamBody).code, CURLE_OK);
  }
  // A large body makes libcurl ask for "100 Continue" first.
  std::string big = R"({"model":"m","pad":")" + std::string(2 << 20, 'x') + "\"}";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> other(curl_easy_init(), curl_easy_cleanup);
  // Setting the header by hand makes the request ask for the interim answer whatever body size
  // libcurl itself would require for that.
  curl_slist* headers = curl_slist_append(nullptr, "Expect: 100-continue");
  curl_easy_setopt(other.get(), CURLOPT_HTTPHEADER, headers);
  auto third = curl_post(other.get(), url, big);
  // libcurl keeps a pointer to the list and makes no copy, so it can be freed only after the
  // transfer has finished.
  curl_slist_free_all(headers);
  EXPECT_EQ(third.code, CURLE_OK);
  EXPECT_EQ(Json::parse(third.body)["choices"][0]["message"]["content"], "three");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_NE(log[1].connection, log[2].connection);
  EXPECT_EQ(log[2].body, big);
  EXPECT_EQ(log[2].header("expect"), "100-continue");

  // On the wire: the interim answer comes before the body is sent.
  server.push(test_support::text_answer("four"));
  auto r = parse_response(exchange_raw(server.port(), http_request("POST", kChatPath, "{}", {"Expect: 100-continue"})));
  EXPECT_TRUE(r.continued);
  EXPECT_EQ(r.status, 200);
}

TEST_F(ModelServerTest, StopReturnsPromptlyWhileRepliesHang) {
  server.push(Reply::hang());
  server.push(Reply::stream(SseStream().text("a").hang()));
  auto hung_request = http_request("POST", kChatPath, kStreamBody);
  auto first =
      std::async(std::launch::async, [&] { return parse_response(exchange_raw(server.port(), hung_request)); });
  // Waits until the first request is logged before the second is sent. Otherwise the two threads
  // could reach the server in either order and swap the replies.
  ASSERT_TRUE(server.wait_for_requests(1, 60s));
  std::promise<void> first_chunk;
  // The callback can run again as more bytes arrive, and a second set_value on a promise throws.
  // The exchange lets just the first sighting of "data: " through.
  std::atomic<bool> seen = false;
  auto second = std::async(std::launch::async, [&] {
    return parse_response(exchange_raw(server.port(), hung_request, 60s, [&](const std::string& got) {
      if (got.find("data: ") != std::string::npos && !seen.exchange(true)) first_chunk.set_value();
    }));
  });
  // From here the second reply is known to be in the middle of its stream, so stop meets both
  // kinds of hang: one before the head and one after a chunk.
  ASSERT_EQ(first_chunk.get_future().wait_for(60s), std::future_status::ready);

  // stop runs on its own thread so that its time can be bounded and a stop that does not return is
  // reported by name.
  auto stopping = std::async(std::launch::async, [&] { server.stop(); });
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready) << "stop hung";
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);

  auto hung = first.get();
  auto mid_stream = second.get();
  // No byte was sent for the first request, so the parsed response has status 0 and an empty head.
  // The second had its head and one chunk, and its body must not look properly ended.
  EXPECT_EQ(hung.status, 0);
  EXPECT_TRUE(hung.head.empty());
  EXPECT_EQ(mid_stream.status, 200);
  EXPECT_EQ(mid_stream.chunks.size(), 1u);
  EXPECT_FALSE(mid_stream.complete);
  server.stop();  // a second stop is harmless
}

TEST_F(ModelServerTest, AHangingReplyHoldsUpNoOtherRequest) {
  server.push(Reply::hang());
  server.push(test_support::text_answer("second"));
  auto hanging = std::async(std::launch::async, [&] { return post_chat(); });
  ASSERT_TRUE(server.wait_for_requests(1, 60s));
  auto r = post_chat();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body)["choices"][0]["message"]["content"], "second");
  // A wait of zero only polls. The first request must still be open after the second was answered,
  // or the test would not have shown that the two overlapped.
  EXPECT_NE(hanging.wait_for(0ms), std::future_status::ready);
  // Stopping ends the open hang, which lets the waiting client return with status 0.
  server.stop();
  EXPECT_EQ(hanging.get().status, 0);
}

TEST_F(ModelServerTest, TimedHangsDelaysAndPausesTakeTheirTime) {
  server.push(Reply::hang(200ms));
  server.push(test_support::text_answer("late").after(300ms));
  server.push(Reply::stream(SseStream().text("a").pause(200ms).text("b").done()));
  server.push(Reply::stream(SseStream().text("a").text("b").done().delay_between(100ms)));

  // Measures a whole exchange with a clock that never goes back. The checks below set lower bounds
  // only, because a loaded machine may take longer by any amount.
  auto timed = [&] {
    auto start = std::chrono::steady_clock::now();
    auto r = post_chat();
    return std::pair(r, std::chrono::steady_clock::now() - start);
  };
  auto [hung, hung_took] = timed();
  EXPECT_EQ(hung.status, 0);
  EXPECT_TRUE(hung.head.empty());
  EXPECT_GE(hung_took, 200ms);

  auto [late, late_took] = timed();
  EXPECT_EQ(late.status, 200);
  EXPECT_GE(late_took, 300ms);

  auto [paused, paused_took] = timed();
  EXPECT_TRUE(paused.complete);
  // The three chunks are "a", "b" and the end marker. The pause takes time but writes nothing.
  EXPECT_EQ(paused.chunks.size(), 3u);
  EXPECT_GE(paused_took, 200ms);

  auto [spaced, spaced_took] = timed();
  EXPECT_TRUE(spaced.complete);
  EXPECT_GE(spaced_took, 200ms);  // two waits between three writes
}

TEST_F(ModelServerTest, AClientLeavingDuringAHangIsRecorded) {
  server.push(Reply::hang());
  server.push(Reply::stream(SseStream().text("a").hang()));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The client gives up after a short read time-out and closes its socket.
    auto r = parse_response(exchange_raw(server.port(), http_request("POST", kChatPath, kStreamBody), 150ms));
    EXPECT_FALSE(r.complete);
    // The server notices the closed socket some time after the client has gone, so the test waits
    // for the flag instead of reading it once. The size test comes first in the condition and
    // keeps log[i] in range. Round 0 leaves before any byte was sent, round 1 in the middle of a
    // stream.
    EXPECT_TRUE(
        server.wait_until([i](const auto& log) { return log.size() > std::size_t(i) && log[i].client_closed; }, 60s));
  }
}

TEST_F(ModelServerTest, AnExhaustedScriptAnswers500AndIsRecorded) {
  server.push(test_support::text_answer("only"));
  EXPECT_EQ(post_chat().status, 200);
  auto r = post_chat();
  EXPECT_EQ(r.status, 500);
  // The message counts requests from 1, while the log index starts at 0: the second request is
  // "request 2" there and log[1] below.
  EXPECT_NE(r.body.find("script exhausted at request 2 (1 replies scripted)"), std::string::npos) << r.body;
  EXPECT_EQ(server.exhausted_count(), 1u);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].script_exhausted);
  EXPECT_TRUE(log[1].script_exhausted);
  EXPECT_EQ(log[1].served, "script exhausted");
  EXPECT_EQ(log[1].status, 500);
}

TEST(ModelServerLoop, ALoopedScriptStartsAgain) {
  ModelServer server(ModelServerOptions{.loop_script = true});
  ASSERT_TRUE(server.start());
  server.push({test_support::text_answer("a"), test_support::text_answer("b")});
  std::vector<std::string> answers;
  // Three requests against two replies: the third gets "a" again, and wrapping round does not
  // count as running past the script.
  for (int i = 0; i < 3; ++i) {
    auto r = parse_response(exchange_raw(server.port(), http_request("POST", kChatPath, "{}")));
    answers.push_back(Json::parse(r.body)["choices"][0]["message"]["content"]);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(server.exhausted_count(), 0u);
}

TEST_F(ModelServerTest, ModelsAndUnknownRoutesDoNotConsumeTheScript) {
  server.push(test_support::text_answer("kept"));
  auto get = [&](std::string_view target) {
    return parse_response(exchange_raw(server.port(), http_request("GET", target, "", {"Authorization: Bearer k"})));
  };
  auto listing = get("/v1/models");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body, R"({"object":"list","data":[]})");

  // The ordered JSON type keeps keys in the order written here, so dump() can be compared with the
  // served body as text.
  const nlohmann::ordered_json declared = {
      {"object", "list"},
      {"data",
       {{{"id", "m"},
         {"object", "model"},
         {"mirvak_capabilities", {{"schema_version", 1}, {"reasoning_history", "preserve_and_replay"}}}}}}};
  server.set_models(declared);
  // Asked twice on purpose: the listing is a standing answer and is not used up like a scripted
  // reply.
  EXPECT_EQ(get("/v1/models").body, declared.dump());
  EXPECT_EQ(get("/v1/models").body, declared.dump());

  server.set_models_reply(Reply::error(404, "no listing"));
  EXPECT_EQ(get("/v1/models").status, 404);

  auto kept = post_chat();
  EXPECT_EQ(Json::parse(kept.body)["choices"][0]["message"]["content"], "kept");
  server.push(test_support::text_answer("unused"));
  // The path lacks the "/v1" base, and the next one has a doubled slash. Both must get 404, so
  // paths are matched exactly, without tidying. The reply pushed above has to remain in the
  // script.
  auto outside = parse_response(exchange_raw(server.port(), http_request("POST", "/chat/completions", "{}")));
  EXPECT_EQ(outside.status, 404);
  auto doubled = parse_response(exchange_raw(server.port(), http_request("POST", "/v1//chat/completions", "{}")));
  EXPECT_EQ(doubled.status, 404);
  EXPECT_EQ(server.remaining(), 1u);

  auto log = server.requests();
  // Four listing requests take entries 0 to 3, the chat request is entry 4, and the two unknown
  // routes are 5 and 6. Just entry 4 counts as a chat request.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].served, "models");
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(log[5].served, "no route");
  EXPECT_EQ(log[5].status, 404);
  EXPECT_EQ(log[6].path, "/v1//chat/completions");
  EXPECT_EQ(server.chat_requests().size(), 1u);
}

TEST(ModelServerBasePath, AnEmptyBasePathServesAtTheRoot) {
  ModelServer server(ModelServerOptions{.base_path = ""});
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
  server.push(test_support::text_answer("root"));
  auto r = parse_response(exchange_raw(server.port(), http_request("POST", "/chat/completions?x=1", "{}")));
  EXPECT_EQ(r.status, 200);
  // path drops the query string, and target keeps it as sent. Routing must work on the former, or
  // "?x=1" would have led to a 404.
  EXPECT_EQ(server.requests().at(0).path, "/chat/completions");
  EXPECT_EQ(server.requests().at(0).target, "/chat/completions?x=1");
  EXPECT_FALSE(server.requests().at(0).json->contains("model"));
}

TEST(ModelServerLimits, ABodyOverTheLimitIsRefusedAndRecorded) {
  ModelServer server(ModelServerOptions{.max_body_bytes = 16});
  ASSERT_TRUE(server.start());
  server.push(test_support::text_answer("unused"));
  // 100 bytes against a limit of 16. The refusal is logged but leaves the script alone, so the
  // pushed reply is still there at the end.
  auto r = parse_response(exchange_raw(server.port(), http_request("POST", kChatPath, std::string(100, 'x'))));
  EXPECT_EQ(r.status, 413);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].served, "request too large");
  EXPECT_EQ(server.remaining(), 1u);
}

TEST_F(ModelServerTest, ConcurrentClientsEachGetOneReply) {
  constexpr int kThreads = 4, kEach = 6;
  // Queues 4 * 6 = 24 replies with distinct texts, r0 to r23, exactly one for each request the
  // threads will send.
  for (int i = 0; i < kThreads * kEach; ++i) server.push(test_support::text_answer("r" + std::to_string(i)));
  std::vector<std::future<std::vector<std::string>>> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> got;
      for (int i = 0; i < kEach; ++i) {
        got.push_back(Json::parse(post_chat().body)["choices"][0]["message"]["content"]);
      }
      return got;
    }));
  // A set drops duplicates, so a size of 24 proves that no reply was given out twice. Which thread
  // gets which reply is left open.
  std::set<std::string> all;
  for (auto& w : workers)
    for (auto& s : w.get()) all.insert(s);
  EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(server.remaining(), 0u);
  auto log = server.requests();
  ASSERT_EQ(log.size(), std::size_t(kThreads * kEach));
  // Log positions and request indexes must agree even when requests arrive at the same time.
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].index, i);
}

TEST(ModelServerScript, ScriptsReadFromJsonServeTheSameBytesAsBuiltOnes) {
  auto doc = nlohmann::ordered_json::parse(R"({"replies":[
    {"kind":"stream","line_end":"crlf","model":"alias","events":[
      {"comment":"c"},{"event":"message"},{"role":"assistant"},{"text":"Hi","split_at":[5]},{"reasoning":"r"},
      {"tool_call":{"id":"call_1","name":"bash","arguments":["{","}"]}},{"finish":"tool_calls"},
      {"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}},{"data":"{bad"},
      {"error":{"message":"m","code":"429"}},{"raw":"x\n"},{"done":true}]},
    {"kind":"error","status":429,"body":{"error":{"message":"slow"}},"retry_after":"7","headers":{"X-A":"b"}}
  ]})");
  auto script = test_support::parse_server_script(doc);
  ASSERT_TRUE(script) << script.error();
  ASSERT_EQ(script->replies.size(), 2u);
  // The script names no base path, so the default applies.
  EXPECT_EQ(script->base_path, "/v1");

  SseStream built;
  // The same stream as the first JSON reply, in the same order. split_last applies to the event
  // added just before it, as "split_at" does inside the text event, so it has to follow text
  // directly.
  built.line_end("\r\n").model("alias").comment("c").event("message").role().text("Hi").split_last({5});
  built.reasoning("r").tool_call(0, "call_1", "bash", {"{", "}"}).finish("tool_calls").usage({1, 2, 3});
  built.data("{bad").error_event("m", "429").raw("x\n").done();

  // Two new servers, so the request numbers in the generated ids match. The raw bytes, head
  // included, could not be equal otherwise.
  ModelServer from_file;
  ModelServer from_code;
  ASSERT_TRUE(from_file.start());
  ASSERT_TRUE(from_code.start());
  from_file.push(std::move(script->replies));
  from_code.push(Reply::stream(built));
  from_code.push(Reply::error(429, R"({"error":{"message":"slow"}})", "7").with_header("X-A", "b"));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto a = exchange_raw(from_file.port(), http_request("POST", kChatPath, kStreamBody));
    auto b = exchange_raw(from_code.port(), http_request("POST", kChatPath, kStreamBody));
    EXPECT_EQ(a, b);
    // Two failed exchanges would both give an empty string and compare equal, so emptiness is
    // ruled out separately.
    EXPECT_FALSE(a.empty());
  }
}

TEST(ModelServerScript, BadScriptsNameThePlace) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Places are zero-based paths, so the second event of the first reply is "replies[0].events[1]".
  // A script may be a bare array or an object with "replies"; the place reads the same for both.
  const Case cases[] = {
      {R"({"replies":[{"kind":"nope"}]})", "replies[0]: unknown kind \"nope\""},
      {R"({"replies":[{"kind":"text"}]})", "replies[0]: missing \"text\""},
      {R"([{"kind":"stream","events":[{"text":"a"},{"wat":1}]}])", "replies[0].events[1]: unknown event"},
      {R"([{"kind":"stream","events":[],"line_end":"cr"}])", "replies[0]: \"line_end\" must be \"lf\" or \"crlf\""},
      {R"([{"kind":"error","body":"x"}])", "replies[0]: missing \"status\""},
      {R"({"loop":true})", "missing \"replies\""},
      {R"([{"kind":"hang","ms":-1}])", "replies[0]: \"ms\" must be an unsigned integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto script = test_support::parse_server_script(nlohmann::ordered_json::parse(c.json));
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error(), c.error);
  }
}

// --- the standalone program ---

struct Child {
  // A plain record with no cleanup of its own. Whoever calls spawn must reap the process with
  // wait_exit and close both descriptors, which are the read ends of the child's standard output
  // and error.
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child spawn(const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 below do
  // not inherit the flag, so the child keeps just descriptors 1 and 2. A stray write end in a
  // child would delay the end of file that read_pipe waits for.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  std::string bin = MIRVAK_TEST_SERVER_BINARY;
  argv.push_back(bin.data());
  // argv needs mutable char pointers, so the arguments are copied. The vector must not change size
  // after the pointers are taken, and it has to outlive the posix_spawn call.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  // posix_spawn returns the error number itself, so success is tested through rc and not errno.
  int rc = posix_spawn(&child.pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write ends. While it held them, reading would not reach end of
  // file even after the child had exited.
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Reads until `stop(text)` holds, the pipe closes or the time-out passes.
std::string read_pipe(int fd, std::chrono::milliseconds timeout,
                      const std::function<bool(const std::string&)>& stop = nullptr) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before each read, and without one the loop runs until the pipe closes.
  // A read takes up to 4096 bytes, so the text may go on past the point that satisfied the
  // condition.
  while (!stop || !stop(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is worked out anew on each round, so a slow trickle of output cannot
    // stretch the total beyond the time-out. A closed pipe also wakes poll; read then returns 0
    // and ends the loop. The caller gets the text so far in either case and is not told which one
    // it was.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// A minute: the program's start and end are slow on a loaded machine, and the normal path returns at once.
int wait_exit(pid_t pid) {
  int status = 0;
  // 6000 rounds of 10 ms make the minute.
  for (int i = 0; i < 6000; ++i) {
    // WNOHANG returns at once while the child still runs. Once it has ended, this call reaps it,
    // so a pid must be waited for just once. Death by signal maps to 128 plus the signal number as
    // in a shell: SIGTERM, 15, gives 143 and cannot pass for a clean exit of 0.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  // SIGKILL cannot be caught, so the blocking wait that follows ends and leaves no zombie. The
  // result -1 lies outside the range of real exit codes.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class ModelServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and tests apart. A process id can come round
    // again, so leftovers under the same name are removed first; remove_all accepts a missing
    // path.
    dir = std::filesystem::temp_directory_path() / ("mirvak-test-server-" + std::to_string(getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a child is started to read it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }

  std::filesystem::path dir;
};

TEST_F(ModelServerProgram, ServesItsScriptAnnouncesItsPortAndStopsOnSigterm) {
  write("script.json", R"({"base_path":"/api/v1","replies":[{"kind":"streamed_text","text":"from the program"}]})");
  auto child = spawn({"--script", (dir / "script.json").string(), "--port-file", (dir / "port").string(), "--log",
                      (dir / "log.jsonl").string()});
  // The program prints its base URL once it is ready, so the first full line serves as the start
  // signal. Reading to end of file would wait for the whole time-out, as the program keeps
  // running.
  auto line = read_pipe(child.out, 60s, [](const std::string& t) { return t.find('\n') != std::string::npos; });
  ASSERT_TRUE(line.ends_with("/api/v1\n")) << line;
  // Read once without waiting, so this relies on the port file being complete before the URL line
  // is printed.
  std::ifstream port_file(dir / "port");
  int port = 0;
  port_file >> port;
  ASSERT_GT(port, 0);
  EXPECT_EQ(line, "http://127.0.0.1:" + std::to_string(port) + "/api/v1\n");

  auto r = parse_response(exchange_raw(
      static_cast<std::uint16_t>(port),
      http_request("POST", "/api/v1/chat/completions", kStreamBody, {"Authorization: Bearer program-key"})));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(data_payloads(r.body).back(), "[DONE]");

  kill(child.pid, SIGTERM);
  // Standard error is read to its end before the exit status is collected. The end of file comes
  // when the program exits, so the summary line is complete by then.
  auto err = read_pipe(child.err, 60s);
  EXPECT_EQ(wait_exit(child.pid), 0);
  EXPECT_EQ(err, "mirvak-test-server: 1 requests, 0 replies left, 0 past the end of the script\n");
  close(child.out);
  close(child.err);

  // The log is opened after the program has ended, so its record can no longer be half written.
  std::ifstream log(dir / "log.jsonl");
  std::string first;
  ASSERT_TRUE(std::getline(log, first));
  auto rec = Json::parse(first);
  EXPECT_EQ(rec["target"], "/api/v1/chat/completions");
  EXPECT_EQ(rec["body"], kStreamBody);
  EXPECT_EQ(rec["served"], "stream");
  // Checked in the raw line: headers are logged as name and value pairs with the name spelled as
  // it was sent.
  EXPECT_NE(first.find(R"(["Authorization","Bearer program-key"])"), std::string::npos) << first;
}

TEST_F(ModelServerProgram, ABadScriptIsRefusedWithItsPlace) {
  write("bad.json", R"([{"kind":"stream","events":[{"drop":true},{"nope":1}]}])");
  auto child = spawn({"--script", (dir / "bad.json").string()});
  auto err = read_pipe(child.err, 60s);
  // A script that cannot be read ends the program with 1, while a wrong command line, here an
  // option without its value, gives 2 below.
  EXPECT_EQ(wait_exit(child.pid), 1);
  EXPECT_EQ(err, "mirvak-test-server: read script " + (dir / "bad.json").string() +
                     ": replies[0].events[1]: unknown event\n");
  close(child.out);
  close(child.err);

  auto usage = spawn({"--port"});
  EXPECT_EQ(wait_exit(usage.pid), 2);
  close(usage.out);
  close(usage.err);
}

}  // namespace
}  // namespace mirvak::e2e
