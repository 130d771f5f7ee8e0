// What a start does with a session folder or the home's sessions folder this user cannot use for a mode,
// an owner or its form, through the built program: it is never replaced in silence by a new session, the
// step it names works as typed and brings the session back; a start with sudo leaves the session to its
// user; a workspace reached by two paths at once never moved.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "support/model_server.hpp"
#include "support/nobody.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

class SessionFolderAccess : public ReplFixture {
 protected:
  /// A REPL in `cwd` with `input`, as nobody (everything of the case given to that user first) or as root.
  ProgramResult start(const std::string& input, bool nobody, const fs::path& cwd = {}) {
    ProgramOptions opts;
    opts.cwd = (cwd.empty() ? workspace : cwd).string();
    opts.stdin_text = input;
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
    if (nobody) opts.run_as_id = test_support::kNobodyId;
    return run_program({}, opts);
  }

  [[nodiscard]] std::set<std::string> sessions() const {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "sessions", ec)) found.insert(e.path().filename().string());
    return found;
  }

  /// The one session of a first start as nobody that was told `line`; empty on failure.
  std::string first_session(const std::string& line) {
    fs::remove_all(home / "sessions");
    EXPECT_EQ(test_support::hand_to_nobody(root.path()), "");
    server.push(test_support::streamed_text_answer("Noted."));
    const auto r = start(line + "\n", /*nobody=*/true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto made = sessions();
    return r.exit_code == 0 && made.size() == 1 ? *made.begin() : std::string();
  }

  /// A start as nobody resumes the session told `word`.
  void resumes(const std::string& word, bool nobody = true, const fs::path& cwd = {}) {
    server.push(test_support::streamed_text_answer("Back."));
    const auto back = start("go on\n", nobody, cwd);
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_NE(back.err.find("[mirvak] resumed latest session"), std::string::npos) << back.err;
    EXPECT_EQ(back.err.find("starting a new session"), std::string::npos) << back.err;
    EXPECT_EQ(back.err.find("moved"), std::string::npos) << back.err;
    const auto sent = server.chat_requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.back().body.find(word), std::string::npos) << "the session's conversation goes on";
  }

  /// The step between the backquotes of "once `{step}`" in `said`, typed by the user it is for: nobody
  /// for a chmod or mv, root (what sudo makes) for a sudo chown.
  static ::testing::AssertionResult type_step(const std::string& said) {
    const auto from = said.find("once `");
    const auto to = from == std::string::npos ? from : said.find('`', from + 6);
    if (to == std::string::npos) return ::testing::AssertionFailure() << "no step in: " << said;
    std::string step = said.substr(from + 6, to - from - 6);
    ProgramOptions opts;
    opts.cwd = "/";
    if (step.starts_with("sudo ")) {
      step = step.substr(5);
    } else {
      opts.run_as_id = test_support::kNobodyId;
    }
    const auto typed = run_binary("/bin/sh", {"-c", step}, opts);
    if (typed.exit_code != 0) return ::testing::AssertionFailure() << step << ": " << typed.err;
    return ::testing::AssertionSuccess();
  }

  static std::vector<std::string> owned_by_root(const fs::path& top) {
    std::vector<std::string> found;
    struct stat st {};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
      if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0) found.push_back(it->path().string());
    }
    return found;
  }
};

// A session folder nobody cannot read now (mode 000, another user's, or its markers another user's) ends
// the start naming the step that brings it back, and makes no session that would be the latest in its
// place; typed as given, the step brings the session back. The start before the damage resumed it (the control).
TEST_F(SessionFolderAccess, ASessionFolderThisUserCannotReadIsNeverReplacedInSilence) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  const struct {
    std::string name;
    std::function<void(const fs::path&)> shut;
    std::string step;
  } cases[] = {
      {"mode-000", [](const fs::path& f) { fs::permissions(f, fs::perms::none); }, "chmod -R u+rwX "},
      {"another-owner",
       [](const fs::path& f) {
         ASSERT_EQ(run_binary("/bin/chown", {"-R", "0:0", f.string()}).exit_code, 0);
         fs::permissions(f, fs::perms::owner_all);
       },
       "sudo chown -R nobody "},
      // What a start with sudo killed before it gave them back leaves.
      {"markers-of-another-owner",
       [](const fs::path& f) {
         for (const char* marker : {"workspace", "workspace_identity"}) {
           ASSERT_EQ(run_binary("/bin/chown", {"0:0", (f / marker).string()}).exit_code, 0);
         }
       },
       "sudo chown -R nobody "},
      // A marker of the user's own that a mode keeps from them: the folder reads, the session does not.
      {"workspace-marker-000", [](const fs::path& f) { fs::permissions(f / "workspace", fs::perms::none); },
       "chmod -R u+rwX "},
      {"session-kind-000", [](const fs::path& f) { fs::permissions(f / "session_kind", fs::perms::none); },
       "chmod -R u+rwX "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = first_session("remember the word ibis");
    ASSERT_FALSE(id.empty());
    ASSERT_NO_FATAL_FAILURE(resumes("ibis"));
    const fs::path folder = home / "sessions" / id;
    c.shut(folder);
    std::string said;
    for (int round = 0; round < 2; ++round) {
      const auto r = start("hello\n", /*nobody=*/true);
      said = r.err;
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find("session folder " + folder.string() + " cannot be read by this user"), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("once `" + c.step + folder.string() + "` lets this user read it, the next start resumes it"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(sessions(), std::set<std::string>{id});
    }
    ASSERT_TRUE(type_step(said));
    ASSERT_NO_FATAL_FAILURE(resumes("ibis"));
  }
}

// A start with sudo that resumes the user's session leaves nothing in the home's sessions to root: the
// user's next start resumes the session. Root's start resumed it (the control).
TEST_F(SessionFolderAccess, AStartWithSudoLeavesTheSessionToItsUser) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  const std::string id = first_session("remember the word heron");
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(resumes("heron", /*nobody=*/false));
  EXPECT_EQ(owned_by_root(home / "sessions"), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(resumes("heron"));
  EXPECT_EQ(sessions(), std::set<std::string>{id});
}

// A one-shot run with sudo in the user's home leaves its session to the user, whichever way it ends: nothing
// of the home's sessions is root's after it, and the user's next start goes on. Nobody's own start before it
// is the control.
TEST_F(SessionFolderAccess, ARunWithSudoLeavesItsSessionToTheUser) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  const std::string id = first_session("remember the word heron");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(owned_by_root(home / "sessions"), std::vector<std::string>{});
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "model server gone");
    ProgramOptions opts;
    opts.cwd = workspace.string();
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
    opts.env_overrides["MIRVAK_TEST_NO_RETRY_WAIT"] = "1";
    server.push(answered ? test_support::streamed_text_answer("Done.")
                         : test_support::Reply::error(400, R"({"error":{"message":"no such model"}})"));
    const auto ran = run_program({"run", "say done"}, opts);
    EXPECT_EQ(ran.exit_code, answered ? 0 : 1) << ran.err;
    EXPECT_EQ(sessions().size(), answered ? 2u : 3u);
    EXPECT_EQ(owned_by_root(home / "sessions"), std::vector<std::string>{});
    server.push(test_support::streamed_text_answer("Back."));
    const auto next = start("go on\n", /*nobody=*/true);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.err.find("cannot be read"), std::string::npos) << next.err;
  }
}

