// Trajectory export from hand-written journals and a real vault, and verification of the file.
#include "app/workflow_run/agent_trajectory.hpp"

#include <gtest/gtest.h>

#include "adapters/vault/model_exchange_vault.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/util/hex.hpp"
#include "kernel/util/sha256.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Builds one journal line whose workflow and requirement ids match request(), so it passes the
// exporter's identity check. An empty stage leaves stage_id out altogether, and extra is spliced
// in as raw JSON members without braces. For example, ("stage_result", "s", R"("git":null)") ends
// in "stage_id":"s","git":null}. Nothing is escaped, so arguments must already be valid inside
// JSON.
std::string traj_fact(std::string kind, std::string stage, std::string extra = {}) {
  std::string line = R"({"kind":")" + kind + R"(","workflow_id":"wf","req_id":"REQ")";
  if (!stage.empty()) line += R"(,"stage_id":")" + stage + "\"";
  if (!extra.empty()) line += "," + extra;
  return line + "}\n";
}

// GoogleTest builds a new fixture for each test, so both folders start empty. The workspace holds
// the journal and the exported file, the home folder holds the vault. What ties the two together
// is a session name: the one given to record() must reappear as child_session_id in a journal fact
// for its exchanges to be exported.
class TrajectoryExportTest : public ::testing::Test {
 protected:
  // The closing status stays empty here, so the exported status comes from the journal's own
  // facts. Tests that need another journal path or a closing status change their copy.
  TrajectoryExport request() const {
    return TrajectoryExport{workspace_.path(), home_.path(), "run-7", "wf", "REQ", workspace_.path() / "journal.jsonl",
                            std::nullopt};
  }

  // Each call replaces the journal, so a test can export twice from unrelated histories, while
  // exchanges recorded in the vault stay.
  void journal(const std::string& text) const { workspace_.write("journal.jsonl", text); }

  // One exchange in `session`: a request at `turn`, `chunks` response chunks, and optionally an end.
  void record(const std::string& session, std::uint32_t turn, std::string request_id,
              const std::vector<std::string>& chunks, bool finish) {
    // The vault is opened again for each exchange and its handle is dropped on return, so this
    // helper holds nothing open by the time the export runs.
    auto vault = adapters::vault::EncryptedModelExchangeVault::open(home_.path());
    // A fatal assertion in a helper returns from the helper alone; the calling test carries on, so
    // a failure here can be followed by more failures further down.
    ASSERT_TRUE(vault.has_value()) << vault.error();
    auto context = kernel::model::ExchangeContext::standalone(session, "m1");
    context.turn = turn;
    context.request_id = std::move(request_id);
    // The body is a fixed marker, so a test can search the exported text for it and compare its
    // digest.
    auto id = (*vault)->begin_request(context, {"openai", "POST", "chat", "application/json", "SECRET-BODY"});
    ASSERT_TRUE(id.has_value()) << id.error();
    // Chunk sequence numbers start at 0 and rise by one for each chunk, in the order the response
    // text is to be joined.
    std::uint64_t sequence = 0;
    for (const auto& c : chunks) ASSERT_TRUE((*vault)->record_response_chunk(*id, sequence++, c).has_value());
    // Without this step the exchange stays open: it has a request and perhaps chunks, but no
    // status or outcome. That is how a test gets a "partial" export.
    if (finish) {
      ASSERT_TRUE((*vault)->complete(*id, 200, kernel::model::ExchangeOutcome::completed).has_value());
    }
  }

  // Exports with the default request and returns the parsed file. ASSERT macros need a void
  // function, so failures are reported with EXPECT and a null value is returned instead.
  nlohmann::json exported() {
    auto path = export_workflow_trajectory(request());
    EXPECT_TRUE(path.has_value()) << (path ? "" : path.error().message());
    if (!path) return {};
    // The run id enters the path as its SHA-256 in hex, not as plain text.
    EXPECT_EQ(*path, workspace_.path() / ".mirvak/runs" / kernel::util::sha256_hex("run-7") / "agent-trajectory.json");
    // The raw text is kept because parsing loses key order, indentation and the final line end. It
    // belongs to the latest exported() call, so read it after that call.
    text_ = test_support::file_text(*path);
    auto value = kernel::json::parse_value(text_);
    EXPECT_TRUE(value.has_value());
    return value ? *value : nlohmann::json();
  }

