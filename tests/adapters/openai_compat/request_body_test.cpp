// The two routes to a request body: kernel key order, or sorted keys with the extra options; the sorted
// bodies match, byte for byte, the value-tree builder they replaced, over a table of histories and over a
// session's requests one after another.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "provider_fixture.hpp"

namespace mirvak::adapters::openai_compat::testing {
namespace {

// Checks the JSON bodies a provider writes for chat requests, first against fixed strings and then
// against a reference builder, value_tree_body, given the same request. Table cases start from
// hi_request and reshape it, while the session test grows one history step by step. Whatever a
// provider carries from one body to the next is under test too: the table repeats each call, the
// session test keeps one provider throughout, and the last test goes on using a provider that has
// refused requests. Reasoning effort is set on the provider rather than the request, so the
// reference builder takes it as an argument.
TEST(RequestBody, DirectAndValueRoutes) {
  auto provider = make_provider("http://127.0.0.1:9/v1");
  auto request = hi_request();
  // 0.2f has no exact binary value, so the number shows which route ran: kernel order writes the
  // short float text 0.2, while the sorted route widens to double first and writes
  // 0.20000000298023224.
  request.temperature = 0.2f;
  const ModelContextProfile legacy;
  EXPECT_EQ(provider->serialize_chat_request(request, legacy).value(),
            R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"temperature":0.2})");

  // The profile alone moves a request to the sorted route, with no effort set. It also brings in
  // drop_thinking, which is true here because the request does not ask for its reasoning to be
  // replayed.
  ModelContextProfile preserving;
  preserving.reasoning_history = kernel::ports::ReasoningHistory::preserve_and_replay;
  EXPECT_EQ(provider->serialize_chat_request(request, preserving).value(),
            R"({"drop_thinking":true,"messages":[{"content":"Hi","role":"user"}],"model":"m",)"
            R"("temperature":0.20000000298023224})");

  // Effort alone is enough for the sorted route as well. The profile is legacy again, so
  // drop_thinking is gone, and the effort stays on the provider for the streaming body below.
  provider->with_reasoning_effort("low");
  EXPECT_EQ(provider->serialize_chat_request(request, legacy).value(),
            R"({"messages":[{"content":"Hi","role":"user"}],"model":"m","reasoning_effort":"low",)"
            R"("temperature":0.20000000298023224})");

