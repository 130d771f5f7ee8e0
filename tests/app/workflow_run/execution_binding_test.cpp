// The execution binding chain against real journals, real scaffold contracts and real git checkpoints.
#include "app/workflow_run/execution_binding.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/workflow_run/binding_workspace.hpp"
#include "app/workflow_run/execution_journal.hpp"
#include "kernel/json/json.hpp"
#include "support/file_state.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
using testing::BindingWorkspace;

// Runs ensure_execution_binding and read_binding_chain on journals on disk and checks both the
// outcome and the JSON lines left behind. A journal starts with one execution_binding line; an
// accepted change appends an execution_rebound carrying the digest of the binding in force before
// it, so the lines form a chain. Most tests load a contract from a BindingWorkspace, build the
// wanted binding from it through the fixture, and let the call answer bound, unchanged, rebound or
// drifted. Lock rotations also need a stage result whose checkpoint lies in the workspace's git
// repository. The last tests cover the running program's digest and the shape of an upgrade proof.
std::vector<nlohmann::json> binding_journal_lines(const fs::path& journal) {
  std::vector<nlohmann::json> out;
  std::string text = test_support::file_text(journal);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // The line is taken without its newline; parse throws on text that is not JSON, so a broken
    // journal line ends the test here.
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Made-up digests in the form of a hex SHA-256, 64 digits long. A separate letter for each input
// shows in a failed comparison which one was swapped.
const std::string kBindingExeA(64, 'a');
const std::string kBindingExeB(64, 'b');
const std::string kBindingWorkflowA(64, 'c');
const std::string kBindingWorkflowB(64, 'd');
const std::string kBindingTaskA(64, 'e');
const std::string kBindingTaskB(64, 'f');

class ExecutionBindingTest : public ::testing::Test {
 protected:
  // The workflow and requirement ids stay fixed, so a test varies just the contract and the three
  // digests. A null contract gives a binding without the scaffold fields.
  ExecutionBinding binding(const scaffold_contract::ResolvedScaffoldContract* contract,
                           const std::string& exe = kBindingExeA, const std::string& workflow = kBindingWorkflowA,
                           const std::string& task = kBindingTaskA) const {
    return current_execution_binding({"demo", "REQ-1", exe, workflow, task}, contract);
  }

  // Makes the current HEAD the checkpoint of a passed stage, which is what a later lock rotation
  // is traced to. The workspace must have been committed before, since the snapshot is read from
  // HEAD.
  void append_checkpointed_result(const BindingWorkspace& ws, std::string_view stage) const {
    StageResultFact fact;
    fact.workflow_id = "demo";
    fact.req_id = "REQ-1";
    fact.stage_id = stage;
    fact.git = ws.checkpoint_head(stage);
    ASSERT_TRUE(append_stage_result(journal_, fact).has_value());
  }

  // Declared before journal_, whose initialiser reads this folder's path. The journal file itself
  // does not exist until something is appended.
  test_support::TempDir session_;
  fs::path journal_ = session_.path() / "journal.jsonl";
};

// Four calls leave three journal lines: the first binding, nothing for the repeat, then one
// rebound for the new program digest and one for the new workflow digest.
TEST_F(ExecutionBindingTest, TheSameExecutionIsBoundOnceAndVerifiedUpgradesAppendOneRebound) {
  BindingWorkspace ws;
  ws.write_contract("{\"lock\":1}\n");
  auto contract = ws.load_contract();

  auto first = ensure_execution_binding(ws.root(), journal_, binding(&contract), &contract);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, BindingOutcome::Bound);
  auto again = ensure_execution_binding(ws.root(), journal_, binding(&contract), &contract);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, BindingOutcome::Unchanged);
  auto lines = binding_journal_lines(journal_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "execution_binding");
  EXPECT_EQ(lines[0]["contract_path"], ".mirvak/scaffold.toml");
  EXPECT_EQ(lines[0]["operation_ids"], nlohmann::json::array({"unit"}));

  // A new program, then a re-approved workflow: each is one rebound without a proof, chained.
  auto upgraded = ensure_execution_binding(ws.root(), journal_, binding(&contract, kBindingExeB), &contract);
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().message();
  EXPECT_EQ(*upgraded, BindingOutcome::Rebound);
  auto reapproved =
      ensure_execution_binding(ws.root(), journal_, binding(&contract, kBindingExeB, kBindingWorkflowB), &contract);
  ASSERT_TRUE(reapproved.has_value()) << reapproved.error().message();
  lines = binding_journal_lines(journal_);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(lines[i]["kind"], "execution_rebound");
    EXPECT_TRUE(lines[i]["upgrade_proof"].is_null());
    EXPECT_EQ(lines[i]["reason"], "verified_runtime_workflow_or_guarded_scaffold_upgrade");
    // Each rebound names the digest of the binding in force before it, as the journal holds it.
    const nlohmann::json& previous = i == 1 ? lines[0] : lines[1]["replacement_binding"];
    // dump() writes sorted keys and no spaces. The digests agree only while the chain is hashed
    // over that same text, so a change to how bindings are written out would show here.
    EXPECT_EQ(lines[i]["previous_binding_sha256"], scaffold_contract::testing::sha256sum_of(previous.dump()));
  }
  EXPECT_EQ(lines[2]["replacement_binding"]["workflow_sha256"], kBindingWorkflowB);
  // Reading the chain back must give the last replacement, which holds both changes: the program
  // digest of the first rebound and the workflow digest of the second.
  auto chain = read_binding_chain(journal_);
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ(chain->in_force, binding(&contract, kBindingExeB, kBindingWorkflowB));
}