  TempDir workspace_;
  TempDir home_;
  std::string text_;
};

TEST_F(TrajectoryExportTest, EpisodesFollowFirstResultsAndSupersessionLeavesAStageOut) {
  // Results first appear in the order plan, build, lint. Lint is then withdrawn and never returns,
  // while plan is withdrawn and gets a new result, so two episodes remain, with plan still in
  // first place. The line of blanks checks that empty lines are skipped.
  journal(
      traj_fact(
          "stage_attempt_result", "plan",
          R"("attempt_index":1,"child_session_id":"c-plan","journal_entries":4,"termination":"completed","metrics":{"turns":2})") +
      "\n   \n" +
      traj_fact(
          "stage_result", "plan",
          R"("detail":"planned","execution_mode":"gate_first_skip","observed_reads":["a",7,"b"],"git":null,"child_session_id":"c-plan","gate_status":"passed")") +
      traj_fact("stage_result", "build", R"("status":"built")") + traj_fact("stage_result", "lint") +
      traj_fact("stage_result_superseded", "lint") + traj_fact("stage_result_superseded", "plan") +
      traj_fact("stage_result", "plan", R"("detail":"replanned","git":{"head":"h"})") + traj_fact("halt", "build") +
      traj_fact("completed", ""));
  auto t = exported();
  // The halt on build comes before the completed fact, and the later fact decides the status.
  EXPECT_EQ(t["status"], "completed");
  EXPECT_EQ(t["kind"], "mirvak_agent_trajectory");
  EXPECT_EQ(t["run_id"], "run-7");
  EXPECT_EQ(t["requirement_id"], "REQ");
  // The attempt names session c-plan, but nothing was recorded in the vault, which gives
  // "unavailable" and not "partial".
  EXPECT_EQ(t["raw_exchange_status"], "unavailable");
  EXPECT_EQ(
      t["governance"],
      nlohmann::json::parse(
          R"({"contains_raw_content":false,"private_exchange_storage":"encrypted_local_vault_v1","training_allowed":false,"training_decision_id":null})"));
  EXPECT_EQ(t["workflow_journal_sha256"],
            kernel::util::sha256_hex(test_support::file_text(workspace_.path() / "journal.jsonl")));
  ASSERT_EQ(t["episodes"].size(), 2u);
  const auto& plan = t["episodes"][0];
  EXPECT_EQ(plan["stage_id"], "plan");
  // The episode takes its values from the second result and inherits none from the withdrawn one:
  // the detail is "replanned", and gate_status is "unknown" although the first result said
  // "passed".
  EXPECT_EQ(plan["status"], "replanned");
  // The withdrawn result said gate_first_skip. The new one names no mode, and since the stage has
  // an attempt, the mode is model_attempts.
  EXPECT_EQ(plan["execution_mode"], "model_attempts");
  EXPECT_EQ(plan["git"], nlohmann::json::parse(R"({"head":"h"})"));
  EXPECT_EQ(plan["gate_status"], "unknown");
  EXPECT_EQ(plan["task_input"], nullptr);
  // Withdrawing a result does not remove the stage's attempts; the one made before the
  // supersession is still listed.
  ASSERT_EQ(plan["attempts"].size(), 1u);
  // The journal fact has no aborted_by_orchestrator or incomplete member; the exporter writes both
  // as false.
  EXPECT_EQ(
      plan["attempts"][0],
      nlohmann::json::parse(
          R"({"aborted_by_orchestrator":false,"attempt_index":1,"child_session_id":"c-plan","incomplete":false,"journal_entries":4,"metrics":{"turns":2},"termination":"completed"})"));
  const auto& build = t["episodes"][1];
  EXPECT_EQ(build["status"], "built");
  // A member missing from the result still appears in the episode, with null for git and an empty
  // array for observed_reads.
  EXPECT_EQ(build["git"], nullptr);
  EXPECT_EQ(build["observed_reads"], nlohmann::json::array());
  // Pretty-printed, keys in the listed order, one line end.
  EXPECT_TRUE(text_.starts_with("{\n  \"schema_version\": 1,\n  \"kind\": \"mirvak_agent_trajectory\",\n"));
  EXPECT_TRUE(text_.ends_with("}\n") && !text_.ends_with("}\n\n"));

  // Exported again: the same file is replaced.
  journal(traj_fact("stage_result", "only"));
  auto again = exported();
  // This journal has no closing fact and the caller gives no closing status, so the run counts as
  // incomplete.
  EXPECT_EQ(again["status"], "incomplete");
  EXPECT_EQ(again["episodes"].size(), 1u);
}

