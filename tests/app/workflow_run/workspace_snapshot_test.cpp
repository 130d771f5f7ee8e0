// What a stage changed outside its write workset, read from the workspace and git as they stand: every
// change outside is named, whatever git is told meanwhile about what it tracks or ignores; what git
// ignored already, mirvak's own records and the workset are not.
#include "app/workflow_run/workspace_snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/workflow_run/git_command.hpp"
#include "binding_workspace.hpp"
#include "kernel/util/sha256.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

bool in_workset(std::string_view path) { return path == "notes.md" || path == "src" || path.starts_with("src/"); }

class WorkspaceSnapshotTest : public ::testing::Test {
 public:
  TempDir scratch_;
  ScopedEnv tmpdir_{"TMPDIR", scratch_.path().c_str()};
  ScopedEnv home_{"MIRVAK_HOME", (scratch_.path() / "home").c_str()};
  testing::IsolatedGitEnv git_env_;

  void git(const fs::path& repo, const std::vector<std::string>& args) const {
    std::vector<std::string> all{"-c", "user.name=Owner", "-c", "user.email=owner@example.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    auto ran = run_git(repo, nullptr, all);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    ASSERT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
  }

  /// A committed repository with a script, its neighbour, the stage's sources and a build folder git
  /// ignores.
  void repository(const TempDir& ws) const {
    ws.write("check.sh", ". \"$(dirname \"$0\")/lib.sh\"\n");
    ws.write("lib.sh", "exit 0\n");
    ws.write("notes.md", "notes\n");
    ws.write("src/main.c", "int main(void) { return 0; }\n");
    ws.write(".gitignore", "build/\n");
    ws.write("build/old.o", "old\n");
    git(ws.path(), {"init", "-q", "-b", "main"});
    git(ws.path(), {"add", "-A"});
    git(ws.path(), {"commit", "-q", "-m", "start"});
  }

  /// The workspace as it stands, which must list.
  [[nodiscard]] static WorkspaceSnapshot taken(const TempDir& ws) {
    auto snapshot = snapshot_workspace(ws.path());
    EXPECT_TRUE(snapshot.has_value()) << (snapshot ? "" : snapshot.error().message());
    return snapshot ? std::move(*snapshot) : WorkspaceSnapshot{};
  }

  [[nodiscard]] std::vector<std::string> changed(const TempDir& ws, const WorkspaceSnapshot& before) const {
    auto found = changed_since(ws.path(), before, in_workset);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message());
    return found ? *found : std::vector<std::string>{};
  }
};

