// Stage checkpoints against real git, in throwaway repositories with no system or global configuration.
#include "app/workflow_run/git_checkpoint.hpp"

#include "kernel/tools/acceptance/sealed_room.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "support/file_state.hpp"
#include "git_output.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

class GitCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another test of this program may have named a home of its own.
    kernel::tools::acceptance::set_room_home({});
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Repo Owner"});
    git({"config", "user.email", "owner@example.invalid"});
    repo_.write("src/a.txt", "alpha\n");
    repo_.write("src/gone.txt", "to be deleted\n");
    repo_.write("README", "readme\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    head_ = git({"rev-parse", "HEAD"});
  }

  std::string git(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    return testing::git_output(repo_.path(), args, std::move(input));
  }

  CheckpointRequest request(std::string stage, std::uint64_t attempt = 1) {
    CheckpointRequest r;
    r.workflow_id = "wf";
    r.req_id = "REQ-1";
    r.stage_id = std::move(stage);
    r.attempt = attempt;
    r.stage_order = {"plan", "build", "ship"};
    r.active = &active_;
    r.roots = {"missing-root", "src"};
    return r;
  }

  TempDir scratch_;  // the private folders go to the home folder in here
  ScopedEnv tmpdir_{"TMPDIR", scratch_.path().c_str()};
  ScopedEnv home_{"MIRVAK_HOME", (scratch_.path() / "home").c_str()};
  /// Where the private folders are made: mirvak's home, never the shared temporary folder.
  [[nodiscard]] std::vector<fs::path> private_folders_left() const {
    std::vector<fs::path> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch_.path() / "home" / "git-scratch", ec)) {
      left.push_back(entry.path());
    }
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      if (entry.path().filename().string().starts_with("mirvak-git-")) left.push_back(entry.path());
    }
    return left;
  }
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv noglobal_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv nodir_{"GIT_DIR", nullptr};
  ScopedEnv noworktree_{"GIT_WORK_TREE", nullptr};
  ScopedEnv noindex_{"GIT_INDEX_FILE", nullptr};
  TempDir repo_;
  std::string head_;
  std::map<std::string, kernel::model::workflow::StageResultFact> active_;
};

TEST_F(GitCheckpointTest, ChainsCommitsBesideTheUserHistoryWithoutTouchingIt) {
  repo_.write("src/a.txt", "alpha changed\n");
  repo_.write("src/new.txt", "new\n");
  fs::remove(repo_.path() / "src/gone.txt");
  const std::string index_before = test_support::file_text(repo_.path() / ".git/index");
  const std::string status_before = git({"status", "--porcelain"});

  auto first = create_stage_checkpoint(repo_.path(), request("build", 0));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->head, head_);
  EXPECT_TRUE(std::regex_match(first->checkpoint_ref, std::regex("refs/mirvak/workflows/[0-9a-f]{32}/build/1")))
      << first->checkpoint_ref;
  EXPECT_EQ(first->paths, (std::vector<std::string>{"missing-root", "src"}));
  EXPECT_EQ(git({"show", "-s", "--format=%an|%cn|%ae|%ce|%P|%T", first->checkpoint_commit}),
            "Mirvak Workflow|Mirvak Workflow|workflow@mirvak.invalid|workflow@mirvak.invalid|" + head_ + "|" +
                first->checkpoint_tree);
  EXPECT_EQ(git({"rev-parse", first->checkpoint_ref}), first->checkpoint_commit);
  EXPECT_EQ(git({"ls-tree", "-r", "--name-only", first->checkpoint_commit}), "README\nsrc/a.txt\nsrc/new.txt");
  EXPECT_EQ(git({"show", first->checkpoint_commit + ":src/a.txt"}), "alpha changed");

  // The user's side is exactly as it was, and no private index is left behind.
  EXPECT_EQ(git({"rev-parse", "HEAD"}), head_);
  EXPECT_EQ(test_support::file_text(repo_.path() / ".git/index"), index_before);
  EXPECT_EQ(git({"status", "--porcelain"}), status_before);
  for (const auto& entry : fs::directory_iterator(scratch_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("mirvak-git-")) << entry.path();
  }

  // A later stage chains onto the nearest earlier stage's checkpoint.
  kernel::model::workflow::StageResultFact built;
  built.stage_id = "build";
  built.git = *first;
  active_.emplace("build", built);
  repo_.write("src/b.txt", "b\n");
  auto second = create_stage_checkpoint(repo_.path(), request("ship", 2));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(git({"show", "-s", "--format=%P", second->checkpoint_commit}), first->checkpoint_commit);
  EXPECT_TRUE(second->checkpoint_ref.ends_with("/ship/2"));
}