TEST_F(TrajectoryExportTest, StagesWithoutAContractAreEpisodesOfTheirCompletion) {
  record("c-notes", 1, "r1", {"ok"}, true);
  journal(traj_fact("execution_binding", "") + traj_fact("enter_stage", "write-notes") +
          traj_fact("stage_attempt_result", "write-notes",
                    R"("attempt_index":1,"child_session_id":"c-notes","journal_entries":5,"termination":"completed")") +
          traj_fact("gate_failed", "write-notes", R"("action":"retry","retry_index":1,"restart_session":false)") +
          traj_fact("stage_attempt_result", "write-notes",
                    R"("attempt_index":2,"child_session_id":"c-notes","journal_entries":9,"termination":"completed")") +
          traj_fact("stage_completed", "write-notes") + traj_fact("stage_completed", "check") +
          // A v2 stage whose result was withdrawn keeps no episode through its completion fact.
          traj_fact("stage_result", "plan") + traj_fact("stage_completed", "plan") +
          traj_fact("stage_result_superseded", "plan") +
          // A repair reopens a stage without a contract, which did not complete again.
          traj_fact("stage_completed", "review") +
          traj_fact("acceptance_repair_started", "review", R"("supersedes_stage_result":false)"));
  auto t = exported();
  EXPECT_EQ(t["status"], "incomplete");
  // The one session named by the journal has a finished exchange. The check stage names no
  // session, and that does not lower the status.
  EXPECT_EQ(t["raw_exchange_status"], "complete");
  // Four stages have a completion fact, but two drop out: plan because its result was superseded,
  // review because a repair reopened it. That leaves write-notes and check.
  ASSERT_EQ(t["episodes"].size(), 2u) << t.dump(2);
  const auto& notes = t["episodes"][0];
  EXPECT_EQ(notes["stage_id"], "write-notes");
  EXPECT_EQ(notes["status"], "passed");
  EXPECT_EQ(notes["gate_status"], "passed");
  EXPECT_EQ(notes["execution_mode"], "model_attempts");
  ASSERT_EQ(notes["attempts"].size(), 2u);
  EXPECT_EQ(notes["attempts"][1]["journal_entries"], 9);
  // Both attempts name session c-notes, yet its single exchange is listed once.
  ASSERT_EQ(notes["model_exchanges"].size(), 1u);
  EXPECT_EQ(notes["model_exchanges"][0]["session_id"], "c-notes");
  EXPECT_EQ(notes["git"], nullptr);
  const auto& check = t["episodes"][1];
  EXPECT_EQ(check["stage_id"], "check");
  // A completed stage with no attempt fact is taken to have run without a model.
  EXPECT_EQ(check["execution_mode"], "deterministic_only");
  EXPECT_EQ(check["attempts"], nlohmann::json::array());

  // Another run's completion fact is not this run's evidence.
  journal(traj_fact("stage_completed", "write-notes") +
          R"({"kind":"stage_completed","workflow_id":"other","req_id":"REQ","stage_id":"x"})" + "\n");
  // The first fact is valid, but one foreign fact refuses the whole export; it is not skipped.
  auto refused = export_workflow_trajectory(request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Workflow trajectory identity mismatch");
}

TEST_F(TrajectoryExportTest, TheClosingStatusIsTheOneTheCallerIsAboutToRecord) {
  const std::string text = traj_fact("stage_completed", "only");
  journal(text);
  auto closing = request();
  closing.closing_status = "completed";
  ASSERT_TRUE(export_workflow_trajectory(closing).has_value());
  // The file is read directly because exported() would export again from request(), which has no
  // closing status.
  auto t = kernel::json::parse_value(test_support::file_text(
      workspace_.path() / ".mirvak/runs" / kernel::util::sha256_hex("run-7") / "agent-trajectory.json"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)["status"], "completed");
  // The digest covers the journal as it stands, before the closing fact is appended.
  EXPECT_EQ((*t)["workflow_journal_sha256"], kernel::util::sha256_hex(text));
  EXPECT_EQ((*t)["episodes"].size(), 1u);
}

// A run killed while it appended its closing fact leaves that line cut short; the export that comes
// before the closing fact of the run started again must still read the journal, without the cut line.
TEST_F(TrajectoryExportTest, ALastLineCutShortByACrashIsNoFactOfTheRun) {
  const std::string committed = traj_fact("stage_completed", "only");
  // The second piece has no line end, which marks it as an append that did not finish.
  journal(committed + R"({"kind":"completed","req_id":"RE)");
  auto closing = request();
  closing.closing_status = "completed";
  auto path = export_workflow_trajectory(closing);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  auto t = kernel::json::parse_value(test_support::file_text(*path));
  ASSERT_TRUE(t.has_value());
  // The digest leaves out the cut bytes, so it equals that of the committed lines alone.
  EXPECT_EQ((*t)["workflow_journal_sha256"], kernel::util::sha256_hex(committed));
  EXPECT_EQ((*t)["episodes"].size(), 1u);
  // Only the last line, and only without its line end: a broken line before it still fails.
  journal(R"({"kind":"completed","req_id":"RE)"
          "\n" +
          committed);
  auto broken = export_workflow_trajectory(closing);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("parse Workflow trajectory line 1: ")) << broken.error().message();
}

