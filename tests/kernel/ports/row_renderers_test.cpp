// Row texts of the line form and the card form.
#include "kernel/ports/row_renderers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "kernel/model/event_view.hpp"

namespace mirvak::kernel::ports {
namespace {

using model::EventView;

std::string line(const EventView& view, std::uint8_t detail) {
  return render_event_line(view, detail).value_or("<none>");
}

// Rows appear from a lowest detail upwards and keep the same text at higher levels. Errors,
// retries and cancelled or timed-out tools start at 0, while turn starts wait for 2 and tool
// starts for 3.
TEST(RenderEventLine, RowsAndTheirLowestDetail) {
  struct Case {
    EventView view;
    std::uint8_t from;  // 4 = never
    const char* row;
  };
  // Numbers are shortened in different ways. 401 output characters are 101 tokens, a quarter
  // rounded up, shown as 0.1ktok, and 5 characters are 2tok. Running times lose their fraction:
  // 12999 ms is 12s and 30500 ms is 30s. A context part with neither a used size nor a limit is
  // left out, and an error text is cut at its first line break. An Other event without a turn
  // prints turn 0 for turn_started but no turn at all for goal_cleared.
  const Case cases[] = {
      {EventView::SessionStart{"s1", "now"}, 4, ""},
      {EventView::TurnStart{3}, 2, "[turn 3 start]"},
      {EventView::TurnStarted{3, std::nullopt}, 2, "[turn 3 started] unknown"},
      {EventView::TurnStarted{3, "not a time"}, 2, "[turn 3 started] not a time"},
      {EventView::TurnInput{3, "hello"}, 2, "[turn 3 input] hello"},
      {EventView::LlmRequest{3, "a/b", 4, 16, 1200, 65536, 4096}, 1,
       "[turn 3 llm_request] model=a/b messages=4 tool_defs=16 ctx=1.2k/65.5k"},
      {EventView::LlmRequest{3, "m", 4, 16, std::nullopt, 8000, std::nullopt}, 1,
       "[turn 3 llm_request] model=m messages=4 tool_defs=16 ctx=unknown/8k"},
      {EventView::LlmRequest{3, "m", 4, 16, 50, std::nullopt, std::nullopt}, 1,
       "[turn 3 llm_request] model=m messages=4 tool_defs=16 ctx=50"},
      {EventView::LlmRequest{3, "m", 4, 16, std::nullopt, std::nullopt, 9}, 1,
       "[turn 3 llm_request] model=m messages=4 tool_defs=16"},
      {EventView::LlmResponse{3, "x", 2, 401, 1234}, 1, "[turn 3 llm] 2 calls, out=0.1ktok 1.2s"},
      {EventView::LlmResponse{3, std::nullopt, 0, 5, std::nullopt}, 1, "[turn 3 llm] 0 calls, out=2tok"},
      {EventView::LlmError{3, "first\r\nsecond\nthird"}, 0, "[turn 3 err llm] first"},
      {EventView::LlmError{3, ""}, 0, "[turn 3 err llm] "},
      {EventView::LlmRetryScheduled{3, 1, 2, 5, 750, "timeout"}, 0,
       "[turn 3 llm retry] attempt=2/5 wait=750ms reason=timeout"},
      {EventView::ToolCall{3, "bash"}, 1, "[turn 3 call bash]"},
      {EventView::ToolCallSummary{3, "bash", "cmd=\"ls\""}, 1, "[turn 3 call bash] cmd=\"ls\""},
      {EventView::ToolPlanBatch{3, {{"read_file", "path=\"a\""}, {"grep", "pattern=\"b\""}}}, 1,
       "[turn 3 calls] read_file path=\"a\" | grep pattern=\"b\""},
      {EventView::ToolError{3, "edit", "no match"}, 0, "[turn 3 err edit] no match"},
      {EventView::ToolApprovalRequested{3, "bash"}, 0, "approval: bash pending [turn=3]"},
      {EventView::ToolApprovalDecided{3, "bash", false}, 2, "[turn 3 approve denied] bash"},
      {EventView::ToolApprovalDecided{3, "bash", true}, 2, "[turn 3 approve ok] bash"},
      {EventView::ToolStarted{3, "bash"}, 3, "[turn 3 start bash]"},
      {EventView::ToolProgress{3, "bash", 12999}, 1, "[turn 3 running bash] elapsed=12s"},
      {EventView::ToolFinished{3, "bash", 40, model::ToolOutcomeKind::TimedOut}, 3,
       "[turn 3 done bash] 40ms, TimedOut"},
      {EventView::ToolCancelled{3, "bash", 41}, 0, "[turn 3 cancel bash] 41ms"},
      {EventView::ToolTimedOut{3, "bash", 30500}, 0,
       "[turn 3 timeout bash] timed_out status=unknown-service-state after=30s"},
      {EventView::TurnFinished{3, model::TurnStatus::LlmError, 2500, 100, 20}, 1,
       "[turn 3 done] status=LlmError elapsed=2.5s in=100 out=20"},
      {EventView::FinalResult{3, model::FinalStatus::Incomplete, "partial"}, 0, "[incomplete] partial"},
      {EventView::FinalResult{3, model::FinalStatus::Completed, "done"}, 4, ""},
      {EventView::Other{"turn_started", std::nullopt}, 2, "[turn 0 start]"},
      {EventView::Other{"turn_finished", 7}, 1, "[turn 7 done]"},
      {EventView::Other{"context_budget_updated", 7}, 3, "[turn 7 context_budget_updated]"},
      {EventView::Other{"goal_cleared", std::nullopt}, 1, "[goal_cleared]"},
      {EventView::Other{"feedback", 2}, 1, "[turn 2 feedback]"},
  };
  for (const auto& c : cases) {
    // The loop ends at 3, so a view with a lowest detail of 4 is expected to give no row at any
    // level, and its empty row text is not compared.
    for (std::uint8_t detail = 0; detail <= 3; ++detail) {
      if (detail < c.from) {
        // The cast makes the level print as a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(render_event_line(c.view, detail), std::nullopt) << c.row << " @" << int(detail);
      } else {
        EXPECT_EQ(line(c.view, detail), c.row) << "@" << int(detail);
      }
    }
  }
}

// Unlike the rows in the table above, a result row changes with the detail: nothing at 0, the bare
// row at 1, then a [preview] or [full] mark. With a summary the text comes first and the mark
// follows it.
TEST(RenderEventLine, ResultEndingsByDetail) {
  const EventView plain = EventView::ToolResult{2, "read_file", 15};
  EXPECT_EQ(render_event_line(plain, 0), std::nullopt);
  EXPECT_EQ(line(plain, 1), "[turn 2 ok read_file] 15ms");
  EXPECT_EQ(line(plain, 2), "[turn 2 ok read_file] 15ms [preview]");
  EXPECT_EQ(line(plain, 3), "[turn 2 ok read_file] 15ms [full]");
  const EventView summary = EventView::ToolResultSummary{2, "read_file", "fn main()", 15};
  EXPECT_EQ(line(summary, 1), "[turn 2 ok read_file] 15ms fn main()");
  EXPECT_EQ(line(summary, 3), "[turn 2 ok read_file] 15ms fn main() [full]");
}

// The tool error count 2 stands under both errors and stats, so a change to one place must keep
// the other in step. The row is printed even at detail 0.
TEST(RenderEventLine, SessionSummaryRepeatsTheToolErrorCount) {
  EXPECT_EQ(line(EventView::SessionEnd{4, 9, 2, 1}, 0),
            "[session done] handoff: files: not observed | validation: not observed | services: "
            "unknown | errors: tool_err=2 llm_err=1 | risks: unknown | next: unknown | stats: "
            "turns=4 tools=9 tool_err=2 llm_err=1");
}

// The model is cut to the part after its last slash, so "a/b/c" gives "c", but "a/b/" has nothing
// after it and stays whole. Unlike the line form, the card header keeps its ctx part when both
// sizes are missing and prints "unknown".
TEST(CardRenderers, Headers) {
  EXPECT_EQ(render_request_start_header(1, "a/b/c", 3, 16, 1200, 65536, 4096),
            "request 1 llm ->  ctx=1.2k/65.5k  model=c  messages=3  tool_defs=16  out_budget=4.1k");
  EXPECT_EQ(render_request_start_header(2, "a/b/", 3, 16, std::nullopt, std::nullopt, std::nullopt),
            "request 2 llm ->  ctx=unknown  model=a/b/  messages=3  tool_defs=16");
  EXPECT_EQ(render_request_start_header(2, "m", 0, 0, std::nullopt, 32000, std::nullopt),
            "request 2 llm ->  ctx=unknown/32k  model=m  messages=0  tool_defs=0");
  EXPECT_EQ(render_request_response_header(1, 40, 1, 1500), "request 1 response <-  out=10  tool_calls=1  1.5s");
  EXPECT_EQ(render_request_response_header(1, 0, 0, std::nullopt), "request 1 response <-  out=0  tool_calls=0");
}

TEST(CardRenderers, ToolCardBreaksAboveTheWidth) {
  // "request 1 tool <- bash ok  " (27) + action + " -> " (4) + observation.
  const ToolCard fits{ToolStatus::ok(), "bash", std::string(30, 'a'), std::string(39, 'o')};
  const auto one = render_request_tool_card(1, fits, 100);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 100u);
  ToolCard wide = fits;
  wide.observation += "o";
  EXPECT_EQ(render_request_tool_card(1, wide, 100),
            (std::vector<std::string>{"request 1 tool <- bash ok", "  action: " + std::string(30, 'a'),
                                      "  observation: " + std::string(40, 'o')}));
  // A width of 0 means no limit, so the card that was split at 100 stays on one row.
  EXPECT_EQ(render_request_tool_card(1, wide, 0).size(), 1u);
  const ToolCard timed{ToolStatus::timed_out(2000), "bash", "cmd", "x"};
  EXPECT_EQ(render_request_tool_card(4, timed, 100)[0], "request 4 tool <- bash timed_out 2s  cmd -> x");
  EXPECT_EQ(render_request_tool_result(2, "grep", ToolStatus::failed(), "boom", 140),
            "request 2 tool <- grep failed  boom");
}

TEST(CardRenderers, PlanBatchFallsBackToOneRowPerPlan) {
  // The joined row is 58 characters long, so it fits in 140 but not in 30, where each plan gets
  // its own row.
  const std::vector<model::ToolPlanSummary> plans = {{"read_file", "path=\"a\""}, {"read_file", "path=\"b\""}};
  EXPECT_EQ(render_request_tool_plan_batch(1, plans, 140),
            (std::vector<std::string>{"request 1 tools -> read_file path=\"a\" | read_file path=\"b\""}));
  EXPECT_EQ(render_request_tool_plan_batch(1, plans, 30),
            (std::vector<std::string>{"request 1 tools -> 2 tool(s)", "  - read_file path=\"a\"",
                                      "  - read_file path=\"b\""}));
  // The count row is never shortened; plan rows are.
  EXPECT_EQ(render_request_tool_plan_batch(1, plans, 20),
            (std::vector<std::string>{"request 1 tools -> 2 tool(s)", "  - read_file pat...", "  - read_file pat..."}));
  EXPECT_EQ(render_request_tool_plan(1, "bash", std::string(200, 'x'), 100).size(), 100u);
}

TEST(CardRenderers, TurnLines) {
  // This test has no fixture, so it sets the zone itself; the expected clock times are in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  // A stamp that parses is shown as a clock time, and a long user text is cut so that the whole
  // row, not just the text, is 140 characters.
  EXPECT_EQ(render_turn_start_line(2, "2026-12-12T10:00:00Z", "fix it", 140), "turn 2 start 10:00:00  user -> fix it");
  EXPECT_EQ(render_turn_start_line(2, "unknown", std::string(200, 'q'), 140).size(), 140u);
  TurnSummary s;
  s.started_at = "2026-12-12T10:00:00Z";
  s.elapsed_ms = 65000;
  s.turn = 1;
  s.tokens_in = 3200;
  s.tokens_out = 13;
  s.requests = 2;
  s.tools = 1;
  // The end time is worked out from the start and the elapsed time: 10:00:00 plus 65000 ms is
  // 10:01:05. The elapsed part stays in seconds, as 65.0s, and a successful turn prints no status.
  EXPECT_EQ(render_turn_end_line(s),
            "turn 1 end  end=10:01:05  65.0s  ctx in~3.2k out~13  requests=2  tools=1  errors=0");
  // Without a start there is nothing to add the elapsed time to, so the end is "unknown", while
  // the elapsed time itself is still printed.
  s.started_at.reset();
  s.status = model::TurnStatus::Cancelled;
  s.errors = 1;
  EXPECT_EQ(render_turn_end_line(s),
            "turn 1 end  end=unknown  65.0s  ctx in~3.2k out~13  requests=2  tools=1  errors=1  "
            "status=Cancelled");
  // The checks above are EXPECTs, so a failed one does not leave the test before the zone is
  // cleared.
  unsetenv("TZ");
  tzset();
}

// The colour is chosen from the text of the row, not from a status value, so rewording a row can
// change its colour. A "failed" tool card stays dim, while "timed_out" turns the row red.
TEST(Styling, RedForFailureWordsDimOtherwise) {
  EXPECT_EQ(style_display_line("[turn 1 err llm] x", true), "\x1b[31m[turn 1 err llm] x\x1b[0m");
  EXPECT_EQ(style_display_line("request 1 tool <- bash failed  x -> y", true),
            "\x1b[2mrequest 1 tool <- bash failed  x -> y\x1b[0m");
  EXPECT_EQ(style_display_line("request 1 tool <- bash timed_out 2s  x", true),
            "\x1b[31mrequest 1 tool <- bash timed_out 2s  x\x1b[0m");
  // The red start code is five characters long, the escape character and "[31m", so the prefix is
  // enough to tell red from dim.
  EXPECT_EQ(style_display_line("approvals: bash x1 denied [attention; audit: 1 decision]", true).substr(0, 5),
            "\x1b[31m");
  EXPECT_EQ(style_display_line("interrupted", true).substr(0, 5), "\x1b[31m");  // "err" inside a word
  // An empty row still gets both the start and the reset code when colour is on.
  EXPECT_EQ(style_display_line("", true), "\x1b[2m\x1b[0m");
  EXPECT_EQ(style_display_line("request 1 response <-  out=3", false), "request 1 response <-  out=3");
  // Here the colour mode decides whether codes are added, in place of the plain true or false used
  // above.
  EXPECT_EQ(render_display_line_styled("row", kColorNever), "row");
  EXPECT_EQ(render_display_line_styled("row", kColorAlways), "\x1b[2mrow\x1b[0m");
}

}  // namespace
}  // namespace mirvak::kernel::ports
