// The approved workflow of a request, and the report, history and guidance texts.
#include "app/workflow_run/workflow_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kernel/json/json.hpp"
#include "support/temp_dir.hpp"
#include "workflow_compiler/approval_lock.hpp"
#include "workflow_compiler/canonical.hpp"
#include "workflow_compiler/user_approval.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
namespace wc = workflow_compiler;

// A workspace whose ".mirvak/workflows/{folder}" holds a valid IR for `workflow_id`.
struct ReportWorkspace {
  test_support::TempDir ws;
  // Separate from the workspace, because a lock lies beside the IR and can come with a repository,
  // while the record in the home folder is what makes an approval the user's own.
  test_support::TempDir home;
  /// The scaffold contract digest approvals record.
  std::optional<std::string> scaffold;

  // Returns the path of the IR file. A second call with the same folder replaces the file but
  // leaves its lock alone, which is how a test gets an IR that changed after its approval.
  fs::path add_workflow(const std::string& folder, const std::string& workflow_id, const std::string& prompt = "x") {
    auto ir = *kernel::json::from_json<kernel::model::workflow::WorkflowIR>(
        R"({"schema_version":1,"workflow_id":"demo","compiled_from":"workflow.md","source_sha256":"",
        "ir_sha256":"","stages":[{"id":"build","prompt":"x","retryable":false}]})");
    ir.workflow_id = workflow_id;
    ir.stages[0].prompt = prompt;
    ir.source_sha256 = wc::sha256_hex("source");
    // Computed last: the id, prompt and source hash set above are part of the IR, and a digest
    // taken before them would not describe what is written.
    ir.ir_sha256 = wc::ir_sha256(ir);
    return ws.write(".mirvak/workflows/" + folder + "/workflow.ir.json", *wc::pretty_ir(ir));
  }

  // Approves in up to two steps: the lock beside the IR, then, if asked, the record in the home
  // folder. The function returns void because ASSERT_TRUE needs that; a failed assertion leaves
  // only this helper, and the calling test goes on.
  void approve(const fs::path& ir_path, bool record_in_home) {
    std::istringstream in;
    std::ostringstream out;
    auto approved = wc::approve(ir_path, /*yes=*/true, in, out);
    ASSERT_TRUE(approved.has_value()) << approved.error().to_string();
    if (record_in_home) {
      // The record names the workspace by its canonical path, so a temporary folder reached
      // through a symbolic link still matches. It also carries the digest of the IR just approved
      // and whatever `scaffold` holds at that moment, so a test must set that field before it
      // approves.
      ASSERT_TRUE(wc::record_user_approval(
          home.path(), {fs::canonical(ws.path()), approved->workflow_id, approved->ir_sha256, "--yes", 1, scaffold}));
    }
  }
};