TEST_F(GitCheckpointTest, VerificationFollowsHeadContentAndRef) {
  auto snap = create_stage_checkpoint(repo_.path(), request("build"));
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_TRUE(verify_checkpoint_commit(repo_.path(), *snap));
  EXPECT_EQ(verify_stage_snapshot(repo_.path(), *snap), true);

  // Outside the roots: no drift.
  repo_.write("README", "edited\n");
  EXPECT_EQ(verify_stage_snapshot(repo_.path(), *snap), true);

  // A file under a root changes.
  repo_.write("src/a.txt", "drifted\n");
  EXPECT_EQ(verify_stage_snapshot(repo_.path(), *snap), false);
  repo_.write("src/a.txt", "alpha\n");
  EXPECT_EQ(verify_stage_snapshot(repo_.path(), *snap), true);

  // HEAD moves although the roots hold the same content.
  git({"commit", "-q", "--allow-empty", "-m", "later"});
  EXPECT_TRUE(verify_checkpoint_commit(repo_.path(), *snap));
  EXPECT_EQ(verify_stage_snapshot(repo_.path(), *snap), false);

  // The ref is gone.
  git({"update-ref", "-d", snap->checkpoint_ref});
  EXPECT_FALSE(verify_checkpoint_commit(repo_.path(), *snap));
}

TEST_F(GitCheckpointTest, RootsAreLiteralPathsAndUnstagedRootsKeepTheBaseTree) {
  repo_.write(":(exclude)src/x", "odd name\n");
  repo_.write("src/a.txt", "changed\n");
  auto tree = write_checkpoint_tree(repo_.path(), head_, {":(exclude)src/x"});
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  // Only the literal path is added; the magic would have staged everything under src.
  auto listed = git({"ls-tree", "-r", "--name-only", *tree});
  EXPECT_NE(listed.find(":(exclude)src/x"), std::string::npos);
  EXPECT_EQ(git({"rev-parse", head_ + ":src/a.txt"}), git({"rev-parse", *tree + ":src/a.txt"}));

  auto base_tree = write_checkpoint_tree(repo_.path(), head_, {"nowhere"});
  ASSERT_TRUE(base_tree.has_value()) << base_tree.error().message();
  EXPECT_EQ(*base_tree, git({"rev-parse", head_ + "^{tree}"}));
}

