// What `workflow approve` shows before it asks: every stage, its gates and what they run, from a
// real scaffold contract in a real workspace.
#include "app/workflow_run/approval_summary.hpp"

#include <gtest/gtest.h>

#include "app/scaffold_contract/resolved_scaffold_contract.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"
#include "stage_fixture.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace wf = kernel::model::workflow;

// Checks the text approval_summary builds from a parsed workflow and a contract pointer, first
// comparing it whole. The contract is loaded from the StageWorkspace's root, so the operations in
// the expected text are the ones that workspace declares. The same workflow is then summarised
// with a null contract, where the scaffold gate lines and the closing line are looked at.
TEST(ApprovalSummary, EveryGateWithWhatItNamesAndRunsShownAsText) {
  testing::StageWorkspace w;
  auto contract = scaffold_contract::ResolvedScaffoldContract::load_optional(w.root());
  ASSERT_TRUE(contract.has_value() && contract->has_value());
  auto ir = *kernel::json::from_json<wf::WorkflowIR>(R"({"schema_version":1,"workflow_id":"demo",
      "compiled_from":"workflow.md","source_sha256":"","ir_sha256":"","stages":[
      {"id":"build","prompt":"p","retryable":false,"gates":[
        {"kind":"script","cmd":"make test && echo \u001b]0;t\u0007","expect_exit":0},
        {"kind":"file_contains","path":"notes.md","needle":"Sum\u009bmary"},
        {"kind":"tool_result","tool":"bash","status":"ok"}]},
      {"id":"check","retryable":false,"gates":[
        {"kind":"scaffold_operations","purpose":"check"},
        {"kind":"scaffold_operation","operation":"exits4","status":"failed"},
        {"kind":"scaffold_operation","operation":"absent","status":"passed"}]},
      {"id":"talk","prompt":"p","retryable":false,"gates":[]}]})");

  const std::string shown = approval_summary(ir, &**contract);
  EXPECT_EQ(
      shown,
      "Stages:\n"
      "  build\n"
      "    gate script sh -c \"make test && echo \\u001b]0;t\\u0007\" expecting exit 0\n"
      "    gate file_contains \"notes.md\" needle \"Sum\\u{9b}mary\"\n"
      "    gate tool_result \"bash\" status \"ok\"\n"
      "  check\n"
      "    gate scaffold_operations check: unit runs [\"sh\",\"-c\",\"test -s src/main.c\"] in \".\"; exits4 runs "
      "[\"sh\",\"-c\",\"exit 4\"] in \".\"; hangs runs [\"sleep\",\"600\"] in \".\"\n"
      "    gate scaffold_operation exits4 runs [\"sh\",\"-c\",\"exit 4\"] in \".\", expected failed\n"
      "    gate scaffold_operation absent (not declared in .mirvak/scaffold.toml), expected passed\n"
      "  talk\n"
      "    no gates\n"
      "Scaffold contract .mirvak/scaffold.toml, resolved sha256 " +
          (*contract)->resolved_sha256().substr(0, 12) + ", is approved with it.\n");

  // A null contract must still give a summary: both kinds of scaffold gate say that there is no
  // contract instead of dropping out.
  const std::string without = approval_summary(ir, nullptr);
  EXPECT_NE(without.find("    gate scaffold_operations check: (no scaffold contract)\n"), std::string::npos) << without;
  EXPECT_NE(without.find("    gate scaffold_operation absent (no scaffold contract declares it), expected passed\n"),
            std::string::npos);
  EXPECT_TRUE(without.ends_with("No scaffold contract (.mirvak/scaffold.toml) in this workspace.\n"));
}

}  // namespace
}  // namespace mirvak::app::workflow_run
