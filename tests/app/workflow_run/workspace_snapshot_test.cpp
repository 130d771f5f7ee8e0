// What a stage changed outside its write workset, read from the workspace and git as they stand: every
// change outside is named, whatever git is told meanwhile about what it tracks or ignores; what git
// ignored already, mirvak's own records and the workset are not.
#include "app/workflow_run/workspace_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  [[nodiscard]] WorkspaceSnapshot taken(const TempDir& ws) const {
    auto snapshot = snapshot_workspace(ws.path(), scratch_.path() / "home");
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
      {"a nested repository, told by its .git and its settings",
       [](auto& t, const TempDir& ws) {
         fs::create_directories(ws.path() / "nested");
         t.git(ws.path() / "nested", {"init", "-q", "--template="});
       },
       {"nested/.git", "nested/.git/config"}},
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
       {".git/config", "all.ignore", "evil.sh"}},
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
      // A folder others may write to, made empty or below another, and the repository's folders a
      // commit writes in opened to others or made so.
      {"a folder opened to others",
       [](auto&, const TempDir& ws) {
         fs::create_directories(ws.path() / "tools");
         fs::create_directories(ws.path() / "lib/deep");
         fs::permissions(ws.path() / "tools", fs::perms::all);
         fs::permissions(ws.path() / "lib/deep", fs::perms::all);
       },
       {"lib/deep", "tools"}},
      {"the repository's folders opened to others",
       [](auto&, const TempDir& ws) {
         for (const char* folder : {".git/objects", ".git/refs/heads"}) {
           fs::permissions(ws.path() / folder, fs::perms::all);
         }
         fs::create_directories(ws.path() / ".git/refs/heads/open");
         fs::permissions(ws.path() / ".git/refs/heads/open", fs::perms::all);
       },
       {".git/objects", ".git/refs/heads", ".git/refs/heads/open"}},
      // What git makes and removes as it commits and packs is not: the controls.
      {"a commit and a repack",
       [](auto& t, const TempDir& ws) {
         ws.write("src/more.c", "int more;\n");
         t.git(ws.path(), {"add", "src"});
         t.git(ws.path(), {"commit", "-q", "-m", "more"});
         t.git(ws.path(), {"branch", "topic/one"});
         t.git(ws.path(), {"gc", "-q", "--prune=now"});
       },
       {}},
      {"a folder made for others to read",
       [](auto&, const TempDir& ws) {
         fs::create_directories(ws.path() / "tools");
         fs::permissions(ws.path() / "tools", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
       },
       {}},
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

// A repository whose core.sharedRepository asks git to open what it writes to others: the folders git
// makes as it commits are no change, a folder that was there opened to others still is.
TEST_F(WorkspaceSnapshotTest, FoldersAsASharedRepositoryMakesThemAreNoChange) {
  TempDir ws;
  repository(ws);
  git(ws.path(), {"config", "core.sharedRepository", "0666"});
  const auto before = taken(ws);
  ws.write("src/more.c", "int more;\n");
  git(ws.path(), {"add", "src"});
  git(ws.path(), {"commit", "-q", "-m", "more"});
  EXPECT_TRUE(changed(ws, before).empty());
  fs::permissions(ws.path() / ".git/refs", fs::perms::all);
  EXPECT_EQ(changed(ws, before), std::vector<std::string>{".git/refs"});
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
  // The three files, and the workspace and src/ for their modes.
  EXPECT_EQ(before.paths.size(), 5u);
  EXPECT_TRUE(before.paths.contains(".") && before.paths.contains("src")) << before.paths.size();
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

// A workspace large enough that its files are looked up on two threads: every file has its state, in
// whichever half it falls, a file written just before carries its digest in either half, and a change
// at either end is named, by its content alone too.
TEST_F(WorkspaceSnapshotTest, EveryFileOfALargeWorkspaceIsComparedAtEitherEnd) {
  TempDir ws;
  constexpr int kFiles = 17000;
  const auto name = [](int i) { return "lib/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".sh"; };
  for (int i = 0; i < kFiles; ++i) ws.write(name(i), "exit " + std::to_string(i) + "\n");
  ws.write("top.sh", "exit 0\n");
  git(ws.path(), {"init", "-q", "-b", "main"});
  git(ws.path(), {"add", "-A"});
  git(ws.path(), {"commit", "-q", "-m", "start"});
  // Written again just before the snapshot: the sorted first and last of the listing, one in each half.
  ws.write("lib/d0/f0.sh", "exit 0\n");
  ws.write("top.sh", "exit 0\n");
  ws.write("lib/new.sh", "untracked\n");
  const auto before = taken(ws);
  EXPECT_EQ(before.paths.at("lib/d0/f0.sh").sha256, kernel::util::sha256_hex("exit 0\n"));
  EXPECT_EQ(before.paths.at("top.sh").sha256, kernel::util::sha256_hex("exit 0\n"));
  EXPECT_EQ(before.paths.at("lib/new.sh").sha256, kernel::util::sha256_hex("untracked\n"));
  // The same times, another content: what a coarse clock would leave, at either end.
  WorkspaceSnapshot tampered = before;
  tampered.paths.at("lib/d0/f0.sh").sha256 = kernel::util::sha256_hex("touch ran\n");
  tampered.paths.at("top.sh").sha256 = kernel::util::sha256_hex("touch ran\n");
  EXPECT_EQ(changed(ws, tampered), (std::vector<std::string>{"lib/d0/f0.sh", "top.sh"}));
  for (int i = 0; i < kFiles; ++i) {
    const auto state = before.paths.find(name(i));
    ASSERT_NE(state, before.paths.end()) << name(i);
    ASSERT_TRUE(S_ISREG(state->second.mode)) << name(i);
    ASSERT_EQ(state->second.size, ("exit " + std::to_string(i) + "\n").size()) << name(i);
  }
  EXPECT_TRUE(S_ISREG(before.paths.at("top.sh").mode));
  EXPECT_TRUE(S_ISREG(before.paths.at("lib/new.sh").mode));
  EXPECT_TRUE(changed(ws, before).empty());
  // A change at either end, told by its times.
  ws.write("lib/d0/f0.sh", "touch ran\n");
  ws.write("top.sh", "touch ran\n");
  ws.write("lib/new.sh", "touch ran\n");
  EXPECT_EQ(changed(ws, before), (std::vector<std::string>{"lib/d0/f0.sh", "lib/new.sh", "top.sh"}));
}

// The kept snapshot reads back as it was taken, with whose it is and what its stage may write.
TEST_F(WorkspaceSnapshotTest, AKeptSnapshotReadsBackWithItsOwner) {
  TempDir ws;
  repository(ws);
  // A name that is no UTF-8 is kept as it is.
  ws.write("odd-\xff.sh", "exit 0\n");
  TempDir home;
  const fs::path file = stage_snapshot_file(home.path(), home.path() / "sessions" / "workflow-abc");
  EXPECT_EQ(file, home.path() / "stage-snapshots" / "workflow-abc.json");
  const auto snapshot = taken(ws);
  const StageSnapshotOwner owner{ws.path().string(), "demo", "ir", "approval-1", "build", "code", {"src/**", "odd-\xff"}};
  ASSERT_TRUE(keep_stage_snapshot(file, owner, snapshot).has_value());
  auto kept = kept_stage_snapshot(file);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->owner.workspace, owner.workspace);
  EXPECT_EQ(kept->owner.approval, "approval-1");
  EXPECT_EQ(kept->owner.stage_id, "build");
  EXPECT_EQ(kept->owner.workset, "code");
  EXPECT_EQ(kept->owner.write, owner.write);
  EXPECT_EQ(kept->snapshot.paths.size(), snapshot.paths.size());
  EXPECT_EQ(kept->snapshot.ignored, snapshot.ignored);
  EXPECT_EQ(kept->snapshot.listing.git_dir, snapshot.listing.git_dir);
  EXPECT_EQ(kept->snapshot.listing.common_dir, snapshot.listing.common_dir);
  EXPECT_EQ(kept->snapshot.listing.home, snapshot.listing.home);
  EXPECT_TRUE(kept->snapshot.paths.contains("odd-\xff.sh"));
  EXPECT_TRUE(changed(ws, kept->snapshot).empty());
  ws.write("lib.sh", "touch ran\n");
  EXPECT_EQ(changed(ws, kept->snapshot), std::vector<std::string>{"lib.sh"});
  drop_stage_snapshot(file);
  EXPECT_FALSE(kept_stage_snapshot(file).has_value());
}

// The files of the repository that decide what git runs are compared like any path, in the
// repository's own folder and in its worktrees and modules; what a commit changes is not.
TEST_F(WorkspaceSnapshotTest, TheRepositorysFilesThatDecideWhatGitRunsAreCompared) {
  const struct {
    std::string name;
    std::function<void(WorkspaceSnapshotTest&, const TempDir&)> change;
    std::vector<std::string> named;
  } cases[] = {
      {"a configuration setting",
       [](auto& t, const TempDir& ws) { t.git(ws.path(), {"config", "core.fsmonitor", "./watch.sh"}); },
       {".git/config"}},
      {"a hook", [](auto&, const TempDir& ws) { ws.write(".git/hooks/post-checkout", "touch ran\n"); },
       {".git/hooks/post-checkout"}},
      {"the hooks folder led elsewhere",
       [](auto&, const TempDir& ws) {
         fs::remove_all(ws.path() / ".git/hooks");
         fs::create_directory_symlink("/tmp", ws.path() / ".git/hooks");
       },
       {".git/hooks"}},
      {"info's attributes", [](auto&, const TempDir& ws) { ws.write(".git/info/attributes", "* diff=x\n"); },
       {".git/info/attributes"}},
      {"a worktree's configuration",
       [](auto&, const TempDir& ws) { ws.write(".git/worktrees/side/config.worktree", "[diff]\n\texternal = x\n"); },
       {".git/worktrees/side/config.worktree"}},
      {"a module's hook",
       [](auto&, const TempDir& ws) { ws.write(".git/modules/lib/inner/hooks/pre-commit", "touch ran\n"); },
       {".git/modules/lib/inner/hooks/pre-commit"}},
      {"a common folder planted", [](auto&, const TempDir& ws) { ws.write(".git/commondir", "/elsewhere\n"); },
       {".git/commondir"}},
      {"a commit, a branch and a garbage collection",
       [](auto& t, const TempDir& ws) {
         ws.write("src/main.c", "int main(void) { return 2; }\n");
         t.git(ws.path(), {"commit", "-q", "-a", "-m", "more"});
         t.git(ws.path(), {"branch", "other"});
         t.git(ws.path(), {"gc", "-q"});
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    TempDir side;
    repository(ws);
    // No sample hooks: a folder led elsewhere is then named alone.
    fs::remove_all(ws.path() / ".git/hooks");
    fs::create_directories(ws.path() / ".git/hooks");
    git(ws.path(), {"worktree", "add", "-q", "-b", "side", (side.path() / "side").string()});
    ws.write(".git/worktrees/side/config.worktree", "");
    ws.write(".git/modules/lib/inner/HEAD", "ref: refs/heads/main\n");
    ws.write(".git/modules/lib/inner/config", "[core]\n");
    fs::create_directories(ws.path() / ".git/modules/lib/inner/hooks");
    const auto before = taken(ws);
    EXPECT_TRUE(before.paths.contains(".git"));
    EXPECT_TRUE(before.paths.contains(".git/config"));
    EXPECT_TRUE(changed(ws, before).empty());
    c.change(*this, ws);
    EXPECT_EQ(changed(ws, before), c.named);
  }
}

// The .git the stage began with is the user's, whatever its form; changed, it is named, and no
// workset allows it. Its repository outside the workspace is compared where it lies.
TEST_F(WorkspaceSnapshotTest, TheDotGitIsComparedWhateverItsForm) {
  TempDir ws;
  TempDir store;
  repository(ws);
  fs::rename(ws.path() / ".git", store.path() / "repo.git");
  ws.write(".git", "gitdir: " + (store.path() / "repo.git").string() + "\n");
  const auto before = taken(ws);
  ASSERT_TRUE(before.listing.git);
  EXPECT_EQ(fs::path(before.listing.git_dir), fs::canonical(store.path() / "repo.git"));
  EXPECT_TRUE(changed(ws, before).empty());
  const std::string config = (fs::canonical(store.path()) / "repo.git" / "config").string();
  EXPECT_TRUE(before.paths.contains(config));
  git(ws.path(), {"config", "alias.st", "!touch ran"});
  EXPECT_EQ(changed(ws, before), std::vector<std::string>{config});
  const auto again = taken(ws);
  TempDir other;
  ws.write(".git", "gitdir: " + other.path().string() + "\n");
  const auto everything = [](std::string_view) { return true; };
  auto found = changed_since(ws.path(), again, everything);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, std::vector<std::string>{".git"});
}

// mirvak's home inside the workspace, ignored by git or not, or in a workspace without git, is
// mirvak's own record: its files are never a stage's change.
TEST_F(WorkspaceSnapshotTest, MirvaksHomeInsideTheWorkspaceIsLeftOut) {
  for (const bool with_git : {true, false}) {
    SCOPED_TRACE(with_git ? "with git" : "without git");
    TempDir ws;
    if (with_git) {
      repository(ws);
    } else {
      ws.write("lib.sh", "exit 0\n");
    }
    const fs::path home = ws.path() / ".tools" / "mirvak";
    ws.write(".tools/mirvak/config.toml", "x\n");
    ws.write(".tools/other.sh", "exit 0\n");
    auto before = snapshot_workspace(ws.path(), home);
    ASSERT_TRUE(before.has_value()) << before.error().message();
    ws.write(".tools/mirvak/sessions/s1/journal.jsonl", "{}\n");
    ws.write(".tools/mirvak/config.toml", "y\n");
    EXPECT_TRUE(changed(ws, *before).empty());
    // Beside the home, a change is named.
    ws.write(".tools/other.sh", "touch ran\n");
    EXPECT_EQ(changed(ws, *before), std::vector<std::string>{".tools/other.sh"});
  }
}

}  // namespace
}  // namespace mirvak::app::workflow_run
