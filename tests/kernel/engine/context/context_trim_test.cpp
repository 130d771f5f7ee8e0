/*
 * Pins down how a chat history is priced in tokens, checked for well-formed tool exchanges, split
 * into units and cut to a token limit. The pricing cases fix exact numbers, and the trimming cases
 * then build their limits from the same estimator, so a change in pricing moves both sides
 * together. Trimming works on whole units, which keeps an assistant's calls and their results
 * together. Most tests are tables or small literal histories whose expected indices depend on
 * message order, so inserting a message means recounting them.
 */
#include "kernel/engine/context/context_trim.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;

// Only the id varies, because it is what pairs a result with its call; the tool name and content
// are fixed filler.
Message result(std::string id) { return Message::tool(std::move(id), "read_file", "ok"); }

// The expected values fit three bytes per token for ordinary text and two for tool results,
// rounded up, plus 8 per message. Five bytes therefore cost 2 + 8 = 10 from a user but 3 + 8 = 11
// from a tool, while four bytes cost 10 in both.
TEST(TokenEstimate, MessagesByRoleAndToolCalls) {
  struct Case {
    Message message;
    std::uint64_t tokens;
  } cases[] = {
      {Message::user("abcd"), 10},
      {Message{"tool", "abcd"}, 10},
      {Message::user("abcde"), 10},
      {Message{"tool", "abcde"}, 11},
      // 3 + 8 + 4 + 2 call bytes plus 32 = 49 -> 25, plus 8; the empty content counts nothing.
      {Message{"assistant", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               std::vector<model::ToolCall>{{"abc", "function", {"read", "{}"}}}},
       33},
      {Message{"user"}, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_tokens(std::vector<Message>{c.message}), c.tokens) << c.message.role;
  }
  // An empty list costs nothing, so the estimate has no fixed charge outside the messages.
  EXPECT_EQ(estimate_tokens({}), 0u);
}

// The available share is four fifths of the tier, rounded down: 65536 * 4 / 5 = 52428.8 gives
// 52428.
TEST(TokenEstimate, TiersParseAndAvailableTokens) {
  EXPECT_EQ(available_tokens(BudgetTier::custom(40960)), 32768u);
  EXPECT_EQ(available_tokens(BudgetTier::named(BudgetTier::Kind::T64k)), 52428u);
  EXPECT_EQ(available_tokens(BudgetTier::named(BudgetTier::Kind::T16k)), 13107u);
  EXPECT_EQ(available_tokens(BudgetTier::named(BudgetTier::Kind::T256k)), 209715u);
  // Parsing does not report failure: unknown names, wrong case, missing digits, zero and values
  // past 32 bits all yield 32768. The largest 32-bit value is still accepted, and one more falls
  // back.
  struct Case {
    const char* text;
    std::uint32_t tokens;
  } cases[] = {{"Custom(40960)", 40960}, {"Custom(+7)", 7},
               {"Custom(0)", 32768},     {"custom(5)", 32768},
               {"T512k", 32768},         {"Custom(4294967296)", 32768},
               {"Custom()", 32768},      {"Custom(+)", 32768},
               {"T128k", 131072},        {"Custom(4294967295)", 4294967295u},
               {"t16k", 32768}};
  for (const auto& c : cases) EXPECT_EQ(BudgetTier::parse(c.text).tokens(), c.tokens) << c.text;
}

TEST(TokenEstimate, RequestOverhead) {
  // With no prompt and no tools only the array's 1 and the fixed 16 remain, so an empty prompt is
  // not charged the 8 of a message.
  EXPECT_EQ(estimate_request_overhead("", {}), 17u);
  // "abc" as a system message: 1 + 8 = 9, plus the empty array's 1 and 16.
  EXPECT_EQ(estimate_request_overhead("abc", {}), 26u);
  model::ToolDef def{{"t", "d", nlohmann::json::object()}};
  // {"type":"function","function":{"name":"t","description":"d","parameters":{}}} in an array: 80 bytes.
  EXPECT_EQ(estimate_request_overhead("", std::vector<model::ToolDef>{def}), 27u + 8u + 16u);
}

