// Reading a journal fact's kind: every name the program writes has its own kind, in the right family.
#include "app/workflow_run/fact_kind.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "kernel/model/workflow/execution_records.hpp"

namespace mirvak::app::workflow_run {
namespace {

TEST(FactKindNames, EachWrittenNameHasItsOwnKindInItsFamily) {
  const std::string_view process[] = {"enter_stage",
                                      "restart_stage",
                                      "continue_stage",
                                      "sub_agent_started",
                                      "stage_attempt_result",
                                      "stage_attempt_exhausted",
                                      "stage_completed",
                                      "gate_failed",
                                      "stage_error",
                                      "halt",
                                      "sub_agent_completed",
                                      "sub_agent_continued",
                                      "acceptance_repair_started",
                                      "execution_resumed",
                                      "completed"};
  const std::string_view evidence[] = {"execution_binding",
                                       "execution_rebound",
                                       "load_skill",
                                       "llm_request",
                                       "stage_resume_fallback",
                                       "scaffold_preflight_failed",
                                       "scaffold_policy_failed",
                                       "scaffold_operation_passed",
                                       "scaffold_operation_failed",
                                       "scaffold_operation_expected_status",
                                       "scaffold_operation_expected_failure",
                                       "stage_result",
                                       "stage_result_superseded"};
  std::set<FactKind> seen;
  for (auto name : process) {
    const FactKind kind = parse_fact_kind(name);
    EXPECT_TRUE(is_process_fact(kind)) << name;
    EXPECT_FALSE(is_evidence_fact(kind)) << name;
    EXPECT_TRUE(kernel::model::workflow::is_process_fact_kind(name)) << name;
    EXPECT_TRUE(seen.insert(kind).second) << name;
  }
  for (auto name : evidence) {
    const FactKind kind = parse_fact_kind(name);
    EXPECT_TRUE(is_evidence_fact(kind)) << name;
    EXPECT_FALSE(is_process_fact(kind)) << name;
    EXPECT_TRUE(kernel::model::workflow::is_evidence_fact_kind(name)) << name;
    EXPECT_TRUE(seen.insert(kind).second) << name;
  }
  for (std::string_view other : {"", "Halt", "halt ", "stage_results", "nonsense"}) {
    const FactKind kind = parse_fact_kind(other);
    EXPECT_EQ(kind, FactKind::Unknown) << other;
    EXPECT_FALSE(is_process_fact(kind) || is_evidence_fact(kind)) << other;
  }
}

}  // namespace
}  // namespace mirvak::app::workflow_run
