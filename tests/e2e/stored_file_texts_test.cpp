// How a session's or a workspace's stored file that cannot be used is told by the built program: a
// scaffold file that does not open, a task list that is a folder, a workspace marker cut or changed (and a workspace
// moved, with a link left or not, which is none of these); and a session folder a kill left with a journal of no entry,
// swept by the next start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "e2e/told_once.hpp"
#include "support/model_server.hpp"
#include "support/nobody.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

// A task list with its tasks' times taken out: a list rebuilt from the journal stamps each task at its
// call's record, which may fall in the second after the call's own stamp.
std::string without_task_times(const std::string& list) {
  static const std::regex time(R"re("(created_at|updated_at)": "[^"]*")re");
  return std::regex_replace(list, time, R"("$1": "…")");
}

class StoredFileTexts : public ReplFixture {
 protected:
  ProgramResult mirvak(std::vector<std::string> args, std::string input = "", ProgramOptions opts = {}) {
    if (opts.cwd.empty()) opts.cwd = workspace.string();
    opts.stdin_text = std::move(input);
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_overrides["USER"] = "tester";
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
    return run_program(args, opts);
  }
  ProgramResult repl(std::string input) { return mirvak({}, std::move(input)); }

  // The same as nobody, everything under the test root handed to that user first (the test is root).
  ProgramResult as_nobody(std::vector<std::string> args, std::string input = "") {
    EXPECT_EQ(test_support::hand_to_nobody(root.path()), "");
    ProgramOptions opts;
    opts.run_as_id = test_support::kNobodyId;
    return mirvak(std::move(args), std::move(input), opts);
  }

  std::set<std::string> sessions() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "sessions", ec)) out.insert(e.path().filename().string());
    return out;
  }

  // A REPL session with one answered line, in a home without other sessions; its id.
  std::string one_session() {
    fs::remove_all(home / "sessions");
    server.push(test_support::streamed_text_answer("First."));
    const auto r = repl("hello\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto made = sessions();
    EXPECT_EQ(made.size(), 1u);
    return made.size() == 1 ? *made.begin() : std::string();
  }

  // The next REPL start tells the latest session `id` as unable to go on, by `told`, and answers in a new
  // session; the start after it resumes the new one without telling anything again.
  void expect_told_once_and_left(const std::string& id, const std::string& told) {
    e2e::expect_told_once_and_left(server, home / "sessions",
                                   [this](std::string input) { return repl(std::move(input)); }, id, told);
  }
};

// A scaffold instruction file that is there but may not be read fails as a read, naming the file.
TEST_F(StoredFileTexts, AScaffoldFileThatDoesNotOpenIsToldAsARead) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  root.write("ws/.mirvak/scaffold.toml",
             "schema_version = 1\ncontract_id = \"here\"\ninstruction_paths = [\"AGENTS.md\"]\noperations = []\n"
             "assets = []\n");
  const fs::path agents = root.write("ws/AGENTS.md", "Keep it small.\n");
  fs::permissions(agents, fs::perms::none);
  const auto r = as_nobody({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "error: approve: scaffold contract: read scaffold instruction '" + fs::canonical(agents).string() +
                       "': Permission denied\n");
}

// A folder where the task list should be holds no list: it is set aside, kept, and the list rebuilt from
// the journal; the session goes on.
TEST_F(StoredFileTexts, AFolderInPlaceOfTheTaskListIsSetAsideAndTheSessionGoesOn) {
  const std::string id = one_session();
  ASSERT_FALSE(id.empty());
  const fs::path tasks = home / "sessions" / id / "tasks.json";
  fs::remove(tasks);
  fs::create_directory(tasks);
  server.push(test_support::streamed_text_answer("Resumed."));
  const auto r = repl("go on\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] task list: " + tasks.string() + ": Is a directory; set aside as " + tasks.string() +
                       ".damaged, and the task list is rebuilt from the journal\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[mirvak] resumed latest session"), std::string::npos) << r.err;
  EXPECT_EQ(sessions(), std::set<std::string>{id});
  EXPECT_TRUE(fs::is_directory(tasks.string() + ".damaged")) << "kept";
  EXPECT_TRUE(fs::is_regular_file(tasks));
}

