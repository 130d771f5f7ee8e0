// Workflow requests read from prompts.
#include "kernel/engine/workflow/workflow_entry.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::engine {
namespace {

// A prompt is a workflow request only if it holds a well-formed workflow marker, one with an id
// directly after the colon. With "@workflow: w1" or "@workflow:!" there is no such id, so the
// prompt stays plain even though a valid task marker follows.
TEST(WorkflowEntry, ParseTable) {
  using K = WorkflowEntry::Kind;
  struct Case {
    std::string text;
    std::expected<WorkflowEntry, std::string> expected;
  };
  // Plain entries keep the prompt byte for byte, outer spaces and markers included.
  auto plain = [](std::string t) { return WorkflowEntry{K::Plain, std::move(t), {}, {}}; };
  auto workflow = [](std::string task, std::string wf, std::string req) {
    // The task is the text left once both markers are cut out and each run of whitespace becomes
    // one space: "Fix  @workflow:w1   it @task:r-1.2" gives "Fix it".
    return WorkflowEntry{K::Workflow, std::move(task), std::move(wf), std::move(req)};
  };
  auto error = [](std::string e) { return std::unexpected(std::move(e)); };
  // Row order shows which check wins. Two workflow markers without a task marker report the
  // workflow error, so that check precedes the one for a missing task. Repeating the same id still
  // counts as ambiguous.
  const std::vector<Case> cases = {
      {"just fix the bug", plain("just fix the bug")},
      {"  task marker only @task:r1  ", plain("  task marker only @task:r1  ")},
      {"@workflow: w1 @task:r1", plain("@workflow: w1 @task:r1")},
      {"@workflow:! @task:r1", plain("@workflow:! @task:r1")},
      {"Fix  @workflow:w1   it @task:r-1.2", workflow("Fix it", "w1", "r-1.2")},
      {"x@workflow:a @task:t", workflow("x", "a", "t")},
      {"@workflow:w1 @task:r1", workflow("", "w1", "r1")},
      {"a\t@workflow:W_1.x-y\n\nb\u00a0c @task:r1, d", workflow("a b c , d", "W_1.x-y", "r1")},
      {"see @workflow:w1/extra @task:r1", workflow("see /extra", "w1", "r1")},
      {"@workflow:w1 @workflow:w1 @task:r1", error("multiple @workflow markers (ambiguous)")},
      {"@workflow:w1 @workflow:w2", error("multiple @workflow markers (ambiguous)")},
      {"@workflow:w1 do it", error("workflow requires a @task:<req-id>")},
      {"@workflow:w1 @task: r1", error("workflow requires a @task:<req-id>")},
      {"@workflow:w1 @task:r1 @task:r2", error("multiple @task markers (ambiguous)")},
      {"@workflow:w1 @task:r1 @task:r1", error("multiple @task markers (ambiguous)")},
      {"@workflow:w @workflow: @task:r", workflow("@workflow:", "w", "r")},
      // Requirement ids become parts of paths and argument vectors.
      {"@workflow:w1 @task:. x",
       error(R"(requirement id '.' is not allowed: it may not be "." or ".." nor start with "-")")},
      {"@workflow:w1 @task:.. x",
       error(R"(requirement id '..' is not allowed: it may not be "." or ".." nor start with "-")")},
      {"@workflow:w1 @task:-x y",
       error(R"(requirement id '-x' is not allowed: it may not be "." or ".." nor start with "-")")},
      {"@workflow:w1 @task:--help",
       error(R"(requirement id '--help' is not allowed: it may not be "." or ".." nor start with "-")")},
      {"@workflow:w1 @task:...", workflow("", "w1", "...")},
      {"@workflow:w1 @task:.r1", workflow("", "w1", ".r1")},
      {"@workflow:w1 @task:r-", workflow("", "w1", "r-")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing whole expected objects means a row fails on a wrong error text as well as on a
    // value where an error was due.
    EXPECT_EQ(parse_entry(c.text), c.expected);
  }
}

}  // namespace
}  // namespace mirvak::kernel::engine