// Each refused call also carries a new program digest, which alone would be accepted as an
// upgrade. This shows that an allowed change does not carry a forbidden one through with it.
TEST_F(ExecutionBindingTest, ATaskOrDeclaredFileChangeDriftsAndNothingIsAppended) {
  BindingWorkspace ws;
  ws.write_contract("{\"lock\":1}\n");
  auto contract = ws.load_contract();
  ASSERT_TRUE(ensure_execution_binding(ws.root(), journal_, binding(&contract), &contract).has_value());
  // Taken after the first binding, so the comparison at the end proves that none of the three
  // refusals wrote to the journal.
  const std::string before = test_support::file_text(journal_);
  const std::string drift =
      "Workflow execution binding in '" + journal_.string() + "' drifted from the exact execution";

  auto changed_task = ensure_execution_binding(
      ws.root(), journal_, binding(&contract, kBindingExeB, kBindingWorkflowA, kBindingTaskB), &contract);
  ASSERT_FALSE(changed_task.has_value());
  EXPECT_EQ(changed_task.error().message(), drift);

  auto other_assets = binding(&contract, kBindingExeB);
  // asset_paths is optional and is set here because the binding was made with a contract. That
  // contract is passed on unchanged, so the list in the binding is what drifts.
  other_assets.asset_paths->push_back("extra.txt");
  auto changed_assets = ensure_execution_binding(ws.root(), journal_, other_assets, &contract);
  ASSERT_FALSE(changed_assets.has_value());
  EXPECT_EQ(changed_assets.error().message(), drift);

  // Without a contract the scaffold fields disappear: never an upgrade.
  auto no_contract = ensure_execution_binding(ws.root(), journal_, binding(nullptr, kBindingExeB), nullptr);
  ASSERT_FALSE(no_contract.has_value());
  EXPECT_EQ(no_contract.error().message(), drift);
  EXPECT_EQ(test_support::file_text(journal_), before);
}