  // JSON has no NaN, so the key stays and its value becomes null. The stream flag and
  // stream_options come from the streaming call, since the request sets neither.
  request.temperature = std::nanf("");
  EXPECT_EQ(provider->serialize_stream_chat_request(request, legacy).value(),
            R"({"messages":[{"content":"Hi","role":"user"}],"model":"m","reasoning_effort":"low",)"
            R"("stream":true,"stream_options":{"include_usage":true},"temperature":null})");
  EXPECT_EQ(provider->chat_url(), "http://127.0.0.1:9/v1/chat/completions");
}

// The builder the sorted route used to be: the request's compact JSON read back as a value tree (which
// sorts every object's keys), the extra options set on the tree, the tree written.
std::string value_tree_body(const model::ChatRequest& given, const ModelContextProfile& profile,
                            const std::optional<std::string>& effort, bool stream) {
  // Works on a copy, because the loop below rewrites arguments and callers hand the same request
  // to the provider for comparison.
  model::ChatRequest request = given;
  for (model::Message& m : request.messages) {
    if (!m.tool_calls) continue;
    for (model::ToolCall& call : *m.tool_calls) {
      // Arguments that do not parse are replaced by an empty object: both "{not json" and the
      // empty string become {}. Arguments that parse keep their text, spacing included.
      if (!kernel::json::parse(call.function.arguments)) call.function.arguments = "{}";
    }
  }
  // Only ever switches the flag on. For a plain body the request's own flag stands, so a case that
  // sets it to false keeps that false.
  if (stream) request.stream = true;
  auto tree = kernel::json::to_value(request);
  // A failure becomes text that no body can equal, so the comparison in the test fails and shows
  // the message.
  if (!tree) return "error: " + tree.error().message;
  // Replaces the number read back from the compact JSON, 0.2 for 0.2f, with the float widened to
  // double, 0.20000000298023224. NaN and infinity are left as the compact JSON gave them.
  if (request.temperature && std::isfinite(*request.temperature)) {
    (*tree)["temperature"] = static_cast<double>(*request.temperature);
  }
  if (stream) (*tree)["stream_options"] = nlohmann::json{{"include_usage", true}};
  // The key is the inverse of the replay flag and is present only for a preserving profile; a
  // legacy body leaves it out even when replay is on.
  if (profile.preserves_reasoning_history()) (*tree)["drop_thinking"] = !request.replay_reasoning;
  if (effort) (*tree)["reasoning_effort"] = *effort;
  return kernel::json::value_text(*tree).value();
}

// Builds one assistant message from pairs of call id and raw arguments text. The arguments are not
// checked here, so cases can pass malformed ones.
model::Message with_calls(std::string text, std::vector<std::pair<std::string, std::string>> calls) {
  std::vector<model::ToolCall> list;
  for (auto& [id, arguments] : calls) {
    model::ToolCall call;
    call.id = id;
    call.function.name = "read_file";
    call.function.arguments = arguments;
    list.push_back(std::move(call));
  }
  return model::Message::assistant(std::move(text), std::move(list));
}

// The quotes in the description make the tool section need escaping, not just the messages.
model::ToolDef tool(std::string name, nlohmann::json parameters) {
  model::ToolDef def;
  def.function.name = std::move(name);
  def.function.description = "Reads a file. Say \"which\" one.";
  def.function.parameters = std::move(parameters);
  return def;
}

std::vector<model::ToolDef> sample_tools() {
  // The schema collects values that are easily altered in rewriting: 1.0 must not turn into 1,
  // -0.0 must keep its sign, 1e20 is beyond any 64-bit integer and 18446744073709551615 is the
  // largest unsigned one. Its keys test byte order: "Zeta" sorts before "big" because capitals
  // come first, and the key starting with an accented letter sorts after the ASCII ones.
  return {tool("read_file", nlohmann::json::parse(R"({"type":"object","required":["path"],
              "properties":{"path":{"type":"string","maxLength":4096},"limit":{"type":"integer","minimum":1.0,
              "maximum":1e20,"default":-0.0},"big":{"const":18446744073709551615},"neg":{"const":-42},
              "\u00e9t\u00e9":{"enum":[null,true,"a/b"]},"Zeta":{"type":"boolean"}}})")),
          tool("bash", nlohmann::json::parse(R"({"type":"object","properties":{}})"))};
}

// One row of the table: shape edits a fresh hi_request in place, and name labels a failure in the
// trace.
struct BodyCase {
  std::string name;
  std::function<void(model::ChatRequest&)> shape;
};

std::vector<BodyCase> body_cases() {
  return {
      {"user only", [](model::ChatRequest&) {}},
      {"tool exchange",
       [](model::ChatRequest& r) {
         r.messages.insert(r.messages.begin(), model::Message::system("You are terse.\n\tBe exact."));
         // The two argument texts differ in the space after the colon. Both parse, so neither may
         // be reformatted.
         r.messages.push_back(with_calls("", {{"call_1", R"({"path": "a.txt"})"}, {"call_2", R"({"path":"b"})"}}));
         r.messages.push_back(model::Message::tool("call_1", "read_file", "hello\n"));
         r.messages.push_back(model::Message::tool("call_2", "read_file", "error: no such file"));
         r.messages.push_back(model::Message::assistant("Done.", {}));
         r.tools = sample_tools();
         r.tool_choice = "auto";
       }},
      {"malformed and deep arguments",
       [](model::ChatRequest& r) {
         // Covers text that is not JSON, empty text, valid nested JSON with an escape, and 200
         // nested arrays. The first two must come out as {}.
         r.messages.push_back(with_calls("x", {{"c1", "{not json"},
                                               {"c2", ""},
                                               {"c3", R"({"a":[1,{"b":"\u00e9"}]})"},
                                               {"c4", std::string(200, '[') + std::string(200, ']')}}));
       }},
      {"every optional field",
       [](model::ChatRequest& r) {
         model::Message m = model::Message::assistant("answer", {});
         m.reasoning_content = "thinking <think>";
         m.name = "helper";
         r.messages.push_back(m);
         model::Message empty_calls = model::Message::assistant("", {});
         // An engaged but empty list of calls is a different state from no list at all, and the
         // writer has to treat it as the reference does.
         empty_calls.tool_calls.emplace();
         r.messages.push_back(empty_calls);
         // Only the role is set, so the optional fields stay at their defaults.
         model::Message bare;
         bare.role = "assistant";
         r.messages.push_back(bare);
         r.max_tokens = 4096;
         r.temperature = 0.7f;
       }},
      {"escapes and unicode",
       [](model::ChatRequest& r) {
         // The nul is appended as a char, because a string literal converted to std::string would
         // end at it. The bytes after it cover control characters and UTF-8 sequences of two,
         // three and four bytes, including the line separator U+2028.
         r.messages.push_back(model::Message::user(std::string("quote \" back \\ slash / nul ") + '\0' +
                                                   " bell \x07 del \x7f \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\r\n"));
       }},
      {"non-finite temperature, no stream flag", [](model::ChatRequest& r) { r.temperature = INFINITY; }},
      {"stream flag false", [](model::ChatRequest& r) { r.stream = false; }},
      {"no tools, choice none",
       [](model::ChatRequest& r) {
         r.tool_choice = "none";
         // Zero is a set temperature and must be written; a test on the value instead of on the
         // optional would lose it.
         r.temperature = 0.0f;
       }},
  };
}

// Eight cases by two replay flags by two effort settings give 32 combinations, each with its own
// provider that serves both profiles in turn. The second profile therefore meets a provider that
// has already written bodies for the first.
TEST(RequestBody, SortedBodiesMatchTheValueTreeBuilderOverATableOfHistories) {
  ModelContextProfile legacy;
  ModelContextProfile preserving;
  preserving.reasoning_history = kernel::ports::ReasoningHistory::preserve_and_replay;
  for (const BodyCase& c : body_cases()) {
    for (const bool replay : {false, true}) {
      for (const auto& effort : {std::optional<std::string>(), std::optional<std::string>("high")}) {
        SCOPED_TRACE(c.name + (replay ? " replay" : "") + (effort ? " effort" : ""));
        model::ChatRequest request = hi_request();
        c.shape(request);
        request.replay_reasoning = replay;
        auto provider = make_provider("http://127.0.0.1:9/v1");
        provider->with_reasoning_effort(effort);
        for (const ModelContextProfile* profile : {&legacy, &preserving}) {
          // Twice each: the second body reuses what the first one wrote.
          for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(provider->serialize_stream_chat_request(request, *profile).value(),
                      value_tree_body(request, *profile, effort, /*stream=*/true));
          }
          // Without a preserving profile or an effort, the plain body goes out in kernel key order
          // and could not equal the sorted reference. Streaming bodies are sorted in every
          // combination, so they are compared without this condition.
          if (profile->preserves_reasoning_history() || effort) {
            EXPECT_EQ(provider->serialize_chat_request(request, *profile).value(),
                      value_tree_body(request, *profile, effort, /*stream=*/false));
          }
        }
      }
    }
  }
}

