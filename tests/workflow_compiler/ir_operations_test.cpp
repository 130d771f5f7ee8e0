// Approval lock, verification, diff, rebinding and the user's approval record, on real files.
#include "workflow_compiler/approval_lock.hpp"
#include "workflow_compiler/canonical.hpp"
#include "workflow_compiler/ir_checks.hpp"
#include "workflow_compiler/ir_file.hpp"
#include "workflow_compiler/user_approval.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace mirvak::workflow_compiler {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The build stage is plain text and must mention out.txt, or its gate would not be grounded in the
// source. The check stage has an authored Prompt section, which the rebinding tests edit.
const std::string kSource =
    "# Demo\n### build\nBuild the thing.\nGate: file_exists path out.txt\n### check\n#### Prompt\nCheck it.\n";

// A compiled folder: the source, and an IR with correct digests.
struct Compiled {
  TempDir dir;
  fs::path ir_path;

  // The prompt parameter lets a test make a second IR that differs in the build stage alone, as
  // the diff test needs.
  explicit Compiled(std::string prompt = "Build the thing.") {
    dir.write("wf/workflow.md", kSource);
    WorkflowIR ir = *kernel::json::from_json<WorkflowIR>(
        R"({"schema_version":1,"workflow_id":"demo","compiled_from":"workflow.md","source_sha256":"",
        "ir_sha256":"","stages":[{"id":"build","prompt":"x","retryable":true,
        "gates":[{"kind":"file_exists","path":"out.txt"}]},{"id":"check","prompt":"Check it.","retryable":false}]})");
    ir.stages[0].prompt = prompt;
    ir.source_sha256 = sha256_hex(kSource);
    // This must come after the prompt is set, because the digest covers it. The two digest fields
    // are blanked while hashing, so their own order does not matter.
    ir.ir_sha256 = ir_sha256(ir);
    ir_path = dir.write("wf/workflow.ir.json", *pretty_ir(ir));
  }
};

// The result is dereferenced unchecked, so this is for files the test knows to exist.
std::string read_all(const fs::path& p) { return *read_text(p); }

// Plays the user at the prompt: the answer is what approve reads, and everything it prints goes to
// shown when the caller wants it.
CompileResult<ApproveOutcome> approve_with(const fs::path& ir, const std::string& answer,
                                           std::string* shown = nullptr) {
  std::istringstream in(answer);
  std::ostringstream out;
  auto r = approve(ir, /*yes=*/false, in, out);
  if (shown) *shown = out.str();
  return r;
}

TEST(ApprovalLock, AnswersAndApprover) {
  Compiled c;
  // The approver's name is taken from USER, so the test sets it instead of depending on the
  // machine it runs on.
  test_support::ScopedEnv user("USER", "alice");
  std::string shown;
  auto r = approve_with(c.ir_path, "YES\n", &shown);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(shown, "About to lock IR " + c.ir_path.string() + "\ntype YES to approve: ");
  // The suffix is appended to the whole file name, giving workflow.ir.json.lock; the .json
  // extension is not replaced.
  EXPECT_EQ(r->lock_path, fs::path(c.ir_path.string() + ".lock"));
  auto lock = kernel::json::from_json<LockFile>(read_all(r->lock_path));
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->approver, "alice");
  EXPECT_EQ(lock->ir_sha256, r->ir_sha256);
  // The lock is indented and keeps its fields in declared order, with schema_version first, unlike
  // the sorted and compact canonical bytes.
  EXPECT_TRUE(read_all(r->lock_path).starts_with("{\n  \"schema_version\": 1,\n  \"ir_sha256\": "));
  // No temporary file may stay beside the finished lock.
  EXPECT_FALSE(fs::exists(c.ir_path.string() + ".lock.tmp"));

  EXPECT_TRUE(approve_with(c.ir_path, "  YES \n"));
  // Spaces around the word are forgiven, but its case and any extra character are not. Input that
  // ends at once is declined just like an empty line, so a run without a terminal approves nothing
  // by accident.
  for (const std::string answer : {"yes\n", "", "\n", "YES!\n"}) {
    auto declined = approve_with(c.ir_path, answer);
    ASSERT_FALSE(declined) << answer;
    EXPECT_EQ(declined.error().to_string(), "declined");
  }
  std::istringstream none;
  std::ostringstream quiet;
  auto flagged = approve(c.ir_path, /*yes=*/true, none, quiet);
  ASSERT_TRUE(flagged);
  // With the flag set, nothing is printed and the empty input is not a refusal. The lock then
  // names "--yes" as approver although USER is still alice, so it shows that nobody typed the
  // answer.
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(kernel::json::from_json<LockFile>(read_all(flagged->lock_path))->approver, "--yes");

  // This inner scope removes USER while the outer one is still alive; without the variable the
  // approver becomes "unknown". The answer below also lacks a newline and is accepted.
  test_support::ScopedEnv no_user("USER", nullptr);
  ASSERT_TRUE(approve_with(c.ir_path, "YES"));
  EXPECT_EQ(kernel::json::from_json<LockFile>(read_all(c.ir_path.string() + ".lock"))->approver, "unknown");
}