// A task list that does not read as one (junk that is no text, cut, zero-filled) is rebuilt from the
// journal, which records every task call: the start sets the file aside, named and kept, tells so once and
// resumes the session with the journal's tasks. The start after it tells nothing.
TEST_F(StoredFileTexts, ATaskListThatDoesNotReadIsSetAsideAndRebuiltFromTheJournal) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string words;  // after the file's path
  };
  const std::vector<Case> cases = {
      {"junk", "\xff\xfe\x01 junk", "stream did not contain valid UTF-8"},
      {"cut", "{\"version\": 2, \"tasks\": [", ""},
      {"zero-filled", std::string(64, '\0'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    server.push(test_support::streamed_tool_call("task_create",
                                                 R"({"subject":"Write the parser","activeForm":"Writing"})", "call_1"));
    server.push(test_support::streamed_text_answer("Planned."));
    const auto made = repl("plan it\n");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_EQ(sessions().size(), 1u);
    const std::string id = *sessions().begin();
    const fs::path tasks = home / "sessions" / id / "tasks.json";
    const std::string list = read_file(tasks);
    ASSERT_NE(list.find("Write the parser"), std::string::npos) << list;
    root.write(fs::relative(tasks, root.path()).string(), c.bytes, 0600);

    server.push(test_support::streamed_text_answer("Resumed."));
    const auto r = repl("go on\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path aside = tasks.string() + ".damaged";
    const std::string told = "[mirvak] task list: parse: ";
    const auto at = r.err.find(told);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string row = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(row.find(tasks.string() + ": " + c.words), std::string::npos) << row;
    EXPECT_TRUE(row.ends_with("; set aside as " + aside.string() + ", and the task list is rebuilt from the journal"))
        << row;
    EXPECT_EQ(r.err.find("cannot continue"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[mirvak] resumed latest session"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Resumed."), std::string::npos) << r.out;
    EXPECT_EQ(sessions(), std::set<std::string>{id});
    EXPECT_EQ(read_file(aside), c.bytes) << "kept as it was";
    EXPECT_EQ(without_task_times(read_file(tasks)), without_task_times(list)) << "the journal's list";

    server.push(test_support::streamed_text_answer("Again."));
    const auto next = repl("and again\n");
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.err.find("set aside"), std::string::npos) << next.err;
    EXPECT_NE(next.err.find("[mirvak] resumed latest session"), std::string::npos) << next.err;
    EXPECT_EQ(sessions(), std::set<std::string>{id});
  }
}

// A workspace marker cut short or with one letter changed still reads as a path, of no workspace or of
// another. With the folder identity written beside it, that names this workspace, the marker is set aside
// and written again and the session goes on; without one (a session an earlier build made) the session's
// journal tells whose it is, and it is told as a damaged marker, never left behind for a new session in
// silence.
TEST_F(StoredFileTexts, AWorkspaceMarkerCutOrChangedIsToldAndNotOrphaned) {
  const std::string canonical = fs::canonical(workspace).string();
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"cut", [](const std::string& text) { return text.substr(0, text.size() - 2); }},
      {"one letter changed",
       [](const std::string& text) {
         std::string changed = text;
         changed[changed.size() - 1] = changed.back() == 'x' ? 'y' : 'x';
         return changed;
       }},
  };
  for (const bool with_identity : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_identity ? ", its folder identity beside it" : ", no folder identity"));
      const std::string id = one_session();
      ASSERT_FALSE(id.empty());
      const fs::path marker = home / "sessions" / id / "workspace";
      const std::string text = read_file(marker);
      ASSERT_EQ(text, canonical);
      const std::string damaged = c.damage(text);
      root.write(fs::relative(marker, root.path()).string(), damaged, 0600);
      if (!with_identity) {
        fs::remove(home / "sessions" / id / "workspace_identity");
        expect_told_once_and_left(
            id, marker.string() + ": names another workspace than the session's journal (" + canonical + ")");
        continue;
      }
      server.push(test_support::streamed_text_answer("Resumed."));
      const auto r = repl("go on\n");
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.err.find("[mirvak] " + marker.string() + ": names " + damaged +
                           ", not the workspace its folder identity names (" + canonical + "); set aside as " +
                           marker.string() + ".damaged, and it is written again\n"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("[mirvak] resumed latest session"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("cannot continue"), std::string::npos) << r.err;
      EXPECT_EQ(sessions(), std::set<std::string>{id});
      EXPECT_EQ(read_file(marker), canonical);
      EXPECT_EQ(read_file(marker.string() + ".damaged"), damaged);
    }
  }
}