TEST_F(TrajectoryExportTest, ExchangesCarryDigestsAndSizesNeverBodies) {
  // The exchanges of c1 are recorded with turn 2 first, and the request ids sort the same way. The
  // export must still put turn 1 (req-z) before turn 2 (req-b), so neither recording order nor
  // request id can decide it.
  record("c1", 2, "req-b", {"hel", "lo"}, true);
  record("c1", 1, "req-z", {}, true);
  record("c2", 1, "req-a", {"x"}, true);
  journal(traj_fact("stage_attempt_result", "s", R"("attempt_index":1,"child_session_id":"c1")") +
          traj_fact("stage_attempt_result", "s", R"("attempt_index":2,"child_session_id":"c1")") +
          traj_fact("stage_result", "s", R"("child_session_id":"c2")"));
  auto t = exported();
  EXPECT_EQ(t["raw_exchange_status"], "complete");
  const auto& refs = t["episodes"][0]["model_exchanges"];
  ASSERT_EQ(refs.size(), 3u);  // c1 read once although two attempts name it
  EXPECT_EQ(refs[0]["request_id"], "req-a");
  EXPECT_EQ(refs[0]["session_id"], "c2");
  EXPECT_EQ(refs[1]["request_id"], "req-z");
  EXPECT_EQ(refs[2]["request_id"], "req-b");
  EXPECT_EQ(refs[2]["turn"], 2);
  // The digest is taken over the joined chunks: "hel" and "lo" give "hello", counted as 2 chunks
  // and 5 bytes.
  EXPECT_EQ(refs[2]["response_sha256"], kernel::util::sha256_hex("hello"));
  EXPECT_EQ(refs[2]["response_chunks"], 2);
  EXPECT_EQ(refs[2]["response_bytes"], 5);
  EXPECT_EQ(refs[2]["status"], 200);
  EXPECT_EQ(refs[2]["outcome"], "completed");
  EXPECT_EQ(refs[2]["complete"], true);
  EXPECT_EQ(refs[2]["model"], "m1");
  EXPECT_EQ(refs[2]["request_sha256"], kernel::util::sha256_hex("SECRET-BODY"));
  EXPECT_EQ(refs[1]["response_sha256"], kernel::util::sha256_hex(""));
  EXPECT_EQ(text_.find("SECRET-BODY"), std::string::npos);
  // The hex spelling is searched for as well, since a body written out as hex would pass the plain
  // search.
  EXPECT_EQ(text_.find(kernel::util::to_hex(std::string_view("SECRET-BODY"))), std::string::npos);
}