// The steps build on each other and can't be reordered: no IR, an IR without a lock, a lock
// without a home record, both, and then an IR edited under both.
TEST(ApprovedWorkflowForRequest, RunsOnlyAnApprovedWorkflowOfThatVeryName) {
  ReportWorkspace r;
  const auto ir_path = r.add_workflow("demo", "demo");

  auto missing = load_approved_workflow(r.ws.path(), r.home.path(), "other", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("workflow IR not found at ", 0), 0u) << missing.error().message();

  // The IR now exists, so the refusal moves on from the missing file to the missing approval.
  auto unlocked = load_approved_workflow(r.ws.path(), r.home.path(), "demo", std::nullopt);
  ASSERT_FALSE(unlocked.has_value());
  EXPECT_EQ(unlocked.error().message().rfind("workflow approval: ", 0), 0u) << unlocked.error().message();

  // A lock shipped with the repository is not the user's approval.
  r.approve(ir_path, /*record_in_home=*/false);
  auto lock_only = load_approved_workflow(r.ws.path(), r.home.path(), "demo", std::nullopt);
  ASSERT_FALSE(lock_only.has_value());
  EXPECT_EQ(lock_only.error().message().rfind("workflow approval: ", 0), 0u) << lock_only.error().message();

  // The IR is unchanged, so this approval has the same digest as the one before; the home record
  // is the only thing added, and it alone turns the refusal into a success.
  r.approve(ir_path, /*record_in_home=*/true);
  auto approved = load_approved_workflow(r.ws.path(), r.home.path(), "demo", std::nullopt);
  ASSERT_TRUE(approved.has_value()) << approved.error().message();
  EXPECT_EQ(approved->workflow_id, "demo");

  // Another IR under the approved lock.
  r.add_workflow("demo", "demo", "changed prompt");
  // Lock and home record still hold the digest of the IR with prompt "x", while the file now says
  // "changed prompt". The message must name the file to restore and the command that approves it
  // again.
  auto changed = load_approved_workflow(r.ws.path(), r.home.path(), "demo", std::nullopt);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "workflow approval: tampered: approval lock does not match current IR: " +
                                           ir_path.string() +
                                           ".lock; no stage ran\nworkflow 'demo' changed since it was approved (a "
                                           "rebind or an edit of its IR): restore " +
                                           ir_path.string() +
                                           " as approved, or review it and approve it again with `mirvak workflow "
                                           "approve --ir " +
                                           ir_path.string() + "`");

  // A folder whose IR names another workflow, even when approved, and folder names that leave the tree.
  const auto alias = r.add_workflow("alias", "demo");
  // This IR equals the first "demo" one, prompt "x" included, and has both its lock and its home
  // record. What is left to refuse it is the folder name, which differs from the workflow_id
  // inside.
  r.approve(alias, /*record_in_home=*/true);
  auto mismatch = load_approved_workflow(r.ws.path(), r.home.path(), "alias", std::nullopt);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().message().find("declares workflow_id 'demo', not 'alias'"), std::string::npos);
  // The last name would lead back to a plain folder once its path is resolved, so the refusal has
  // to go by the spelling of the name and not by where it ends up.
  for (const char* bad : {"..", ".", "", "demo/../demo"}) {
    auto refused = load_approved_workflow(r.ws.path() / ".mirvak/workflows/demo", r.home.path(), bad, std::nullopt);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message(), "workflow id '" + std::string(bad) + "' is not a workflow folder name");
  }
}

TEST(ApprovedWorkflowForRequest, TheApprovalMustCoverTheScaffoldContractOfTheRun) {
  ReportWorkspace r;
  const auto ir_path = r.add_workflow("demo", "demo");
  // `scaffold` is still empty here, so the record says that no contract existed at approval time.
  r.approve(ir_path, /*record_in_home=*/true);
  const std::string contract(64, 'c');
  // Each way out names the command that approves this very IR, as typed from any folder.
  const std::string approve = "`mirvak workflow approve --ir " + ir_path.string() + "`";

  // The workspace is passed as the home folder too. The lock beside the IR still matches, but no
  // record is found there, so the answer is the one for a missing home record.
  auto missing = load_approved_workflow(r.ws.path(), r.ws.path(), "demo", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "workflow approval: no approval record for workflow 'demo' of this workspace in the home "
            "folder " +
                r.ws.path().string() + "; review it and approve it with " + approve);

  // Approved without a contract; one appeared since (a pull can bring it).
  auto appeared = load_approved_workflow(r.ws.path(), r.home.path(), "demo", contract);
  ASSERT_FALSE(appeared.has_value());
  EXPECT_EQ(appeared.error().message(),
            "workflow approval: the scaffold contract (.mirvak/scaffold.toml and the files it names) "
            "or a file the workflow runs changed since workflow 'demo' was approved; review it and approve again "
            "with " + approve);

  r.scaffold = contract;
  // Same workspace, id and IR digest as before, so the new record takes the place of the one
  // without a contract.
  r.approve(ir_path, /*record_in_home=*/true);
  EXPECT_TRUE(load_approved_workflow(r.ws.path(), r.home.path(), "demo", contract).has_value());
  // The IR and its approval are untouched; a run with another contract digest is enough for a
  // refusal, with the same text as for a contract that appeared later.
  auto changed = load_approved_workflow(r.ws.path(), r.home.path(), "demo", std::string(64, 'd'));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), appeared.error().message());

  // A record of an older build, which bound the IR alone.
  const auto lock = wc::verify_lock(ir_path);
  ASSERT_TRUE(lock.has_value());
  // The record's place follows from home, workspace, workflow id and IR digest, so this finds the
  // file written by the approval above.
  const auto record = wc::user_approval_path(r.home.path(), fs::canonical(r.ws.path()), "demo", lock->ir_sha256);
  // All the other fields match, but there is no scaffold entry at all. That differs from a record
  // stating that there was no contract: the first is answered with "does not cover", the second
  // with "changed since".
  std::ofstream(record, std::ios::trunc) << nlohmann::json{{"schema_version", 1},
                                                           {"workspace", fs::canonical(r.ws.path()).string()},
                                                           {"workflow_id", "demo"},
                                                           {"ir_sha256", lock->ir_sha256},
                                                           {"approver", "tester"},
                                                           {"approved_at", 1}}
                                                .dump();
  auto older = load_approved_workflow(r.ws.path(), r.home.path(), "demo", contract);
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().message(),
            "workflow approval: the approval of workflow 'demo' does not cover the scaffold contract; "
            "approve it again with " + approve);
}