TEST_F(ExecutionBindingTest, AnAdditiveScaffoldOperationIsAcceptedAndAnEditedOneIsNot) {
  BindingWorkspace ws;
  ws.write_contract("{\"lock\":1}\n");
  auto original = ws.load_contract();
  ASSERT_TRUE(ensure_execution_binding(ws.root(), journal_, binding(&original), &original).has_value());

  // The lock text stays the same, so the added operation is the one difference between the
  // contracts. No lock rotation has to be proved, which is why upgrade_proof is null below.
  ws.write_contract("{\"lock\":1}\n", /*extra_operation=*/true);
  auto added = ws.load_contract();
  auto accepted = ensure_execution_binding(ws.root(), journal_, binding(&added), &added);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(*accepted, BindingOutcome::Rebound);
  auto lines = binding_journal_lines(journal_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["replacement_binding"]["operation_ids"], nlohmann::json::array({"unit", "lint"}));
  EXPECT_TRUE(lines[1]["upgrade_proof"].is_null());

  // An edited contract (another workset) is no additive upgrade of the one in force.
  std::string text = test_support::file_text(ws.root() / ".mirvak/scaffold.toml");
  // Both paths are 13 characters long, so just one entry in the read list of the code workset
  // changes. The lint operation accepted above stays in the text, and the edit is judged against
  // the contract now in force.
  text.replace(text.find("docs/guide.md"), 13, "docs/other.md");
  ws.write(".mirvak/scaffold.toml", text);
  auto edited = ws.load_contract();
  auto refused = ensure_execution_binding(ws.root(), journal_, binding(&edited), &edited);
  EXPECT_FALSE(refused.has_value());
}

TEST_F(ExecutionBindingTest, ARotatedLockIsTracedToAStageCheckpointAlsoFromASubfolderWorkspace) {
  // Git names files from the repository root, while the contract names them from the workspace. In
  // the second round the commit holds pkg/.mirvak/starter-knowledge.lock.json, yet the proof must
  // still say .mirvak/starter-knowledge.lock.json.
  for (const std::string sub : {"", "pkg/"}) {
    SCOPED_TRACE("workspace subfolder '" + sub + "'");
    // A fresh session for each round, because a shared journal would still hold the binding made
    // for the first workspace.
    test_support::TempDir session;
    const fs::path journal = session.path() / "journal.jsonl";
    BindingWorkspace ws(sub);
    const std::string old_lock = "{\"lock\":1}\n";
    ws.write_contract(old_lock);
    // Has to come before the rotation: once the lock file is overwritten, this commit is the place
    // where its old bytes can still be read.
    ws.commit_all("with the old lock");
    auto before = ws.load_contract();
    ASSERT_TRUE(ensure_execution_binding(ws.root(), journal, binding(&before), &before).has_value());

    ws.write_contract("{\"lock\":2}\n");
    auto rotated = ws.load_contract();
    // Without a checkpoint holding the old lock nothing vouches for the rotation.
    auto unproven = ensure_execution_binding(ws.root(), journal, binding(&rotated), &rotated);
    ASSERT_FALSE(unproven.has_value());
    EXPECT_NE(unproven.error().message().find("drifted from the exact execution"), std::string::npos);

    StageResultFact fact;
    fact.workflow_id = "demo";
    fact.req_id = "REQ-1";
    fact.stage_id = "build";
    // HEAD is still the commit with the old lock, since the rotated files were not committed.
    // Recording it as a stage's checkpoint is what makes it count as evidence.
    fact.git = ws.checkpoint_head("build");
    ASSERT_TRUE(append_stage_result(journal, fact).has_value());

    // The same call that was refused above; the stage result in the journal is all that changed
    // between the two.
    auto proven = ensure_execution_binding(ws.root(), journal, binding(&rotated), &rotated);
    ASSERT_TRUE(proven.has_value()) << proven.error().message();
    EXPECT_EQ(*proven, BindingOutcome::Rebound);
    auto lines = binding_journal_lines(journal);
    const auto& proof = lines.back()["upgrade_proof"];
    // The proof names the digest of the lock before the rotation. The new digest is no part of it.
    EXPECT_EQ(proof, (nlohmann::json{{"schema_version", 1},
                                     {"kind", "starter_knowledge_lock_rotation"},
                                     {"path", ".mirvak/starter-knowledge.lock.json"},
                                     {"previous_sha256", scaffold_contract::testing::sha256sum_of(old_lock)}}));
  }
}

