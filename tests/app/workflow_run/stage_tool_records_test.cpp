// The tool_result judgement over a child's tool records, and the reads and writes a stage result keeps.
#include "app/workflow_run/stage_tool_records.hpp"

#include <gtest/gtest.h>

namespace mirvak::app::workflow_run {
namespace {

namespace wf = kernel::model::workflow;

// Checks two ways of reading a stage's tool records: judge_tool_records turns them into a pass or
// fail verdict for one required tool, and observed_paths reduces them to sorted lists of reads and
// writes. Both tests build their input with this helper, where an absent result means the call was
// seen but nothing was recorded for it. Records are listed oldest first, so the position in the
// vector stands for the order of the calls.
StageToolRecord tool_record(std::string tool, std::optional<std::string> result, nlohmann::json args = {}) {
  return StageToolRecord{std::move(tool), std::move(result), std::move(args)};
}

TEST(StageToolRecordsJudge, NewestRecordAndInvalidations) {
  const std::string ok = R"({"status":"passed"})";
  // The key "extra" is there to be dropped: the expected failure text quotes only code and message
  // from the diagnostic.
  const std::string bad = R"({"status":"failed","primary_diagnostic":{"code":"E1","message":"boom","extra":"x"}})";
  struct ToolJudgeRow {
    const char* name;
    std::vector<StageToolRecord> records;
    std::vector<std::string> invalidated_by;
    wf::GateVerdict expected;
  };
  // The newest record of the required tool decides, so a pass followed by a failure fails. Order
  // also decides invalidation: edit then test passes, while test, read_file, edit fails because
  // the edit came after the pass. The read_file in between is not listed as invalidating and has
  // no effect.
  const std::vector<ToolJudgeRow> rows = {
      {"newest passes", {tool_record("test", bad), tool_record("test", ok)}, {}, wf::GateVerdict::pass()},
      {"an older pass does not help",
       {tool_record("test", ok), tool_record("test", bad)},
       {},
       wf::GateVerdict::fail("tool_result: Tool 'test' latest status is 'failed' (expected 'passed'); "
                             R"(primary_diagnostic={"code":"E1","message":"boom"})")},
      {"invalidating tool before the match",
       {tool_record("edit", ok), tool_record("test", ok)},
       {"edit"},
       wf::GateVerdict::pass()},
      {"invalidating tool after the match",
       {tool_record("test", ok), tool_record("read_file", ok), tool_record("edit", ok)},
       {"edit"},
       wf::GateVerdict::fail("tool_result: Tool 'test' reached status 'passed' before invalidating Tool 'edit'; "
                             "rerun 'test' against the current project state")},
      {"not observed",
       {tool_record("edit", ok)},
       {},
       wf::GateVerdict::fail("tool_result: required Tool 'test' was not observed in the current stage")},
      {"no result",
       {tool_record("test", std::nullopt)},
       {},
       wf::GateVerdict::fail("tool_result: Tool 'test' was observed without a recorded result")},
      {"no string status",
       {tool_record("test", R"({"status":3})")},
       {},
       wf::GateVerdict::fail("tool_result: Tool 'test' result has no top-level string status")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(judge_tool_records(row.records, "test", "passed", row.invalidated_by), row.expected) << row.name;
  }
  // Kept out of the table because the verdict ends with further detail after the fixed wording, so
  // only the kind and the start of the text are compared.
  const auto non_json = judge_tool_records(std::vector{tool_record("test", "not json")}, "test", "passed", {});
  EXPECT_EQ(non_json.kind, wf::GateVerdict::Kind::Fail);
  EXPECT_EQ(non_json.text.rfind("tool_result: Tool 'test' returned non-JSON evidence: ", 0), 0u) << non_json.text;
  // The records argument can also carry an error from reading the journal. It becomes a failing
  // verdict with the same "tool_result: " prefix instead of being passed on as an error.
  EXPECT_EQ(judge_tool_records(fail_with(ErrorCode::Io, "read stage Tool journal 'x': gone"), "test", "passed", {}),
            wf::GateVerdict::fail("tool_result: read stage Tool journal 'x': gone"));
}

TEST(StageToolRecordsObserved, ReadsAndWritesSortedWithoutUndispatchedCalls) {
  // The calls are deliberately unsorted and src/b.c is written twice, so the expected lists prove
  // both sorting and the removal of duplicates.
  const std::vector<StageToolRecord> records = {
      tool_record("write_file", "{}", {{"path", "src/b.c"}}),
      tool_record("edit", "{}", {{"scope", "src/**"}, {"relative", "a.c"}}),
      tool_record("write_file", R"({"confirmed_facts":{"dispatched":false}})", {{"path", "src/refused.c"}}),
      tool_record("read_file", "{}", {{"path", "docs/x.md"}}),
      tool_record("glob", "{}", {{"pattern", "src/*.c"}}),
      tool_record("grep", "{}", {{"pattern", "main"}}),
      tool_record("list_dir", "{}", {{"path", "src"}}),
      tool_record("write_file", "{}", {{"path", "src/b.c"}}),
      tool_record("bash", "{}", {{"command", "touch src/c.c"}}),
  };
  const auto observed = observed_paths(records);
  EXPECT_EQ(observed.writes, (std::vector<std::string>{"src/a.c", "src/b.c"}));
  // The glob contributes its pattern as the path read. The grep pattern "main" is search text and
  // does not appear; a search without a path counts as reading ".".
  EXPECT_EQ(observed.reads, (std::vector<std::string>{".", "docs/x.md", "src", "src/*.c"}));
}

}  // namespace
}  // namespace mirvak::app::workflow_run
