// Exact JSON of chat messages and the chat-completions records.
#include "kernel/model/message.hpp"

#include <gtest/gtest.h>

#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::kernel::model {
namespace {

// Pins the JSON text of chat messages, tool definitions, requests and replies, in both directions.
// Write tests go through the write helper and compare whole strings, so key order and the presence
// of a key count as much as the values. Read tests parse a literal and check either the fields or
// the start of the error message. Optional fields run through most of it: absent, null and
// present-but-empty are separate cases.
template <class T>
std::string write(const T& value) {
  auto text = json::to_json(value);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed write is recorded
  // here and the fallback below avoids reading an empty result.
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(MessageJson, ConstructorsWriteExactKeys) {
  struct Case {
    Message message;
    std::string expected;
  };
  // Empty content is still written, because the constructor sets it, while an empty tool-call list
  // passed to assistant leaves the key out. Tool arguments travel as a string that itself holds
  // JSON, hence the escaped quotes in the last row.
  const std::vector<Case> cases = {
      {Message::user("hi"), R"({"role":"user","content":"hi"})"},
      {Message::system("be brief"), R"({"role":"system","content":"be brief"})"},
      {Message::assistant("", {}), R"({"role":"assistant","content":""})"},
      {Message::tool("call_1", "bash", "ok"),
       R"({"role":"tool","content":"ok","tool_call_id":"call_1","name":"bash"})"},
      {Message::assistant("x", {ToolCall{"c1", "function", {"grep", R"({"pattern":"a"})"}}}),
       R"({"role":"assistant","content":"x","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"grep","arguments":"{\"pattern\":\"a\"}"}}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.message), c.expected);
}

// Setting the field directly keeps an empty list present, unlike Message::assistant with an empty
// list, which writes no tool_calls key. The unset content is left out.
TEST(MessageJson, PresentEmptyToolCallListIsWritten) {
  Message m;
  m.role = "assistant";
  m.tool_calls = std::vector<ToolCall>{};
  EXPECT_EQ(write(m), R"({"role":"assistant","tool_calls":[]})");
}

TEST(MessageJson, NullContentReadsAbsentAndIsLeftOutOnWrite) {
  // The unknown key "extra" must not stop the read, and it is not carried over to the write.
  auto m = json::from_json<Message>(R"({"role":"assistant","content":null,"extra":1})");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_FALSE(m->content.has_value());
  EXPECT_EQ(write(*m), R"({"role":"assistant"})");
}

TEST(MessageJson, ReaderFailures) {
  struct Case {
    std::string text;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {R"({"content":"x"})", "missing field `role`"},
      {R"({"role":"user","role":"tool"})", "duplicate field `role`"},
      {R"({"role":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    auto m = json::from_json<Message>(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    // rfind with start 0 can match only at the beginning, so this is a prefix test; whatever the
    // reader appends to the message stays free to change.
    EXPECT_EQ(m.error().message.rfind(c.expected_prefix, 0), 0u) << m.error().message;
  }
}

TEST(MessageJson, PositionalArrayForm) {
  // Values are taken by position instead of by key. None of the five elements is a tool-call list,
  // yet the read succeeds and tool_calls stays absent.
  auto m = json::from_json<Message>(R"(["tool","out","r","call_9","bash"])");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->role, "tool");
  EXPECT_EQ(m->reasoning_content, "r");
  EXPECT_EQ(m->tool_call_id, "call_9");
  EXPECT_FALSE(m->tool_calls.has_value());
}

TEST(ChatRequestJson, NoToolsKeyAndTemperatureZeroPointZero) {
  ChatRequest request;
  request.model = "m";
  request.messages = {Message::user("hi")};
  request.temperature = 0.0f;
  request.stream = true;
  request.max_tokens = 512;
  // This flag has no key in the expected text: it must not leak into the request body. The empty
  // tool list is left out too.
  request.replay_reasoning = true;
  EXPECT_EQ(write(request), R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.0,)"
                            R"("stream":true,"max_tokens":512})");
}