TEST_F(TrajectoryExportTest, PartialWhenASessionHasNoFramesOrAnExchangeNeverEnded) {
  record("c1", 1, "r1", {"a"}, true);
  journal(traj_fact("stage_result", "s", R"("child_session_id":"c1")") +
          traj_fact("stage_result", "t", R"("child_session_id":"never-recorded")"));
  EXPECT_EQ(exported()["raw_exchange_status"], "partial");

  // The journal written next names c3 alone, so the missing end of this exchange is the sole cause
  // of the second "partial".
  record("c3", 1, "r1", {"a"}, false);
  journal(traj_fact("stage_result", "s", R"("child_session_id":"c3")"));
  auto t = exported();
  EXPECT_EQ(t["raw_exchange_status"], "partial");
  EXPECT_EQ(t["episodes"][0]["model_exchanges"][0]["status"], nullptr);
  EXPECT_EQ(t["episodes"][0]["model_exchanges"][0]["complete"], false);
}

TEST_F(TrajectoryExportTest, FailuresWriteNothing) {
  struct TrajectoryFailureCase {
    std::string journal;
    std::string error;
  };
  const TrajectoryFailureCase cases[] = {
      {R"({"kind":"stage_result","workflow_id":"other","req_id":"REQ","stage_id":"s"})"
       "\n",
       "Workflow trajectory identity mismatch"},
      {R"({"kind":"stage_attempt_result","workflow_id":"wf","stage_id":"s","child_session_id":"c"})"
       "\n",
       "Workflow trajectory identity mismatch"},
      {traj_fact("stage_result", ""), "Workflow trajectory fact requires stage_id"},
      {traj_fact("stage_attempt_result", "s"), "Workflow trajectory fact requires child_session_id"},
      {traj_fact("stage_result_superseded", ""), "Workflow trajectory fact requires stage_id"},
      {"\n\n" + traj_fact("stage_result", "s") + "\n{oops\n", "parse Workflow trajectory line 2: "},
  };
  for (const auto& c : cases) {
    journal(c.journal);
    auto path = export_workflow_trajectory(request());
    ASSERT_FALSE(path.has_value()) << c.journal;
    EXPECT_TRUE(path.error().message().starts_with(c.error)) << path.error().message();
    // The output folders must not be created until the journal has been accepted.
    EXPECT_FALSE(fs::exists(workspace_.path() / ".mirvak"));
  }
  // A mismatch on a closing fact is not tested.
  journal(traj_fact("stage_result", "s") + R"({"kind":"completed","workflow_id":"x","req_id":"y"})"
                                           "\n");
  // This has to come after the loop, since a successful export creates .mirvak, which the loop
  // expects to be absent.
  EXPECT_TRUE(export_workflow_trajectory(request()).has_value());

  auto missing = request();
  missing.journal = workspace_.path() / "absent.jsonl";
  EXPECT_EQ(export_workflow_trajectory(missing).error().message(),
            "read Workflow trajectory journal: No such file or directory");
}

TEST_F(TrajectoryExportTest, AFolderOnTheWayThatIsALinkIsRefused) {
  journal(traj_fact("stage_result", "s"));
  TempDir outside;
  for (const char* link : {".mirvak", ".mirvak/runs"}) {
    // Clears the previous round. remove_all deletes a symbolic link itself and does not follow it,
    // so the outside folder survives.
    fs::remove_all(workspace_.path() / ".mirvak");
    // For ".mirvak/runs" this makes .mirvak a real folder, so the link sits at the second level;
    // for ".mirvak" the parent is the workspace, which already exists.
    fs::create_directories((workspace_.path() / link).parent_path());
    fs::create_directory_symlink(outside.path(), workspace_.path() / link);
    auto path = export_workflow_trajectory(request());
    ASSERT_FALSE(path.has_value()) << link;
    // The message holds the resolved path, so the expected text is made canonical too, in case the
    // temporary folder is itself reached through a link.
    EXPECT_EQ(path.error().message(), "create trajectory output: \"" + fs::canonical(workspace_.path()).string() +
                                          "/" + link + "\" is a link");
    EXPECT_TRUE(fs::is_empty(outside.path())) << link;
  }
}

