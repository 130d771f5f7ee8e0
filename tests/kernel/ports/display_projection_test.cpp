// The display projection: which rows a stream of views gives in the card form and the line form.
#include "kernel/ports/display_projection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace mirvak::kernel::ports {
namespace {

using model::EventView;
using model::TurnStatus;
using Rows = std::vector<std::string>;

// The detail level goes in with each push and is not a setting of the projector. Rows that the
// projector is holding back, such as an end row or an approvals summary, are missing from the
// result because neither `end_turn` nor `flush` is called here.
Rows feed(DisplayProjector& projector, const std::vector<EventView>& views, std::uint8_t detail) {
  Rows rows;
  for (const auto& view : views) {
    for (auto& row : projector.push(view, detail)) rows.push_back(std::move(row));
  }
  return rows;
}

// `feed`, then the end of the user turn as its owner reports it.
Rows feed_turn(DisplayProjector& projector, const std::vector<EventView>& views) {
  Rows rows = feed(projector, views, 1);
  for (auto& row : projector.end_turn()) rows.push_back(std::move(row));
  return rows;
}

// Start and end rows print local clock times, so the zone has to be fixed for the expected texts
// to hold.
class Projection : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// One user turn with two engine turns: a tool round and a final reply.
std::vector<EventView> two_request_turn() {
  // A request lists its engine turn, model, messages, tool definitions, context used, context
  // limit and output budget. A response lists its turn, text, number of tool calls, output length
  // and milliseconds. The final `TurnFinished` reports 0 tokens both ways, which makes the card
  // form fall back on estimates.
  return {
      EventView::TurnInput{1, "fix the bug"},
      EventView::TurnStarted{1, "2026-12-12T10:00:00Z"},
      EventView::LlmRequest{1, "org/qwen-coder", 3, 16, 1200, 65536, 4096},
      EventView::LlmResponse{1, std::nullopt, 1, 40, 1500},
      EventView::ToolCallSummary{1, "read_file", "path=\"src/main.c\""},
      EventView::ToolResultSummary{1, "read_file", "int main(void) {", 12},
      EventView::LlmRequest{2, "org/qwen-coder", 5, 16, 2000, 65536, std::nullopt},
      EventView::LlmResponse{2, "Done", 0, 10, 800},
      EventView::FinalResult{2},
      EventView::TurnFinished{2, TurnStatus::Success, 5000, 0, 0},
  };
}

// The card form counts user turns and numbers requests inside them, whatever the engine turn
// numbers are. Both user turns go through one projector, so the second also shows that request
// numbers, token sums and tool counts start afresh.
TEST_F(Projection, CardFormOfOneUserTurn) {
  auto projector = DisplayProjector::compact_transcript();
  // The end row is derived: input is 1200 + 2000 = 3200 tokens, output is 40 / 4 = 10 plus 10 / 4
  // rounded up to 3, and the end time is the start plus 5000 ms. In the second turn `TurnFinished`
  // reports 7 and 9, and these are shown instead of estimates. Without a `TurnStarted` both clock
  // times are "unknown".
  EXPECT_EQ(feed_turn(projector, two_request_turn()),
            (Rows{
                "turn 1 start 10:00:00  user -> fix the bug",
                "request 1 llm ->  ctx=1.2k/65.5k  model=qwen-coder  messages=3  tool_defs=16  out_budget=4.1k",
                "request 1 response <-  out=10  tool_calls=1  1.5s",
                "request 1 tool -> read_file  path=\"src/main.c\"",
                "request 1 tool <- read_file ok  path=\"src/main.c\" -> int main(void) {",
                "",
                "request 2 llm ->  ctx=2k/65.5k  model=qwen-coder  messages=5  tool_defs=16",
                "request 2 response <-  out=3  tool_calls=0  0.8s",
                "turn 1 end  end=10:00:05  5.0s  ctx in~3.2k out~13  requests=2  tools=1  errors=0",
            }));

  // The next user turn numbers itself 2 and its requests from 1 again.
  EXPECT_EQ(
      feed_turn(projector, {EventView::TurnInput{3, "again"},
                            EventView::LlmRequest{3, "m", 1, 0, std::nullopt, std::nullopt, std::nullopt},
                            EventView::LlmResponse{3, "ok", 0, 4, std::nullopt}, EventView::FinalResult{3},
                            EventView::TurnFinished{3, TurnStatus::Success, 1000, 7, 9}}),
      (Rows{"turn 2 start unknown  user -> again", "request 1 llm ->  ctx=unknown  model=m  messages=1  tool_defs=0",
            "request 1 response <-  out=1  tool_calls=0",
            "turn 2 end  end=unknown  1.0s  ctx in~7 out~9  requests=1  tools=0  errors=0"}));
}

// The end row comes once, when the user turn really ended: a retried request, a steer applied after
// a final answer and an answer cut at the output limit each add requests after a "turn_finished".
TEST_F(Projection, CardFormEndRowWaitsForTheEndOfTheUserTurn) {
  using V = std::vector<EventView>;
  // The context and budget fields are empty, so these requests add nothing to the input estimate.
  const auto request = [](std::uint32_t turn) {
    return EventView::LlmRequest{turn, "m", 1, 0, std::nullopt, std::nullopt, std::nullopt};
  };
  // No tool calls makes a reply that can close the user turn; one or more means another step is
  // due.
  const auto reply = [](std::uint32_t turn, std::uint32_t calls) {
    return EventView::LlmResponse{turn, std::nullopt, calls, 8, std::nullopt};
  };
  // Each finish adds 10 ms, so the end row still shows 0.0s after two of them.
  const auto finished = [](std::uint32_t turn) { return EventView::TurnFinished{turn, TurnStatus::Success, 10, 0, 0}; };
  struct Case {
    const char* name;
    V views;
    Rows between;  // rows beside the request and response headers, in order
    std::uint32_t requests;
  };
  // The number of requests counts engine turns, not request views: the first case sends turn 0
  // twice and turn 1 once, and gets 2. In the last case a reply without tool calls finishes with
  // no `FinalResult`, and the next request then brings out the two rows about the output limit. In
  // the steer case `FinalResult` came first, so there are no such rows.
  const Case cases[] = {
      {"a retried request, then a tool round",
       V{request(0), EventView::LlmError{0, "transient: status 500"},
         EventView::LlmRetryScheduled{0, 1, 2, 3, 0, "transient"}, request(0), reply(0, 1), finished(0), request(1),
         reply(1, 0), EventView::FinalResult{1}, finished(1)},
       Rows{"request 1 llm failed  transient: status 500", "request 1 llm retry 2/3 in 0ms  transient"}, 2},
      {"a steer applied after the final answer",
       V{request(0), reply(0, 0), EventView::FinalResult{0}, finished(0), EventView::Other{"turn_steer_applied", 1},
         request(1), reply(1, 0), EventView::FinalResult{1}, finished(1)},
       Rows{}, 2},
      {"an answer cut at the output limit",
       V{request(0), reply(0, 0), finished(0), request(1), reply(1, 0), EventView::FinalResult{1}, finished(1)},
       Rows{"request 1 answer cut at the output limit", "request 2 asks the model to continue after the output limit"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto projector = DisplayProjector::compact_transcript();
    V views{EventView::TurnInput{0, "go"}};
    views.insert(views.end(), c.views.begin(), c.views.end());
    const Rows pushed = feed(projector, views, 1);
    Rows others;
    for (const auto& row : pushed) {
      // A `TurnFinished` does not show whether more requests will follow, so the end row must stay
      // held during every push.
      EXPECT_EQ(row.find("turn 1 end"), std::string::npos) << row;
      // Blank rows separate requests and are dropped here with the start row and the headers,
      // which leaves only the rows particular to the case.
      if (!row.empty() && !row.starts_with("turn 1 start") && row.find(" llm -> ") == std::string::npos &&
          row.find(" response <- ") == std::string::npos) {
        others.push_back(row);
      }
    }
    EXPECT_EQ(others, c.between);
    const Rows end = projector.end_turn();
    ASSERT_EQ(end.size(), 1u);
    EXPECT_THAT(end[0], ::testing::StartsWith("turn 1 end  end=unknown  0.0s  "));
    EXPECT_THAT(end[0], ::testing::HasSubstr("  requests=" + std::to_string(c.requests) + "  "));
    // `end_turn` hands the held row over, so a second call gives nothing and an owner that reports
    // the end twice does not repeat it.
    EXPECT_EQ(projector.end_turn(), Rows{});
  }
}

// An end row still held when the next input arrives comes out before that input's turn opens; a turn
// whose last step ended in tool calls (cancelled during its tools) has none.
TEST_F(Projection, CardFormHeldEndRowAndATurnWithoutReply) {
  // This first turn is passed through `feed`, so its finished end row stays in the projector.
  auto projector = DisplayProjector::compact_transcript();
  feed(projector,
       {EventView::TurnInput{0, "one"}, EventView::LlmRequest{0, "m", 1, 0, std::nullopt, std::nullopt, std::nullopt},
        EventView::LlmResponse{0, "ok", 0, 4, std::nullopt}, EventView::FinalResult{0},
        EventView::TurnFinished{0, TurnStatus::Success, 10, 0, 0}},
       1);
  // Just one row comes out, the old end row. The start row of the new turn is held until a request
  // or response arrives, by which time `TurnStarted` can have given its clock time.
  const Rows next = projector.push(EventView::TurnInput{1, "two"}, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_THAT(next[0], ::testing::StartsWith("turn 1 end  "));
  // The first reply has no tool calls and could have ended the turn, but request 2 follows and its
  // reply asks for a tool. The later reply decides, so the cancelled turn has no end row.
  const Rows cancelled =
      feed_turn(projector, {EventView::LlmRequest{1, "m", 1, 0, std::nullopt, std::nullopt, std::nullopt},
                            EventView::LlmResponse{1, "", 0, 4, std::nullopt},
                            EventView::TurnFinished{1, TurnStatus::Success, 10, 0, 0},
                            EventView::LlmRequest{2, "m", 1, 0, std::nullopt, std::nullopt, std::nullopt},
                            EventView::LlmResponse{2, std::nullopt, 1, 0, std::nullopt},
                            EventView::TurnFinished{2, TurnStatus::Cancelled, 10, 0, 0}});
  for (const auto& row : cancelled) EXPECT_EQ(row.find(" end  "), std::string::npos) << row;
}

// The line form uses the engine turn numbers and the full model name, prints nothing for
// `FinalResult`, and shows the reported token counts of 0 without estimating. It also writes its
// closing row as soon as `TurnFinished` is pushed.
TEST_F(Projection, LineFormOfTheSameTurn) {
  DisplayProjector projector;
  EXPECT_EQ(feed(projector, two_request_turn(), 1),
            (Rows{
                "[turn 1 llm_request] model=org/qwen-coder messages=3 tool_defs=16 ctx=1.2k/65.5k",
                "[turn 1 llm] 1 calls, out=10tok 1.5s",
                "[turn 1 call read_file] path=\"src/main.c\"",
                "[turn 1 ok read_file] 12ms int main(void) {",
                "[turn 2 llm_request] model=org/qwen-coder messages=5 tool_defs=16 ctx=2k/65.5k",
                "[turn 2 llm] 0 calls, out=3tok 0.8s",
                "[turn 2 done] status=Success elapsed=5.0s in=0 out=0",
            }));
  DisplayProjector detailed;
  // Detail 2 adds the input and started rows to the seven of detail 1, which makes 9 and moves the
  // tool result to index 5. That result is also marked as a preview.
  const Rows rows = feed(detailed, two_request_turn(), 2);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0], "[turn 1 input] fix the bug");
  EXPECT_EQ(rows[1], "[turn 1 started] 10:00:00");
  EXPECT_EQ(rows[5], "[turn 1 ok read_file] 12ms int main(void) { [preview]");
}

TEST_F(Projection, CardFormWithoutATerminalReplyGivesNoEndRow) {
  auto projector = DisplayProjector::compact_transcript();
  const Rows rows =
      feed_turn(projector, {EventView::TurnInput{1, "go"}, EventView::LlmRequest{1, "m", 1, 1, 10, 100, std::nullopt},
                            EventView::LlmResponse{1, std::nullopt, 1, 0, std::nullopt},
                            EventView::TurnFinished{1, TurnStatus::Cancelled, 10, 0, 0}});
  // The three rows are start, request and response. The only reply asked for a tool, so even
  // `end_turn` has no end row to give.
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows.back(), ::testing::StartsWith("request 1 response <-"));
}

// Here the reply has no tool calls, so the cancelled turn does get an end row. The cancellation
// itself counts as the one error, and a status other than success is appended. The response counts
// as request 1 although no request view came before it, and its output of 8 gives 2 tokens.
TEST_F(Projection, CardFormCancelledTurnCountsAnError) {
  auto projector = DisplayProjector::compact_transcript();
  const Rows rows =
      feed_turn(projector, {EventView::TurnInput{1, "go"}, EventView::LlmResponse{1, std::nullopt, 0, 8, std::nullopt},
                            EventView::TurnFinished{1, TurnStatus::Cancelled, 2000, 0, 0}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "turn 1 start unknown  user -> go");
  EXPECT_EQ(rows[1], "request 1 response <-  out=2  tool_calls=0");
  EXPECT_EQ(rows[2], "turn 1 end  end=unknown  2.0s  ctx in~0 out~2  requests=1  tools=0  errors=1  status=Cancelled");
}

// A batch plan puts all its calls in one row, so the two call summaries that follow give no rows.
// Their results come without arguments, which the plan row already shows. A result for a tool
// outside the plan has no known arguments and names the tool instead.
TEST_F(Projection, CardFormBatchPlansShowResultsAsSingleRows) {
  auto projector = DisplayProjector::compact_transcript();
  const Rows rows = feed(
      projector,
      {EventView::TurnInput{1, "read"}, EventView::LlmRequest{1, "m", 1, 1, std::nullopt, std::nullopt, std::nullopt},
       EventView::ToolPlanBatch{1, {{"read_file", "path=\"a\""}, {"read_file", "path=\"b\""}}},
       EventView::ToolCallSummary{1, "read_file", "path=\"a\""},
       EventView::ToolCallSummary{1, "read_file", "path=\"b\""},
       EventView::ToolResultSummary{1, "read_file", "first", 3},
       EventView::ToolResultSummary{1, "read_file", "second", 4},
       EventView::ToolResultSummary{1, "glob", "unplanned", 4}},
      1);
  EXPECT_EQ(
      rows,
      (Rows{"turn 1 start unknown  user -> read", "request 1 llm ->  ctx=unknown  model=m  messages=1  tool_defs=1",
            "request 1 tools -> read_file path=\"a\" | read_file path=\"b\"", "request 1 tool <- read_file ok  first",
            "request 1 tool <- read_file ok  second", "request 1 tool <- glob ok  tool=glob -> unplanned"}));
}

// A short failure shares one row with the arguments, but a 60-character path and a 40-character
// message are too wide for that. The call row has already shown the path, so only the observation
// follows. A timeout without an earlier call falls back on the tool name. The start row is absent
// because tool views do not release it.
TEST_F(Projection, CardFormToolErrorShowsOnlyTheObservationOfAWideCard) {
  auto projector = DisplayProjector::compact_transcript();
  const Rows rows = feed(
      projector,
      {EventView::TurnInput{1, "x"}, EventView::ToolCallSummary{1, "edit", "path=\"" + std::string(60, 'p') + "\""},
       EventView::ToolError{1, "edit", std::string(40, 'e')}, EventView::ToolTimedOut{1, "bash", 3000}},
      1);
  EXPECT_EQ(rows, (Rows{"request 1 tool -> edit  path=\"" + std::string(60, 'p') + "\"",
                        "  observation: " + std::string(40, 'e'),
                        "request 1 tool <- bash timed_out 3s  tool=bash -> status=unknown-service-state"}));
}

// Retries and failed requests are shown even at detail 0; the input, the request header and the
// failed finish are not. The second failure is numbered 2 from its engine turn, although no
// request view announced it.
TEST_F(Projection, CardFormDetailZeroShowsOnlyFailures) {
  auto projector = DisplayProjector::compact_transcript();
  const Rows rows =
      feed(projector,
           {EventView::TurnInput{1, "x"}, EventView::LlmRequest{1, "m", 1, 1, std::nullopt, std::nullopt, std::nullopt},
            EventView::LlmRetryScheduled{1, 1, 2, 3, 500, "status 503"}, EventView::LlmError{2, "boom"},
            EventView::TurnFinished{2, TurnStatus::LlmError, 1, 0, 0}},
           0);
  EXPECT_EQ(rows, (Rows{"request 1 llm retry 2/3 in 500ms  status 503", "request 2 llm failed  boom"}));
}

// The line form collects approvals and writes them as one row when another view arrives. Here
// `ToolStarted` brings the row out but has none of its own at detail 1. The x2 counts requests,
// the audit part counts decisions, and the latest decision gives the word shown.
TEST_F(Projection, LineFormFoldsApprovalsIntoOneRow) {
  DisplayProjector projector;
  EXPECT_EQ(feed(projector,
                 {EventView::ToolApprovalRequested{1, "bash"}, EventView::ToolApprovalDecided{1, "bash", true},
                  EventView::ToolApprovalRequested{1, "bash"}, EventView::ToolApprovalDecided{1, "bash", false},
                  EventView::ToolStarted{1, "bash"}},
                 1),
            (Rows{"approvals: bash x2 denied [attention; audit: 2 decisions]"}));
  // No other view follows these approvals, so they stay held until `flush`.
  EXPECT_EQ(feed(projector,
                 {EventView::ToolApprovalRequested{2, "edit"}, EventView::ToolApprovalDecided{2, "edit", true},
                  EventView::ToolApprovalRequested{2, "bash"}},
                 1),
            Rows{});
  // Tools are listed by name, not by arrival, so bash comes before edit. A pending request does
  // not count as a decision, which leaves one.
  EXPECT_EQ(projector.flush(), (Rows{"approvals: bash x1 pending, edit x1 approved [ok; audit: 1 decision]"}));
  // The flush above emptied the counts; otherwise the same approvals would be reported twice.
  EXPECT_EQ(projector.flush(), Rows{});

  // At detail 2 each approval view has its own row, after the summary of what was counted.
  EXPECT_EQ(projector.push(EventView::ToolApprovalRequested{3, "edit"}, 1), Rows{});
  EXPECT_EQ(projector.push(EventView::ToolApprovalDecided{3, "edit", true}, 2),
            (Rows{"approvals: edit x1 pending [ok; audit: 0 decisions]", "[turn 3 approve ok] edit"}));
}

TEST_F(Projection, CardFormOtherViewsAndHigherDetail) {
  // An `Other` view named "llm_request" still opens a request, with unknown or zero values for
  // what it does not carry. The other names here give no rows, and the blank row belongs to the
  // second request.
  auto projector = DisplayProjector::compact_transcript();
  EXPECT_EQ(
      feed(projector,
           {EventView::TurnInput{1, "go"}, EventView::Other{"llm_request", 1},
            EventView::Other{"context_budget_updated", 1}, EventView::Other{"assistant_text_delta", 1},
            EventView::Other{"goal_cleared", std::nullopt}, EventView::Other{"llm_request", 2}},
           1),
      (Rows{"turn 1 start unknown  user -> go", "request 1 llm ->  ctx=unknown  model=unknown  messages=0  tool_defs=0",
            "", "request 2 llm ->  ctx=unknown  model=unknown  messages=0  tool_defs=0"}));
  // From detail 2 on every form draws the line form.
  EXPECT_EQ(projector.push(EventView::TurnInput{3, "more"}, 2), (Rows{"[turn 3 input] more"}));
  // At detail 2 even a card projector writes the approval at once, where at detail 1 it would drop
  // it.
  EXPECT_EQ(projector.push(EventView::ToolApprovalRequested{3, "bash"}, 2), (Rows{"approval: bash pending [turn=3]"}));
}

// The total is the sum of the `TurnFinished` times, 20000 + 200 = 20200 ms. The times of the
// response and the tool are not added, since they are already part of the first step's 20 s.
TEST_F(Projection, CardFormTurnTimeIsTheWholeUserTurn) {
  auto projector = DisplayProjector::compact_transcript();
  // A tool round of 20 s and a final answer of 0.2 s: the turn took both.
  const Rows rows =
      feed_turn(projector, {EventView::TurnInput{1, "run the suite"},
                            EventView::LlmRequest{1, "m", 2, 16, std::nullopt, std::nullopt, std::nullopt},
                            EventView::LlmResponse{1, std::nullopt, 1, 10, 900},
                            EventView::ToolResultSummary{1, "bash", "ok", 19000},
                            EventView::TurnFinished{1, TurnStatus::Success, 20000, 0, 0},
                            EventView::LlmRequest{2, "m", 4, 16, std::nullopt, std::nullopt, std::nullopt},
                            EventView::LlmResponse{2, "Done", 0, 4, 200}, EventView::FinalResult{2},
                            EventView::TurnFinished{2, TurnStatus::Success, 200, 0, 0}});
  // Guards the `back()` below, which is undefined on an empty vector.
  ASSERT_FALSE(rows.empty());
  EXPECT_THAT(rows.back(), ::testing::HasSubstr("  20.2s  ")) << rows.back();
  // The next user turn counts from zero again.
  const Rows next =
      feed_turn(projector, {EventView::TurnInput{3, "again"},
                            EventView::LlmRequest{3, "m", 1, 0, std::nullopt, std::nullopt, std::nullopt},
                            EventView::LlmResponse{3, "ok", 0, 4, std::nullopt}, EventView::FinalResult{3},
                            EventView::TurnFinished{3, TurnStatus::Success, 3000, 0, 0}});
  // Had the sum been carried over, this row would show 23.2s.
  EXPECT_THAT(next.back(), ::testing::HasSubstr("  3.0s  ")) << next.back();
}

// A result can carry its own status, here "exit 2", which replaces "ok". A refusal is written like
// a tool result, with the call's arguments and only the first line of its reason, so that the row
// stays on one line. An approved call gives no row.
TEST_F(Projection, FailedAndRefusedCallsSayWhatHappened) {
  auto projector = DisplayProjector::compact_transcript();
  EXPECT_EQ(feed(projector,
                 {EventView::TurnInput{1, "go"}, EventView::ToolCallSummary{1, "bash", "ls /nonexistent-dir"},
                  EventView::ToolResultSummary{1, "bash", "ls: cannot access", 12, "exit 2"},
                  EventView::ToolCallSummary{1, "edit", "path=a.txt"},
                  EventView::ToolApprovalDecided{1, "edit", false, "missing field `old_string`\nat arguments"},
                  EventView::ToolApprovalDecided{1, "read_file", true}},
                 1),
            (Rows{"request 1 tool -> bash  ls /nonexistent-dir",
                  "request 1 tool <- bash exit 2  ls /nonexistent-dir -> ls: cannot access",
                  "request 1 tool -> edit  path=a.txt",
                  "request 1 tool <- edit denied  path=a.txt -> missing field `old_string`"}));
  // There is no new input, so these views close the same user turn. The two calls shown make
  // tools=2, with the approved `read_file` not counted, and errors is 1 although neither call
  // ended with ok.
  const Rows end = feed_turn(projector, {EventView::LlmResponse{1, "x", 0, 4, std::nullopt}, EventView::FinalResult{1},
                                         EventView::TurnFinished{1, TurnStatus::Success, 10, 0, 0}});
  EXPECT_THAT(end.back(), ::testing::HasSubstr("tools=2  errors=1")) << end.back();

  // The line form keeps its layout: the status word, and the refusal's reason in its approvals part.
  DisplayProjector lines;
  // The refusal has no request before it, so its count is x0 while the audit part still has one
  // decision. `ToolStarted` is there to bring the held approvals row out.
  EXPECT_EQ(feed(lines,
                 {EventView::ToolResultSummary{6, "bash", "ls: cannot access", 12, "exit 2"},
                  EventView::ToolApprovalDecided{6, "edit", false, "missing field `old_string`\nat arguments"},
                  EventView::ToolStarted{6, "bash"}},
                 1),
            (Rows{"[turn 6 exit 2 bash] 12ms ls: cannot access",
                  "approvals: edit x0 denied (missing field `old_string`) [attention; audit: 1 decision]"}));
}

// The empty flush shows that the card form drops approvals at detail 1 rather than holding them
// for later, as the line form does.
TEST_F(Projection, CardFormIgnoresApprovals) {
  auto projector = DisplayProjector::compact_transcript();
  EXPECT_EQ(projector.push(EventView::ToolApprovalRequested{1, "bash"}, 1), Rows{});
  EXPECT_EQ(projector.flush(), Rows{});
}

}  // namespace
}  // namespace mirvak::kernel::ports