TEST(WorkflowReportTexts, PrintedReportAndHistoryAnswer) {
  // One run result with what it must give in both forms: the text on the two streams with the
  // returned flag, and the single answer kept in the history.
  struct ReportRow {
    const char* name;
    WorkflowRunResult result;
    std::string out;
    std::string err;
    // False for a halt as well as for an error, even when earlier stages left texts to print.
    bool completed;
    std::string history;
  };
  // Stage texts lose everything up to the last closing think tag, even without an opening one, and
  // are then trimmed: "a</think>b</think> last" becomes "last". A stage without text leaves no
  // gap. Printed texts end in one newline each, while the history joins them with a blank line and
  // falls back to "Workflow completed." when there are none. Some literals are split because a \x
  // escape takes in every hex digit after it: "\x07" followed by "done" would otherwise read as
  // \x07d.
  const std::vector<ReportRow> rows{
      {"texts",
       WorkflowReport{{{"plan", "<think>hm</think> planned \n"}, {"build", std::nullopt}, {"ship", "shipped"}}, {}},
       "planned\nshipped\n", "", true, "planned\n\nshipped"},
      {"no texts", WorkflowReport{{{"plan", std::nullopt}}, {}}, "", "", true, "Workflow completed."},
      {"halt", WorkflowReport{{{"plan", "a</think>b</think> last"}}, WorkflowHalt{"build", "gate failed"}}, "last\n",
       "workflow halted at build: gate failed\n", false, "last\n\nWorkflow halted at build: gate failed"},
      {"error", fail_with(ErrorCode::Failed, "workflow approval: nope"), "",
       "workflow execution failed: workflow approval: nope\n", false,
       "Workflow execution failed: workflow approval: nope"},
      // Control sequences from the model or the repository are shown, not obeyed; the history keeps them.
      {"controls",
       WorkflowReport{{{"plan",
                        "\x1b]0;title\x07"
                        "done\x1b[2J\n\xc2\x9b"
                        "2J\tend"}},
                      WorkflowHalt{"b\xc2\x9bx", "\x1b]52;c;Y2xpcA==\x07gate"}},
       "\\u{1b}]0;title\\u{7}done\\u{1b}[2J\n\\u{9b}2J\tend\n",
       "workflow halted at b\\u{9b}x: \\u{1b}]52;c;Y2xpcA==\\u{7}gate\n", false,
       "\x1b]0;title\x07"
       "done\x1b[2J\n\xc2\x9b"
       "2J\tend\n\nWorkflow halted at b\xc2\x9bx: \x1b]52;c;Y2xpcA==\x07gate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(print_workflow_report(row.result, out, err), row.completed);
    EXPECT_EQ(out.str(), row.out);
    EXPECT_EQ(err.str(), row.err);
    EXPECT_EQ(workflow_history_response(row.result), row.history);
  }
}

TEST(WorkflowGuidance, ListsOnlyWorkflowsApprovedInThisHome) {
  ReportWorkspace r;
  // Without a workflow there is no guidance at all, not a heading above an empty list.
  EXPECT_FALSE(workflow_guidance(r.ws.path(), r.home.path()).has_value());
  // Approved before "alpha" but expected after it, so the list has to be sorted by name and not
  // follow the order of approval.
  r.approve(r.add_workflow("zeta", "zeta"), true);
  r.approve(r.add_workflow("alpha", "alpha"), true);
  // The last two workflows must both be missing from the list: this one has a lock but no home
  // record, the next has neither.
  r.approve(r.add_workflow("locked-only", "locked-only"), false);
  r.add_workflow("unapproved", "unapproved");
  EXPECT_EQ(workflow_guidance(r.ws.path(), r.home.path()),
            "Connected. This chat accepts the same Workflow instructions as the CLI REPL.\n\nRegistered Workflows:\n"
            "- @workflow:alpha @task:<task-id> <request>\n- @workflow:zeta @task:<task-id> <request>");
}

}  // namespace
}  // namespace mirvak::app::workflow_run
