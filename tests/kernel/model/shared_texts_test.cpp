// A shared list of texts is written, read and compared exactly as the list of texts it stands for.
#include "kernel/model/shared_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kernel/json/json.hpp"
#include "kernel/model/event.hpp"

namespace mirvak::kernel::model {
namespace {

using Texts = std::vector<std::string>;

TEST(SharedTexts, WritesAndReadsAsTheListOfTexts) {
  const Texts cases[] = {
      {},
      {"tool-exchange:call_1"},
      {"message:0:user", "tool-exchange:a,b", ""},
      {"quote \" backslash \\ newline \n tab \t", std::string("nul \0 bell \x07", 12), "\xc3\xa9 \xe2\x82\xac \x7f /"},
  };
  for (const Texts& texts : cases) {
    const SharedTexts shared(texts);
    const auto as_list = json::to_json(texts);
    ASSERT_TRUE(as_list.has_value());
    // Twice: the second write uses the form the first one made.
    for (int write = 0; write < 2; ++write) EXPECT_EQ(json::to_json(shared).value_or("?"), *as_list);
    const SharedTexts copy = shared;
    EXPECT_EQ(json::to_json(copy).value_or("?"), *as_list);
    auto back = json::from_json<SharedTexts>(*as_list);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, texts);
    EXPECT_EQ(*back, shared);
    EXPECT_EQ(back->size(), texts.size());
  }
  EXPECT_FALSE(SharedTexts({"a"}) == SharedTexts({"b"}));
  EXPECT_FALSE(SharedTexts({"a"}) == SharedTexts());
  EXPECT_FALSE(json::from_json<SharedTexts>(R"(["a",1])").has_value());
  EXPECT_FALSE(json::from_json<SharedTexts>(R"("a")").has_value());
}

// A text that is not UTF-8 fails the write as in the list itself, and is written lossily alike.
TEST(SharedTexts, TextThatIsNotUtf8FailsAsInTheList) {
  const Texts texts{"ok", "bad \xff byte"};
  const SharedTexts shared(texts);
  for (int write = 0; write < 2; ++write) {
    EXPECT_FALSE(json::to_json(shared).has_value());
    EXPECT_EQ(json::to_json_lossy(shared), json::to_json_lossy(texts));
  }
}

// Threads writing copies of one list at once all write the same text (the form is made once).
TEST(SharedTexts, CopiesWrittenOnSeveralThreadsAtOnce) {
  Texts texts;
  for (int i = 0; i < 2000; ++i) texts.push_back("tool-exchange:mirvak-" + std::to_string(i));
  const SharedTexts shared(texts);
  const std::string expected = *json::to_json(texts);
  std::vector<std::string> written(8);
  std::vector<std::thread> threads;
  for (auto& out : written) {
    threads.emplace_back([copy = shared, &out] { out = json::to_json(copy).value_or(""); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& out : written) EXPECT_EQ(out, expected);
}

// The budget event that carries a list writes the same line as one made from the plain list.
TEST(SharedTexts, BudgetEventLineHoldsTheListInFull) {
  events::ContextBudgetUpdated budget;
  budget.turn = 3;
  budget.dropped_group_ids = Texts{"tool-exchange:c1", "message:4:assistant"};
  ContextDecision decision;
  decision.pressure_dropped_unit_ids = Texts{"message:e0"};
  budget.decision = decision;
  const auto line = json::to_json(CoreEvent(budget));
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("dropped_group_ids":["tool-exchange:c1","message:4:assistant"])"), std::string::npos)
      << *line;
  EXPECT_NE(line->find(R"("pressure_dropped_unit_ids":["message:e0"])"), std::string::npos) << *line;
  auto back = json::from_json<CoreEvent>(*line);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, CoreEvent(budget));
}

}  // namespace
}  // namespace mirvak::kernel::model
