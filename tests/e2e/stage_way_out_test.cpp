// A way out a request or an approval prints works as typed, from outside the workspace: the IR its mode
// keeps from the user names the chmod that lets the user read it; a configuration file under a folder
// others may only search names the file, not the folder; an IR linked out of the workspace, a `.mirvak`
// linked to a folder of the workspace and a contract workflow without its scaffold contract are never
// approved, each naming the step that mends it. Once that step ran, approving and the request go on.
#include "e2e/stage_request_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

class StageWayOut : public StageRequestFixture {
 public:
  /// The command `said` names between backticks that starts with `starts`, run by sh from outside the
  /// workspace as the program's user; its status.
  int run_as_printed(const std::string& said, const std::string& starts) {
    const auto from = said.find("`" + starts);
    EXPECT_NE(from, std::string::npos) << said;
    if (from == std::string::npos) return -1;
    const auto to = said.find('`', from + 1);
    ProgramOptions opts;
    opts.cwd = root.path().string();
    if (unprivileged) opts.run_as_id = test_support::kNobodyId;
    const auto ran = run_binary("/bin/sh", {"-c", said.substr(from + 1, to - from - 1)}, opts);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.exit_code;
  }
};

TEST_F(StageWayOut, AnIrItsModeKeepsFromTheUserNamesTheChmodThatBringsItBack) {
  if (!nobody_possible()) {
    GTEST_SKIP() << nobody_possible().message();
  }
  place("ir-mode");
  repository(workflow_ir({"true"}));
  ASSERT_NO_FATAL_FAILURE(as_nobody());
  ASSERT_NO_FATAL_FAILURE(approved());
  const fs::path ir = ws(".mirvak/workflows/demo/workflow.ir.json");
  fs::permissions(ir, fs::perms::none);

  const auto refused = request("r1");
  EXPECT_NE(refused.exit_code, 0);
  const std::string said = refused.out + refused.err;
  const std::string step = "chmod u+rw " + ir.string();
  EXPECT_NE(said.find("workflow IR not found at " + ir.string() + ": Permission denied; no stage ran: once `" +
                      step + "` lets this user read it, make the request again"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(ws("src/main.c")));

  // Typed as given, by the user it names.
  const auto from = said.find("once `");
  const auto to = said.find("` lets this user");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << said;
  ProgramOptions as_user;
  as_user.run_as_id = test_support::kNobodyId;
  as_user.cwd = workspace.string();
  const auto mended = run_binary("/bin/sh", {"-c", said.substr(from + 6, to - from - 6)}, as_user);
  ASSERT_EQ(mended.exit_code, 0) << mended.err;

  builds();
  const auto ran = request("r1");
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_TRUE(fs::exists(ws("src/main.c")));
}

// As nobody, a configuration file of mode 000 in a home under a folder of mode 0711 that root owns (as
// /home often is): the refusal names the chmod of the file, which that user can run, not a chown of the
// folder, which only needs to be searched and changes nothing. Run as typed, the request goes on.
TEST_F(StageWayOut, AConfigFileUnderAFolderOthersMayOnlySearchNamesTheFileItself) {
  if (!nobody_possible()) {
    GTEST_SKIP() << nobody_possible().message();
  }
  place("config-mode");
  repository(workflow_ir({"true"}));
  ASSERT_NO_FATAL_FAILURE(as_nobody());
  ASSERT_NO_FATAL_FAILURE(approved());
  const fs::path above = home.parent_path();
  ASSERT_EQ(::chown(above.c_str(), 0, 0), 0);
  fs::permissions(above, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path config = home / "config.toml";
  fs::permissions(config, fs::perms::none);

  const auto refused = request("r1");
  EXPECT_NE(refused.exit_code, 0);
  const std::string step = "chmod u+rw " + config.string();
  EXPECT_NE(refused.err.find("read config " + config.string() + ": Permission denied; " + step +
                             " lets this user read it again"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("chown"), std::string::npos) << refused.err;
  ASSERT_EQ(run_as_printed("`" + step + "`", "chmod "), 0);

  builds();
  const auto ran = request("r1");
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
}

// An IR replaced by a link out of the workspace, which no request reads through: approving is refused,
// as the request is, both naming the step that copies what it leads to in its place. Run as typed, the
// copy is approved and the request runs.
TEST_F(StageWayOut, AnIrLinkedOutOfTheWorkspaceIsNeverApproved) {
  place("ir-link-out");
  repository(workflow_ir({"true"}));
  const fs::path ir = fs::canonical(workspace) / ".mirvak/workflows/demo/workflow.ir.json";
  const fs::path outside = fs::canonical(workspace.parent_path()) / "outside.ir.json";
  fs::rename(ir, outside);
  fs::create_symlink(outside, ir);
  const std::string step = "rm " + ir.string() + " && cp -R " + outside.string() + " " + ir.string();

  const auto refused = approve();
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  EXPECT_NE(refused.err.find("approve: " + ir.string() + " leads out of the workspace (to " + outside.string() +
                             "), and no request reads a workflow through it; nothing is approved: put a copy of "
                             "what it leads to in its place with `" + step + "`, review it, and approve again"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(ir.string() + ".lock"));
  const auto request_refused = request("r1");
  EXPECT_EQ(request_refused.exit_code, 1);
  EXPECT_NE(request_refused.err.find("workflow IR not found at " + ir.string() + ": "), std::string::npos)
      << request_refused.err;
  EXPECT_NE(request_refused.err.find("`" + step + "`, review it, and approve it with `mirvak workflow approve --ir " +
                                     ir.string() + "`"),
            std::string::npos)
      << request_refused.err;

  ASSERT_EQ(run_as_printed(refused.err, "rm "), 0);
  ASSERT_NO_FATAL_FAILURE(approved());
  builds();
  const auto ran = request("r1");
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
}

// A `.mirvak` that is a link to a folder of the workspace: approving names the step that puts that folder
// in its place (no permission is what stops it), and run as typed it lets the approval and the request
// go on.
TEST_F(StageWayOut, AMirvakFolderLinkedInsideTheWorkspaceNamesTheStepThatPutsItBack) {
  place("dot-mirvak-link");
  repository(workflow_ir({"true"}));
  fs::rename(ws(".mirvak"), ws("meta"));
  fs::create_directory_symlink("meta", ws(".mirvak"));

  const auto refused = approve();
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  const fs::path at = fs::canonical(workspace);
  const std::string step = "rm " + (at / ".mirvak").string() + " && mv " + (at / "meta").string() + " " +
                           (at / ".mirvak").string();
  EXPECT_NE(refused.err.find("`" + step + "`"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("chmod"), std::string::npos) << refused.err;

  ASSERT_EQ(run_as_printed(refused.err, "rm "), 0);
  ASSERT_NO_FATAL_FAILURE(approved());
  builds();
  const auto ran = request("r1");
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
}

// A workflow whose stage has a contract, with the workspace's scaffold contract deleted: approving is
// refused, naming the contract and how to restore it, since every request would halt at that stage.
// Restored as typed, the approval and the request go on.
TEST_F(StageWayOut, AContractWorkflowWithoutItsScaffoldContractIsNeverApproved) {
  place("no-contract");
  repository(workflow_ir({"true"}));
  fs::remove(ws(".mirvak/scaffold.toml"));

  const auto refused = approve();
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  EXPECT_NE(refused.err.find("approve: Workflow stage 'build' v2 contract requires a Scaffold Contract, and there is "
                             "none at " + (fs::canonical(workspace) / ".mirvak/scaffold.toml").string() +
                             "; nothing is approved: "),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(ws(".mirvak/workflows/demo/workflow.ir.json.lock")));

  ASSERT_EQ(run_as_printed(refused.err, "git "), 0);
  ASSERT_NO_FATAL_FAILURE(approved());
  builds();
  const auto ran = request("r1");
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
}

}  // namespace
}  // namespace mirvak::e2e