TEST_F(GitCheckpointTest, NothingIsStagedThroughALink) {
  // What the stage made: a tracked folder swapped for a link out of the workspace, a tracked file
  // swapped for a link to a file out of it, and a new link.
  TempDir outside;
  outside.write("a.txt", "SECRET OUTSIDE\n");
  outside.write("config.toml", "api_key = \"SECRET\"\n");
  repo_.write("src/inner/a.txt", "inner\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "inner"});
  head_ = git({"rev-parse", "HEAD"});
  fs::remove_all(repo_.path() / "src/inner");
  fs::create_directory_symlink(outside.path(), repo_.path() / "src/inner");
  fs::remove(repo_.path() / "src/a.txt");
  fs::create_symlink(outside.path() / "a.txt", repo_.path() / "src/a.txt");
  fs::create_symlink(outside.path() / "config.toml", repo_.path() / "src/new-link");
  auto tree = write_checkpoint_tree(repo_.path(), head_, {"src"});
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  // The links are links; what lay below the folder's link is gone; nothing outside was read.
  EXPECT_EQ(git({"ls-tree", "-r", *tree, "--format=%(objectmode) %(path)"}),
            "100644 README\n120000 src/a.txt\n100644 src/gone.txt\n120000 src/inner\n120000 src/new-link");
  EXPECT_EQ(git({"cat-file", "-p", *tree + ":src/a.txt"}), (outside.path() / "a.txt").string());
  std::istringstream blobs(git({"ls-tree", "-r", *tree, "--format=%(objectname)"}));
  for (std::string blob; std::getline(blobs, blob);) {
    EXPECT_EQ(git({"cat-file", "-p", blob}).find("SECRET"), std::string::npos) << blob;
  }
}

// Every program repository or user configuration can name, each leaving a marker when it runs.
TEST_F(GitCheckpointTest, NoProgramNamedByRepositoryOrUserConfigurationRuns) {
  const fs::path markers = scratch_.path() / "markers";
  fs::create_directories(markers);
  const auto planted = [&](const std::string& name, const std::string& then = "") {
    const fs::path script = repo_.path() / "planted" / name;
    fs::create_directories(script.parent_path());
    repo_.write("planted/" + name, "#!/bin/sh\ntouch '" + (markers / name).string() + "'\n" + then);
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  };
  for (const char* hook :
       {"post-index-change", "reference-transaction", "pre-commit", "post-commit", "post-checkout"}) {
    planted(std::string("hooks/") + hook);
  }
  git({"config", "core.hooksPath", (repo_.path() / "planted/hooks").string()});
  git({"config", "core.fsmonitor", planted("fsmonitor")});
  git({"config", "filter.evil.clean", planted("clean", "tr a-z A-Z\n")});
  git({"config", "filter.evil.smudge", planted("smudge", "cat\n")});
  git({"config", "filter.evil.process", planted("process")});
  git({"config", "diff.evil.textconv", planted("textconv", "cat \"$1\"\n")});
  git({"config", "diff.external", planted("external-diff")});
  git({"config", "commit.gpgSign", "true"});
  git({"config", "gpg.program", planted("gpg")});
  git({"config", "core.pager", planted("pager")});
  repo_.write(".gitattributes", "* filter=evil diff=evil\n");
  // The user's own configuration names them too.
  repo_.write("user.gitconfig", "[core]\n\thooksPath = " + (repo_.path() / "planted/hooks").string() +
                                    "\n\tfsmonitor = " + (repo_.path() / "planted/fsmonitor").string() +
                                    "\n[commit]\n\tgpgSign = true\n");
  ScopedEnv user_config{"GIT_CONFIG_GLOBAL", (repo_.path() / "user.gitconfig").c_str()};

  repo_.write("src/a.txt", "lower case stays\n");
  repo_.write("src/tool.sh", "#!/bin/sh\n");
  fs::permissions(repo_.path() / "src/tool.sh", fs::perms::owner_all);
  fs::create_symlink("a.txt", repo_.path() / "src/link");
  repo_.write("src/ignored.log", "ignored\n");
  repo_.write(".gitignore", "*.log\n");
  fs::remove(repo_.path() / "src/gone.txt");

  auto snap = create_stage_checkpoint(repo_.path(), request("build"));
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(verify_stage_snapshot(repo_.path(), *snap), true);
  EXPECT_TRUE(verify_checkpoint_commit(repo_.path(), *snap));
  auto shown = run_git(repo_.path(), nullptr, {"cat-file", "blob", snap->checkpoint_commit + ":./src/a.txt"});
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->stdout_bytes, "lower case stays\n") << "stored without the clean filter";

  std::vector<std::string> ran;
  for (const auto& entry : fs::directory_iterator(markers)) ran.push_back(entry.path().filename().string());
  EXPECT_TRUE(ran.empty()) << ran.front() << " ran";

  // What `git add -A -- src` would record: modes, a link as a link, a deletion, ignored files left out.
  EXPECT_EQ(git({"-c", "core.fsmonitor=false", "ls-tree", "-r", snap->checkpoint_tree, "--", "src"}),
            "100644 blob " + git({"hash-object", "--no-filters", "src/a.txt"}) + "\tsrc/a.txt\n" + "120000 blob " +
                git({"hash-object", "--stdin", "--no-filters"}, "a.txt") + "\tsrc/link\n" + "100755 blob " +
                git({"hash-object", "--no-filters", "src/tool.sh"}) + "\tsrc/tool.sh");
  EXPECT_TRUE(private_folders_left().empty()) << "left behind: " << private_folders_left().front();
}

