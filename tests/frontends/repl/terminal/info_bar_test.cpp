// The info bar: its composition and fitting to the width, and its live edits.
#include "frontends/repl/terminal/info_bar.hpp"

#include <gtest/gtest.h>

#include "frontends/repl/terminal/info_bar_edits.hpp"
#include "kernel/engine/session/session.hpp"

namespace mirvak::frontends::repl {
namespace {

using kernel::model::TaskItem;

constexpr const char* kSessionId = "0a1b2c3d-1111-4222-8333-444455556666";

InfoBarSnapshot base_snapshot() {
  InfoBarSnapshot snapshot;
  snapshot.state = "idle";
  snapshot.session_id = kSessionId;
  snapshot.context = ContextWindowSnapshot{12, 0, 0, 3, 0};
  snapshot.todos = TodoProgress{2, 1, 3, 4};
  snapshot.goal = "active:ship the REPL terminal layer today";
  return snapshot;
}

TEST(InfoBar, ComposedAndFittedToTheWidth) {
  struct Case {
    std::size_t width;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The goal takes what the state word and the session leave of 80 columns; it is cut only there.
      {80, "idle | session:0a1b2c3d | surface:main | goal:active:ship the REPL terminal laye"},
      // At 30 columns the suffix has 15: the surface fits, the goal does not.
      {30, "idle | session: | surface:main"},
      // Width 0 is unknown: nothing is cut or padded.
      {0,
       "idle | session:0a1b2c3d mode=yolo | turn:0 req:0 | ctx ~12tok / 3msgs / dropped 0msgs | tools:0 todos 2/6"
       " | surface:main | goal:active:ship the REPL terminal layer today"},
  };
  for (const auto& c : cases) {
    const std::string text = compose_info_bar_text(base_snapshot(), c.width);
    EXPECT_EQ(text, c.expected) << c.width;
    if (c.width != 0) {
      EXPECT_EQ(text.size(), c.width);
    }
  }
}

TEST(InfoBar, SuffixLimits) {
  auto snapshot = base_snapshot();
  // 80 columns less "idle | session:0a1b2c3d" leaves 57, more than half.
  EXPECT_EQ(render_info_bar_suffix(snapshot, 80), " | surface:main | goal:active:ship the REPL terminal laye");
  EXPECT_EQ(render_info_bar_suffix(snapshot, 80).size(), 57u);
  // A longer state word leaves less, but never less than half.
  snapshot.state = "awaiting reconciliation";
  EXPECT_EQ(render_info_bar_suffix(snapshot, 80).size(), 40u);
  snapshot.state = "idle";
  EXPECT_EQ(render_info_bar_suffix(snapshot, 30), " | surface:main");
  EXPECT_EQ(render_info_bar_suffix(snapshot, 10), " | surface");
  snapshot.goal.reset();
  snapshot.surface = "side";
  EXPECT_EQ(render_info_bar_suffix(snapshot, 80), " | surface:side");
}

TEST(InfoBar, ShortTextIsPaddedToTheWidthAfterTheSuffix) {
  InfoBarSnapshot snapshot;
  snapshot.session_id = "nodash";
  snapshot.surface = "side";
  EXPECT_EQ(compose_info_bar_text(snapshot, 120),
            "idle | session:nodash mode=yolo | turn:0 req:0 | ctx ~0tok / 0msgs / dropped 0msgs | tools:0 todos 0/0"
            " | surface:side   ");
}

TEST(InfoBar, StateWordsAndFigures) {
  struct Case {
    const char* what;
    std::string state;
    std::uint32_t turn;
    std::uint32_t requests;
    std::uint32_t tool_results;
    ContextWindowSnapshot context;
    std::string expected;
  };
  const ContextWindowSnapshot plain{12, 0, 0, 3, 0};
  const std::vector<Case> cases = {
      {"before any request", "idle", 0, 0, 0, plain,
       "idle | session:0a1b2c3d mode=yolo | turn:0 req:0 | ctx ~12tok / 3msgs / dropped 0msgs | tools:0 todos 2/6"},
      {"an empty state reads idle", "", 0, 0, 0, plain,
       "idle | session:0a1b2c3d mode=yolo | turn:0 req:0 | ctx ~12tok / 3msgs / dropped 0msgs | tools:0 todos 2/6"},
      {"during the first request", "running", 1, 1, 0, plain,
       "running | session:0a1b2c3d mode=yolo | turn:1 req:1 | ctx ~12tok / 3msgs / dropped 0msgs | tools:0 todos 2/6"},
      {"after the third turn's two requests with tools", "idle", 3, 2, 2, ContextWindowSnapshot{12, 1500, 20, 3, 1},
       "idle | session:0a1b2c3d mode=yolo | turn:3 req:2 | ctx in~1500tok out~20tok / 3msgs / dropped 1msgs"
       " | tools:2 todos 2/6"},
      {"awaiting reconciliation", "awaiting reconciliation", 0, 0, 0, plain,
       "awaiting reconciliation | session:0a1b2c3d mode=yolo | turn:0 req:0 | ctx ~12tok / 3msgs / dropped 0msgs"
       " | tools:0 todos 2/6"},
  };
  for (const auto& c : cases) {
    auto snapshot = base_snapshot();
    snapshot.state = c.state;
    snapshot.turn = c.turn;
    snapshot.requests = c.requests;
    snapshot.tool_results = c.tool_results;
    snapshot.context = c.context;
    EXPECT_EQ(render_info_bar(snapshot, 0), c.expected) << c.what;
  }
}

TEST(InfoBar, ContextTextHasTwoForms) {
  EXPECT_EQ((ContextWindowSnapshot{40, 0, 0, 5, 2}.render()), "ctx ~40tok / 5msgs / dropped 2msgs");
  EXPECT_EQ((ContextWindowSnapshot{40, 0, 7, 5, 2}.render()), "ctx in~0tok out~7tok / 5msgs / dropped 2msgs");
  EXPECT_EQ((ContextWindowSnapshot{40, 9, 0, 5, 2}.render()), "ctx in~9tok out~0tok / 5msgs / dropped 2msgs");
}

TEST(InfoBar, TodosCountInProgressOverTheOpenAndDone) {
  std::vector<TaskItem> tasks;
  const auto add = [&](const char* status, int count) {
    for (int i = 0; i < count; ++i) tasks.push_back(TaskItem{std::to_string(tasks.size()), "t", status});
  };
  add("in_progress", 2);
  add("pending", 1);
  add("completed", 3);
  add("deleted", 4);
  add("blocked", 5);  // not a task status: not counted
  const auto progress = TodoProgress::from_tasks(tasks);
  EXPECT_EQ(progress.deleted, 4u);
  EXPECT_EQ(progress.active_total(), "2/6");
}

TEST(InfoBar, ContextEstimateIsTheMessageTextOverFour) {
  auto session = kernel::engine::Session::new_session("s", "/work", kernel::engine::TaskStore::empty("s"), false);
  session.push_message_with_id(kernel::model::Message::user(std::string(41, 'a')), "m1");
  session.push_message_with_id(kernel::model::Message::user(std::string(3, 'b')), "m2");
  const auto snapshot = ContextWindowSnapshot::from_session(session, 7);
  EXPECT_EQ(snapshot.estimated_tokens, 11u);
  EXPECT_EQ(snapshot.messages, 2u);
  EXPECT_EQ(snapshot.render(), "ctx ~11tok / 2msgs / dropped 7msgs");
}

TEST(InfoBarEdits, StateWordFiguresAndTokens) {
  std::string text =
      "awaiting reconciliation | session:ab mode=yolo | turn:0 req:0 | ctx ~3tok / 1msgs / dropped 0msgs"
      " | tools:0 todos 0/0 | surface:main";
  replace_state_word(text, "running");
  replace_figure(text, "turn:", 1);
  replace_figure(text, "req:", 12);
  replace_figure(text, "tools:", 3);
  replace_context_tokens(text, 100, 8);
  EXPECT_EQ(text,
            "running | session:ab mode=yolo | turn:1 req:12 | ctx in~100tok out~8tok | tools:3 todos 0/0"
            " | surface:main");

  std::string no_digits = "idle | turn: req:x";
  replace_figure(no_digits, "turn:", 4);
  replace_figure(no_digits, "req:", 4);
  replace_figure(no_digits, "tools:", 4);
  EXPECT_EQ(no_digits, "idle | turn: req:x");

  std::string unknown_word = "busy | turn:0";
  replace_state_word(unknown_word, "idle");
  EXPECT_EQ(unknown_word, "busy | turn:0");

  std::string cut_before_tools = "idle | ctx ~3tok / 1msgs";
  replace_context_tokens(cut_before_tools, 1, 2);
  EXPECT_EQ(cut_before_tools, "idle | ctx in~1tok out~2tok");
}

TEST(InfoBarEdits, ActivitySegmentSitsBeforeTheSurface) {
  EXPECT_EQ(activity_segment({}), std::nullopt);
  EXPECT_EQ(activity_segment({"bash"}), "activity:tool bash running");
  EXPECT_EQ(activity_segment({"bash", "grep", "glob"}), "activity:tools bash running +2");

  std::string text = "idle | tools:0 todos 0/0 | surface:main   ";
  set_activity_segment(text, "activity:tool bash running");
  EXPECT_EQ(text, "idle | tools:0 todos 0/0 | activity:tool bash running | surface:main   ");
  set_activity_segment(text, "activity:tool grep running 3s");
  EXPECT_EQ(text, "idle | tools:0 todos 0/0 | activity:tool grep running 3s | surface:main   ");
  set_activity_segment(text, std::nullopt);
  EXPECT_EQ(text, "idle | tools:0 todos 0/0 | surface:main   ");

  std::string without_surface = "idle | tools:0   ";
  set_activity_segment(without_surface, "activity:tool bash running");
  EXPECT_EQ(without_surface, "idle | tools:0 | activity:tool bash running");
  set_activity_segment(without_surface, std::nullopt);
  EXPECT_EQ(without_surface, "idle | tools:0");
}

}  // namespace
}  // namespace mirvak::frontends::repl