// With the lock file left out of the commit, its digest has to be worked out from the knowledge
// index: the starter assets are written as JSON and hashed, and the lock text is built around
// their count and digest. The asset f1 has origin fork and does not take part, so the count is 1
// and not 2.
TEST_F(ExecutionBindingTest, AKnowledgeIndexAtTheCheckpointVouchesForTheLockItPins) {
  // The lock text an index of starter assets pins, written out by hand.
  const std::string assets =
      R"([{"authority":"team","binds":["b"],"content_sha256":"00","depends_on":[],"id":"a1","kind":"guide",)"
      R"("origin":"starter","path":"knowledge/a1.md","status":"active","summary":"first","tags":["t"]}])";
  // Every byte counts here, since the whole text is hashed: the two-space indents, the key order
  // and the final newline. A different layout would give a digest that matches no pinned lock.
  const std::string old_lock =
      "{\n  \"schema_version\": 1,\n  \"starter_asset_count\": 1,\n"
      "  \"starter_assets_sha256\": \"" +
      scaffold_contract::testing::sha256sum_of(assets) + "\"\n}\n";
  BindingWorkspace ws;
  ws.write("knowledge/index.toml", R"(schema_version = 2

[repository]
id = "demo"
global_id = "g/demo"
authority = "repository-binding"
reviewed_at = "2026-12-01"
global_capabilities = []
produces_contracts = []
consumes_contracts = []

[[assets]]
id = "a1"
path = "knowledge/a1.md"
kind = "guide"
authority = "team"
status = "active"
summary = "first"
content_sha256 = "00"
tags = ["t"]
depends_on = []
binds = ["b"]
origin = "starter"

[[assets]]
id = "f1"
path = "knowledge/f1.md"
kind = "guide"
authority = "team"
status = "active"
summary = "forked"
content_sha256 = "11"
tags = []
depends_on = ["a1"]
binds = []
origin = "fork"
)");
  ws.write_contract(old_lock);
  // The checkpoint holds the index but not the lock file itself.
  ws.write(".git/info/exclude", ".mirvak/starter-knowledge.lock.json\n");
  // git add -A passes over excluded files, so the commit takes the index and the contract but not
  // the lock.
  ws.commit_all("index only");
  auto before = ws.load_contract();
  ASSERT_TRUE(ensure_execution_binding(ws.root(), journal_, binding(&before), &before).has_value());
  append_checkpointed_result(ws, "build");

  ws.write_contract("{\"lock\":2}\n");
  auto rotated = ws.load_contract();
  // Asked with the binding from before the rotation. The one checkpoint must yield exactly one
  // candidate, the digest of the old lock, although that file has just been overwritten.
  auto candidates = candidate_lock_digests(ws.root(), journal_, binding(&before));
  ASSERT_TRUE(candidates.has_value()) << candidates.error().message();
  EXPECT_EQ(*candidates, std::vector<std::string>{scaffold_contract::testing::sha256sum_of(old_lock)});
  auto proven = ensure_execution_binding(ws.root(), journal_, binding(&rotated), &rotated);
  ASSERT_TRUE(proven.has_value()) << proven.error().message();
  EXPECT_EQ(*proven, BindingOutcome::Rebound);
}