// The requests of one session with one client: the history grows, its oldest exchanges are dropped,
// messages change in place, and two requests of another history come in between.
TEST(RequestBody, SuccessiveRequestsOfASessionMatchTheValueTreeBuilder) {
  auto provider = make_provider("http://127.0.0.1:9/v1");
  const ModelContextProfile legacy;
  model::ChatRequest request = hi_request();
  // The system prompt takes index 0 and the user message index 1, so the exchanges start at index
  // 2. The erase and the edit by index further down rely on that.
  request.messages.insert(request.messages.begin(), model::Message::system("system prompt"));
  request.tools = sample_tools();
  auto expect_same = [&](const model::ChatRequest& r, const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(provider->serialize_stream_chat_request(r, legacy).value(), value_tree_body(r, legacy, {}, true));
  };
  // Each step adds a call and its result and compares at once. After 30 steps there are 62
  // messages.
  for (int step = 0; step < 30; ++step) {
    const std::string id = "call_" + std::to_string(step);
    request.messages.push_back(with_calls("", {{id, R"({"path": "a.txt"})"}}));
    request.messages.push_back(model::Message::tool(id, "read_file", "line " + std::to_string(step) + "\n"));
    expect_same(request, "step " + std::to_string(step));
  }

  // The oldest ten exchanges dropped after the first user message, as a context strategy does.
  request.messages.erase(request.messages.begin() + 2, request.messages.begin() + 22);
  // Twenty messages went, from index 2 up to but not including 22. That leaves 42, and index 2 now
  // holds the call of step 10.
  expect_same(request, "front dropped");

  // A message changed in its middle only: same length, same ends.
  std::string long_text(100, 'a');
  request.messages.push_back(model::Message::tool("call_x", "read_file", long_text));
  expect_same(request, "long result");
  request.messages.back().content->at(50) = 'b';
  // Recognising an earlier message by its length or its ends would bring back the old text here.
  expect_same(request, "changed in the middle");

  // The same message twice, then one call's arguments turned malformed.
  request.messages.push_back(request.messages.back());
  expect_same(request, "repeated message");
  (*request.messages[2].tool_calls)[0].function.arguments = "{oops";
  // The edited message lies near the front, with unchanged ones after it. Its arguments no longer
  // parse, so {} is expected in their place.
  expect_same(request, "malformed arguments");

  // Another session's request between two of this one, then the tools changed as written only.
  model::ChatRequest other = hi_request("other");
  other.messages.push_back(model::Message::assistant("hello", {}));
  expect_same(other, "another history");
  expect_same(request, "back to the session");
  request.tools[1].function.parameters["properties"]["n"] = nlohmann::json{{"default", 1}};
  expect_same(request, "tools with 1");
  // nlohmann::json compares 1 and 1.0 as equal, yet writes them differently. Tools compared by
  // value would look unchanged, and the text with 1 would be sent again.
  request.tools[1].function.parameters["properties"]["n"] = nlohmann::json{{"default", 1.0}};
  expect_same(request, "tools with 1.0");
}