// Results may arrive in any order, but each id must be answered exactly once before another kind
// of message follows. An unfinished exchange is reported at the assistant message that opened it,
// not where it was interrupted. Ids need to be unique only within one assistant message, so "a"
// may be used again after its exchange is complete.
TEST(ToolProtocol, FirstViolationIsReported) {
  const Message user = Message::user("u");
  struct Case {
    std::vector<Message> messages;
    const char* error;  // nullptr: valid
  } cases[] = {
      {{testing::assistant_calls({"a", "b"}), result("b"), result("a")}, nullptr},
      {{testing::assistant_calls({"a", "b"}), result("a"), result("a")},
       "unknown or duplicate tool result at message 2"},
      {{testing::assistant_calls({"a", "b"}), result("a"), user}, "incomplete tool exchange at message 0"},
      {{result("a")}, "orphan tool result at message 0"},
      {{Message{"user", "x", std::nullopt, std::nullopt, std::nullopt, std::vector{testing::call("a")}}, result("a")},
       "tool calls must belong to an assistant message at 0"},
      {{user, testing::assistant_calls({"a", "a"})}, "duplicate or empty tool call id at message 1"},
      {{testing::assistant_calls({""})}, "duplicate or empty tool call id at message 0"},
      {{testing::assistant_calls({"a"}), Message{"tool", "r"}}, "tool result without call id at message 1"},
      {{testing::assistant_calls({"a"}), result("")}, "unknown or duplicate tool result at message 1"},
      {{testing::assistant_calls({"a"}), result("a"), testing::assistant_calls({"a"}), result("a")}, nullptr},
      {{testing::assistant_calls({"a"}), result("a"), result("z")}, "unknown or duplicate tool result at message 2"},
      {{user, Message::assistant("done", {})}, nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = validate_tool_protocol(cases[i].messages);
    if (cases[i].error == nullptr) {
      // The streamed text is evaluated only when the assertion fails, which is when an error
      // exists to read.
      EXPECT_TRUE(got.has_value()) << i << ": " << got.error();
    } else {
      // This has to be an ASSERT, since the next line reads error(), which requires that no value
      // is held.
      ASSERT_FALSE(got.has_value()) << i;
      EXPECT_EQ(got.error(), cases[i].error) << i;
    }
    // The same verdict over messages held elsewhere.
    std::vector<const Message*> held;
    // The pointers refer to the table's own elements, which stay in place while both verdicts are
    // compared.
    for (const auto& m : cases[i].messages) held.push_back(&m);
    EXPECT_EQ(validate_tool_protocol(held), got) << i;
  }
}

TEST(ContextUnits, GroupByRoleAndAdjacency) {
  std::vector<Message> m{Message::user("u"), testing::assistant_calls({"a", "b"}),
                         result("a"),        result("b"),
                         Message::user("v"), result("x"),
                         result("y")};
  using V = std::vector<std::size_t>;
  // Asking from the call or from one of its results gives the same unit, so callers may start at
  // any member.
  EXPECT_EQ(context_unit_indices(m, 1), (V{1, 2, 3}));
  EXPECT_EQ(context_unit_indices(m, 3), (V{1, 2, 3}));
  EXPECT_EQ(context_unit_indices(m, 0), (V{0}));
  // A tool result after a message without calls is a unit of its own.
  EXPECT_EQ(context_unit_indices(m, 5), (V{5}));
  // Two adjacent results without a call are not merged either.
  EXPECT_EQ(context_unit_indices(m, 6), (V{6}));
}

TEST(ContextTrim, FittingListIsUnchanged) {
  std::vector<Message> m{Message::system("s"), Message::user("u"), Message::assistant("a", {})};
  auto out = trim_to_budget({BudgetTier(), m, {}, 2, false}, 1000);
  EXPECT_EQ(out.kept, m);
  EXPECT_EQ(out.dropped, 0u);
  // An empty history fits even a limit of zero.
  EXPECT_EQ(trim_to_budget({BudgetTier(), {}, {}, 0, false}, 0).dropped, 0u);
}

TEST(ContextTrim, DropsOldestLeastImportantUnitsFirst) {
  const std::string big(300, 'x');
  std::vector<Message> m{Message::user("first"),
                         Message::assistant(big, {}),
                         testing::assistant_calls({"a"}),
                         Message::tool("a", "read_file", big),
                         Message::user(big),
                         Message::assistant("last", {})};
  // Budget that fits after dropping the old assistant answer and the tool exchange.
  const auto full = estimate_tokens(m);
  // The limit equals the estimate of the three survivors, so this also checks that an exact fit is
  // accepted. It relies on the estimate being a plain sum over messages.
  const auto without = full - estimate_tokens(std::vector<Message>{m[1], m[2], m[3]});
  auto out = trim_to_budget({BudgetTier(), m, {}, 1, false}, without);
  // The count is in messages, not units: one answer plus a call and its result make 3.
  EXPECT_EQ(out.dropped, 3u);
  EXPECT_EQ(out.kept, (std::vector<Message>{m[0], m[4], m[5]}));
}

TEST(ContextTrim, ProtectedUnitsStayAndFallbackKeepsSystemMessages) {
  const std::string big(600, 'x');
  std::vector<Message> m{Message::system(big),
                         Message::user("first"),
                         testing::assistant_calls({"a"}),
                         Message::tool("a", "read_file", big),
                         Message::user(big),
                         Message::assistant(big, {})};
  // Only the call's index is protected; its result at 3 must survive through the unit they share.
  const std::size_t protect[] = {2};
  auto out = trim_to_budget({BudgetTier(), m, protect, 0, false}, 1);
  // Nothing fits: the fallback returns the system message, the first user message and the
  // protected exchange with its result.
  EXPECT_EQ(out.kept, (std::vector<Message>{m[0], m[1], m[2], m[3]}));
  // The two losses are the later user message and the final answer, so being newest does not save
  // a message here. What is kept still exceeds the limit of 1.
  EXPECT_EQ(out.dropped, 2u);
}

TEST(ContextTrim, RecencyAndTaskMessagesOutrankOlderOnes) {
  // 12 messages with assistants at 3, 7 and 9: recency 2 makes 7..11 class 3, older ones go first.
  std::vector<Message> m;
  for (int i = 0; i < 12; ++i) {
    const bool assistant = i == 3 || i == 7 || i == 9;
    m.push_back(assistant ? Message::assistant(std::string(30, 'a'), {}) : Message::user(std::string(30, 'u')));
  }
  // Thirty bytes cost 10 + 8 = 18, so the limit below is 108.
  const auto per = estimate_tokens(std::vector<Message>{m[0]});
  // Room for 1 + 5 messages: the first user and the recent run from 7.
  auto out = trim_to_budget({BudgetTier(), m, {}, 2, false}, per * 6);
  // The six lost messages are 1 to 6, everything between the first user message and the recent
  // run.
  EXPECT_EQ(out.dropped, 6u);
  EXPECT_EQ(out.kept.front(), m[0]);
  EXPECT_EQ(out.kept.size(), 6u);

  // A task message keeps itself and everything after it above plain history.
  std::vector<Message> t{Message::user("go"), Message::user(std::string(30, 'o')),
                         Message::tool("c", "task_create", "ok"), Message::user(std::string(30, 'p'))};
  // One token short forces a single drop. With recency 0 and the last flag set, the message at 1
  // goes because it is the only one before the task message that is not the first user message.
  auto kept = trim_to_budget({BudgetTier(), t, {}, 0, true}, estimate_tokens(t) - 1);
  EXPECT_EQ(kept.kept, (std::vector<Message>{t[0], t[2], t[3]}));
}

}  // namespace
}  // namespace mirvak::kernel::engine
