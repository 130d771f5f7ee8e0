// Lines that open as a workflow request does but name no workflow are told; a request, and a line that
// only mentions a marker, are not.
#include "app/workflow_run/workflow_near_miss.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirvak::app::workflow_run {
namespace {

TEST(WorkflowNearMiss, LinesThatOpenWithAMarkerButNameNoWorkflowAreTold) {
  struct Case {
    std::string line;
    std::optional<std::string> starts;  // how the answer starts; none: not a near miss
  };
  const Case cases[] = {
      {"@workflow: release-notes summarise @task:REQ-1", "\"@workflow:\" names no workflow"},
      {"  @workflow release-notes", "\"@workflow\" names no workflow"},
      {"@workflow:", "\"@workflow:\" names no workflow"},
      {"@restart-workflow REQ-1", "@restart-workflow acts only in a workflow request"},
      {"@repair-stage:plan do better", "@repair-stage: acts only in a workflow request"},
      {"@task:REQ-2 do it", "@task: acts only in a workflow request"},
      // The marker in capitals is no request either, and is not run as a plain turn.
      {"@Workflow:release-notes @task:REQ-1 summarise", "\"@Workflow:release-notes\" names no workflow"},
      {"@WORKFLOW:x", "\"@WORKFLOW:x\" names no workflow"},
      // A request, one the request parser refuses itself, and lines that only mention a marker.
      {"@workflow:release-notes @task:REQ-1 summarise", std::nullopt},
      {"@workflow:release-notes summarise", std::nullopt},
      {"what does @workflow: mean here?", std::nullopt},
      {"please @restart-workflow later", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto told = workflow_request_near_miss(c.line);
    ASSERT_EQ(told.has_value(), c.starts.has_value()) << told.value_or("");
    if (!told) continue;
    EXPECT_TRUE(told->starts_with(*c.starts)) << *told;
    EXPECT_NE(told->find("@workflow:<id> @task:<task-id> <request>"), std::string::npos) << *told;
    EXPECT_TRUE(told->ends_with("the line was not sent")) << *told;
  }
}

}  // namespace
}  // namespace mirvak::app::workflow_run
