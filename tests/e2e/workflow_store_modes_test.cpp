// The modes and owners of the stores a workflow request reads and writes, through the built program: a
// home opened to others is closed again and told once, and a stage a kill left is still judged; a store
// this user cannot use names the one step that gives it back, which works as typed and keeps what the
// store holds; a run with sudo leaves the user's home and workspace to the user.
#include "e2e/stage_request_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/nobody.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClosedAgain = " was open to the group or others; closed again (chmod -R go-rwx ";

class WorkflowStoreModes : public StageRequestFixture {
 public:
  /// Every path at and below `top` (links not followed) with `uid` as its owner; none when `top` is gone.
  static std::vector<std::string> owned_by(const fs::path& top, uid_t uid) {
    std::vector<std::string> found;
    struct stat st {};
    if (::lstat(top.c_str(), &st) != 0) return found;
    if (st.st_uid == uid) found.push_back(top.string());
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
      if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == uid) found.push_back(it->path().string());
    }
    return found;
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  /// The step between the backquotes of "once `{step}` gives it back" in `said`, typed as the user it names:
  /// nobody for a chmod, root (the one sudo makes) for a sudo chown.
  ::testing::AssertionResult type_step(const std::string& said) {
    const auto from = said.find("once `");
    const auto to = said.find("` gives it back to this user");
    if (from == std::string::npos || to == std::string::npos || to < from) {
      return ::testing::AssertionFailure() << "no step in: " << said;
    }
    std::string step = said.substr(from + 6, to - from - 6);
    ProgramOptions opts;
    opts.cwd = root.path().string();
    if (step.starts_with("sudo ")) {
      step = step.substr(5);
    } else if (unprivileged) {
      opts.run_as_id = test_support::kNobodyId;
    }
    const auto typed = run_binary("/bin/sh", {"-c", step}, opts);
    if (typed.exit_code != 0) return ::testing::AssertionFailure() << step << ": " << typed.err;
    return ::testing::AssertionSuccess();
  }

  /// A place of its own with the workflow approved and one request run, so that every store exists.
  void ran_once(const std::string& name, bool nobody) {
    place(name);
    repository(workflow_ir({"sh check.sh"}));
    if (nobody) {
      ASSERT_NO_FATAL_FAILURE(as_nobody());
    }
    ASSERT_NO_FATAL_FAILURE(approved());
    builds();
    const auto ran = request("r0");
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    ASSERT_TRUE(fs::exists(home / "secrets" / "model-exchange-v1.key"));
  }
};

// `chmod -R go+rX` of the home: the next request closes every store again, says so once, and runs; a
// stage a kill left changing lib.sh is still judged, naming it. The approval closes them too. As root
// and as nobody; a request of a home left closed says nothing (the control).
TEST_F(WorkflowStoreModes, AHomeOpenedToOthersIsClosedAgainAndToldOnce) {
  for (const bool nobody : {false, true}) {
    if (nobody && !nobody_possible()) GTEST_SKIP() << nobody_possible().message();
    for (const bool killed : {false, true}) {
      const std::string name = std::string(nobody ? "nobody" : "root") + (killed ? "-killed" : "");
      SCOPED_TRACE(name);
      ASSERT_NO_FATAL_FAILURE(ran_once("opened-" + name, nobody));
      if (killed) {
        bash("printf 'touch \"$PWD/markers/ran-planted\"\\n' > lib.sh && echo changed");
        bash("touch markers/started; sleep 120");
        builds();
        ProgramOptions opts;
        opts.interrupt_signal = SIGKILL;
        opts.interrupt_when = [this] { return fs::exists(ws("markers/started")); };
        ASSERT_EQ(request("r1", opts).exit_code, 128 + SIGKILL);
      }
      ASSERT_EQ(run_binary("/bin/chmod", {"-R", "go+rX", home.string()}).exit_code, 0);
      ASSERT_NE(mode_of(home / "secrets" / "model-exchange-v1.key") & 077, 0U);
      if (!killed) builds();
      const auto next = request("r2");
      const std::string said = next.out + next.err;
      EXPECT_NE(said.find((home / "secrets").string() + kClosedAgain), std::string::npos) << said;
      EXPECT_NE(said.find((home / "private").string() + kClosedAgain), std::string::npos) << said;
      EXPECT_EQ(said.find("aside"), std::string::npos) << said;
      for (const char* store : {"secrets", "private", "workflow-approvals", "workspace-turns", "stage-snapshots"}) {
        EXPECT_EQ(mode_of(home / store) & 077, 0U) << store;
      }
      EXPECT_EQ(mode_of(home / "secrets" / "model-exchange-v1.key") & 077, 0U);
      if (killed) {
        EXPECT_EQ(next.exit_code, 1);
        EXPECT_NE(next.err.find("the approval of workflow 'demo' was withdrawn because a stage changed lib.sh"),
                  std::string::npos)
            << next.err;
        EXPECT_FALSE(planted_ran());
        ASSERT_EQ(run_binary("/bin/chmod", {"-R", "go+rX", home.string()}).exit_code, 0);
        const auto approval = approve();
        EXPECT_EQ(approval.exit_code, 0) << approval.err;
        EXPECT_NE(approval.err.find("approve: " + (home / "workflow-approvals").string() + kClosedAgain),
                  std::string::npos)
            << approval.err;
      } else {
        EXPECT_EQ(next.exit_code, 0) << said;
      }
      // Told once: the home is closed now.
      builds();
      const auto again = request("r3");
      EXPECT_EQ(again.exit_code, 0) << again.err;
      for (const char* store : {"secrets", "private", "workflow-approvals", "workspace-turns", "stage-snapshots"}) {
        EXPECT_EQ((again.out + again.err).find((home / store).string() + kClosedAgain), std::string::npos)
            << again.out << again.err;
      }
    }
  }
}