TEST(ApprovalLock, LayoutChangesKeepTheLockContentChangesBreakIt) {
  Compiled c;
  std::istringstream in;
  std::ostringstream out;
  ASSERT_TRUE(approve(c.ir_path, true, in, out));
  ASSERT_TRUE(verify_lock(c.ir_path));

  // Compact, keys reordered (a value tree sorts them): still the same content.
  auto tree = kernel::json::parse_value(read_all(c.ir_path));
  // The tree was parsed before the file is truncated, and the unnamed stream closes at the end of
  // the statement, so the check below reads the complete new text.
  std::ofstream(c.ir_path, std::ios::trunc) << tree->dump();
  EXPECT_TRUE(verify_lock(c.ir_path));

  std::string text = read_all(c.ir_path);
  // The literal is nine characters long and so is its replacement: one character of a prompt
  // changes and the rest of the file stays. The ir_sha256 stored in the IR is left alone, so the
  // mismatch is found by hashing the content anew.
  text.replace(text.find("Check it."), 9, "Check it!");
  std::ofstream(c.ir_path, std::ios::trunc) << text;
  auto r = verify_lock(c.ir_path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "tampered: approval lock does not match current IR: " + c.ir_path.string() + ".lock");
}

TEST(ApprovalLock, MalformedLocks) {
  Compiled c;
  const auto lock = fs::path(c.ir_path.string() + ".lock");
  // No lock has been written yet, which is an io error and not tampering.
  auto r = verify_lock(c.ir_path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("io: approval lock " + lock.string() + ": ")) << r.error().to_string();
  // The locks below that are complete enough to carry a digest carry the right one, so what fails
  // each time is the version or the shape and never the digest.
  const std::string digest = ir_sha256(*read_ir_file(c.ir_path));
  // An unsupported version is reported in the same words as a wrong digest, not as a parse error.
  c.dir.write("wf/workflow.ir.json.lock",
              "{\"schema_version\":2,\"ir_sha256\":\"" + digest + "\",\"approver\":\"a\",\"approved_at\":1}");
  EXPECT_EQ(verify_lock(c.ir_path).error().to_string(),
            "tampered: approval lock does not match current IR: " + lock.string());
  // The field approved_at is left out; a lock has to be complete even though the digest alone
  // would match.
  c.dir.write("wf/workflow.ir.json.lock", "{\"schema_version\":1,\"ir_sha256\":\"" + digest + "\",\"approver\":\"a\"}");
  EXPECT_TRUE(verify_lock(c.ir_path).error().to_string().starts_with("parse: approval lock parse " + lock.string() +
                                                                       ": missing field"))
      << verify_lock(c.ir_path).error().to_string();
  // A lock cut short: the parser's words after the file's.
  c.dir.write("wf/workflow.ir.json.lock", "{\"schema_version\":1,\"ir_sha");
  EXPECT_TRUE(verify_lock(c.ir_path).error().to_string().starts_with("parse: approval lock parse " + lock.string() +
                                                                       ": EOF while parsing"))
      << verify_lock(c.ir_path).error().to_string();
  // An unknown field does no harm in a lock, whereas an authored contract with one is refused.
  c.dir.write("wf/workflow.ir.json.lock", "{\"extra\":0,\"schema_version\":1,\"ir_sha256\":\"" + digest +
                                              "\",\"approver\":\"a\",\"approved_at\":1}");
  EXPECT_TRUE(verify_lock(c.ir_path));
}

