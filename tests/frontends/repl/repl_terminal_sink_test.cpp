// The terminal sink driven with event sequences, writing into a captured terminal.
#include "frontends/repl/repl_terminal_sink.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "frontends/repl/input/hint.hpp"
#include "frontends/repl/terminal/text_columns.hpp"
#include "kernel/engine/session/session.hpp"
#include "frontends/repl/terminal_capture.hpp"

namespace mirvak::frontends::repl {
namespace {

using kernel::model::EventView;
using testing::TerminalCapture;

constexpr const char* kSinkSessionId = "0a1b2c3d-1111-4222-8333-444455556666";

kernel::engine::Session new_session() {
  return kernel::engine::Session::new_session(kSinkSessionId, "/work", kernel::engine::TaskStore::empty(kSinkSessionId),
                                              false);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::vector<ReplStatusEvent> drain(StatusReceiver& receiver) {
  std::vector<ReplStatusEvent> events;
  while (auto event = receiver.try_recv()) events.push_back(std::move(*event));
  return events;
}

class SinkTest : public ::testing::Test {
 protected:
  explicit SinkTest(std::optional<TerminalSize> size = TerminalSize{24, 200}) : capture_(size) {
    auto [sender, receiver] = kernel::async::make_queue<ReplStatusEvent>(kStatusChannelCapacity);
    status_ = std::make_unique<StatusReceiver>(std::move(receiver));
    sink_ = std::make_unique<ReplTerminalSink>(capture_.terminal(), 200, std::move(sender));
  }

  void raw_session() {
    sink_->set_raw_chrome_enabled(true);
    sink_->mark_startup_rendered();
    (void)sink_->render_info_bar_text(session_, 0);
    (void)capture_.take();
    (void)drain(*status_);
  }

  void events(std::initializer_list<EventView> views) {
    for (const auto& view : views) ASSERT_TRUE(sink_->write_event_now(view));
  }

  TerminalCapture capture_;
  kernel::engine::Session session_ = new_session();
  std::unique_ptr<StatusReceiver> status_;
  std::unique_ptr<ReplTerminalSink> sink_;
};

TEST_F(SinkTest, ActivitySegmentFollowsTheRunningTools) {
  raw_session();
  events({EventView::TurnInput{1, "do it"}, EventView::TurnStart{1}, EventView::LlmRequest{1, "m", 2, 16},
          EventView::ToolStarted{1, "bash"}, EventView::ToolStarted{1, "grep"}});
  EXPECT_TRUE(contains(sink_->info_bar_text(), " | activity:tools bash running +1 | surface:main"))
      << sink_->info_bar_text();

  events({EventView::ToolFinished{1, "bash", 12}});
  EXPECT_TRUE(contains(sink_->info_bar_text(), " | activity:tool grep running | surface:main"))
      << sink_->info_bar_text();

  events({EventView::ToolProgress{1, "grep", 3400}});
  EXPECT_TRUE(contains(sink_->info_bar_text(), " | activity:tool grep running 3s | surface:main"));

  events({EventView::ToolTimedOut{1, "grep", 5000}});
  EXPECT_FALSE(contains(sink_->info_bar_text(), "activity:"));
  EXPECT_TRUE(contains(sink_->info_bar_text(), "tools:1 "));
  // Every change redrew the chrome with the info bar on row 22.
  EXPECT_TRUE(contains(capture_.take(), "\x1b[22;1H\x1b[2Krunning | session:0a1b2c3d"));
}

// A tool call waiting for its approval is the bar's state until the wait ends, also when calls
// overlap; the turn's own state comes back after it.
TEST_F(SinkTest, TheBarReadsApprovalWhileACallWaitsForIt) {
  raw_session();
  events({EventView::TurnInput{1, "do it"}, EventView::TurnStart{1}, EventView::LlmRequest{1, "m", 2, 16}});
  sink_->approval_waiting(true);
  // Calls are asked for while one waits: the mode says so rather than that nothing asks.
  EXPECT_TRUE(sink_->info_bar_text().starts_with("approval | session:0a1b2c3d mode=ask | ")) << sink_->info_bar_text();
  sink_->approval_waiting(true);
  sink_->approval_waiting(false);
  EXPECT_TRUE(sink_->info_bar_text().starts_with("approval | session:0a1b2c3d mode=ask | "))
      << sink_->info_bar_text();
  // A full recomputation keeps it.
  (void)sink_->render_info_bar_text(session_, 0);
  EXPECT_TRUE(sink_->info_bar_text().starts_with("approval | session:0a1b2c3d mode=ask | "))
      << sink_->info_bar_text();
  sink_->approval_waiting(false);
  EXPECT_TRUE(sink_->info_bar_text().starts_with("running | session:0a1b2c3d mode=yolo | "))
      << sink_->info_bar_text();
  EXPECT_TRUE(contains(capture_.take(), "\x1b[22;1H\x1b[2Kapproval | session:0a1b2c3d"));
  events({EventView::TurnFinished{1, kernel::model::TurnStatus::Success, 10}});
  EXPECT_TRUE(sink_->info_bar_text().starts_with("idle | ")) << sink_->info_bar_text();
}

TEST_F(SinkTest, TurnAndRequestFiguresFollowTheRequests) {
  raw_session();
  EXPECT_TRUE(sink_->info_bar_text().starts_with("idle | session:0a1b2c3d mode=yolo | turn:0 req:0 | ctx ~0tok"));
  events({EventView::TurnInput{7, "go"}, EventView::TurnStart{7}});
  EXPECT_TRUE(sink_->info_bar_text().starts_with("running | session:0a1b2c3d mode=yolo | turn:1 req:0 |"))
      << sink_->info_bar_text();
  events({EventView::LlmRequest{7, "m", 2, 16, 1200}});
  EXPECT_TRUE(sink_->info_bar_text().starts_with(
      "running | session:0a1b2c3d mode=yolo | turn:1 req:1 | ctx in~1200tok out~0tok | tools:0"))
      << sink_->info_bar_text();
  // The context figure is the last request's prompt, not a sum over the requests.
  events({EventView::LlmRequest{7, "m", 2, 16}, EventView::LlmRequest{8, "m", 4, 16, 1500},
          EventView::LlmResponse{8, std::nullopt, 0, 10}});
  EXPECT_TRUE(sink_->info_bar_text().starts_with(
      "running | session:0a1b2c3d mode=yolo | turn:1 req:2 | ctx in~1500tok out~3tok | tools:0"))
      << sink_->info_bar_text();
  events({EventView::TurnFinished{8}});
  EXPECT_TRUE(sink_->info_bar_text().starts_with("idle | session:0a1b2c3d mode=yolo | turn:1 req:2 |"));
  // After the turn the bar keeps naming it and its requests.
  ASSERT_TRUE(sink_->refresh_derived_state_now(session_, 0));
  EXPECT_TRUE(sink_->info_bar_text().starts_with("idle | session:0a1b2c3d mode=yolo | turn:1 req:2 | ctx in~1500tok"))
      << sink_->info_bar_text();

  const auto sent = drain(*status_);
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(std::find(sent.begin(), sent.end(), ReplStatusEvent::running()), sent.end());
  EXPECT_EQ(sent.back(), ReplStatusEvent::info_bar_text(sink_->info_bar_text()));

  events({EventView::TurnInput{9, "again"}, EventView::TurnStart{9}, EventView::LlmRequest{9, "m", 6, 16, 1700}});
  EXPECT_TRUE(
      sink_->info_bar_text().starts_with("running | session:0a1b2c3d mode=yolo | turn:2 req:1 | ctx in~1700tok"))
      << sink_->info_bar_text();
}

TEST_F(SinkTest, LiveEditsKeepTheSurfaceAndGoalAtTheEnd) {
  capture_.resize(TerminalSize{24, 100});
  session_.apply_interaction_fact(kernel::model::GoalCreated{"g1", "write the tests", std::nullopt, 1}, "t1");
  raw_session();
  const auto ends_with_goal = [](const std::string& text) {
    std::string_view trimmed = text;
    while (trimmed.ends_with(' ')) trimmed.remove_suffix(1);
    return trimmed.ends_with(" | goal:active:write the tests");
  };
  EXPECT_TRUE(ends_with_goal(sink_->info_bar_text())) << sink_->info_bar_text();
  // The figures grow and a running tool comes in: whole segments give way, the least telling first
  // (the session id, the ctx figures, the surface); the mode, the figures, the activity and the goal stay.
  events({EventView::TurnInput{1, "go"}, EventView::TurnStart{1}, EventView::LlmRequest{1, "m", 2, 16, 123456},
          EventView::ToolStarted{1, "bash"}, EventView::LlmResponse{1, std::nullopt, 1, 40000}});
  const std::string text = sink_->info_bar_text();
  EXPECT_EQ(text.size(), 100u);
  EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1),
            "running | mode=yolo | turn:1 req:1 | activity:tool bash running | goal:active:write the tests");
}

// A window too narrow for the figures and the goal: the live edits change the bar's own figures, never
// the goal's words that look like them, and once the window is wide again every segment is back.
TEST_F(SinkTest, ANarrowBarKeepsTheGoalsWordsAndWidensAgain) {
  capture_.resize(TerminalSize{24, 60});
  session_.apply_interaction_fact(
      kernel::model::GoalCreated{"g1", "keep tools:5 req:7 turn:3 | ctx as typed", std::nullopt, 1}, "t1");
  raw_session();
  events({EventView::TurnInput{1, "go"}, EventView::TurnStart{1}, EventView::LlmRequest{1, "m", 2, 16, 1234},
          EventView::ToolStarted{1, "bash"}, EventView::ToolResult{1, "bash", 5}, EventView::ToolFinished{1, "bash", 5},
          EventView::LlmRequest{2, "m", 4, 16, 2345}});
  const std::string narrow = sink_->info_bar_text();
  EXPECT_EQ(text_columns(narrow), 60u) << narrow;
  EXPECT_TRUE(narrow.starts_with("running | mode=yolo | turn:1 req:2")) << narrow;
  // What the last draw showed: the bar fitted to 60 columns.
  const std::string drawn = capture_.take();
  EXPECT_NE(drawn.rfind("\x1b[22;1H\x1b[2K" + narrow.substr(0, narrow.find_last_not_of(' ') + 1) + "\x1b["),
            std::string::npos)
      << drawn;

  capture_.resize(TerminalSize{24, 300});
  const std::string wide = sink_->info_bar_text();
  EXPECT_TRUE(wide.starts_with("running | session:0a1b2c3d mode=yolo | turn:1 req:2 | ctx in~2345tok out~0tok"))
      << wide;
  EXPECT_NE(wide.find(" | tools:1 todos 0/0 | surface:main | "), std::string::npos) << wide;
  EXPECT_EQ(wide.substr(0, wide.find_last_not_of(' ') + 1).substr(wide.find(" | goal:")),
            " | goal:active:keep tools:5 req:7 turn:3 | ctx as typed");
  ASSERT_TRUE(sink_->renderer().redraw_chrome());
  EXPECT_NE(capture_.take().find(" | surface:main | goal:active:keep tools:5 req:7 turn:3 | ctx as typed\x1b["),
            std::string::npos);
}

TEST_F(SinkTest, FullStatusChannelDropsEventsWithoutWaiting) {
  raw_session();
  auto [sender, receiver] = kernel::async::make_queue<ReplStatusEvent>(kStatusChannelCapacity);
  for (std::size_t i = 0; i < kStatusChannelCapacity; ++i) ASSERT_TRUE(sender.try_send(ReplStatusEvent::reset_hint()));
  ReplTerminalSink sink(capture_.terminal(), 200, sender);
  sink.set_raw_chrome_enabled(true);
  // Each call returns at once: a send that waited for room would never return here.
  ASSERT_TRUE(sink.write_event_now(EventView::TurnStart{1}));
  ASSERT_TRUE(sink.write_event_now(EventView::TurnFinished{1}));
  ASSERT_TRUE(sink.refresh_derived_state_now(session_, 0));
  const auto queued = drain(receiver);
  EXPECT_EQ(queued, std::vector<ReplStatusEvent>(kStatusChannelCapacity, ReplStatusEvent::reset_hint()));
}

TEST_F(SinkTest, ClosedStatusChannelIsIgnored) {
  raw_session();
  status_.reset();
  ASSERT_TRUE(sink_->write_event_now(EventView::TurnStart{1}));
  ASSERT_TRUE(sink_->write_event_now(EventView::TurnFinished{1}));
}

TEST_F(SinkTest, RowsThatRepeatTheInfoBarAreNotPrinted) {
  raw_session();
  events({EventView::TurnInput{1, "go"}, EventView::TurnStart{1}, EventView::LlmRequest{1, "m", 2, 16},
          EventView::LlmError{1, "[turn 1 llm] refused"}, EventView::LlmError{1, "[turn 1] call bash"},
          EventView::LlmError{1, "[turn 1] plain failure"}});
  const std::string out = capture_.take();
  EXPECT_TRUE(contains(out, "request 1 llm ->")) << out;
  EXPECT_FALSE(contains(out, "refused"));
  EXPECT_FALSE(contains(out, "call bash"));
  EXPECT_TRUE(contains(out, "request 1 llm failed  [turn 1] plain failure"));
}

TEST_F(SinkTest, EscapeSequencesInOutsideTextAreMadeVisible) {
  raw_session();
  events({EventView::TurnInput{1, "go"}, EventView::TurnStart{1}, EventView::LlmRequest{1, "m", 2, 16},
          EventView::ToolError{1, "bash", "\x1b[2Jwiped\nsecond\x07line"}});
  ASSERT_TRUE(
      sink_->write_assistant_now("<think>x</think>text \x1b]0;title\x07 and \xc2\x9b"
                                 "31m\n"));
  const std::string out = capture_.take();
  // Only the sink's own sequences reach the terminal: no screen clear, no title, no bell.
  EXPECT_FALSE(contains(out, "\x1b[2J"));
  EXPECT_FALSE(contains(out, "\x1b]0"));
  EXPECT_FALSE(contains(out, "\x07"));
  EXPECT_FALSE(contains(out, "\xc2\x9b"));
  EXPECT_TRUE(contains(out, "\\u{1b}[2Jwiped")) << out;
  EXPECT_TRUE(contains(out, "second\\u{7}line"));
  EXPECT_TRUE(contains(out, "text \\u{1b}]0;title\\u{7} and \\u{9b}31m"));
}

TEST_F(SinkTest, StreamedAnswerIsShownAsItArrivesAndEndsBeforeTheTurnEndRow) {
  raw_session();
  events({EventView::TurnInput{1, "go"}, EventView::TurnStart{1}, EventView::LlmRequest{1, "m", 2, 16}});
  (void)capture_.take();
  const auto chrome = [&] { return sink_->renderer().current_chrome(); };

  // The incomplete line is on screen at once, on the region's last row.
  ASSERT_TRUE(sink_->write_assistant_delta_now("The quick "));
  EXPECT_EQ(capture_.take(), "\x1b[1;21r\x1b[21;1H\x1b[2KThe quick \r\n\x1b[r" + chrome());
  // It grows in place: the same row is written again, with what completed and the new incomplete line.
  ASSERT_TRUE(sink_->write_assistant_delta_now("brown fox\n\nsec"));
  EXPECT_EQ(capture_.take(),
            "\x1b[1;21r\x1b[20;1H\x1b[2KThe quick brown fox\r\n\x1b[2K\r\n\x1b[2Ksec\r\n\x1b[r" + chrome());
  ASSERT_TRUE(sink_->write_assistant_delta_now("ond"));
  EXPECT_EQ(capture_.take(), "\x1b[1;21r\x1b[20;1H\x1b[2Ksecond\r\n\x1b[r" + chrome());

  // The response's end settles it; the visible answer the engine then writes is not shown twice.
  events({EventView::LlmResponse{1, std::nullopt, 0, 30}});
  ASSERT_TRUE(sink_->write_assistant_now("The quick brown fox\n\nsecond"));
  events({EventView::FinalResult{1}, EventView::TurnFinished{1, kernel::model::TurnStatus::Success, 2000}});
  // The turn's end row comes once the runtime says the turn is over.
  ASSERT_TRUE(sink_->refresh_derived_state_now(session_, 0));
  const std::string out = capture_.take();
  EXPECT_EQ(out.find("The quick"), std::string::npos) << out;
  const auto response = out.find("request 1 response <-");
  const auto end = out.find("turn 1 end");
  ASSERT_NE(response, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_LT(response, end);
  // The settled line is written once more in its place, before those rows.
  EXPECT_LT(out.find("\x1b[20;1H\x1b[2Ksecond\r\n"), response) << out;
}

TEST_F(SinkTest, AnAnswerWrittenWholeIsShownAtOnceAndTheNextResponseStartsAfresh) {
  raw_session();
  events({EventView::TurnInput{1, "go"}, EventView::TurnStart{1}, EventView::LlmRequest{1, "m", 2, 16},
          EventView::LlmResponse{1, std::nullopt, 0, 30}});
  (void)capture_.take();
  ASSERT_TRUE(sink_->write_assistant_now("<think>plan</think>first line\nlast line"));
  const std::string chrome = sink_->renderer().current_chrome();
  EXPECT_EQ(capture_.take(), "\x1b[1;21r\x1b[21;1H\x1b[2Kfirst line\r\n\x1b[2Klast line\r\n\x1b[r" + chrome);
  // A tool row after it leaves the last line where it is.
  events({EventView::ToolError{1, "bash", "boom"}, EventView::LlmRequest{2, "m", 4, 16}});
  std::string out = capture_.take();
  EXPECT_EQ(out.find("last line"), std::string::npos) << out;
  ASSERT_TRUE(sink_->write_assistant_delta_now("\n<think>more</think>next"));
  out = capture_.take();
  EXPECT_TRUE(contains(out, "\x1b[21;1H\x1b[2Knext\r\n")) << out;
}

TEST_F(SinkTest, RepliesAreLinesOfTheirOwnAndAreNeverFiltered) {
  raw_session();
  ASSERT_TRUE(sink_->write_assistant_delta_now("half a li"));
  (void)capture_.take();
  const auto chrome = [&] { return sink_->renderer().current_chrome(); };
  // A reply in the middle of an answer's line comes at once: the line's row moves below it, whole.
  ASSERT_TRUE(sink_->write_reply_now("[side] <think> is a tag</think>\n\nsecond"));
  EXPECT_EQ(capture_.take(),
            "\x1b[1;21r\x1b[20;1H\x1b[2K[side] <think> is a tag</think>\r\n\x1b[2K\r\n\x1b[2Ksecond\r\n"
            "\x1b[2Khalf a li\r\n\x1b[r" +
                chrome());
  // The line goes on growing there.
  ASSERT_TRUE(sink_->write_assistant_delta_now("ne\nthe next"));
  EXPECT_EQ(capture_.take(), "\x1b[1;21r\x1b[20;1H\x1b[2Khalf a line\r\n\x1b[2Kthe next\r\n\x1b[r" + chrome());
  // Once the answer is over, a reply is written below it.
  events({EventView::LlmResponse{1, std::nullopt, 0, 30}});
  (void)capture_.take();
  ASSERT_TRUE(sink_->write_reply_now("[main] selected"));
  EXPECT_TRUE(capture_.take().starts_with("\x1b[1;21r\x1b[21;1H\x1b[2K[main] selected\r\n\x1b[r"));
}

TEST_F(SinkTest, LongLinesWrapAtWordBoundaries) {
  capture_.resize(TerminalSize{24, 20});
  raw_session();
  ASSERT_TRUE(sink_->write_reply_now("one two three four five six\ttab averyveryverylongwordindeed"));
  const std::string out = capture_.take();
  EXPECT_TRUE(
      out.starts_with("\x1b[1;21r\x1b[21;1H\x1b[2Kone two three four\r\n\x1b[2Kfive six     tab\r\n"
                      "\x1b[2Kaveryveryverylongwor\r\n\x1b[2Kdindeed\r\n\x1b[r"))
      << out;
}

TEST_F(SinkTest, AnIncompleteLineTallerThanTheRegionKeepsOnlyItsLastRowLive) {
  // 10 rows: the region is rows 1 to 7, so at most 6 rows of a line are redrawn in place.
  capture_.resize(TerminalSize{10, 10});
  raw_session();
  std::string words;
  for (int i = 0; i < 20; ++i) words += "word" + std::to_string(i % 10) + " ";
  ASSERT_TRUE(sink_->write_assistant_delta_now(words));
  std::string out = capture_.take();
  // Twenty rows of one word each: nineteen are final at once, the last one stays live.
  EXPECT_TRUE(out.starts_with("\x1b[1;7r\x1b[7;1H\x1b[2Kword0\r\n\x1b[2Kword1\r\n")) << out;
  ASSERT_TRUE(sink_->write_assistant_delta_now("and"));
  out = capture_.take();
  // Only that last row is written again, grown.
  EXPECT_TRUE(out.starts_with("\x1b[1;7r\x1b[6;1H\x1b[2Kword9 and\r\n\x1b[r")) << out;
}

TEST_F(SinkTest, TheFarewellClearsTheChromeAndLeavesTheCursorBelowIt) {
  raw_session();
  ASSERT_TRUE(sink_->write_assistant_delta_now("shown before the interrupt"));
  (void)capture_.take();
  ASSERT_TRUE(sink_->print_farewell("Goodbye."));
  EXPECT_EQ(capture_.take(),
            "\x1b[1;21r\x1b[21;1H\x1b[2KGoodbye.\r\n\x1b[r\x1b[22;1H\x1b[2K\x1b[23;1H\x1b[2K\x1b[21;1H");
}

TEST_F(SinkTest, TheBarFollowsTheSideChatAndTheGoalBetweenTurns) {
  raw_session();
  events({EventView::TurnInput{1, "go"}, EventView::TurnStart{1}, EventView::LlmRequest{1, "m", 2, 16, 900},
          EventView::ToolStarted{1, "bash"}});
  (void)drain(*status_);
  session_.apply_interaction_fact(kernel::model::SideChatOpened{"sc1", 0, 2}, "t2");
  session_.apply_interaction_fact(kernel::model::SideChatSelected{"sc1", true, 3}, "t3");
  session_.apply_interaction_fact(kernel::model::GoalCreated{"g1", "write tests", std::nullopt, 4}, "t4");
  ASSERT_TRUE(sink_->refresh_interaction_state_now(session_));
  const std::string text = sink_->info_bar_text();
  // The live figures and the running tool stay; the surface and goal follow the session.
  EXPECT_TRUE(text.starts_with("running | session:0a1b2c3d mode=yolo | turn:1 req:1 | ")) << text;
  EXPECT_TRUE(contains(text, " | activity:tool bash running | surface:side | goal:active:write tests")) << text;
  const auto sent = drain(*status_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front(), ReplStatusEvent::info_bar_text(text));
  // Drawn without the blanks that pad it to the width.
  EXPECT_TRUE(
      contains(capture_.take(), "\x1b[22;1H\x1b[2K" + text.substr(0, text.find_last_not_of(' ') + 1) + "\x1b["));
}

TEST_F(SinkTest, AWorkflowRunShowsItsFiguresWhileItRuns) {
  raw_session();
  sink_->begin_workflow();
  EXPECT_TRUE(sink_->info_bar_text().starts_with("running | session:0a1b2c3d mode=yolo | turn:0 req:0 |"));
  sink_->update_workflow(WorkflowFigures{4, 2});
  EXPECT_TRUE(sink_->info_bar_text().starts_with("running | session:0a1b2c3d mode=yolo | turn:0 req:4 |"));
  EXPECT_TRUE(contains(sink_->info_bar_text(), "| tools:2 "));
  sink_->end_workflow();
  EXPECT_TRUE(sink_->info_bar_text().starts_with("idle | session:0a1b2c3d mode=yolo | turn:0 req:4 |"));
  const auto sent = drain(*status_);
  EXPECT_NE(std::find(sent.begin(), sent.end(), ReplStatusEvent::running()), sent.end());
  EXPECT_EQ(sent.back(), ReplStatusEvent::idle());
}

TEST_F(SinkTest, NothingIsPrintedAfterClose) {
  raw_session();
  ASSERT_TRUE(sink_->write_event_now(EventView::LlmResponse{1, std::nullopt, 0, 0}));
  (void)capture_.take();
  sink_->close();
  ASSERT_TRUE(sink_->write_assistant_now("late text\n"));
  ASSERT_TRUE(sink_->refresh_derived_state_now(session_, 0));
  EXPECT_FALSE(contains(capture_.take(), "late text"));
}

TEST_F(SinkTest, ChromeKeepsTheLineBeingTyped) {
  raw_session();
  // The input side has "half typed" on the prompt row with the cursor after "half".
  (void)sink_->renderer().show_prompt(PromptRow{"half typed", 4, true}, PromptDraw::Row);
  (void)capture_.take();

  ASSERT_TRUE(sink_->write_event_now(EventView::TurnFinished{1}));
  std::string out = capture_.take();
  EXPECT_TRUE(contains(out, "\x1b[23;1H\x1b[2Khalf typed\x1b[23;5H")) << out;
  EXPECT_FALSE(contains(out, hint::kPlaceholder));

  // The end of a turn puts the placeholder back only on an empty prompt.
  ASSERT_TRUE(sink_->refresh_derived_state_now(session_, 0));
  out = capture_.take();
  EXPECT_TRUE(contains(out, "\x1b[23;1H\x1b[2Khalf typed\x1b[23;5H")) << out;
  (void)sink_->renderer().show_prompt(PromptRow{"", 0, false}, PromptDraw::Row);
  ASSERT_TRUE(sink_->refresh_derived_state_now(session_, 0));
  EXPECT_TRUE(contains(capture_.take(), "\x1b[23;1H\x1b[2K" + std::string(hint::kPlaceholder) + "\x1b[23;1H"));
}

TEST_F(SinkTest, ChromeFollowsAResize) {
  raw_session();
  capture_.resize(TerminalSize{40, 100});
  ASSERT_TRUE(sink_->write_event_now(EventView::TurnStart{1}));
  std::string out = capture_.take();
  EXPECT_TRUE(contains(out, "\x1b[38;1H\x1b[2Krunning")) << out;
  EXPECT_TRUE(contains(out, "\x1b[39;1H\x1b[2K"));
  // The info bar is fitted to the new width too.
  EXPECT_EQ(sink_->info_bar_text().size(), 100u);
  ASSERT_TRUE(sink_->write_assistant_now("<think></think>line\n"));
  EXPECT_TRUE(capture_.take().starts_with("\x1b[1;37r\x1b[37;1H\x1b[2Kline\r\n"));
}

class PlainSinkTest : public SinkTest {
 protected:
  PlainSinkTest() : SinkTest(std::nullopt) {}
};

TEST_F(PlainSinkTest, WithoutRawChromeLinesArePlainWrites) {
  ASSERT_TRUE(sink_->write_assistant_now(" session=abc | model=m | type / for commands "));
  EXPECT_EQ(capture_.take(),
            " session=abc | model=m | type / for commands \n" + std::string(hint::kPlaceholder) + "\n");
  ASSERT_TRUE(sink_->write_event_now(EventView::TurnInput{1, "go"}));
  ASSERT_TRUE(sink_->write_event_now(EventView::LlmRequest{1, "model-x", 2, 16}));
  EXPECT_EQ(capture_.take().find('\x1b'), std::string::npos);
  ASSERT_TRUE(sink_->write_assistant_now("answer\n"));
  ASSERT_TRUE(sink_->refresh_derived_state_now(session_, 0));
  const std::string out = capture_.take();
  EXPECT_TRUE(out.starts_with("answer\nidle | session:0a1b2c3d")) << out;
  EXPECT_TRUE(out.ends_with(std::string(hint::kPlaceholder) + "\n"));
  EXPECT_EQ(sink_->goodbye_chrome(), "\n");
  ASSERT_TRUE(sink_->print_farewell("Goodbye."));
  EXPECT_EQ(capture_.take(), "Goodbye.\r\n\n");
  EXPECT_TRUE(drain(*status_).empty());
}

TEST_F(PlainSinkTest, AStreamedLineIsWrittenWordByWordAndRepliesComeBetweenItsWords) {
  ASSERT_TRUE(sink_->write_assistant_now(" session=abc | model=m | type / for commands "));
  (void)capture_.take();
  // An incomplete line goes out up to its last blank; the word being written waits for its end.
  struct Step {
    const char* what;
    std::function<SinkResult()> act;
    std::string written;
  };
  const std::vector<Step> steps = {
      {"whole words", [&] { return sink_->write_assistant_delta_now("The quick "); }, "The quick "},
      {"complete lines, the last word held", [&] { return sink_->write_assistant_delta_now("brown\n\nfox"); },
       "brown\n\n"},
      {"the held word once a blank follows", [&] { return sink_->write_assistant_delta_now(" jum"); }, "fox "},
      {"a reply ends the line after its last whole word",
       [&] { return sink_->write_reply_now("[side] ready"); }, "\n[side] ready\n"},
      {"the line's rest follows the reply", [&] { return sink_->write_assistant_delta_now("ps over"); }, "jumps "},
      {"a word wider than a row goes out as it comes",
       [&] { return sink_->write_assistant_delta_now(" " + std::string(201, 'x')); }, "over " + std::string(201, 'x')},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(step.act()) << step.what;
    EXPECT_EQ(capture_.take(), step.written) << step.what;
  }
  ASSERT_TRUE(sink_->write_event_now(EventView::LlmResponse{1, std::nullopt, 0, 30}));
  EXPECT_TRUE(capture_.take().starts_with("\nrequest 1 response <-"));
}

TEST_F(SinkTest, InfoBarShowsTheSessionGoalSurfaceAndTasks) {
  session_.apply_interaction_fact(kernel::model::GoalCreated{"g1", "finish\x1b[2J it", std::nullopt, 1}, "t1");
  session_.apply_interaction_fact(kernel::model::SideChatOpened{"sc1", 0, 2}, "t2");
  session_.apply_interaction_fact(kernel::model::SideChatSelected{"sc1", true, 3}, "t3");
  session_.with_task_store([](kernel::engine::TaskStore& store) {
    store.tasks.push_back(kernel::model::TaskItem{"1", "a", "in_progress"});
    store.tasks.push_back(kernel::model::TaskItem{"2", "b", "pending"});
  });
  const std::string text = sink_->render_info_bar_text(session_, 4);
  EXPECT_EQ(text.size(), 200u);
  EXPECT_TRUE(contains(text, "dropped 4msgs | tools:0 todos 1/2 | surface:side | goal:active:finish\\u{1b}[2J it"))
      << text;
}

}  // namespace
}  // namespace mirvak::frontends::repl
