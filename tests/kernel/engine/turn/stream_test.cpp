// Folding streamed deltas, tool-call id normalisation and the output-limit check.
#include "kernel/engine/turn/stream.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::engine {
namespace {

ports::ResponseDelta fragment(std::uint32_t index, std::optional<std::string> id, std::optional<std::string> name,
                              std::optional<std::string> args) {
  ports::ResponseDelta d;
  ports::ToolCallDelta call;
  call.index = index;
  call.id = std::move(id);
  if (name || args) call.function = ports::ToolCallFunctionDelta{std::move(name), std::move(args)};
  d.tool_calls = std::vector<ports::ToolCallDelta>{call};
  return d;
}

TEST(StreamedChatBuilder, EmptyStreamGivesAChoiceWithNothing) {
  StreamedChatBuilder builder;
  auto response = std::move(builder).finish_with_usage("stream", "m");
  ASSERT_EQ(response.choices.size(), 1u);
  EXPECT_EQ(response.id, "stream");
  EXPECT_FALSE(response.choices[0].message.content);
  EXPECT_FALSE(response.choices[0].message.tool_calls);
  EXPECT_FALSE(response.choices[0].finish_reason);
}

TEST(StreamedChatBuilder, FoldsTextReasoningFragmentsUsageAndFinish) {
  StreamedChatBuilder builder;
  ports::ResponseDelta a;
  a.content = "Hel";
  a.reasoning_content = "think ";
  EXPECT_EQ(builder.push_delta(a), "Hel");
  ports::ResponseDelta b;
  b.content = "lo";
  b.reasoning_content = "more";
  b.finish_reason = "length";
  EXPECT_EQ(builder.push_delta(b), "lo");
  // A fragment at index 3 first makes slots 0 to 2, which stay empty and are dropped.
  EXPECT_EQ(builder.push_delta(fragment(3, "x", "read_", "{\"pa")), "");
  builder.push_delta(fragment(3, std::nullopt, "file", "th\":1}"));
  builder.push_delta(fragment(1, std::nullopt, "no_id", "{}"));            // never gets an id: dropped
  builder.push_delta(fragment(2, "only-id", std::nullopt, std::nullopt));  // no function part: dropped
  ports::ResponseDelta usage;
  usage.usage = model::TokenUsage{10, 5, 15, std::nullopt};
  builder.push_delta(usage);

  auto response = std::move(builder).finish_with_usage("stream", "m");
  const auto& message = response.choices[0].message;
  EXPECT_EQ(message.content, "Hello");
  EXPECT_EQ(message.reasoning_content, "think more");
  ASSERT_TRUE(message.tool_calls);
  ASSERT_EQ(message.tool_calls->size(), 1u);
  EXPECT_EQ((*message.tool_calls)[0].id, "x");
  EXPECT_EQ((*message.tool_calls)[0].type, "function");
  EXPECT_EQ((*message.tool_calls)[0].function.name, "read_file");
  EXPECT_EQ((*message.tool_calls)[0].function.arguments, "{\"path\":1}");
  EXPECT_EQ(response.choices[0].finish_reason, "length");
  EXPECT_EQ(builder.usage()->total_tokens, 15u);
}

// The slot list follows the index the server sends; an absurd index is a malformed reply, refused
// before anything grows (one fragment with index 4294967295 used to exhaust the machine's memory).
TEST(StreamedChatBuilder, ToolCallIndexAtOrAboveTheBoundIsAMalformedReply) {
  StreamedChatBuilder builder;
  ASSERT_TRUE(builder.push_delta(fragment(kMaxStreamedToolCalls - 1, "last", "read_file", "{}")));
  for (std::uint32_t index : {kMaxStreamedToolCalls, 50'000'000u, 4'294'967'295u}) {
    auto bad = fragment(index, "x", "bash", "{}");
    bad.content = "text beside the bad fragment";
    auto pushed = builder.push_delta(bad);
    ASSERT_FALSE(pushed) << index;
    EXPECT_EQ(pushed.error().kind(), ports::LlmError::Kind::Permanent);
    EXPECT_FALSE(pushed.error().is_retriable());
    EXPECT_EQ(pushed.error().detail(),
              "malformed reply: tool call index " + std::to_string(index) + " is not below 1024");
  }
  // Nothing of a refused delta was folded in.
  auto response = std::move(builder).finish_with_usage("stream", "m");
  EXPECT_FALSE(response.choices[0].message.content);
  ASSERT_TRUE(response.choices[0].message.tool_calls);
  EXPECT_EQ(response.choices[0].message.tool_calls->size(), 1u);
}

// A model that never stops streaming must not take the machine's memory: text, reasoning and tool
// arguments count together towards one bound of 64 MiB, and the delta that would cross it is refused
// whole, leaving what came before.
TEST(StreamedChatBuilder, AReplyPastSixtyFourMebibytesIsAMalformedReply) {
  constexpr std::size_t kBound = std::size_t{64} << 20;
  const std::string mib(std::size_t{1} << 20, 'x');
  struct Case {
    const char* name;
    ports::ResponseDelta (*delta)(const std::string&);
  };
  const Case cases[] = {
      {"content",
       [](const std::string& s) {
         ports::ResponseDelta d;
         d.content = s;
         return d;
       }},
      {"reasoning",
       [](const std::string& s) {
         ports::ResponseDelta d;
         d.reasoning_content = s;
         return d;
       }},
      {"tool arguments", [](const std::string& s) { return fragment(0, std::nullopt, std::nullopt, s); }},
  };
  for (const auto& c : cases) {
    StreamedChatBuilder builder;
    // Some text and a tool call's id and name first: everything held counts.
    ports::ResponseDelta text;
    text.content = "head ";
    ASSERT_TRUE(builder.push_delta(text)) << c.name;
    ASSERT_TRUE(builder.push_delta(fragment(0, "c", "write_file", "")));
    std::size_t held = 5 + 1 + 10;
    while (held + mib.size() <= kBound) {
      ASSERT_TRUE(builder.push_delta(c.delta(mib))) << c.name << " at " << held;
      held += mib.size();
    }
    ASSERT_TRUE(builder.push_delta(c.delta(std::string(kBound - held, 'y'))))
        << c.name << ": a reply of exactly 64 MiB is whole";
    auto over = builder.push_delta(c.delta("z"));
    ASSERT_FALSE(over) << c.name;
    EXPECT_EQ(over.error().kind(), ports::LlmError::Kind::Permanent);
    EXPECT_EQ(over.error().detail(),
              "malformed reply: the streamed reply exceeds its bound of 67108864 bytes (64 MiB)");
    // The refused delta changed nothing.
    auto response = std::move(builder).finish_with_usage("stream", "m");
    const auto& message = response.choices[0].message;
    std::size_t total = message.content.value_or("").size() + message.reasoning_content.value_or("").size();
    for (const auto& call : message.tool_calls.value()) total += call.function.arguments.size();
    EXPECT_EQ(total + 1 + 10, kBound) << c.name;
  }
}

// Argument fragments are appended where they are held: one fragment at a time, a long argument
// stays linear (a copy of all before for every fragment took minutes for a few MiB).
// Each text delta is an event of the log and a piece of the transcript: past its own bound of deltas the
// reply is malformed, however little text it holds. Deltas without text (reasoning, tool fragments,
// the finish) write nothing and do not count.
TEST(StreamedChatBuilder, TextDeltasPastTheirBoundAreAMalformedReply) {
  StreamedChatBuilder builder;
  ports::ResponseDelta one;
  one.content = "x";
  ports::ResponseDelta thinking;
  thinking.reasoning_content = "y";
  ports::ResponseDelta empty;
  empty.content = "";
  for (std::size_t i = 0; i < kMaxStreamedTextDeltas; ++i) {
    ASSERT_TRUE(builder.push_delta(one)) << i;
    if (i % 1024 == 0) {
      ASSERT_TRUE(builder.push_delta(thinking)) << i;
      ASSERT_TRUE(builder.push_delta(empty)) << i;
    }
  }
  EXPECT_TRUE(builder.push_delta(thinking));
  auto over = builder.push_delta(one);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ports::LlmError::Kind::Permanent);
  EXPECT_EQ(over.error().detail(), "malformed reply: the streamed reply exceeds its bound of 131072 text deltas");
  auto response = std::move(builder).finish_with_usage("stream", "m");
  EXPECT_EQ(response.choices[0].message.content.value_or("").size(), kMaxStreamedTextDeltas)
      << "the refused delta changed nothing";
}

TEST(StreamedChatBuilder, ManySmallArgumentFragmentsFoldInOrder) {
  StreamedChatBuilder builder;
  ASSERT_TRUE(builder.push_delta(fragment(0, "c", "write_", "")));
  ASSERT_TRUE(builder.push_delta(fragment(0, std::nullopt, "file", "")));
  std::string expected;
  for (int i = 0; i < 200'000; ++i) {
    const std::string piece = std::to_string(i % 10);
    expected += piece;
    ASSERT_TRUE(builder.push_delta(fragment(0, std::nullopt, std::nullopt, piece)));
  }
  auto response = std::move(builder).finish_with_usage("stream", "m");
  const auto& calls = *response.choices[0].message.tool_calls;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function.name, "write_file");
  EXPECT_EQ(calls[0].function.arguments, expected);
}