// Each block starts from a correct folder and breaks it at one more point of the sequence: gate
// provenance, source digest, IR digest, schema. The first failure is the one reported, so a later
// check can only be reached when the earlier ones pass.
TEST(Verify, ReportsInTheFixedOrder) {
  {
    Compiled c;
    auto r = verify(c.ir_path);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->source_matches && r->ir_matches && r->schema_ok);
  }
  {
    Compiled c;
    // The added text leaves out.txt in place, so the gate is still grounded and the check of the
    // source digest is reached.
    c.dir.write("wf/workflow.md", kSource + "edited\n");
    EXPECT_EQ(verify(c.ir_path).error().to_string(), "tampered: source_sha256 mismatch: ir=" + sha256_hex(kSource) +
                                                         ", recomputed=" + sha256_hex(kSource + "edited\n") + " in " +
                                                         (c.dir.path() / "wf" / "workflow.md").string());
  }
  {
    // Provenance comes first, even when the digests differ too.
    Compiled c;
    c.dir.write("wf/workflow.md", "### build\nno gate literal\n");
    EXPECT_EQ(verify(c.ir_path).error().to_string(),
              "schema: stage \"build\" gate path \"out.txt\" is not grounded in workflow.md");
  }
  {
    Compiled c;
    auto ir = *read_ir_file(c.ir_path);
    const std::string stored = ir.ir_sha256;
    // The prompt changes while the stored digest stays. The message gives the stored value first
    // and then the one computed from the changed content.
    ir.stages[1].prompt = "changed";
    c.dir.write("wf/workflow.ir.json", *pretty_ir(ir));
    EXPECT_EQ(verify(c.ir_path).error().to_string(),
              "tampered: ir_sha256 mismatch: ir=" + stored + ", recomputed=" + ir_sha256(ir));
  }
  {
    Compiled c;
    auto ir = *read_ir_file(c.ir_path);
    ir.stages[1].prompt = " ";
    // With a fresh digest the blank prompt is the only thing left to object to, so the schema
    // check has to be the one that fails.
    ir.ir_sha256 = ir_sha256(ir);
    c.dir.write("wf/workflow.ir.json", *pretty_ir(ir));
    EXPECT_EQ(verify(c.ir_path).error().to_string(), "schema: schema invalid");
  }
}

TEST(Diff, StagesAddedRemovedAndChanged) {
  Compiled a;
  Compiled b("Build the other thing.");
  // Equal stages give an empty text and not an error, so a caller tells "no difference" from
  // failure by the result itself.
  EXPECT_EQ(*diff(a.ir_path, a.ir_path), "");
  auto changed = diff(a.ir_path, b.ir_path);
  ASSERT_TRUE(changed);
  // Only stages are compared: the two files also differ in ir_sha256, which does not show.
  // Unchanged lines of a changed stage are printed as context, indented so that they line up with
  // the marked ones.
  EXPECT_EQ(*changed,
            "~ build\n"
            "      {\n"
            "        \"id\": \"build\",\n"
            "    -   \"prompt\": \"Build the thing.\",\n"
            "    +   \"prompt\": \"Build the other thing.\",\n"
            "        \"tool_policy\": \"full\",\n"
            "        \"retryable\": true,\n"
            "        \"preconditions\": [],\n"
            "        \"gates\": [\n"
            "          {\n"
            "            \"kind\": \"file_exists\",\n"
            "            \"path\": \"out.txt\"\n"
            "          }\n"
            "        ]\n"
            "      }\n");
  auto ir = *read_ir_file(b.ir_path);
  // Stages are matched by id, so a renamed one counts as removed and added although its content is
  // the same. Removed stages come first, then added, then changed. The stored digest is stale
  // after this edit and diff does not object.
  ir.stages[1].id = "verify";
  b.dir.write("wf/workflow.ir.json", *pretty_ir(ir));
  EXPECT_EQ(*diff(a.ir_path, b.ir_path),
            "- check\n+ verify\n~ build\n" + changed->substr(std::string("~ build\n").size()));
  auto missing = diff(a.ir_path, a.dir.path() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("io: read ")) << missing.error().to_string();
  a.dir.write("bad.json", "{");
  // Files that do not parse are named in the error, which matters because diff takes two of them.
  EXPECT_TRUE(diff(a.dir.path() / "bad.json", a.ir_path)
                  .error()
                  .to_string()
                  .starts_with("parse: " + (a.dir.path() / "bad.json").string() + ": "));
}