// A store nobody cannot use, for its mode or because another user owns it (as a run with sudo leaves
// it), is named with the one step that gives it back; typed as given, it keeps what the store holds and
// the request runs. The request before the damage ran (the control).
TEST_F(WorkflowStoreModes, AStoreThisUserCannotUseNamesTheStepThatGivesItBack) {
  if (!nobody_possible()) GTEST_SKIP() << nobody_possible().message();
  const auto to_root = [](const fs::path& path) { ASSERT_EQ(run_binary("/bin/chown", {"-R", "0:0", path.string()}).exit_code, 0); };
  const auto shut = [](const fs::path& path) { fs::permissions(path, fs::perms::none); };
  const struct {
    std::string name;
    /// The store damaged, relative to the home ("" for the workspace's runs folder).
    std::string store;
    std::function<void(const fs::path&)> damage;
    std::string step;
  } cases[] = {
      {"runs-of-root", "", to_root, "sudo chown -R nobody "},
      {"turns-of-root", "workspace-turns", to_root, "sudo chown -R nobody "},
      {"secrets-of-root", "secrets", to_root, "sudo chown -R nobody "},
      {"approvals-of-root", "workflow-approvals", to_root, "sudo chown -R nobody "},
      {"vault-shut", "private", [shut](const fs::path& p) { shut(p / "model-exchanges"); }, "chmod -R u+rwX "},
      {"turns-shut", "workspace-turns", shut, "chmod u+rwx "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ran_once("unusable-" + c.name, /*nobody=*/true));
    const fs::path store = c.store.empty() ? ws(".mirvak/runs") : home / c.store;
    const auto key = whole_file(home / "secrets" / "model-exchange-v1.key");
    c.damage(store);
    builds();
    const std::size_t asked = model->chat_requests().size();
    const auto refused = request("r1");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("no stage ran: once `" + c.step + store.string() + "` gives it back to this user"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(model->chat_requests().size(), asked) << "no stage ran: " << refused.err;
    if (c.store == "workflow-approvals" || c.store.empty()) {
      const auto approval = approve();
      EXPECT_NE(approval.exit_code, 0);
      EXPECT_NE(approval.err.find("nothing was approved: once `" + c.step + store.string() + "`"), std::string::npos)
          << approval.err;
    }
    ASSERT_TRUE(type_step(refused.err));
    const auto ran = request("r1");
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_GT(model->chat_requests().size(), asked);
    // Kept: the vault's key is the one it was.
    EXPECT_EQ(whole_file(home / "secrets" / "model-exchange-v1.key"), key);
  }
}

// A request and an approval run with sudo in a user's home and workspace leave nothing of theirs to root:
// the user's next request runs. Root's own home (the control) stays root's.
TEST_F(WorkflowStoreModes, ARunWithSudoLeavesTheUsersStoresToTheUser) {
  if (!nobody_possible()) GTEST_SKIP() << nobody_possible().message();
  place("with-sudo");
  // git refuses root a repository another user owns: the stage keeps no checkpoint.
  repository(workflow_ir({"sh check.sh"}, /*snapshot=*/false));
  ASSERT_NO_FATAL_FAILURE(as_nobody());
  unprivileged = false;
  ASSERT_NO_FATAL_FAILURE(approved());
  builds();
  const auto as_root = request("r0");
  ASSERT_EQ(as_root.exit_code, 0) << as_root.err;
  // The positive control: root made the stores.
  ASSERT_TRUE(fs::exists(home / "workspace-turns"));
  ASSERT_TRUE(fs::exists(home / "secrets" / "model-exchange-v1.key"));
  EXPECT_EQ(owned_by(home, 0), std::vector<std::string>{});
  EXPECT_EQ(owned_by(ws(".mirvak"), 0), std::vector<std::string>{});
  unprivileged = true;
  builds();
  const auto as_user = request("r1");
  EXPECT_EQ(as_user.exit_code, 0) << as_user.err;
  EXPECT_EQ(approve().exit_code, 0);

  place("root-home");
  repository(workflow_ir({"sh check.sh"}, /*snapshot=*/false));
  ASSERT_NO_FATAL_FAILURE(approved());
  builds();
  ASSERT_EQ(request("r0").exit_code, 0);
  EXPECT_NE(owned_by(home / "workspace-turns", 0), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirvak::e2e