TEST(TrajectoryVerify, AcceptsExportedShapesAndRefusesBadGovernance) {
  TempDir dir;
  const std::string episode =
      R"({"schema_version":1,"stage_id":"s","status":"ok","execution_mode":"model_attempts","task_input":null,)"
      R"("tool_policy":null,"workset":"","inputs":[],"outputs":[],"observed_reads":[],"observed_writes":[],"gates":[],)"
      R"("gate_status":"passed","attempts":[],"metrics":null,"model_exchanges":[],"extra":{"any":1}})";
  // With no second argument the document holds the one valid episode. Any other text replaces the
  // whole episodes member, so a single space leaves the member out and the JSON stays well formed.
  auto doc = [&](std::string governance, std::string episodes = "") {
    return R"({"schema_version":1,"kind":"mirvak_agent_trajectory","run_id":"r","workflow_id":"w",)"
           R"("requirement_id":"q","status":"completed","workflow_journal_sha256":"00",)" +
           (episodes.empty() ? R"("episodes":[)" + episode + "]," : episodes) +
           R"("raw_exchange_status":"partial","governance":)" + governance + R"(,"unknown":true})";
  };
  struct TrajectoryVerifyCase {
    std::string text;
    std::string expected;
  };
  const std::string invalid = "trajectory governance or schema is invalid";
  // Allowing training needs a decision id: "d-1" is accepted, while null and an absent id are both
  // refused. Raw content is refused even when training is not allowed. Unknown members, in the
  // document and in its episode, are accepted.
  const TrajectoryVerifyCase cases[] = {
      {doc(R"({"contains_raw_content":false,"training_allowed":false,"private_exchange_storage":"x"})"),
       "trajectory verify OK: run=r workflow=w episodes=1 raw=partial training_allowed=false"},
      {doc(R"({"contains_raw_content":false,"training_allowed":true,"training_decision_id":"d-1","private_exchange_storage":"x"})"),
       "trajectory verify OK: run=r workflow=w episodes=1 raw=partial training_allowed=true"},
      {doc(R"({"contains_raw_content":false,"training_allowed":true,"training_decision_id":null,"private_exchange_storage":"x"})"),
       invalid},
      {doc(R"({"contains_raw_content":false,"training_allowed":true,"private_exchange_storage":"x"})"), invalid},
      {doc(R"({"contains_raw_content":true,"training_allowed":false,"private_exchange_storage":"x"})"), invalid},
      {doc(R"({"contains_raw_content":false,"training_allowed":false,"private_exchange_storage":"x"})", " "),
       "parse trajectory {}: missing field `episodes`"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("t.json", c.text);
    auto summary = verify_trajectory_file(path);
    // The expected text also picks the branch: the success prefix means a summary is compared
    // field by field, anything else is the start of an error.
    if (c.expected.starts_with("trajectory verify OK")) {
      ASSERT_TRUE(summary.has_value()) << summary.error().message();
      EXPECT_EQ("trajectory verify OK: run=" + summary->run_id + " workflow=" + summary->workflow_id +
                    " episodes=" + std::to_string(summary->episodes) + " raw=" + summary->raw_exchange_status +
                    " training_allowed=" + (summary->training_allowed ? "true" : "false"),
                c.expected);
    } else {
      ASSERT_FALSE(summary.has_value());
      std::string expected = c.expected;
      // The file's path is known only at run time, so the table holds {} in its place.
      if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
      EXPECT_TRUE(summary.error().message().starts_with(expected)) << summary.error().message();
    }
  }
  auto no_execution_mode =
      doc(R"({"contains_raw_content":false,"training_allowed":false,"private_exchange_storage":"x"})");
  // 34 is the length of the searched text, comma included: 16 + 1 + 16 + 1. If the episode text
  // above changes so that it is not found, replace throws std::out_of_range.
  no_execution_mode.replace(no_execution_mode.find(R"("execution_mode":"model_attempts",)"), 34, "");
  auto refused = verify_trajectory_file(dir.write("m.json", no_execution_mode));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("missing field `execution_mode`"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(verify_trajectory_file(dir.path() / "none.json").error().message().starts_with("read trajectory "));
}

}  // namespace
}  // namespace mirvak::app::workflow_run