TEST(RequestBody, InvalidUtf8FailsThatRequestOnly) {
  auto provider = make_provider("http://127.0.0.1:9/v1");
  const ModelContextProfile legacy;
  model::ChatRequest request = hi_request();
  request.messages.push_back(model::Message::assistant("fine", {}));
  // A good body comes first, so the refusals below meet a provider that has already written this
  // history.
  ASSERT_TRUE(provider->serialize_stream_chat_request(request, legacy).has_value());

  model::ChatRequest bad = request;
  // The byte 0xff cannot occur anywhere in valid UTF-8.
  bad.messages.push_back(model::Message::user("bad \xff byte"));
  auto refused = provider->serialize_stream_chat_request(bad, legacy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "internal: serialize chat request: string is not valid UTF-8");

  model::ChatRequest bad_tool = request;
  bad_tool.tools = sample_tools();
  // 0xc3 opens a two-byte sequence that never gets its second byte, so a truncated character in a
  // tool must be refused as well.
  bad_tool.tools[0].function.description = "\xc3";
  EXPECT_FALSE(provider->serialize_stream_chat_request(bad_tool, legacy).has_value());

  // Extends the good history after two refusals. The body must still match the reference, so
  // nothing of the refused requests may remain in the provider.
  request.messages.push_back(model::Message::user(""));
  EXPECT_EQ(provider->serialize_stream_chat_request(request, legacy).value(),
            value_tree_body(request, legacy, {}, true));
}

}  // namespace
}  // namespace mirvak::adapters::openai_compat::testing
