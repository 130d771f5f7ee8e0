// The `trajectory` commands end to end: the built program exports a hand-written workflow journal from
// its workspace and verifies the file it wrote.
#include "e2e/run_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/util/sha256.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

class TrajectoryCommandTest : public ::testing::Test {
 protected:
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
  EXPECT_FALSE(fs::exists(workspace_.path() / ".mirvak" / "runs"));

  test_support::TempDir other;
  workspace_.write("ok.jsonl", R"({"kind":"stage_result","workflow_id":"wf","req_id":"REQ-1","stage_id":"build"})"
                               "\n");
  auto elsewhere =
      mirvak({"trajectory", "export", "--run-id", "r", "--workflow-id", "wf", "--requirement-id", "REQ-1", "--journal",
              (workspace_.path() / "ok.jsonl").string(), "--workspace", other.path().string()});
  ASSERT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
  EXPECT_TRUE(fs::exists(other.path() / ".mirvak" / "runs" / kernel::util::sha256_hex("r") / "agent-trajectory.json"));

  auto missing = mirvak({"trajectory", "verify", "--file", "nope.json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "error: read trajectory nope.json: No such file or directory\n");
}

}  // namespace
}  // namespace mirvak::e2e