TEST(Rebind, PromptEditRewritesDigestsRenamedHeadingIsRefused) {
  Compiled c;
  const std::string edited =
      "# Demo\n### build\nBuild the thing.\nGate: file_exists path out.txt\n### check\n"
      "#### Prompt\nCheck it twice.\n";
  const auto source = c.dir.write("src/edited.md", edited);
  // The source lies in another folder than the IR, so the check of compiled_from below shows that
  // only the file name is recorded, not the path.
  auto r = rebind_authored_source(source, c.ir_path);
  ASSERT_TRUE(r) << r.error().to_string();
  auto ir = *read_ir_file(c.ir_path);
  EXPECT_EQ(ir.stages[1].prompt, "Check it twice.");
  EXPECT_EQ(ir.compiled_from, "edited.md");
  EXPECT_EQ(ir.source_sha256, sha256_hex(edited));
  // The stored digest has to equal one computed from the file as written, or verify would call the
  // rebound IR tampered.
  EXPECT_EQ(ir.ir_sha256, ir_sha256(ir));
  EXPECT_EQ(r->stages, 2u);
  EXPECT_EQ(r->ir_sha256, ir.ir_sha256);

  // The heading "Build It" gives the id "build-it" where the IR has "build". Rebinding matches
  // stages by their ordered ids and asks no model, so it cannot tell a renamed stage from a new
  // one.
  const auto renamed = c.dir.write("src/renamed.md", "### Build It\nx\n### check\ny\n");
  auto refused = rebind_authored_source(renamed, c.ir_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "schema: deterministic rebind requires unchanged ordered stage IDs: source=[\"build-it\", \"check\"] "
            "ir=[\"build\", \"check\"]");
  // A refused rebind must leave the IR file as it was: it still holds the digest of the earlier,
  // successful rebind.
  EXPECT_EQ(read_ir_file(c.ir_path)->ir_sha256, ir.ir_sha256);
}

TEST(Rebind, TheSourceCopyFollowsAndVerifyWatchesTheWorkspaceSource) {
  // The README's loop: compiled from the workspace's workflow.md into .mirvak/workflows/demo.
  TempDir ws;
  ws.write("workflow.md", kSource);
  ws.write(".mirvak/workflows/demo/workflow.md", kSource);
  // The temporary folder object lives until the end of this statement, long enough for its IR to
  // be read. Its digests fit here because both folders use the same source text.
  WorkflowIR ir = *read_ir_file(Compiled().ir_path);
  const auto ir_path = ws.write(".mirvak/workflows/demo/workflow.ir.json", *pretty_ir(ir));
  ASSERT_TRUE(verify(ir_path)) << verify(ir_path).error().to_string();

  // Edited but not rebound: verify names the file that changed.
  const std::string edited = kSource + "Check it twice.\n";
  // Only the workspace file changes; the copy beside the IR still matches its digest. The new line
  // falls in check's Prompt section, so headings and gate stay valid and the source digest is what
  // fails.
  ws.write("workflow.md", edited);
  auto stale = verify(ir_path);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "tampered: source_sha256 mismatch: ir=" + sha256_hex(kSource) + ", recomputed=" +
                                           sha256_hex(edited) + " in " + (ws.path() / "workflow.md").string());

  // Rebound from the workspace file: the copy beside the IR is replaced, verify passes.
  auto rebound = rebind_authored_source(ws.path() / "workflow.md", ir_path);
  ASSERT_TRUE(rebound) << rebound.error().to_string();
  // Verification looks at the copy as well as the workspace file, so rebinding has to bring the
  // copy up to date or the next verify would fail on it.
  EXPECT_EQ(read_all(ws.path() / ".mirvak/workflows/demo/workflow.md"), edited);
  EXPECT_FALSE(fs::exists(ws.path() / ".mirvak/workflows/demo/workflow.md.tmp"));
  auto ok = verify(ir_path);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(ok->source_matches && ok->ir_matches && ok->schema_ok);

  // Rebinding from the copy itself leaves it as it is.
  ASSERT_TRUE(rebind_authored_source(ws.path() / ".mirvak/workflows/demo/workflow.md", ir_path));
  // Here source and destination are the same file, so the content must survive being both read and
  // replaced.
  EXPECT_EQ(read_all(ws.path() / ".mirvak/workflows/demo/workflow.md"), edited);
  EXPECT_TRUE(verify(ir_path));

  // Outside that layout there is no workspace source to compare.
  EXPECT_EQ(authored_source_path(ws.path() / "elsewhere/workflow.ir.json", "workflow.md"), std::nullopt);
  // A recorded name that climbs out of the folder is not followed, even when the IR lies in the
  // expected layout.
  EXPECT_EQ(authored_source_path(ir_path, "../workflow.md"), std::nullopt);
  // From .mirvak/workflows/demo the workspace is three folders up, and the recorded name is looked
  // up there.
  EXPECT_EQ(authored_source_path(ir_path, "workflow.md"), ws.path() / "workflow.md");
}