TEST(NormalizeToolCallIds, UsesChoiceIndexPositionAndCallPosition) {
  model::ChatResponse response;
  for (std::uint32_t c = 0; c < 2; ++c) {
    model::Choice choice;
    choice.index = c + 7;
    choice.message.tool_calls =
        std::vector<model::ToolCall>{{"a", "function", {"t", "{}"}}, {"b", "function", {"t", "{}"}}};
    response.choices.push_back(choice);
  }
  normalize_tool_call_ids(response, "att");
  EXPECT_EQ((*response.choices[0].message.tool_calls)[0].id, "mirvak-att-7-0-0");
  EXPECT_EQ((*response.choices[0].message.tool_calls)[1].id, "mirvak-att-7-0-1");
  EXPECT_EQ((*response.choices[1].message.tool_calls)[0].id, "mirvak-att-8-1-0");
  EXPECT_EQ((*response.choices[1].message.tool_calls)[1].id, "mirvak-att-8-1-1");
}

TEST(ResponseHitOutputLimit, FinishReasonWinsElseUsageAgainstTheKnownMaximum) {
  auto with_finish = [](std::optional<std::string> finish) {
    model::ChatResponse r;
    model::Choice c;
    c.finish_reason = std::move(finish);
    r.choices.push_back(c);
    return r;
  };
  const model::TokenUsage used{1, 100, 101, std::nullopt};
  EXPECT_TRUE(response_hit_output_limit(with_finish("length"), std::nullopt, std::nullopt));
  EXPECT_FALSE(response_hit_output_limit(with_finish("stop"), used, 50));
  EXPECT_TRUE(response_hit_output_limit(with_finish(std::nullopt), used, 100));
  EXPECT_FALSE(response_hit_output_limit(with_finish(std::nullopt), used, 101));
  EXPECT_FALSE(response_hit_output_limit(with_finish(std::nullopt), used, std::nullopt));
  EXPECT_FALSE(response_hit_output_limit(with_finish(std::nullopt), std::nullopt, 1));
}

}  // namespace
}  // namespace mirvak::kernel::engine
