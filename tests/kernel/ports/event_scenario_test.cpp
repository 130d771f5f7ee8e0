// A session's core events, turned into views and drawn by the standard-output sink (line form)
// and the card-form projector, compared row by row with rows written out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kernel/json/value_tree.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/event_view.hpp"
#include "kernel/ports/display_projection.hpp"
#include "kernel/ports/stdout_sink.hpp"

namespace mirvak::kernel::ports {
namespace {

using model::CoreEvent;
using model::EventView;
using Rows = std::vector<std::string>;

// The approval and run events of the bash call share this id, while the ToolCall for the same call
// carries "c1".
constexpr const char* kId = "6f1c2b8e-4d3a-4f5b-9c7d-0123456789ab";

// The turn field moves from 1 to 2 at the second model request, although there is one user input.
// The line form prints that number as "turn 2", and the card form shows the same step as request 2
// of turn 1. Expected rows in both tests depend on these values, so a changed number here must be
// traced through both tables.
std::vector<CoreEvent> session() {
  return {
      CoreEvent::SessionStart{"s-1", "2026-12-12T09:59:59Z"},
      CoreEvent::TurnInput{1, "list the sources"},
      CoreEvent::TurnStarted{1, "2026-12-12T10:00:00Z"},
      CoreEvent::LlmRequest{1, "r1", std::nullopt, std::nullopt, std::nullopt, "local/qwen3-coder", 2, 16, 900, 40000,
                            std::nullopt},
      CoreEvent::LlmResponse{1, "r1", std::nullopt, 2, 0, 2400},
      CoreEvent::ToolApprovalRequested{1, kId, "bash", nlohmann::json{{"cmd", "ls src"}}, std::nullopt},
      CoreEvent::ToolApprovalDecided{1, kId, "bash", true, std::nullopt, model::DenialSource::Approval},
      CoreEvent::ToolCall{1, "bash", "c1", nlohmann::json{{"cmd", "ls src"}, {"timeout", 30}}},
      CoreEvent::ToolStarted{1, kId, "bash", nlohmann::json{{"cmd", "ls src"}}},
      CoreEvent::ToolResult{1, "bash", "\nmain.c\nutil.c\n\x1b[2J", 35},
      CoreEvent::ToolFinished{1, kId, "bash", model::ToolOutcomeKind::Ok, 35, false, 20, 20},
      CoreEvent::ToolCall{1, "read_file", "c2", nlohmann::json{{"path", "src/main.c"}}},
      CoreEvent::ToolError{1, "read_file", "permission denied", std::nullopt, std::nullopt, 2},
      CoreEvent::ContextBudgetUpdated{2, 1500, 40000},
      CoreEvent::LlmRequest{2, "r2", std::nullopt, std::nullopt, std::nullopt, "local/qwen3-coder", 5, 16, 1500, 40000,
                            2048},
      CoreEvent::AssistantTextDelta{2, "Two files.", 0},
      CoreEvent::LlmResponse{2, "r2", "Two files.", 0, 10, 1234},
      CoreEvent::FinalResult{2, model::FinalStatus::Completed, "Two files."},
      CoreEvent::TurnFinished{2, model::TurnStatus::Success, 4100, 0, 0},
      CoreEvent::SessionEnd{2, 2, 1, 0, "2026-12-12T10:00:05Z"},
  };
}

class EventScenario : public ::testing::Test {
 protected:
  // The card rows print clock times taken from UTC stamps, so the zone is fixed to keep 10:00:00Z
  // as 10:00:00 on any machine. tzset makes the C library read the new TZ value.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// At detail 1 several events leave no row, among them the session start, the turn input,
// ToolStarted, ToolFinished and the completed final result. The approval request and its decision
// are folded into a single "approvals:" row, placed before the call row.
TEST_F(EventScenario, LineFormThroughTheStandardOutputSink) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  TerminalInfo terminal;
  terminal.stream = file;
  StdoutSink sink({.detail = 1, .color = kColorAuto}, terminal);
  for (const auto& event : session()) ASSERT_TRUE(sink.write_event_now(EventView::from_event(event)));
  // Flushing comes before the rewind so that rows still held by the sink are in the file when it
  // is read back.
  ASSERT_TRUE(sink.flush_now());
  std::rewind(file);
  Rows lines;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    std::string line(buffer);
    // A row without its line feed fails here, and so does one longer than 1023 characters, because
    // fgets would return it in pieces.
    ASSERT_TRUE(line.ends_with("\n"));
    line.pop_back();
    lines.push_back(line);
  }
  std::fclose(file);
  // The bash output starts with an empty line and ends with a screen-clearing escape, and the row
  // shows just main.c. The ten characters of "Two files." count as 3 tokens, a quarter rounded up.
  const Rows expected = {
      "[turn 1 llm_request] model=local/qwen3-coder messages=2 tool_defs=16 ctx=0.9k/40k",
      "[turn 1 llm] 2 calls, out=0tok 2.4s",
      "approvals: bash x1 approved [ok; audit: 1 decision]",
      "[turn 1 call bash] cmd=\"ls src\"",
      "[turn 1 ok bash] 35ms main.c",
      "[turn 1 call read_file] path=\"src/main.c\"",
      "[turn 1 err read_file] permission denied",
      "[turn 2 llm_request] model=local/qwen3-coder messages=5 tool_defs=16 ctx=1.5k/40k",
      "[turn 2 assistant_text_delta]",
      "[turn 2 llm] 0 calls, out=3tok 1.2s",
      "[turn 2 done] status=Success elapsed=4.1s in=0 out=0",
      "[session done] handoff: files: not observed | validation: not observed | services: unknown | "
      "errors: tool_err=1 llm_err=0 | risks: unknown | next: unknown | stats: turns=2 tools=2 tool_err=1 "
      "llm_err=0",
  };
  // A wrong row count stops the test here, which keeps the index loop inside both vectors.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "row " << i;
}

TEST_F(EventScenario, CardForm) {
  auto projector = DisplayProjector::compact_transcript();
  Rows rows;
  for (const auto& event : session()) {
    for (auto& row : projector.push(EventView::from_event(event), 1)) rows.push_back(std::move(row));
  }
  // The end row comes when the runtime reports the turn over.
  for (auto& row : projector.end_turn()) rows.push_back(std::move(row));
  // The end row adds up the requests instead of using the zero token counts of TurnFinished: 900 +
  // 1500 gives in~2.4k, and 0 + 3 gives out~3. Its clock time is the start plus 4.1 s, cut to
  // 10:00:04. The model name loses its "local/" prefix, and out_budget appears only where the
  // request carries one, as 2048 does.
  const Rows expected = {
      "turn 1 start 10:00:00  user -> list the sources",
      "request 1 llm ->  ctx=0.9k/40k  model=qwen3-coder  messages=2  tool_defs=16",
      "request 1 response <-  out=0  tool_calls=2  2.4s",
      "request 1 tool -> bash  cmd=\"ls src\"",
      "request 1 tool <- bash ok  cmd=\"ls src\" -> main.c",
      "request 1 tool -> read_file  path=\"src/main.c\"",
      "request 1 tool <- read_file failed  path=\"src/main.c\" -> permission denied",
      "",
      "request 2 llm ->  ctx=1.5k/40k  model=qwen3-coder  messages=5  tool_defs=16  out_budget=2.0k",
      "request 2 response <-  out=3  tool_calls=0  1.2s",
      "turn 1 end  end=10:00:04  4.1s  ctx in~2.4k out~3  requests=2  tools=2  errors=1",
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << "row " << i;
}

}  // namespace
}  // namespace mirvak::kernel::ports