TEST(UserApproval, PrivateRecordKeyedByWorkspaceWorkflowAndDigestCoveringTheScaffoldContract) {
  TempDir home;
  const fs::path ws = "/some/workspace";
  const std::string digest(64, 'a');
  const std::optional<std::string> scaffold = std::string(64, 'c');
  // Fixes the home folder, so the calls below differ only in the workspace, workflow, digest or
  // contract they vary.
  auto standing = [&](const fs::path& workspace, std::string_view id, std::string_view ir,
                      const std::optional<std::string>& contract) {
    return user_approval_standing(home.path(), workspace, id, ir, contract);
  };
  EXPECT_EQ(standing(ws, "demo", digest, scaffold), ApprovalStanding::Missing);
  ASSERT_TRUE(record_user_approval(home.path(), UserApproval{ws, "demo", digest, "alice", 7, scaffold}));
  EXPECT_EQ(standing(ws, "demo", digest, scaffold), ApprovalStanding::Approved);
  // Changing any one of the three keys leads to a different record, which does not exist. The
  // contract is no part of the key: a different one finds the same record and gives
  // ScaffoldChanged instead of Missing.
  EXPECT_EQ(standing("/other", "demo", digest, scaffold), ApprovalStanding::Missing);
  EXPECT_EQ(standing(ws, "other", digest, scaffold), ApprovalStanding::Missing);
  EXPECT_EQ(standing(ws, "demo", std::string(64, 'b'), scaffold), ApprovalStanding::Missing);
  // The contract approved is the one that must still be there.
  EXPECT_EQ(standing(ws, "demo", digest, std::string(64, 'd')), ApprovalStanding::ScaffoldChanged);
  EXPECT_EQ(standing(ws, "demo", digest, std::nullopt), ApprovalStanding::ScaffoldChanged);
  // Recording the same key again replaces the record, so now having no contract is what was
  // approved and the earlier contract no longer fits.
  ASSERT_TRUE(record_user_approval(home.path(), UserApproval{ws, "demo", digest, "alice", 8, std::nullopt}));
  EXPECT_EQ(standing(ws, "demo", digest, std::nullopt), ApprovalStanding::Approved);
  EXPECT_EQ(standing(ws, "demo", digest, scaffold), ApprovalStanding::ScaffoldChanged);
  // A record written before approvals covered the contract must be renewed, with or without one.
  const auto file = user_approval_path(home.path(), ws, "demo", digest);
  {
    // The braces close the stream, so the old record is fully on disk before it is read.
    // Truncating the existing file also keeps its private mode; otherwise the mode would be the
    // fault found.
    std::ofstream old(file, std::ios::trunc);
    old << R"({"schema_version":1,"workspace":"/some/workspace","workflow_id":"demo","ir_sha256":")" << digest
        << R"(","approver":"alice","approved_at":7})";
  }
  EXPECT_EQ(standing(ws, "demo", digest, std::nullopt), ApprovalStanding::PredatesScaffoldBinding);
  EXPECT_EQ(standing(ws, "demo", digest, scaffold), ApprovalStanding::PredatesScaffoldBinding);
  // An outdated record can be renewed in place. The permission checks below then work on a current
  // and otherwise valid approval.
  ASSERT_TRUE(record_user_approval(home.path(), UserApproval{ws, "demo", digest, "alice", 7, scaffold}));

  struct stat st {};
  ASSERT_EQ(::stat(user_approvals_dir(home.path()).c_str(), &st), 0);
  // The mask keeps the permission bits only. The folder is open to its owner alone, as is the
  // file, and reading a record relies on both.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A record others could have written proves nothing, and is told as such: approving cannot write over it.
  fs::permissions(file, fs::perms::group_read | fs::perms::group_write, fs::perm_options::add);
  // The content is unchanged and the contract matches; only the mode grew from 0600 by 0040 and
  // 0020 to 0660. Permissions therefore outweigh a valid text.
  EXPECT_EQ(standing(ws, "demo", digest, scaffold), ApprovalStanding::Damaged);
  auto fault = user_approval_fault(home.path(), ws, "demo", digest);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->path, file);
  EXPECT_EQ(fault->text, "the approval record " + file.string() +
                             " of workflow 'demo' may be read or written by other users (mode 0660)");
  // Unlike wrong content in a private file, a wrong mode is not something a new approval can
  // repair.
  EXPECT_FALSE(fault->replaceable);
  // The folder itself is still private, so the damage stays with this one record and other
  // workflows are not affected.
  EXPECT_EQ(user_approval_fault(home.path(), ws, "other", digest), std::nullopt);
}