// The lines here are readable JSON; what is wrong is their order or how they link. The reader and
// ensure_execution_binding must both refuse them, with the same message.
TEST_F(ExecutionBindingTest, AMalformedChainIsRefused) {
  BindingWorkspace ws;
  auto one = binding(nullptr);
  // The previous digest is put in unchecked, so a case can pass the right one or 64 zeros. The
  // replacement equals the first binding, which leaves the link itself as the thing under test.
  auto rebound_line = [&](std::string previous, bool with_replacement) {
    nlohmann::json line{{"schema_version", 1},
                        {"kind", "execution_rebound"},
                        {"workflow_id", "demo"},
                        {"req_id", "REQ-1"},
                        {"previous_binding_sha256", previous},
                        {"upgrade_proof", nullptr},
                        {"reason", "verified_runtime_workflow_or_guarded_scaffold_upgrade"}};
    if (with_replacement) line["replacement_binding"] = nlohmann::json::parse(kernel::json::to_json(one).value());
    return line;
  };
  const std::string first_sha = binding_sha256(one).value();
  const std::string path = journal_.string();
  struct ChainCase {
    const char* name;
    std::vector<nlohmann::json> lines;
    std::string error;
  };
  const nlohmann::json bound = nlohmann::json::parse(kernel::json::to_json(one).value());
  const std::vector<ChainCase> cases{
      {"two bindings", {bound, bound}, "Workflow execution journal '" + path + "' has duplicate execution bindings"},
      {"rebound first",
       {rebound_line(first_sha, true)},
       "Workflow execution journal '" + path + "' rebinds before its initial binding"},
      {"no replacement",
       {bound, rebound_line(first_sha, false)},
       "Workflow execution rebind in '" + path + "' has no replacement binding"},
      {"wrong previous",
       {bound, rebound_line(std::string(64, '0'), true)},
       "Workflow execution rebind in '" + path + "' does not form a verified binding chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Appends add to the file, so the lines of the case before must go first. In the first round
    // there is no file yet, and remove does not treat that as an error.
    fs::remove(journal_);
    for (const auto& line : c.lines) ASSERT_TRUE(append_workflow_fact(journal_, line).has_value());
    auto chain = read_binding_chain(journal_);
    ASSERT_FALSE(chain.has_value());
    EXPECT_EQ(chain.error().message(), c.error);
    // Asks for the very binding the journal already holds, which would otherwise count as
    // unchanged: a broken chain must be refused before that comparison can succeed.
    auto ensured = ensure_execution_binding(ws.root(), journal_, one, nullptr);
    ASSERT_FALSE(ensured.has_value());
    EXPECT_EQ(ensured.error().message(), c.error);
  }
}

// The digest of the running program is that of its file (as sha256sum reads it), and a second asking
// gives the same without reading it again.
TEST(RunningExecutableDigest, IsTheDigestOfTheProgramsFile) {
  // On Linux this link leads to the file of the running program, here the test binary itself.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  std::string listing;
  {
    const std::string command = "sha256sum '" + exe.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) listing += buf;
    // pclose waits for the command and returns its status, so the listing is used only after
    // sha256sum has succeeded.
    ASSERT_EQ(::pclose(pipe), 0);
  }
  const auto first = running_executable_sha256();
  ASSERT_TRUE(first) << first.error().message();
  // sha256sum prints the 64 hex digits first and the file name after them.
  EXPECT_EQ(*first, listing.substr(0, 64));
  EXPECT_EQ(running_executable_sha256(), first);
}

TEST(UpgradeProofShape, OnlyTheExactFourMemberProofIsValid) {
  // Uppercase hex digits are accepted; the letter g, used below, is the first one past them and is
  // not.
  const std::string hex(64, 'A');
  const nlohmann::json good{{"schema_version", 1},
                            {"kind", "starter_knowledge_lock_rotation"},
                            {"path", ".mirvak/starter-knowledge.lock.json"},
                            {"previous_sha256", hex}};
  EXPECT_TRUE(is_valid_upgrade_proof(good));
  auto with = [&](const char* key, nlohmann::json value) {
    auto v = good;
    v[key] = std::move(value);
    return v;
  };
  auto extra = good;
  extra["note"] = "x";
  auto missing = good;
  missing.erase("path");
  // One wrong value for each member, a digest one digit short, a digest of non-hex letters, one
  // member too many, one too few, and a value that is no object at all.
  for (const auto& bad : {with("schema_version", 2), with("kind", "rotation"), with("path", "lock.json"),
                          with("previous_sha256", std::string(63, 'a')), with("previous_sha256", std::string(64, 'g')),
                          extra, missing, nlohmann::json::array()}) {
    EXPECT_FALSE(is_valid_upgrade_proof(bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace mirvak::app::workflow_run
