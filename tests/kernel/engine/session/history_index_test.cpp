// The history's index follows appends and evictions: entry ids, calls, results whose call is gone, and the
// routes results name.
#include "kernel/engine/session/history_index.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/session/session_state.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;

struct FollowedHistory {
  std::deque<ContextEntry> history;
  HistoryIndex index;
  void add(std::string id, Message message) {
    history.push_back({std::move(id), std::move(message)});
    index.added(history.back());
  }
  void evict(std::size_t first, std::size_t last) {
    index.evicting(history, first, last);
    history.erase(history.begin() + static_cast<std::ptrdiff_t>(first),
                  history.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  }
};

Message asked(const std::string& id) { return Message::assistant("", {{id, "function", {"bash", "{}"}}}); }
Message answered(const std::string& id, std::string text = "ok") { return Message::tool(id, "bash", std::move(text)); }

// A rejection of bash that sends the model to playwright_test first.
const std::string kDemand =
    R"({"category":"tool_route_required","rejected_tool":"bash","forbidden_tool":"bash","code":"use_owner",)"
    R"("owner_tool":"playwright_test","required_tool":"playwright_test","rejected_action":"shell_playwright",)"
    R"("instruction":"Run playwright_test instead."})";

std::vector<std::size_t> positions(const std::vector<IndexedRoute>& routes) {
  std::vector<std::size_t> out;
  for (const auto& r : routes) out.push_back(r.position);
  return out;
}

TEST(HistoryIndex, FollowsAppendsAndEvictions) {
  FollowedHistory f;
  f.add("u1", Message::user("go"));
  f.add("a1", asked("c1"));
  f.add("r1", answered("c1"));
  f.add("r0", answered("c0"));  // its call never came
  f.add("a2", asked("c2"));
  f.add("r2", answered("c2", kDemand));
  f.add("u2", Message::user("again"));
  f.add("r3", answered("c3"));  // answered before its call
  EXPECT_EQ(f.index.orphan_results(), 2u);
  f.add("a3", asked("c3"));
  EXPECT_EQ(f.index.orphan_results(), 1u);
  EXPECT_EQ(f.index.last_user(), 6u);
  EXPECT_EQ(positions(f.index.routes_from(0)), (std::vector<std::size_t>{5}));
  EXPECT_TRUE(f.index.routes_from(6).empty());

  // The first exchange leaves: its result stays answered by nobody, the orphan before it goes.
  f.evict(1, 3);
  EXPECT_FALSE(f.index.has_id("a1"));
  EXPECT_TRUE(f.index.has_id("u1"));
  EXPECT_EQ(f.index.calls_of("c1"), 0u);
  EXPECT_EQ(f.index.orphan_results(), 0u);
  EXPECT_EQ(f.index.position_of(f.history, "u2"), 3u);
  EXPECT_EQ(positions(f.index.routes_from(1)), (std::vector<std::size_t>{2}));
  // A call leaving before its result makes that result an orphan.
  f.evict(1, 1);
  EXPECT_EQ(f.index.orphan_results(), 1u);
  EXPECT_EQ(positions(f.index.routes_from(0)), (std::vector<std::size_t>{1}));
  f.evict(1, 1);
  EXPECT_EQ(f.index.orphan_results(), 0u);
  EXPECT_TRUE(f.index.routes_from(0).empty());

  // Under a repeated id the latest entry is found, and the earlier one once the latest leaves.
  f.add("u1", Message::user("twice"));
  EXPECT_EQ(f.index.position_of(f.history, "u1"), f.history.size() - 1);
  f.evict(f.history.size() - 1, f.history.size() - 1);
  EXPECT_EQ(f.index.position_of(f.history, "u1"), 0u);
  f.evict(0, 0);
  EXPECT_FALSE(f.index.has_id("u1"));
  EXPECT_EQ(f.index.last_user(), 0u);  // u2, now first
}

// A route is answered once its required tool has a later result in the history, and no longer when that
// result leaves.
TEST(HistoryIndex, ARouteIsAnsweredByALaterResultOfItsRequiredTool) {
  FollowedHistory f;
  auto ran = [&](const std::string& n) {
    f.add("a" + n, Message::assistant("", {{"p" + n, "function", {"playwright_test", "{}"}}}));
    f.add("r" + n, Message::tool("p" + n, "playwright_test", "ran"));
  };
  f.add("u1", Message::user("go"));
  ran("0");  // before the route: answers nothing
  f.add("a1", asked("c1"));
  f.add("r1", answered("c1", kDemand));
  f.add("a2", asked("c2"));
  f.add("r2", answered("c2"));
  auto answered_flags = [&] {
    std::vector<bool> out;
    for (const auto& r : f.index.routes_from(0)) out.push_back(r.answered);
    return out;
  };
  EXPECT_EQ(answered_flags(), (std::vector<bool>{false}));
  ran("3");
  EXPECT_EQ(answered_flags(), (std::vector<bool>{true}));
  f.add("r4", answered("c4", kDemand));  // a second demand, after the run
  EXPECT_EQ(positions(f.index.routes_from(0)), (std::vector<std::size_t>{4, 9}));
  EXPECT_EQ(answered_flags(), (std::vector<bool>{true, false}));
  f.evict(7, 8);  // the run leaves
  EXPECT_EQ(answered_flags(), (std::vector<bool>{false, false}));
  EXPECT_EQ(positions(f.index.routes_from(5)), (std::vector<std::size_t>{7}));
}

}  // namespace
}  // namespace mirvak::kernel::engine