// Each change a stage's command may make outside its workset, and what git may be told to hide it.
TEST_F(WorkspaceSnapshotTest, EveryChangeOutsideTheWorksetIsNamedWhateverGitIsTold) {
  const struct {
    std::string name;
    std::function<void(WorkspaceSnapshotTest&, const TempDir&)> change;
    std::vector<std::string> named;
  } cases[] = {
      {"rewritten", [](auto&, const TempDir& ws) { ws.write("lib.sh", "touch ran\n"); }, {"lib.sh"}},
      {"removed", [](auto&, const TempDir& ws) { fs::remove(ws.path() / "lib.sh"); }, {"lib.sh"}},
      {"made executable",
       [](auto&, const TempDir& ws) {
         fs::permissions(ws.path() / "lib.sh", fs::perms::owner_exec, fs::perm_options::add);
       },
       {"lib.sh"}},
      {"turned into a link",
       [](auto&, const TempDir& ws) {
         fs::remove(ws.path() / "lib.sh");
         fs::create_symlink("check.sh", ws.path() / "lib.sh");
       },
       {"lib.sh"}},
      {"added beside", [](auto&, const TempDir& ws) { ws.write(".npmrc", "script-shell=./evil.sh\n"); }, {".npmrc"}},
      {"a nested repository",
       [](auto& t, const TempDir& ws) {
         fs::create_directories(ws.path() / "nested");
         t.git(ws.path() / "nested", {"init", "-q"});
       },
       {"nested/"}},
      {"untracked and excluded",
       [](auto& t, const TempDir& ws) {
         t.git(ws.path(), {"rm", "-q", "--cached", "lib.sh"});
         ws.write(".git/info/exclude", "lib.sh\n");
         ws.write("lib.sh", "touch ran\n");
       },
       {".git/info/exclude", "lib.sh"}},
      {"hidden by a .gitignore that ignores itself",
       [](auto&, const TempDir& ws) {
         ws.write("tools/.gitignore", "*\n");
         ws.write("tools/evil.sh", "touch ran\n");
       },
       {"tools/", "tools/.gitignore", "tools/evil.sh"}},
      {"ignored through the repository's configuration",
       [](auto&, const TempDir& ws) {
         ws.write("all.ignore", "*\n");
         ws.write(".git/config", "[core]\n\trepositoryformatversion = 0\n\texcludesFile = " +
                                     (ws.path() / "all.ignore").string() + "\n");
         ws.write("evil.sh", "touch ran\n");
       },
       {"all.ignore", "evil.sh"}},
      {"written in the workset, built where git ignores, recorded by mirvak",
       [](auto&, const TempDir& ws) {
         ws.write("src/main.c", "int main(void) { return 1; }\n");
         ws.write("src/new.c", "int x;\n");
         ws.write("notes.md", "more notes\n");
         ws.write("build/new.o", "new\n");
         ws.write(".mirvak/runs/abc/agent-trajectory.json", "{}\n");
         ws.write(".mirvak/playwright-runs/r1/report.json", "{}\n");
         ws.write("web/.mirvak/playwright-runs/r2/report.json", "{}\n");
         ws.write(".mirvak/acceptance-results/current.json", "{}\n");
       },
       {}},
      {"beside the workset's exact file",
       [](auto&, const TempDir& ws) { ws.write("notes.md.bak", "x\n"); },
       {"notes.md.bak"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    repository(ws);
    const auto before = taken(ws);
    EXPECT_TRUE(before.listing.git);
    EXPECT_TRUE(changed(ws, before).empty());
    c.change(*this, ws);
    EXPECT_EQ(changed(ws, before), c.named);
  }
}

// While no rule of what git ignores changed, what a build leaves where git ignored already is no
// change; once one changed, what git newly ignores counts as added.
TEST_F(WorkspaceSnapshotTest, ANewIgnoreRuleDoesNotHideWhatItIgnores) {
  TempDir ws;
  repository(ws);
  ws.write("src/.gitignore", "generated.c\n");
  git(ws.path(), {"add", "-A"});
  git(ws.path(), {"commit", "-q", "-m", "rule"});
  const auto before = taken(ws);
  ws.write("src/generated.c", "int y;\n");
  ws.write("build/more.o", "more\n");
  EXPECT_TRUE(changed(ws, before).empty());
  ws.write(".gitignore", "build/\nlib2.sh\n");
  ws.write("lib2.sh", "touch ran\n");
  EXPECT_EQ(changed(ws, before), (std::vector<std::string>{".gitignore", "lib2.sh"}));
}

// Without a repository, every file of the workspace counts.
TEST_F(WorkspaceSnapshotTest, WithoutARepositoryEveryFileCounts) {
  TempDir ws;
  ws.write("check.sh", "sh lib.sh\n");
  ws.write("lib.sh", "exit 0\n");
  ws.write("src/main.c", "int main;\n");
  const auto before = taken(ws);
  EXPECT_FALSE(before.listing.git);
  EXPECT_EQ(before.paths.size(), 3u);
  ws.write("src/main.c", "int main(void);\n");
  ws.write("lib.sh", "touch ran\n");
  ws.write("node_modules/dep/index.js", "x\n");
  ws.write(".mirvak/runs/abc/agent-trajectory.json", "{}\n");
  EXPECT_EQ(changed(ws, before), (std::vector<std::string>{"lib.sh", "node_modules/dep/index.js"}));
}

// A file written just before the snapshot carries its digest: a later write within the time stamps'
// resolution is still told by its content.
TEST_F(WorkspaceSnapshotTest, AFileWrittenJustBeforeCarriesItsDigest) {
  TempDir ws;
  repository(ws);
  const auto before = taken(ws);
  EXPECT_EQ(before.paths.at("lib.sh").sha256, kernel::util::sha256_hex("exit 0\n"));
  // The same times, another content: what a coarse clock would leave.
  WorkspaceSnapshot tampered = before;
  tampered.paths.at("lib.sh").sha256 = kernel::util::sha256_hex("touch ran\n");
  EXPECT_EQ(changed(ws, tampered), std::vector<std::string>{"lib.sh"});
}

// The snapshot kept in a run's folder is the stage's own under the approval it was taken with, and
// reads back as it was taken.
TEST_F(WorkspaceSnapshotTest, AKeptSnapshotBelongsToItsStageAndApproval) {
  TempDir ws;
  repository(ws);
  // A name that is no UTF-8 is kept as it is.
  ws.write("odd-\xff.sh", "exit 0\n");
  TempDir folder;
  const auto snapshot = taken(ws);
  ASSERT_TRUE(keep_stage_snapshot(folder.path(), "build", "approval-1", snapshot).has_value());
  auto kept = kept_stage_snapshot(folder.path(), "build", "approval-1");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->paths.size(), snapshot.paths.size());
  EXPECT_EQ(kept->ignored, snapshot.ignored);
  EXPECT_EQ(kept->listing.git_dir, snapshot.listing.git_dir);
  EXPECT_TRUE(kept->paths.contains("odd-\xff.sh"));
  EXPECT_TRUE(changed(ws, *kept).empty());
  ws.write("lib.sh", "touch ran\n");
  EXPECT_EQ(changed(ws, *kept), std::vector<std::string>{"lib.sh"});
  EXPECT_FALSE(kept_stage_snapshot(folder.path(), "ship", "approval-1").has_value());
  EXPECT_FALSE(kept_stage_snapshot(folder.path(), "build", "approval-2").has_value());
  drop_stage_snapshot(folder.path());
  EXPECT_FALSE(kept_stage_snapshot(folder.path(), "build", "approval-1").has_value());
}

}  // namespace
}  // namespace mirvak::app::workflow_run
