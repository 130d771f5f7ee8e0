// The `trajectory` commands end to end: the built program exports a hand-written workflow journal from
// its workspace and verifies the file it wrote.
#include "e2e/run_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kernel/util/sha256.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the built program against two temporary folders that googletest makes anew for each test,
// so one test's exports and receipts are never seen by another. The tests write a journal into
// workspace_, run an export through mirvak(), and check its exit code, its exact output and the
// file it leaves; the third test changes the home between runs and so calls run_program itself.
// Both HOME and MIRVAK_HOME point at home_, which keeps the runs off the home of whoever starts
// the tests.
class TrajectoryCommandTest : public ::testing::Test {
 protected:
  // The program starts inside workspace_, so relative arguments such as "journal.jsonl" and
  // "tampered.json" name files there, and an export without --workspace writes there too.
  ProgramResult mirvak(std::vector<std::string> args) {
    ProgramOptions opts;
    opts.cwd = workspace_.path().string();
    // The vault is read from the configuration home; the workflow folders live in the user's home.
    opts.env_overrides = {{"HOME", home_.path().string()}, {"MIRVAK_HOME", home_.path().string()}};
    return run_program(args, opts);
  }

  test_support::TempDir workspace_;
  test_support::TempDir home_;
};

TEST_F(TrajectoryCommandTest, ExportThenVerify) {
  // Two stages end here: build, run by child-a, and docs, whose result the next line supersedes.
  // Only build should remain, hence the episodes=1 expected below.
  workspace_.write(
      "journal.jsonl",
      R"({"kind":"stage_attempt_result","workflow_id":"wf","req_id":"REQ-1","stage_id":"build","attempt_index":1,"child_session_id":"child-a","journal_entries":3})"
      "\n"
      R"({"kind":"stage_result","workflow_id":"wf","req_id":"REQ-1","stage_id":"build","detail":"built","child_session_id":"child-a"})"
      "\n"
      R"({"kind":"stage_result","workflow_id":"wf","req_id":"REQ-1","stage_id":"docs","detail":"x"})"
      "\n"
      R"({"kind":"stage_result_superseded","workflow_id":"wf","req_id":"REQ-1","stage_id":"docs"})"
      "\n"
      R"({"kind":"completed","workflow_id":"wf","req_id":"REQ-1"})"
      "\n");
  auto exported = mirvak({"trajectory", "export", "--run-id", "run-1", "--workflow-id", "wf", "--requirement-id",
                          "REQ-1", "--journal", "journal.jsonl"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  // The run's folder is named by the SHA-256 of the run id, not by the id itself, so the test has
  // to compute it.
  const fs::path file =
      workspace_.path() / ".mirvak" / "runs" / kernel::util::sha256_hex("run-1") / "agent-trajectory.json";
  EXPECT_EQ(exported.out, "trajectory exported → " + file.string() + "\n");
  EXPECT_EQ(exported.err, "");
  const std::string text = test_support::file_text(file);
  EXPECT_NE(text.find(R"("raw_exchange_status": "unavailable")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("status": "completed")"), std::string::npos);
  EXPECT_EQ(text.find(R"("stage_id": "docs")"), std::string::npos);

  auto verified = mirvak({"trajectory", "verify", "--file", file.string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out,
            "trajectory verify OK: run=run-1 workflow=wf episodes=1 raw=unavailable training_allowed=false\n");

  // Training allowed without a decision id is refused.
  std::string tampered = text;
  // 25 is the length of the text being replaced: 18 for the quoted name, 2 for the colon and
  // space, 5 for false. If the export's spacing changed, find would return npos and replace would
  // throw, failing the test.
  tampered.replace(tampered.find(R"("training_allowed": false)"), 25, R"("training_allowed": true)");
  workspace_.write("tampered.json", tampered);
  auto refused = mirvak({"trajectory", "verify", "--file", "tampered.json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: trajectory governance or schema is invalid\n");
}

TEST_F(TrajectoryCommandTest, IdentityMismatchAndExplicitWorkspace) {
  workspace_.write("journal.jsonl",
                   R"({"kind":"stage_result","workflow_id":"other","req_id":"REQ-1","stage_id":"build"})"
                   "\n");
  auto mismatch = mirvak({"trajectory", "export", "--run-id", "r", "--workflow-id", "wf", "--requirement-id", "REQ-1",
                          "--journal", "journal.jsonl"});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.err, "error: Workflow trajectory identity mismatch\n");
  // The refusal has to come before any output folder is made, not only before the file is written.
  EXPECT_FALSE(fs::exists(workspace_.path() / ".mirvak" / "runs"));

  test_support::TempDir other;
  workspace_.write("ok.jsonl", R"({"kind":"stage_result","workflow_id":"wf","req_id":"REQ-1","stage_id":"build"})"
                               "\n");
  // The journal's path is absolute, so it means the same file whichever folder is taken as the
  // base, and only the place of the output is under test.
  auto elsewhere =
      mirvak({"trajectory", "export", "--run-id", "r", "--workflow-id", "wf", "--requirement-id", "REQ-1", "--journal",
              (workspace_.path() / "ok.jsonl").string(), "--workspace", other.path().string()});
  ASSERT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
  EXPECT_TRUE(fs::exists(other.path() / ".mirvak" / "runs" / kernel::util::sha256_hex("r") / "agent-trajectory.json"));

  auto missing = mirvak({"trajectory", "verify", "--file", "nope.json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "error: read trajectory nope.json: No such file or directory\n");
}

// The export opens the exchange vault, whose receipt log it extends: a log it cannot open or add its
// receipt to fails the export with the vault's own words and the log's path, and nothing is written.
TEST_F(TrajectoryCommandTest, AReceiptLogThatCannotBeExtendedFailsTheExportNamingIt) {
  workspace_.write("journal.jsonl", R"({"kind":"stage_result","workflow_id":"wf","req_id":"REQ-1","stage_id":"build"})"
                                    "\n");
  const std::vector<std::string> args = {"trajectory",       "export", "--run-id",  "run-1", "--workflow-id", "wf",
                                         "--requirement-id", "REQ-1",  "--journal", "journal.jsonl"};
  // This first export creates the receipt log and shows that the arguments work, so a later
  // failure comes from what the case changed.
  ASSERT_EQ(mirvak(args).exit_code, 0);
  const fs::path log = home_.path() / "private" / "model-exchanges" / "retention-receipts.jsonl";
  const fs::path written =
      workspace_.path() / ".mirvak" / "runs" / kernel::util::sha256_hex("run-1") / "agent-trajectory.json";
  ASSERT_TRUE(fs::exists(log));
  const std::string receipts = test_support::file_text(log);

  struct Case {
    const char* name;
    // Takes the run's options and returns them changed; it may also change the disk, so it is
    // called right before the run.
    std::function<ProgramOptions(ProgramOptions)> how;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the disk takes no more",
       [&](ProgramOptions o) {
         // The log as it stands fits under the limit with 16 bytes to spare, too few for another
         // receipt, so the append fails with EFBIG, "File too large".
         o.file_size_limit = receipts.size() + 16;
         return o;
       },
       "persist model exchange retention receipt " + log.string() + ": File too large"},
      {"a link that leads nowhere in its place",
       [&](ProgramOptions o) {
         // The old log must go first, since create_symlink fails on a name that exists. This case
         // stays last because it leaves no usable log behind.
         fs::remove(log);
         fs::create_symlink(home_.path() / "nowhere", log);
         return o;
       },
       "open model exchange retention log " + log.string() + ": not a regular file (a symbolic link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the file from the first export would still be there and the last check of the
    // loop would fail.
    fs::remove(written);
    ProgramOptions opts;
    opts.cwd = workspace_.path().string();
    opts.env_overrides = {{"HOME", home_.path().string()}, {"MIRVAK_HOME", home_.path().string()}};
    auto refused = run_program(args, c.how(opts));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "error: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(written));
  }
}

}  // namespace
}  // namespace mirvak::e2e