// A stage's change outside its write workset withdraws the approval: the record names the files (a
// bounded number of them), is no approval to an older reader, and a new approval restores it.
TEST(UserApproval, AWithdrawnApprovalNamesTheFilesUntilApprovedAgain) {
  TempDir home;
  const fs::path ws = "/some/workspace";
  const std::string digest(64, 'a');
  const std::optional<std::string> scaffold = std::string(64, 'c');
  ASSERT_TRUE(record_user_approval(home.path(), UserApproval{ws, "demo", digest, "alice", 7, scaffold}));
  // The identity is taken before the withdrawal so that it can be compared afterwards: a caller
  // holding on to it can notice that the approval is no longer the same one.
  const auto approved = user_approval_identity(home.path(), ws, "demo", digest);
  ASSERT_TRUE(approved.has_value());
  // No value means nothing was withdrawn, which is different from a withdrawal with a list.
  EXPECT_EQ(withdrawn_user_approval(home.path(), ws, "demo", digest), std::nullopt);

  ASSERT_TRUE(withdraw_user_approval(home.path(), ws, "demo", digest, {".npmrc", "evil.sh"}));
  // Asked with the very contract that was approved, the answer is still Withdrawn, so a matching
  // contract cannot revive the approval.
  EXPECT_EQ(user_approval_standing(home.path(), ws, "demo", digest, scaffold), ApprovalStanding::Withdrawn);
  EXPECT_EQ(withdrawn_user_approval(home.path(), ws, "demo", digest), (std::vector<std::string>{".npmrc", "evil.sh"}));
  EXPECT_NE(user_approval_identity(home.path(), ws, "demo", digest), approved);
  const auto file = user_approval_path(home.path(), ws, "demo", digest);
  const std::string text = read_all(file);
  EXPECT_NE(text.find("\"schema_version\":3"), std::string::npos) << text;
  // The withdrawal is written into the same record and keeps the approver's name from the
  // approval.
  EXPECT_NE(text.find("\"approver\":\"alice\""), std::string::npos) << text;

  // Many files: the first twenty, and how many more.
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back("f" + std::to_string(i));
  // A second withdrawal replaces the list of the first. Had the two earlier names been kept, there
  // would be 27 files and the last entry would say "and 7 more".
  ASSERT_TRUE(withdraw_user_approval(home.path(), ws, "demo", digest, many));
  const auto named = withdrawn_user_approval(home.path(), ws, "demo", digest);
  ASSERT_TRUE(named.has_value());
  // Of the 25 names 20 are kept, and one closing entry counts the other 5, which makes 21.
  ASSERT_EQ(named->size(), 21u);
  EXPECT_EQ(named->back(), "and 5 more");

  // Approved again, it holds; a withdrawal for a workflow never approved is written all the same.
  ASSERT_TRUE(record_user_approval(home.path(), UserApproval{ws, "demo", digest, "alice", 9, scaffold}));
  EXPECT_EQ(user_approval_standing(home.path(), ws, "demo", digest, scaffold), ApprovalStanding::Approved);
  ASSERT_TRUE(withdraw_user_approval(home.path(), ws, "other", digest, {"lib.sh"}));
  EXPECT_EQ(user_approval_standing(home.path(), ws, "other", digest, scaffold), ApprovalStanding::Withdrawn);
  // A version 3 record naming nothing withdrawn is no approval: a damaged record that approving replaces.
  {
    // The keys match and the text is valid JSON, but the version promises a list of files that is
    // not there. The record also holds no contract while the standing is asked with one; Damaged
    // is reported ahead of that difference.
    std::ofstream odd(file, std::ios::trunc);
    odd << R"({"schema_version":3,"workspace":"/some/workspace","workflow_id":"demo","ir_sha256":")" << digest
        << R"(","approver":"alice","approved_at":7,"scaffold_sha256":null})";
  }
  EXPECT_EQ(user_approval_standing(home.path(), ws, "demo", digest, scaffold), ApprovalStanding::Damaged);
  auto fault = user_approval_fault(home.path(), ws, "demo", digest);
  ASSERT_TRUE(fault.has_value());
  EXPECT_TRUE(fault->replaceable);
  EXPECT_TRUE(fault->text.ends_with(" is a withdrawal that names no file")) << fault->text;
}

