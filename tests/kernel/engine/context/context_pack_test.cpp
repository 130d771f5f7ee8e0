// The fixed-window strategies: whole-unit drops, locked messages, the budget edge and refusals.
#include "kernel/engine/context/context_pack.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/context/context_fixture.hpp"
#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/engine/context/null_ports.hpp"
#include "kernel/engine/context/success_fixed_window.hpp"
#include "kernel/engine/context/token_estimate.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;

const FixedWindowSpec k64{kSuccess64kId, kSuccess64kDigest, 65536, 52428};
const FixedWindowSpec k40{kSuccess40kId, kSuccess40kDigest, 40960, 32768};

std::uint64_t estimate(std::span<const Message> m) { return estimate_tokens(m); }

Message assistant_with_calls(std::vector<std::string> ids) {
  std::vector<model::ToolCall> calls;
  for (auto& id : ids) calls.push_back({id, "function", {"read_file", "{}"}});
  return Message::assistant("", std::move(calls));
}

using testing::sized;

TEST(FixedWindowPack, EmptyHistoryFitsWithABoundReport) {
  auto pack = pack_fixed_window(k64, {}, estimate);
  ASSERT_TRUE(pack);
  EXPECT_TRUE(pack->messages.empty());
  ASSERT_TRUE(pack->report);
  EXPECT_EQ(pack->report->source_tokens, 0u);
  EXPECT_EQ(pack->report->kept_tokens, 0u);
  EXPECT_EQ(pack->report->strategy_digest, kSuccess64kDigest);
  EXPECT_TRUE(pack->report->strategy_digest_bound);
  EXPECT_EQ(pack->report->window_tokens, 65536u);
  EXPECT_EQ(pack->report->request_budget_tokens, 52428u);
  EXPECT_EQ(pack->report->effective_request_budget_tokens, 52428u);
  EXPECT_FALSE(pack->report->decision);
}

TEST(FixedWindowPack, DropsTheOldestToolExchangeAsOneUnit) {
  std::vector<Message> history{Message::user("first"), assistant_with_calls({"a", "b"}),
                               Message::tool("a", "read_file", std::string(30000, 'r')),
                               Message::tool("b", "read_file", std::string(30000, 'r')), sized("user", 30000)};
  ASSERT_GT(estimate(history), 52428u);
  auto pack = pack_fixed_window(k64, history, estimate);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->report->dropped_unit_ids, std::vector<std::string>{"tool-exchange:a,b"});
  ASSERT_EQ(pack->messages.size(), 2u);
  EXPECT_EQ(pack->messages[0].content, "first");
  EXPECT_EQ(pack->report->dropped_messages, 3u);
  EXPECT_EQ(pack->report->source_tokens, estimate(history));
  EXPECT_EQ(pack->report->kept_tokens, estimate(pack->messages));
}

TEST(FixedWindowPack, LockedMessagesStayAndPlainMessagesAreNamedByPosition) {
  std::vector<Message> history{sized("user", 20000), Message::system("mid"), sized("assistant", 20000),
                               sized("user", 20000), sized("assistant", 100)};
  auto pack = pack_fixed_window(k64, history, estimate);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->report->dropped_unit_ids, std::vector<std::string>{"message:2:assistant"});
  ASSERT_EQ(pack->messages.size(), 4u);
  EXPECT_EQ(pack->messages[1].role, "system");

  std::vector<Message> more{sized("user", 20000), sized("assistant", 9), sized("assistant", 9),
                            sized("user", 20000), sized("user", 20000),  sized("assistant", 9)};
  auto second = pack_fixed_window(k64, more, estimate);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->report->dropped_unit_ids,
            (std::vector<std::string>{"message:1:assistant", "message:2:assistant", "message:3:user"}));
}

TEST(FixedWindowPack, RefusesWhenOnlyTheNewestExchangeIsLeft) {
  std::vector<Message> history{Message::user("first"), sized("assistant", 60000)};
  auto pack = pack_fixed_window(k64, history, estimate);
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error().to_string(),
            "config: context strategy success-64k-v1 cannot fit its locked request and newest complete exchange "
            "within 52428 tokens");
}

TEST(FixedWindowPack, FortyKKeepsExactlyTheBudgetAndDropsOneTokenMore) {
  auto history = [](std::uint64_t middle) {
    return std::vector<Message>{sized("user", 9), sized("assistant", middle), sized("user", 9)};
  };
  auto whole = pack_fixed_window(k40, history(32750), estimate);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->report->source_tokens, 32768u);
  EXPECT_TRUE(whole->report->dropped_unit_ids.empty());
  auto cut = pack_fixed_window(k40, history(32751), estimate);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->report->dropped_unit_ids, std::vector<std::string>{"message:1:assistant"});
}

TEST(FixedWindowStrategies, ExactHistoryRefusesAnIncompleteHistoryEvenWhenItFits) {
  auto session = testing::new_session();
  session->record_integrity_failure("lost a line");
  auto pack = Success40kExactHistoryContextManager().build_pack_unchecked(*session);
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error().to_string(),
            "config: context strategy success-40k-exact-history-v1 requires complete typed history");
  // The null manager sends whatever the model view holds, with no report.
  auto null_pack = NullContextManager().build_pack_unchecked(*testing::new_session());
  ASSERT_TRUE(null_pack);
  EXPECT_FALSE(null_pack->report);
  auto default_pack = Success64kContextManager().build_pack_unchecked(*testing::new_session());
  ASSERT_TRUE(default_pack);
  EXPECT_EQ(default_pack->report->strategy_id, "success-64k-v1");
}

}  // namespace
}  // namespace mirvak::kernel::engine