// A project moved with a link left at its old path is the same workspace: a start in either path resumes
// its session, the first one saying it moved, and nothing is told as damaged.
TEST_F(StoredFileTexts, AWorkspaceMovedWithALinkLeftIsToldAsMovedAndResumed) {
  struct Case {
    const char* name;
    bool from_link;
  };
  for (const Case c : {Case{"started in the new path", false}, Case{"started through the link", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.path() / "moved");
    if (fs::is_symlink(workspace)) fs::remove(workspace);
    fs::create_directories(workspace);
    const std::string id = one_session();
    ASSERT_FALSE(id.empty());
    const std::string old_path = fs::canonical(workspace).string();
    fs::rename(workspace, root.path() / "moved");
    fs::create_directory_symlink(root.path() / "moved", workspace);
    const std::string new_path = fs::canonical(root.path() / "moved").string();

    ProgramOptions opts;
    opts.cwd = c.from_link ? workspace.string() : new_path;
    server.push(test_support::streamed_text_answer("Moved along."));
    const auto r = mirvak({}, "go on\n", opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot continue"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[mirvak] this workspace moved from " + old_path + " to " + new_path +
                         " since latest session " + id + " last ran; the session goes on here\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[mirvak] resumed latest session"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Moved along."), std::string::npos) << r.out;
    EXPECT_EQ(sessions(), std::set<std::string>{id});
    // The session's own records are left as they were made; only the marker follows the workspace.
    EXPECT_NE(read_file(home / "sessions" / id / "journal.jsonl").find(old_path), std::string::npos);

    // Once it has run here, the next start says nothing of a move.
    server.push(test_support::streamed_text_answer("Here again."));
    const auto next = mirvak({}, "and again\n", opts);
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.err.find("moved"), std::string::npos) << next.err;
    EXPECT_EQ(next.err.find("cannot continue"), std::string::npos) << next.err;
    EXPECT_EQ(sessions(), std::set<std::string>{id});
  }
}

// A session is its workspace folder's, whatever became of the path it was last reached by: a folder moved
// away (with no link left, or with one removed after a first start through it) resumes its session in its
// new place, and a folder made later at the old path is a new workspace that leaves the moved session alone.
TEST_F(StoredFileTexts, AMovedWorkspaceKeepsItsSessionAndAFolderMadeAtTheOldPathIsAnother) {
  for (const bool linked_first : {false, true}) {
    SCOPED_TRACE(linked_first ? "moved with a link, the link removed later" : "moved with no link left");
    fs::remove_all(root.path() / "moved");
    fs::remove_all(workspace);
    fs::create_directories(workspace);
    const std::string id = one_session();
    ASSERT_FALSE(id.empty());
    const std::string old_path = fs::canonical(workspace).string();
    fs::rename(workspace, root.path() / "moved");
    const std::string new_path = fs::canonical(root.path() / "moved").string();
    ProgramOptions in_moved;
    in_moved.cwd = new_path;
    if (linked_first) {
      fs::create_directory_symlink(root.path() / "moved", workspace);
      server.push(test_support::streamed_text_answer("Through the link."));
      const auto through = mirvak({}, "via the link\n", in_moved);
      ASSERT_EQ(through.exit_code, 0) << through.err;
      EXPECT_NE(through.err.find("[mirvak] resumed latest session"), std::string::npos) << through.err;
      fs::remove(workspace);
    }

    server.push(test_support::streamed_text_answer("Moved along."));
    const auto r = mirvak({}, "go on\n", in_moved);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot continue"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("moved from " + old_path) != std::string::npos, !linked_first)
        << "said at the first start in the new path only: " << r.err;
    EXPECT_NE(r.err.find("[mirvak] resumed latest session"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Moved along."), std::string::npos) << r.out;
    EXPECT_EQ(sessions(), std::set<std::string>{id});

    // A new folder at the old path: a workspace of its own, told nothing of the moved session.
    fs::create_directory(workspace);
    server.push(test_support::streamed_text_answer("New here."));
    const auto fresh = repl("start here\n");
    ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_EQ(fresh.err.find("cannot continue"), std::string::npos) << fresh.err;
    EXPECT_EQ(fresh.err.find("resumed latest session"), std::string::npos) << fresh.err;
    EXPECT_EQ(fresh.err.find(id), std::string::npos) << fresh.err;
    EXPECT_NE(fresh.out.find("New here."), std::string::npos) << fresh.out;
    auto both = sessions();
    ASSERT_EQ(both.size(), 2u);
    both.erase(id);
    const std::string other = *both.begin();

    // Each folder goes on with its own session from then on.
    for (int round = 0; round < 2; ++round) {
      server.push(test_support::streamed_text_answer("Still moved."));
      const auto again = mirvak({}, "in the moved one " + std::to_string(round) + "\n", in_moved);
      ASSERT_EQ(again.exit_code, 0) << again.err;
      EXPECT_NE(again.err.find("[mirvak] resumed latest session"), std::string::npos) << again.err;
      EXPECT_EQ(again.err.find("cannot continue"), std::string::npos) << again.err;
      EXPECT_NE(read_file(home / "sessions" / id / "journal.jsonl").find("in the moved one " + std::to_string(round)),
                std::string::npos);
      server.push(test_support::streamed_text_answer("Still new."));
      const auto here = repl("in the new one " + std::to_string(round) + "\n");
      ASSERT_EQ(here.exit_code, 0) << here.err;
      EXPECT_NE(here.err.find("[mirvak] resumed latest session"), std::string::npos) << here.err;
      EXPECT_EQ(here.err.find("cannot continue"), std::string::npos) << here.err;
      EXPECT_NE(read_file(home / "sessions" / other / "journal.jsonl").find("in the new one " + std::to_string(round)),
                std::string::npos);
      EXPECT_EQ(sessions().size(), 2u);
    }
  }
}

// A kill between making a new session's journal and writing its first entry leaves a folder that can
// never be resumed; the next start sweeps it as it sweeps a folder left before its journal, once nothing
// in it changed for two minutes and nobody holds it. A folder whose journal holds an entry stays.
TEST_F(StoredFileTexts, ASessionKilledBeforeItsFirstJournalEntryIsSweptByTheNextStart) {
  server.push(test_support::streamed_text_answer("Made."));
  const auto made = mirvak({"run", "make one"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(sessions().size(), 1u);
  const fs::path model = home / "sessions" / *sessions().begin();
  const std::string journal = read_file(model / "journal.jsonl");
  const std::string first_event =
      read_file(model / "log.jsonl").substr(0, read_file(model / "log.jsonl").find('\n') + 1);
  ASSERT_FALSE(first_event.empty());

  // What the kill left: the creation's files, the event log's first event and the journal as named.
  const auto killed = [&](const std::string& name, const std::string& journal_text) {
    const fs::path folder = home / "sessions" / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    for (const char* file : {"workspace", "model", "session_kind", "contract.log", "session.lock"}) {
      if (fs::exists(model / file)) fs::copy_file(model / file, folder / file, fs::copy_options::overwrite_existing);
    }
    root.write(fs::relative(folder / "log.jsonl", root.path()).string(), first_event, 0600);
    root.write(fs::relative(folder / "journal.jsonl", root.path()).string(), journal_text, 0600);
    return folder;
  };
  const auto age = [](const fs::path& folder, std::chrono::minutes by) {
    const auto then = fs::file_time_type::clock::now() - by;
    for (const auto& e : fs::directory_iterator(folder)) fs::last_write_time(e.path(), then);
    fs::last_write_time(folder, then);
  };
  const std::string first_entry = journal.substr(0, journal.find('\n'));
  const fs::path empty = killed("killed-empty", "");
  const fs::path torn = killed("killed-torn", first_entry.substr(0, first_entry.size() / 2));
  const fs::path held = killed("killed-held", "");
  const fs::path fresh = killed("killed-fresh", "");
  const fs::path with_entry = killed("with-entry", first_entry + "\n");
  for (const auto& folder : {empty, torn, held, with_entry}) age(folder, std::chrono::minutes(10));
  age(fresh, std::chrono::minutes(1));
  // Somebody holds this one: a session being created right now.
  const int lock = ::open((held / "session.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  server.push(test_support::streamed_text_answer("Again."));
  const auto r = mirvak({"run", "again"});
  ::close(lock);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(empty)) << "an empty journal holds no entry";
  EXPECT_FALSE(fs::exists(torn)) << "nor does its first entry's write cut short";
  EXPECT_TRUE(fs::exists(held / "journal.jsonl")) << "a held session is live";
  EXPECT_TRUE(fs::exists(fresh / "journal.jsonl")) << "a session changed within two minutes may be being made";
  EXPECT_TRUE(fs::exists(with_entry / "journal.jsonl")) << "a journal with an entry is a session's";
  EXPECT_TRUE(fs::exists(model / "journal.jsonl"));
}

}  // namespace
}  // namespace mirvak::e2e