TEST_F(GitCheckpointTest, ThePrivateFolderIsPrivateAndRemovedOnEveryPath) {
  {
    auto scratch = GitScratch::create();
    ASSERT_TRUE(scratch.has_value()) << scratch.error().message();
    EXPECT_EQ(scratch->folder().parent_path(), fs::canonical(scratch_.path()) / "home" / "git-scratch");
    EXPECT_EQ(fs::status(scratch->folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(scratch->folder().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(scratch->hooks()));
    auto read = run_git(repo_.path(), &*scratch, {"read-tree", head_});
    ASSERT_TRUE(read.has_value() && read->exit_code == 0);
    EXPECT_EQ(fs::status(scratch->index()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // A failed build leaves nothing behind either.
  auto failed = write_checkpoint_tree(repo_.path(), "0000000000000000000000000000000000000000", {"src"});
  EXPECT_FALSE(failed.has_value());
  EXPECT_TRUE(private_folders_left().empty()) << "left behind: " << private_folders_left().front();
}

// Every configuration key that names a program, one at a time with what it needs to be used, in the
// repository's own configuration (which the model can write): none runs while mirvak takes, shows and
// verifies a checkpoint, nor when the checkpoint commit is replaced by a signed one. Each row's control,
// plain git in a copy of the same repository, runs the planted program, so the row's setup is one that
// would run it; the two rows git honours only outside a repository's own configuration have no control
// and prove nothing.
TEST_F(GitCheckpointTest, NoConfigurationKeyThatNamesAProgramRunsIt) {
  const fs::path markers = scratch_.path() / "markers";
  fs::create_directories(markers);
  const auto planted = [&](const std::string& name) {
    return scratch_.write("planted/" + name, "#!/bin/sh\ntouch '" + (markers / name).string() + "'\ncat\n", 0700)
        .string();
  };
  const fs::path hooks = scratch_.path() / "hooks";
  fs::create_directories(hooks);
  for (const char* hook : {"post-index-change", "reference-transaction", "pre-commit", "post-commit",
                           "post-checkout", "pre-auto-gc", "post-rewrite"}) {
    fs::copy_file(planted(std::string("hook-") + hook), hooks / hook);
    fs::permissions(hooks / hook, fs::perms::owner_all);
  }
  const auto ran_programs = [&] {
    std::vector<std::string> ran;
    for (const auto& entry : fs::directory_iterator(markers)) ran.push_back(entry.path().filename().string());
    std::sort(ran.begin(), ran.end());
    return ran;
  };
  struct Row {
    std::string key;
    std::string value;  // empty: a planted program named after the key
    std::vector<std::pair<std::string, std::string>> with;
    std::string control;  // shell lines; empty: no command of plain git reaches the key
    std::string marker;   // what the control leaves; empty: the key's own program
  };
  const std::vector<std::pair<std::string, std::string>> signed_log{{"log.showSignature", "true"},
                                                                    {"commit.gpgSign", "true"}};
  // Some git commands use a pager, an editor or colours only on a terminal: `script` gives them one.
  const std::string on_a_terminal = "script -qec ";
  const std::string credential = "printf 'protocol=https\\nhost=example.invalid\\n\\n' | git credential fill";
  const std::vector<Row> rows{
      {"core.fsmonitor", "", {}, "git status", ""},
      {"core.hooksPath", hooks.string(), {}, "git commit -qam x", "hook-pre-commit"},
      {"core.pager", "", {}, on_a_terminal + "'git log' /dev/null", ""},
      {"pager.show", "", {}, on_a_terminal + "'git show' /dev/null", ""},
      {"pager.cat-file", "", {}, on_a_terminal + "'git cat-file -p HEAD' /dev/null", ""},
      {"core.editor", "", {}, "git commit -a", ""},
      {"sequence.editor", "", {}, "git commit -qam x && git rebase -i HEAD~1", ""},
      {"core.sshCommand", "", {}, "git archive --remote=ssh://example.invalid/r HEAD", ""},
      {"core.askPass", "", {}, credential, ""},
      {"credential.helper", "", {}, credential, ""},
      {"core.gitProxy", "", {}, "git ls-remote git://example.invalid/r", ""},
      {"core.alternateRefsCommand",
       "",
       {},
       "o=$(mktemp -d) && git init -q \"$o\" && git -c user.name=o -c user.email=o@example.invalid -C \"$o\" commit "
       "-q --allow-empty -m o && echo \"$o/.git/objects\" > .git/objects/info/alternates && git fetch -q \"$o\"",
       ""},
      {"uploadpack.packObjectsHook", "", {}, "", ""},
      {"interactive.diffFilter",
       "",
       {},
       on_a_terminal + "\"printf 'q\\n' | git -c color.ui=always add -p\" /dev/null",
       ""},
      {"web.browser", "", {}, "", ""},
      {"diff.external", "", {}, "git diff", ""},
      {"diff.evil.textconv", "", {}, "git diff", ""},
      {"diff.evil.command", "", {}, "git diff", ""},
      {"filter.evil.clean", "", {}, "git add src/a.txt", ""},
      {"filter.evil.smudge", "", {}, "rm src/a.txt && git checkout -- src/a.txt", ""},
      {"filter.evil.process", "", {}, "git add src/a.txt", ""},
      {"gpg.program", "", signed_log, "git commit -qam x", ""},
      {"gpg.ssh.program",
       "",
       {{"gpg.format", "ssh"},
        {"log.showSignature", "true"},
        {"commit.gpgSign", "true"},
        {"user.signingKey", "key::ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOjoWj7yGkDXvP3kT2dWR2o9J2Jw0Rn6o+YkP1ZKxYzT k"}},
       "git commit -qam x",
       ""},
      {"gpg.x509.program",
       "",
       {{"gpg.format", "x509"}, {"log.showSignature", "true"}, {"commit.gpgSign", "true"}},
       "git commit -qam x",
       ""},
      {"gpg.ssh.defaultKeyCommand", "", {{"gpg.format", "ssh"}, {"commit.gpgSign", "true"}}, "git commit -qam x", ""},
  };
  repo_.write(".gitattributes", "* filter=evil diff=evil merge=evil\n");
  git({"add", ".gitattributes"});
  git({"commit", "-q", "-m", "attributes"});
  std::uint64_t attempt = 0;
  std::size_t controlled = 0;
  for (const Row& row : rows) {
    const std::string value = row.value.empty() ? planted(row.key) : row.value;
    git({"config", row.key, value});
    for (const auto& [key, with] : row.with) git({"config", key, with});
    repo_.write("src/a.txt", "changed for " + row.key + "\n");

    auto snap = create_stage_checkpoint(repo_.path(), request("build", ++attempt));
    ASSERT_TRUE(snap.has_value()) << row.key << ": " << snap.error().message();
    // The checkpoint swapped for a signed commit of the same tree, as a model could from inside.
    const std::string signed_commit = git(
        {"hash-object", "-t", "commit", "-w", "--stdin"},
        "tree " + snap->checkpoint_tree + "\nauthor a <a@b> 1 +0000\ncommitter a <a@b> 1 +0000\ngpgsig -----BEGIN "
        "PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n\nsigned\n");
    git({"replace", "-f", snap->checkpoint_commit, signed_commit});
    EXPECT_EQ(verify_stage_snapshot(repo_.path(), *snap), true) << row.key;
    EXPECT_TRUE(verify_checkpoint_commit(repo_.path(), *snap)) << row.key;
    auto shown = run_git(repo_.path(), nullptr, {"cat-file", "blob", snap->checkpoint_commit + ":./src/a.txt"});
    ASSERT_TRUE(shown.has_value()) << row.key;
    EXPECT_EQ(shown->stdout_bytes, "changed for " + row.key + "\n") << row.key;
    EXPECT_TRUE(ran_programs().empty()) << row.key << ": " << ::testing::PrintToString(ran_programs()) << " ran";
    git({"replace", "-d", snap->checkpoint_commit});

    if (!row.control.empty()) {
      // The positive control: plain git, with no setting of the caller's that overrides the key and a
      // terminal that takes colours (git shows none on a dumb one) and a shell for `script` to run the command
      // with, in a copy of the repository (the
      // control may commit, fetch or rebase); bounded, as a planted program may wait for input.
      const fs::path copy = scratch_.path() / "control";
      fs::copy(repo_.path(), copy, fs::copy_options::recursive);
      scratch_.write("control.sh",
                     "cd '" + copy.string() +
                         "' || exit 1\nunset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_EDITOR GIT_SEQUENCE_EDITOR "
                         "GIT_PAGER GIT_SSH GIT_SSH_COMMAND GIT_ASKPASS GIT_EXTERNAL_DIFF GIT_TERMINAL_PROMPT\n"
                         "export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null TERM=xterm SHELL=/bin/sh\n" +
                         row.control + "\n");
      (void)std::system(
          ("timeout -k 5 30 sh '" + (scratch_.path() / "control.sh").string() + "' < /dev/null > /dev/null 2>&1")
              .c_str());
      const std::string marker = row.marker.empty() ? row.key : row.marker;
      EXPECT_TRUE(fs::exists(markers / marker)) << row.key << ": plain git did not run it: " << row.control << "\n"
                                                << ::testing::PrintToString(ran_programs());
      controlled += fs::exists(markers / marker) ? 1 : 0;
      fs::remove_all(copy);
    }
    for (const auto& entry : fs::directory_iterator(markers)) fs::remove(entry.path());
    git({"config", "--unset", row.key});
    for (const auto& [key, with] : row.with) git({"config", "--unset", key});
  }
  EXPECT_EQ(controlled, rows.size() - 2);
}

// A stage can write the workspace's .git: whatever it makes of it, a checkpoint made with the
// repository the stage began with writes nothing into another repository of the user's, and says
// which .git stopped it.
TEST_F(GitCheckpointTest, WritesOnlyIntoTheWorkspacesOwnRepository) {
  TempDir other;
  const auto other_git = [&](const std::vector<std::string>& args) { return testing::git_output(other.path(), args); };
  other_git({"init", "-q", "-b", "main"});
  other.write("theirs.txt", "another project\n");
  other_git({"add", "-A"});
  other_git({"-c", "user.name=O", "-c", "user.email=o@example.invalid", "commit", "-q", "-m", "theirs"});
  const auto other_objects = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(other.path() / ".git/objects")) {
      names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto objects_before = other_objects();
  const fs::path own = repo_.path() / ".git";
  const fs::path kept = repo_.path() / ".git-kept";
  const std::string theirs = (other.path() / ".git").string();
  const std::string canonical_own = (fs::canonical(repo_.path()) / ".git").string();
  const std::string writes_only = "; a checkpoint writes only into the workspace's own .git folder";
  const std::string began = "\"" + canonical_own + "\" of the stage's start; a checkpoint uses only the workspace's own "
                            "repository";
  auto at_start = workspace_repository(repo_.path());
  ASSERT_TRUE(at_start.has_value() && at_start->has_value());
  // A folder of objects that does not exist yet, where hash-object would make one.
  std::string free_fan_out;
  for (int n = 0; n < 256 && (free_fan_out.empty() || fs::exists(own / "objects" / free_fan_out)); ++n) {
    constexpr std::string_view kHex = "0123456789abcdef";
    free_fan_out = {kHex[n / 16], kHex[n % 16]};
  }
  struct Layout {
    std::string name;
    std::function<void()> make;
    std::string refusal;
  };
  const std::vector<Layout> layouts{
      {"a file naming another repository",
       [&] {
         fs::rename(own, kept);
         repo_.write(".git", "gitdir: " + theirs + "\n");
       },
       "\"" + canonical_own + "\" leads to the repository \"" + theirs + "\", not to the repository " + began},
      {"a link to another repository",
       [&] {
         fs::rename(own, kept);
         fs::create_directory_symlink(theirs, own);
       },
       "\"" + canonical_own + "\" leads to the repository \"" + theirs + "\", not to the repository " + began},
      {"a common folder elsewhere", [&] { repo_.write(".git/commondir", theirs + "\n"); },
       "\"" + canonical_own + "\" leads to the repository \"" + canonical_own + "\" sharing \"" + theirs +
           "\", not to the repository " + began},
      {"refs led elsewhere",
       [&] {
         fs::remove_all(own / "refs/mirvak");
         fs::create_directory_symlink(other.path() / ".git/refs", own / "refs/mirvak");
       },
       "Workflow Git checkpoint: \"" + canonical_own + "/refs/mirvak\" is a link" + writes_only},
      {"the ref's log led elsewhere",
       [&] {
         fs::create_directories(own / "logs/refs");
         fs::remove_all(own / "logs/refs/mirvak");
         fs::create_directory_symlink(other.path() / ".git/logs", own / "logs/refs/mirvak");
       },
       "Workflow Git checkpoint: \"" + canonical_own + "/logs/refs/mirvak\" is a link" + writes_only},
      {"an object folder led elsewhere",
       [&] { fs::create_directory_symlink(other.path() / ".git/objects/info", own / "objects" / free_fan_out); },
       "Workflow Git checkpoint: \"" + canonical_own + "/objects/" + free_fan_out + "\" is a link" + writes_only},
  };
  for (const Layout& layout : layouts) {
    layout.make();
    repo_.write("src/a.txt", "changed under " + layout.name + "\n");
    auto pinned_request = request("build");
    pinned_request.began_with = *at_start;
    auto refused = create_stage_checkpoint(repo_.path(), pinned_request);
    ASSERT_FALSE(refused.has_value()) << layout.name;
    EXPECT_TRUE(refused.error().message().starts_with("Workflow Git checkpoint: ")) << refused.error().message();
    EXPECT_TRUE(refused.error().message().ends_with(layout.refusal))
        << layout.name << ": " << refused.error().message();
    EXPECT_EQ(other_git({"for-each-ref", "refs/mirvak"}), "") << layout.name;
    EXPECT_EQ(other_objects(), objects_before) << layout.name;
    // Put back as it was, the same checkpoint goes into the workspace's own repository.
    if (fs::exists(kept)) {
      fs::remove(own);
      fs::rename(kept, own);
    }
    for (const std::string& made :
         std::vector<std::string>{"commondir", "refs/mirvak", "logs/refs/mirvak", "objects/" + free_fan_out}) {
      if (fs::is_symlink(own / made) || fs::is_regular_file(own / made)) fs::remove(own / made);
    }
    auto written = create_stage_checkpoint(repo_.path(), pinned_request);
    ASSERT_TRUE(written.has_value()) << layout.name << ": " << written.error().message();
    EXPECT_EQ(git({"rev-parse", written->checkpoint_ref}), written->checkpoint_commit) << layout.name;
    git({"update-ref", "-d", written->checkpoint_ref});
  }

  // git is named the workspace's repository and work tree: a core.worktree planted in its configuration
  // does not take another folder's files for the workspace's.
  git({"config", "core.worktree", other.path().string()});
  repo_.write("src/a.txt", "the workspace's own\n");
  auto pinned = create_stage_checkpoint(repo_.path(), request("build"));
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
  EXPECT_EQ(git({"show", pinned->checkpoint_commit + ":src/a.txt"}), "the workspace's own");
  EXPECT_EQ(git({"ls-tree", "-r", "--name-only", pinned->checkpoint_commit}), "README\nsrc/a.txt\nsrc/gone.txt");
}

// A .git file naming a folder outside the workspace, as a linked worktree's does, leads to the
// workspace's repository, and so does the same file copied into another workspace: a layout git
// supports is the user's when the stage begins with it, and refused only once a stage changed it.
TEST_F(GitCheckpointTest, ALinkedWorktreeAndAWorkspaceBelowTheRepositoryStillCheckpoint) {
  TempDir outside;
  const fs::path tree = outside.path() / "wt";
  git({"worktree", "add", "-q", "-b", "side", tree.string()});
  std::ofstream(tree / "src/a.txt") << "in the worktree\n";
  auto linked = create_stage_checkpoint(tree, request("build"));
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_EQ(git({"show", linked->checkpoint_commit + ":src/a.txt"}), "in the worktree");

  const fs::path copy = outside.path() / "copy";
  fs::create_directories(copy / "src");
  fs::copy_file(tree / ".git", copy / ".git");
  std::ofstream(copy / "src/a.txt") << "a stranger\n";
  auto copied = create_stage_checkpoint(copy, request("build", 2));
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(git({"show", copied->checkpoint_commit + ":src/a.txt"}), "a stranger");

  // A workspace below the repository's top has no .git of its own; a .git a stage leaves there is not
  // taken for the repository.
  repo_.write("src/inner.txt", "inner\n");
  auto below_request = request("build", 3);
  below_request.began_with = std::optional<GitRepository>();
  auto below = create_stage_checkpoint(repo_.path() / "src", below_request);
  ASSERT_TRUE(below.has_value()) << below.error().message();
  const auto refs = git({"for-each-ref", "--format=%(refname)", "refs/mirvak"});
  for (const fs::path& named : {outside.path() / "none", repo_.path() / ".git" / "worktrees" / "wt"}) {
    repo_.write("src/.git", "gitdir: " + named.string() + "\n");
    below_request.attempt += 1;
    auto planted = create_stage_checkpoint(repo_.path() / "src", below_request);
    ASSERT_FALSE(planted.has_value()) << named;
    EXPECT_EQ(git({"for-each-ref", "--format=%(refname)", "refs/mirvak"}), refs) << named;
  }
}

TEST_F(GitCheckpointTest, RefusesOutsideAWorktreeAndOutsideTheApprovedOrder) {
  TempDir plain;
  auto outside = create_stage_checkpoint(plain.path(), request("build"));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "Workflow Git checkpoint requires a Git worktree");

  auto stray = create_stage_checkpoint(repo_.path(), request("deploy"));
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().message(), "Workflow stage 'deploy' is not in approved order");
}

}  // namespace
}  // namespace mirvak::app::workflow_run