// The home's sessions folder in another form: a file or a FIFO names the move that gets past it, which
// keeps it; a link to a folder of the user's elsewhere serves as the folder; a link to another user's
// folder names the chown of that folder. Each step typed as given, the start then goes on. As nobody.
TEST_F(SessionFolderAccess, TheSessionsFolderInAnotherFormNamesItsWayOut) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  const fs::path elsewhere = root.path() / "other-disk" / "sessions";
  const struct {
    std::string name;
    std::function<void(const fs::path& sessions)> form;
    /// The start's refusal; empty: the start goes on.
    std::string refused;
  } cases[] = {
      {"junk-file", [](const fs::path& s) { std::ofstream(s) << "junk\n"; }, "is no folder (a regular file)"},
      {"fifo", [](const fs::path& s) { ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0); }, "is no folder (a FIFO)"},
      {"link-to-own-folder",
       [&](const fs::path& s) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, s);
         ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
       },
       ""},
      {"link-to-another-users",
       [&](const fs::path& s) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, s);
         ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
         ASSERT_EQ(run_binary("/bin/chown", {"0:0", elsewhere.string()}).exit_code, 0);
         fs::permissions(elsewhere, fs::perms::owner_all);
       },
       "leads to " + elsewhere.string() + ", which belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sessions = home / "sessions";
    fs::remove_all(sessions);
    fs::remove_all(sessions.string() + ".aside");
    fs::remove_all(elsewhere);
    ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
    c.form(sessions);
    if (!c.refused.empty()) {
      const auto r = start("hello\n", /*nobody=*/true);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find("sessions folder " + sessions.string() + " " + c.refused), std::string::npos) << r.err;
      ASSERT_TRUE(type_step(r.err));
    }
    server.push(test_support::streamed_text_answer("Noted."));
    const auto first = start("remember the word wren\n", /*nobody=*/true);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_NO_FATAL_FAILURE(resumes("wren"));
    if (c.name.starts_with("link")) {
      EXPECT_TRUE(fs::is_symlink(sessions));
      EXPECT_FALSE(fs::is_empty(elsewhere));
    }
  }
}

// One workspace reached by two paths at once (a bind mount) never moved: no start at either path says so,
// and each resumes the session. A workspace truly moved says so (the control). As root, who may mount.
TEST_F(SessionFolderAccess, AWorkspaceReachedByTwoPathsNeverMoved) {
  if (::geteuid() != 0) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  const fs::path other = root.path() / "ws-too";
  fs::create_directories(other);
  server.push(test_support::streamed_text_answer("Noted."));
  ASSERT_EQ(start("remember the word kite\n", /*nobody=*/false).exit_code, 0);
  // The REPL at `cwd`, in a mount namespace of its own where the second path is bound to the first.
  const auto with_mount = [&](const fs::path& cwd) {
    server.push(test_support::streamed_text_answer("Back."));
    ProgramOptions opts;
    opts.cwd = "/";
    opts.stdin_text = "go on\n";
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
    return run_binary("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c",
                                           "mount --bind '" + workspace.string() + "' '" + other.string() + "' && cd '" +
                                               cwd.string() + "' && exec '" + std::string(MIRVAK_BINARY) + "'"},
                      opts);
  };
  for (int round = 0; round < 2; ++round) {
    for (const fs::path& cwd : {other, workspace}) {
      SCOPED_TRACE(cwd.string() + " round " + std::to_string(round));
      const auto r = with_mount(cwd);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.err.find("[mirvak] resumed latest session"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("moved"), std::string::npos) << r.err;
      const auto sent = server.chat_requests();
      ASSERT_FALSE(sent.empty());
      EXPECT_NE(sent.back().body.find("kite"), std::string::npos);
    }
  }
  // The control: the folder truly moved.
  const fs::path moved = root.path() / "ws-moved";
  fs::rename(workspace, moved);
  server.push(test_support::streamed_text_answer("Back."));
  const auto after = start("go on\n", /*nobody=*/false, moved);
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(after.err.find("[mirvak] this workspace moved from " + workspace.string()), std::string::npos) << after.err;
}

}  // namespace
}  // namespace mirvak::e2e
