// The event-stream reader and the think-tag splitter on their own.
#include <gtest/gtest.h>

#include "adapters/openai_compat/reasoning.hpp"
#include "adapters/openai_compat/sse_reader.hpp"

namespace mirvak::adapters::openai_compat {
namespace {

// Cuts event streams and tagged text at awkward places and checks that the pieces come out whole.
// read_all shows the order a reader needs: feed a piece, take payloads until next has none, and
// call finish once after the last piece for a line that never got its line feed. A payload is a
// chunk, an end mark or an error, and content_of reduces it to text for comparison. Chunk parsing
// is also tested directly through parse_sse_data. The tag splitter keeps its state in an object
// passed to each call and has a finishing call of its own.
std::vector<SsePayload> read_all(SseEventReader& reader, const std::vector<std::string>& pieces) {
  std::vector<SsePayload> out;
  for (const auto& p : pieces) {
    reader.feed(p);
    while (auto payload = reader.next()) out.push_back(std::move(*payload));
  }
  if (auto last = reader.finish()) out.push_back(std::move(*last));
  return out;
}

std::string content_of(const SsePayload& p) {
  const auto* chunk = std::get_if<StreamChunk>(&p);
  return chunk && chunk->content ? *chunk->content : "<none>";
}

TEST(SseEventReader, LinesCommentsFieldsAndTheLastLineWithoutALineFeed) {
  SseEventReader reader;
  const std::string a = R"({"choices":[{"delta":{"content":"a"}}]})";
  const std::string b = R"({"choices":[{"delta":{"content":"b"}}]})";
  // Comment, event, id and retry lines must yield no payload, and data: counts with or without a
  // space after it. The second event is cut ten bytes into its JSON.
  auto out =
      read_all(reader, {": hi\r\nevent: x\r\nid: 1\r\nretry: 5\r\ndata:" + a + "\r\n\r\ndata: " + a.substr(0, 10),
                        a.substr(10) + "\n\ndata: " + b});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(content_of(out[0]), "a");
  EXPECT_EQ(content_of(out[1]), "b");
}

TEST(SseEventReader, DoneEndsAndCharactersSplitBetweenPiecesStayWhole) {
  SseEventReader reader;
  const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3\xB6\"}}]}\n";
  // Cuts between the two bytes of the character: the first piece ends with 0xC3 and the second
  // begins with 0xB6.
  const auto cut = line.find('\xC3') + 1;
  auto out = read_all(reader, {line.substr(0, cut), line.substr(cut) + "data: [DONE]\n"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(content_of(out[0]), "\xC3\xB6");
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(out[1]));
}

TEST(SseEventReader, ALineBeyondTheBoundIsAnError) {
  SseEventReader reader(64);
  // 106 bytes with no line feed. The error must come from next already, without waiting for the
  // line to end.
  reader.feed("data: " + std::string(100, 'x'));
  auto p = reader.next();
  ASSERT_TRUE(p);
  ASSERT_TRUE(std::holds_alternative<LlmError>(*p));
  EXPECT_EQ(std::get<LlmError>(*p).detail(), "SSE line exceeds 64 bytes");
  // Complete lines within the bound never trip it, however long the body.
  SseEventReader many(64);
  // Each line is 21 bytes, so 21000 are fed before next is first called. The bound of 64 applies
  // to a line, not to the total.
  for (int i = 0; i < 1000; ++i) many.feed(": keep-alive comment\n");
  EXPECT_FALSE(many.next());
  EXPECT_EQ(many.buffered(), 0u);
}

TEST(SseEventReader, UsageOnlyAndEmptyChunks) {
  const auto usage =
      parse_sse_data(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  ASSERT_TRUE(std::holds_alternative<StreamChunk>(usage));
  EXPECT_EQ(std::get<StreamChunk>(usage).usage->total_tokens, 3u);
  const auto empty = parse_sse_data(R"({"choices":[]})");
  ASSERT_TRUE(std::holds_alternative<LlmError>(empty));
  EXPECT_EQ(std::get<LlmError>(empty).detail(), "SSE chunk contained no choices or usage");
  // An error that is plain text falls through to the same message as an empty chunk.
  const auto not_envelope = parse_sse_data(R"({"error":"text"})");
  ASSERT_TRUE(std::holds_alternative<LlmError>(not_envelope));
  EXPECT_EQ(std::get<LlmError>(not_envelope).detail(), "SSE chunk contained no choices or usage");
}

TEST(ReasoningTags, SplittingAndFlushing) {
  // The first field of SplitText is content, the second reasoning. A possible start of a tag is
  // held back: "lo <thi" yields only "lo ", and the next piece completes the tag, so "plan" comes
  // out as reasoning while "</th" is held in turn.
  ReasoningTagSplitter s;
  std::vector<SplitText> parts;
  for (const char* piece : {"Hel", "lo <thi", "nk>plan</th", "ink> world"})
    parts.push_back(split_reasoning_tags(s, piece));
  EXPECT_EQ(parts[0], (SplitText{"Hel", ""}));
  EXPECT_EQ(parts[1], (SplitText{"lo ", ""}));
  EXPECT_EQ(parts[2], (SplitText{"", "plan"}));
  EXPECT_EQ(parts[3], (SplitText{" world", ""}));
  EXPECT_EQ(finish_reasoning_tags(s), (SplitText{"", ""}));

  ReasoningTagSplitter tail;
  EXPECT_EQ(split_reasoning_tags(tail, "x<thi"), (SplitText{"x", ""}));
  // An opening tag that never completes is not lost; the held text comes out at the end as
  // reasoning.
  EXPECT_EQ(finish_reasoning_tags(tail), (SplitText{"", "<thi"}));

  ReasoningTagSplitter stray;  // a closing tag outside a section is text
  EXPECT_EQ(split_reasoning_tags(stray, "a</think>b"), (SplitText{"a</think>b", ""}));

  kernel::model::ChatResponse response;
  response.choices.push_back({0, {"assistant", "<think>a</think>b", std::nullopt, std::nullopt}, std::nullopt});
  kernel::ports::ModelContextProfile tagged;
  tagged.reasoning_wire_format = kernel::ports::ReasoningWireFormat::tagged_content;
  // Normalizing edits the response in place, so a copy is used and the tagged original remains for
  // the second call.
  auto kept = response;
  normalize_buffered_reasoning(kept, tagged, true);
  EXPECT_EQ(kept.choices[0].message.content, "b");
  EXPECT_EQ(kept.choices[0].message.reasoning_content, "a");
  // With false the reasoning is dropped, but the tagged section must still leave the content.
  normalize_buffered_reasoning(response, tagged, false);
  EXPECT_EQ(response.choices[0].message.content, "b");
  EXPECT_FALSE(response.choices[0].message.reasoning_content);
}

}  // namespace
}  // namespace mirvak::adapters::openai_compat
