// The info bar: its composition and fitting to the width, and its live edits.
#include "frontends/repl/terminal/info_bar.hpp"

#include <gtest/gtest.h>

#include "frontends/repl/terminal/info_bar_edits.hpp"
#include "frontends/repl/terminal/text_columns.hpp"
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

TEST(InfoBar, TooWideABarLeavesOutWholeSegmentsTheLeastTellingFirst) {
  struct Case {
    std::size_t width;
    std::string expected;  // before the padding to the width
  };
  const std::vector<Case> cases = {
      // Width 0 is unknown: nothing is left out or padded.
      {0,
       "idle | session:0a1b2c3d mode=yolo | turn:0 req:0 | ctx ~12tok / 3msgs / dropped 0msgs | tools:0 todos 2/6"
       " | surface:main | goal:active:ship the REPL terminal layer today"},
      {200,
       "idle | session:0a1b2c3d mode=yolo | turn:0 req:0 | ctx ~12tok / 3msgs / dropped 0msgs | tools:0 todos 2/6"
       " | surface:main | goal:active:ship the REPL terminal layer today"},
      // The tools and todos go first, then "dropped 0msgs", the main surface, the session id (the mode stays),
      // the ctx figures (a count of dropped messages that is not 0 stays with them).
      {150,
       "idle | session:0a1b2c3d mode=yolo | turn:0 req:0 | ctx ~12tok / 3msgs / dropped 0msgs"
       " | surface:main | goal:active:ship the REPL terminal layer today"},
      // A dropped count of 0 tells nothing: it goes next.
      {140,
       "idle | session:0a1b2c3d mode=yolo | turn:0 req:0 | ctx ~12tok / 3msgs | surface:main"
       " | goal:active:ship the REPL terminal layer today"},
      {120,
       "idle | session:0a1b2c3d mode=yolo | turn:0 req:0 | ctx ~12tok / 3msgs"
       " | goal:active:ship the REPL terminal layer today"},
      {110, "idle | mode=yolo | turn:0 req:0 | ctx ~12tok / 3msgs | goal:active:ship the REPL terminal layer today"},
      {100, "idle | mode=yolo | turn:0 req:0 | goal:active:ship the REPL terminal layer today"},
      {80, "idle | mode=yolo | turn:0 req:0 | goal:active:ship the REPL terminal layer today"},
      // The goal is shortened while a useful part of it fits, then left out; the mode, then the turn.
      {60, "idle | mode=yolo | turn:0 req:0 | goal:active:ship the REPL\xE2\x80\xA6"},
      {40, "idle | mode=yolo | turn:0 req:0"},
      {20, "idle | turn:0 req:0"},
      {10, "idle"},
      // The state word alone is cut.
      {3, "idl"},
  };
  for (const auto& c : cases) {
    const std::string text = compose_info_bar_text(base_snapshot(), c.width);
    std::string expected = c.expected;
    const std::size_t columns = text_columns(c.expected);
    if (c.width > columns) expected.append(c.width - columns, ' ');
    EXPECT_EQ(text, expected) << c.width;
    if (c.width != 0) {
      EXPECT_EQ(text_columns(text), c.width);
    }
  }
}

TEST(InfoBar, FittingCountsColumnsAndKeepsTheGoalWhole) {
  auto snapshot = base_snapshot();
  snapshot.state = "awaiting reconciliation";
  // A goal's objective is outside text: a " | " in it is no segment, and wide characters take two columns.
  snapshot.goal = "active:\xE6\x97\xA5\xE6\x9C\xAC | surface:side";
  const std::string fitted = compose_info_bar_text(snapshot, 100);
  EXPECT_EQ(fitted,
            "awaiting reconciliation | mode=yolo | turn:0 req:0 | goal:active:\xE6\x97\xA5\xE6\x9C\xAC"
            " | surface:side                ");
  // Fitting a fitted text again changes nothing; a narrower window leaves out more.
  EXPECT_EQ(fit_info_bar(fitted, 100), fitted);
  EXPECT_EQ(fit_info_bar(fitted, 70),
            "awaiting reconciliation | mode=yolo | turn:0 req:0 | goal:active:\xE6\x97\xA5\xE6\x9C\xAC\xE2\x80\xA6");
  EXPECT_EQ(fit_info_bar(fitted, 60), "awaiting reconciliation | mode=yolo | turn:0 req:0          ");
  // The side chat is worth more than the ctx figures and the goal; the main surface is not.
  snapshot.state = "idle";
  snapshot.goal = "active:ship";
  snapshot.surface = "side";
  EXPECT_EQ(compose_info_bar_text(snapshot, 65), "idle | mode=yolo | turn:0 req:0 | surface:side | goal:active:ship");
  EXPECT_EQ(compose_info_bar_text(snapshot, 50), "idle | mode=yolo | turn:0 req:0 | surface:side    ");
  // Every segment but the state word can go.
  EXPECT_EQ(fit_info_bar("running | activity:tool bash running | goal:x", 8), "running ");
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

  // Without the tools figures (left out for the width) the ctx text still ends at its own segment.
  std::string without_tools = "idle | ctx ~3tok / 1msgs / dropped 0msgs | activity:tool bash running | goal:active:x";
  replace_context_tokens(without_tools, 1, 2);
  EXPECT_EQ(without_tools, "idle | ctx in~1tok out~2tok | activity:tool bash running | goal:active:x");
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

  // A bar whose surface was left out keeps the goal last; nothing in the goal's text is taken for a segment.
  std::string with_goal = "idle | turn:1 req:1 | goal:active:a | activity:x | surface:y";
  set_activity_segment(with_goal, "activity:tool bash running");
  EXPECT_EQ(with_goal, "idle | turn:1 req:1 | activity:tool bash running | goal:active:a | activity:x | surface:y");
  set_activity_segment(with_goal, std::nullopt);
  EXPECT_EQ(with_goal, "idle | turn:1 req:1 | goal:active:a | activity:x | surface:y");
}

}  // namespace
}  // namespace mirvak::frontends::repl