// The conditions are added one at a time and the answer stays empty until all hold: a lock, the
// user's own record, a matching contract and a folder named after the workflow.
TEST(ApprovedWorkflow, NeedsLockMatchingIdAndUserRecord) {
  Compiled c;
  TempDir home;
  const fs::path ws = c.dir.path();
  // The folder must carry the workflow's id, and the fixture calls it wf. After this rename
  // c.ir_path no longer points to a file, so the path of the IR is built anew below.
  fs::rename(c.dir.path() / "wf", c.dir.path() / "demo");
  const fs::path entry = c.dir.path() / "demo";
  const fs::path ir = entry / "workflow.ir.json";
  EXPECT_EQ(approved_workflow_from_dir(entry, home.path(), ws, std::nullopt), std::nullopt);  // no lock
  std::istringstream in;
  std::ostringstream out;
  auto a = approve(ir, true, in, out);
  ASSERT_TRUE(a);
  // The lock alone, as a cloned repository could ship it, is not the user's approval.
  EXPECT_EQ(approved_workflow_from_dir(entry, home.path(), ws, std::nullopt), std::nullopt);
  // The key is built from the id and digest that approve returned, so the user's record and the
  // lock speak of the same content.
  ASSERT_TRUE(
      record_user_approval(home.path(), UserApproval{ws, a->workflow_id, a->ir_sha256, "--yes", 1, std::nullopt}));
  EXPECT_EQ(approved_workflow_from_dir(entry, home.path(), ws, std::nullopt), "demo");
  // Approved without a scaffold contract: not once one appeared.
  EXPECT_EQ(approved_workflow_from_dir(entry, home.path(), ws, std::string(64, 'c')), std::nullopt);
  // Lock and user record move along or stay valid, so the folder's name, which no longer equals
  // "demo", is the only reason for the refusal.
  fs::rename(entry, c.dir.path() / "renamed");
  EXPECT_EQ(approved_workflow_from_dir(c.dir.path() / "renamed", home.path(), ws, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace mirvak::workflow_compiler