TEST(ChatRequestJson, NonFiniteTemperatureIsNull) {
  ChatRequest request;
  request.model = "m";
  // JSON has no form for infinity, so null takes its place and the write still succeeds. The
  // messages key stays even with no messages, while the unset stream and max_tokens are left out.
  request.temperature = std::numeric_limits<float>::infinity();
  EXPECT_EQ(write(request), R"({"model":"m","messages":[],"temperature":null})");
}

TEST(ToolDefJson, TypeFirstAndParametersInByteOrder) {
  // A value tree read in one key order is written in byte order.
  auto params = json::parse_value(R"({"type":"object","properties":{"b":{},"a":{}},"required":[]})");
  ASSERT_TRUE(params.has_value());
  // The initializer gives the function first and the type second, whereas the JSON must put type
  // first.
  ToolDef def{ToolFunction{"grep", "Search files.", *params}, "function"};
  ChatRequest request;
  request.model = "m";
  request.tools = {def};
  request.tool_choice = "auto";
  // The schema was parsed as type, properties, required and comes out as properties, required,
  // type; the nested b and a are swapped as well, so the sorting reaches inner objects.
  EXPECT_EQ(write(def), R"({"type":"function","function":{"name":"grep","description":"Search files.",)"
                        R"("parameters":{"properties":{"a":{},"b":{}},"required":[],"type":"object"}}})");
  // Reusing write(def) checks that a tool inside a request has the same text as one written alone.
  EXPECT_EQ(write(request), R"({"model":"m","messages":[],"tools":[)" + write(def) + R"(],"tool_choice":"auto"})");
}

TEST(ChatResponseJson, ReadsReplyAndSkipsUnknownKeys) {
  auto reply =
      json::from_json<ChatResponse>(R"({"id":"r1","object":"chat.completion","created":1,"model":"m","choices":[)"
                                    R"({"index":0,"message":{"role":"assistant","content":"hi"}}]})");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  ASSERT_EQ(reply->choices.size(), 1u);
  // A choice without finish_reason is accepted and reads as absent.
  EXPECT_FALSE(reply->choices[0].finish_reason.has_value());
  EXPECT_EQ(reply->choices[0].message.content, "hi");

  // Each of these two inputs lacks one required key and is otherwise complete, so the error can
  // name just that key.
  auto no_id = json::from_json<ChatResponse>(R"({"model":"m","choices":[]})");
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error().message.rfind("missing field `id`", 0), 0u);
  auto no_model = json::from_json<ChatResponse>(R"({"id":"x","choices":[]})");
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error().message.rfind("missing field `model`", 0), 0u);
}

TEST(ChatResponseJson, TypeAndLengthErrorsNameTheRecord) {
  auto choice = json::from_json<Choice>("5");
  ASSERT_FALSE(choice.has_value());
  EXPECT_EQ(choice.error().message.rfind("invalid type: integer `5`, expected struct Choice", 0), 0u)
      << choice.error().message;
  // The positional form is accepted for this record as well, but two elements out of four are too
  // few, and the message states the expected length.
  auto usage = json::from_json<TokenUsage>("[1,2]");
  ASSERT_FALSE(usage.has_value());
  EXPECT_NE(usage.error().message.find("struct TokenUsage with 4 elements"), std::string::npos)
      << usage.error().message;
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold. The read must fail
  // rather than wrap to 0.
  auto big = json::from_json<TokenUsage>(R"({"prompt_tokens":4294967296,"completion_tokens":1,"total_tokens":1})");
  EXPECT_FALSE(big.has_value());
}

TEST(ChatResponseJson, UsageWithCachedTokens) {
  auto usage = json::from_json<TokenUsage>(R"({"prompt_tokens":10,"completion_tokens":2,"total_tokens":12,)"
                                           R"("prompt_tokens_details":{"cached_tokens":8}})");
  ASSERT_TRUE(usage.has_value()) << usage.error().message;
  // Stops the test before the next line would dereference an empty optional.
  ASSERT_TRUE(usage->prompt_tokens_details.has_value());
  EXPECT_EQ(usage->prompt_tokens_details->cached_tokens, 8u);
}

}  // namespace
}  // namespace mirvak::kernel::model
