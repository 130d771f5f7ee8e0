// Whose a stored session is once its workspace folder was deleted, made again, restored, moved or opened
// up, and what a start does with a session folder the user opened to others or damaged: the built program
// against the test model server, as root and as the ordinary user nobody.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "support/model_server.hpp"
#include "support/nobody.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

// A folder of its own on another file system than the test's: what a move across file systems needs.
// The machine's memory file system when that is another one; otherwise, as root, a small file system
// mounted for the case.
class OtherFileSystemDir {
 public:
  OtherFileSystemDir() = default;
  ~OtherFileSystemDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
    if (!mounted_.empty()) {
      ::umount2(mounted_.c_str(), MNT_DETACH);
      fs::remove(mounted_, ec);
    }
  }
  OtherFileSystemDir(const OtherFileSystemDir&) = delete;
  OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
  // Empty when there is no such folder here.
  [[nodiscard]] fs::path path_beside(const fs::path& beside) {
    if (!path_.empty()) return path_;
    if (std::string shm = "/dev/shm/mirvak-test-XXXXXX"; ::mkdtemp(shm.data()) != nullptr) {
      if (!same_file_system(shm, beside)) return path_ = shm;
      std::error_code ec;
      fs::remove(shm, ec);
    }
    if (::geteuid() != 0) return {};
    std::string at = (beside.parent_path() / "other-fs-XXXXXX").string();
    if (::mkdtemp(at.data()) == nullptr) return {};
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
      std::error_code ec;
      fs::remove(at, ec);
      return {};
    }
    mounted_ = at;
    path_ = mounted_ / "here";
    fs::create_directories(path_);
    return path_;
  }

 private:
  static bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
  }

  fs::path path_;
  fs::path mounted_;
};

// A shell command the user would type, with paths the test made (no quotes in them).
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each case as root (false) and as nobody (true).
class SessionWorkspace : public ReplFixture, public ::testing::WithParamInterface<bool> {
 protected:
  OtherFileSystemDir shm;

  void SetUp() override {
    if (GetParam() && !test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    ReplFixture::SetUp();
  }

  // A REPL in `cwd` with `input` piped to it; as nobody, everything the case made is that user's first.
  ProgramResult start_in(const fs::path& cwd, std::string input) {
    ProgramOptions opts;
    opts.cwd = cwd.string();
    opts.stdin_text = std::move(input);
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
    if (GetParam()) {
      EXPECT_EQ(test_support::hand_to_nobody(root.path()), "");
      if (const auto other = shm.path_beside(root.path()); !other.empty()) {
        EXPECT_EQ(test_support::hand_to_nobody(other), "");
      }
      opts.run_as_id = test_support::kNobodyId;
    }
    return run_program({}, opts);
  }

  std::set<std::string> sessions() const {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "sessions", ec)) found.insert(e.path().filename().string());
    return found;
  }

  // The one session a first answered `line` makes in `cwd`, every earlier session removed, its task list
  // written by a task the model made; empty on failure.
  std::string first_session(const fs::path& cwd, const std::string& line) {
    fs::remove_all(home / "sessions");
    server.push(test_support::streamed_tool_call("task_create", R"({"subject":"Write the parser","activeForm":"Writing"})",
                                                 "call_1"));
    server.push(test_support::streamed_text_answer("Noted."));
    const auto r = start_in(cwd, line + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto made = sessions();
    EXPECT_EQ(made.size(), 1u);
    return r.exit_code == 0 && made.size() == 1 ? *made.begin() : std::string();
  }

  // Whether the model was sent `text` in the last chat request.
  bool last_request_carries(const std::string& text) const {
    const auto sent = server.chat_requests();
    return !sent.empty() && sent.back().body.find(text) != std::string::npos;
  }

  // A start in `cwd` that resumes session `id`: it answers, carries `earlier` to the model, and tells
  // `row` when it is not empty, and nothing of a session that cannot go on.
  void expect_resumed(const fs::path& cwd, const std::string& id, const std::string& earlier, const std::string& row) {
    const auto before = sessions().size();
    server.push(test_support::streamed_text_answer("Resumed."));
    const auto r = start_in(cwd, "go on\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Resumed."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[mirvak] resumed latest session"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot continue"), std::string::npos) << r.err;
    if (!row.empty()) {
      EXPECT_NE(r.err.find(row), std::string::npos) << r.err;
    }
    EXPECT_TRUE(last_request_carries(earlier)) << "the session's conversation goes on";
    EXPECT_TRUE(sessions().contains(id));
    EXPECT_EQ(sessions().size(), before);
  }

  // A start in `cwd` that takes no stored session: it answers in a new one and says nothing of `id`.
  void expect_new_session(const fs::path& cwd, const std::string& id, const std::string& not_sent) {
    const auto before = sessions().size();
    server.push(test_support::streamed_text_answer("Fresh."));
    const auto r = start_in(cwd, "hello here\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Fresh."), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("resumed latest session"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(id), std::string::npos) << r.err;
    EXPECT_FALSE(last_request_carries(not_sent)) << "another folder's conversation went to the model";
    EXPECT_EQ(sessions().size(), before + 1);
  }
};

// Cases only an ordinary user meets (root reads and closes any file): run as nobody alone.
class SessionWorkspaceAsNobody : public SessionWorkspace {};

// A folder deleted and a new one made at another path, which the file system gives the deleted folder's
// inode (made again and again until it does, as a user meets it), is another workspace: it starts its own
// session and nothing of the deleted folder's conversation reaches the model. The new folder, moved in turn,
// keeps its own session.
TEST_P(SessionWorkspace, ANewFolderGivenADeletedOnesInodeNeverTakesItsSession) {
  const fs::path projects = root.path() / "projects";
  // Other processes on the machine may take the freed inode first: the user's steps again, a few times.
  std::string id;
  fs::path b;
  for (int round = 0; round < 8 && b.empty(); ++round) {
    fs::remove_all(projects);
    const fs::path a = projects / "a";
    fs::create_directories(a);
    id = first_session(a, "the key in a is 7141");
    ASSERT_FALSE(id.empty());
    const ino_t inode = inode_of(a);
    fs::remove_all(a);
    for (int n = 0; n < 64 && b.empty(); ++n) {
      const fs::path made = projects / ("b" + std::to_string(n));
      fs::create_directory(made);
      if (inode_of(made) == inode) b = made;
    }
  }
  if (b.empty()) GTEST_SKIP() << "this file system gave no new folder the deleted folder's inode";
  const std::string journal = read_file(home / "sessions" / id / "journal.jsonl");

  expect_new_session(b, id, "7141");
  EXPECT_EQ(read_file(home / "sessions" / id / "journal.jsonl"), journal) << "the deleted folder's session is left";

  // The control: the new folder moved elsewhere is followed, its session resumed and the move told.
  const fs::path c = root.path() / "elsewhere";
  fs::rename(b, c);
  auto ids = sessions();
  ids.erase(id);
  ASSERT_EQ(ids.size(), 1u);
  expect_resumed(c, *ids.begin(), "hello here", "[mirvak] this workspace moved from " + b.string() + " to " + c.string());
}

// A workspace made again at its own path (a copy put back, a tar restore, a move to another file system and
// back, a folder made anew) keeps its session, told once in a row; one moved to another file system with a
// link left at its path keeps it too, told as moved. Another workspace never takes it.
TEST_P(SessionWorkspace, AFolderMadeAgainAtItsPathKeepsItsSession) {
  const fs::path other_fs = shm.path_beside(root.path());
  struct Way {
    const char* name;
    std::function<void(const fs::path& ws)> redo;
    bool needs_other_fs = false;
    bool linked = false;
  };
  const std::vector<Way> ways = {
      {"copied with cp -a, removed, put back",
       [](const fs::path& ws) {
         shell("cp -a " + ws.string() + " " + ws.string() + ".bak && rm -rf " + ws.string() + " && mv " + ws.string() +
               ".bak " + ws.string());
       }},
      {"restored from tar in place",
       [](const fs::path& ws) {
         const std::string archive = ws.string() + ".tar";
         shell("tar -C " + ws.parent_path().string() + " -cf " + archive + " " + ws.filename().string() + " && rm -rf " +
               ws.string() + " && tar -C " + ws.parent_path().string() + " -xf " + archive);
       }},
      {"removed and made anew", [](const fs::path& ws) { shell("rm -rf " + ws.string() + " && mkdir " + ws.string()); }},
      {"moved to another file system and back",
       [&](const fs::path& ws) {
         shell("mv " + ws.string() + " " + (other_fs / "ws").string() + " && mv " + (other_fs / "ws").string() + " " +
               ws.string());
       },
       true},
      {"moved to another file system, a link left",
       [&](const fs::path& ws) {
         shell("mv " + ws.string() + " " + (other_fs / "ws").string() + " && ln -s " + (other_fs / "ws").string() + " " +
               ws.string());
       },
       true, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    if (way.needs_other_fs && other_fs.empty()) {
      ADD_FAILURE() << "no second file system here: /dev/shm is on the test's own, and mounting one needs root";
      continue;
    }
    std::error_code ec;
    fs::remove_all(other_fs / "ws", ec);
    if (fs::is_symlink(workspace)) fs::remove(workspace);
    fs::remove_all(workspace);
    fs::create_directories(workspace);
    root.write("ws/notes.txt", "kept\n");
    const std::string path = workspace.string();
    const std::string id = first_session(workspace, "remember the word heron");
    ASSERT_FALSE(id.empty());
    way.redo(workspace);

    const std::string row =
        way.linked ? "[mirvak] this workspace moved from " + path + " to " + (other_fs / "ws").string() + " since latest session " + id
                   : "[mirvak] this workspace at " + path + " is not the folder latest session " + id +
                         " last ran in (it was made again there since); the session goes on here\n";
    expect_resumed(workspace, id, "heron", row);
    // Told once: the session now knows this folder.
    server.push(test_support::streamed_text_answer("Again."));
    const auto next = start_in(workspace, "and again\n");
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.err.find("made again"), std::string::npos) << next.err;
    EXPECT_EQ(next.err.find("moved from"), std::string::npos) << next.err;
    EXPECT_NE(next.err.find("[mirvak] resumed latest session"), std::string::npos) << next.err;

    // The control: a second, different workspace never takes the session.
    const fs::path other = root.path() / "other";
    fs::remove_all(other);
    fs::create_directories(other);
    expect_new_session(other, id, "heron");
  }
}

// A home opened to the group (chmod -R go+rX), a session folder or one of its files opened, locks no start
// out: what is open is closed again, told in a row, and the session goes on; the next start tells nothing.
TEST_P(SessionWorkspace, ASessionFolderOpenedToOthersIsClosedAgainAndTheSessionGoesOn) {
  struct Opening {
    const char* name;
    std::function<void(const fs::path& folder)> open;
  };
  const std::vector<Opening> openings = {
      {"the home, chmod -R go+rX", [&](const fs::path&) { shell("chmod -R go+rX " + home.string()); }},
      {"the session folder", [](const fs::path& folder) { fs::permissions(folder, fs::perms(0755)); }},
      {"the workspace marker", [](const fs::path& folder) { fs::permissions(folder / "workspace", fs::perms(0644)); }},
      {"the task list", [](const fs::path& folder) { fs::permissions(folder / "tasks.json", fs::perms(0640)); }},
      {"the journal", [](const fs::path& folder) { fs::permissions(folder / "journal.jsonl", fs::perms(0604)); }},
  };
  for (const auto& opening : openings) {
    SCOPED_TRACE(opening.name);
    const std::string id = first_session(workspace, "remember the word otter");
    ASSERT_FALSE(id.empty());
    const fs::path folder = home / "sessions" / id;
    ASSERT_TRUE(fs::exists(folder / "tasks.json"));
    // As nobody the files are that user's before they are opened.
    if (GetParam()) {
      ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
    }
    opening.open(folder);

    expect_resumed(workspace, id, "otter",
                   "[mirvak] session folder " + folder.string() +
                       " was open to the group or others; closed again (chmod -R go-rwx " + folder.string() + ")\n");
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
      if (it->is_symlink()) continue;
      EXPECT_EQ(fs::status(it->path()).permissions() & fs::perms(077), fs::perms::none) << it->path();
    }
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms(077), fs::perms::none);

    server.push(test_support::streamed_text_answer("Again."));
    const auto next = start_in(workspace, "and again\n");
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.err.find("closed again"), std::string::npos) << next.err;
    EXPECT_NE(next.err.find("[mirvak] resumed latest session"), std::string::npos) << next.err;
  }
}

// As nobody, an open file of the session that another user owns cannot be closed: the start stops, the
// session left as it is, naming the command that mends it; that command run as typed brings the session back.
TEST_P(SessionWorkspaceAsNobody, AnOpenFileThisUserCannotCloseNamesTheStepThatMendsIt) {
  const std::string id = first_session(workspace, "remember the word lynx");
  ASSERT_FALSE(id.empty());
  const fs::path model = home / "sessions" / id / "model";
  ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
  ASSERT_EQ(::chown(model.c_str(), 0, 0), 0);
  fs::permissions(model, fs::perms(0644));

  ProgramOptions opts;
  opts.cwd = workspace.string();
  opts.stdin_text = "go on\n";
  opts.env_overrides = {{"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}};
  opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
  opts.run_as_id = test_support::kNobodyId;
  const auto r = run_program({}, opts);
  EXPECT_EQ(r.exit_code, 1);
  const std::string step = "sudo chown nobody " + model.string();
  EXPECT_NE(r.err.find("error: latest session " + id + " cannot go on now: " + model.string() +
                       " is open to the group or others and cannot be closed: Operation not permitted; it is left "
                       "as it is, and once " +
                       step + " has run, the next start resumes it"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(sessions(), std::set<std::string>{id});

  // The test is root: the step as typed, without sudo when there is none.
  shell(std::system("command -v sudo >/dev/null 2>&1") == 0 ? step : step.substr(5));
  server.push(test_support::streamed_text_answer("Back."));
  const auto back = run_program({}, opts);
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_NE(back.err.find("[mirvak] resumed latest session"), std::string::npos) << back.err;
  EXPECT_NE(back.err.find("closed again"), std::string::npos) << back.err;
  EXPECT_TRUE(last_request_carries("lynx"));
}

// As nobody, a sessions folder of mode 000 ends the start naming the command that gives it back; that
// command run as typed brings the session back.
TEST_P(SessionWorkspaceAsNobody, ASessionsFolderThisUserMayNotReadNamesTheStepThatMendsIt) {
  const std::string id = first_session(workspace, "remember the word vole");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
  const fs::path sessions_folder = home / "sessions";
  fs::permissions(sessions_folder, fs::perms::none);

  ProgramOptions opts;
  opts.cwd = workspace.string();
  opts.stdin_text = "go on\n";
  opts.env_overrides = {{"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}};
  opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
  opts.run_as_id = test_support::kNobodyId;
  const auto r = run_program({}, opts);
  EXPECT_EQ(r.exit_code, 1);
  const std::string step = "chmod u+rwx " + sessions_folder.string();
  EXPECT_NE(r.err.find("error: read sessions " + sessions_folder.string() + ": Permission denied; " + step +
                       " lets this user read it again\n"),
            std::string::npos)
      << r.err;

  shell(step);
  server.push(test_support::streamed_text_answer("Back."));
  const auto back = run_program({}, opts);
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_NE(back.err.find("[mirvak] resumed latest session"), std::string::npos) << back.err;
  EXPECT_TRUE(last_request_carries("vole"));
}

// As nobody, a home of mode 000 (a user closing their own home too far) ends the start naming the command
// that gives it back, not only the refusal; that command run as typed brings the session back.
TEST_P(SessionWorkspaceAsNobody, AHomeThisUserMayNotReadNamesTheStepThatMendsIt) {
  const std::string id = first_session(workspace, "remember the word stoat");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
  fs::permissions(home, fs::perms::none);

  ProgramOptions opts;
  opts.cwd = workspace.string();
  opts.stdin_text = "go on\n";
  opts.env_overrides = {{"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}};
  opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
  opts.run_as_id = test_support::kNobodyId;
  const auto r = run_program({}, opts);
  EXPECT_EQ(r.exit_code, 1);
  const std::string step = "chmod u+rwx " + home.string();
  EXPECT_NE(r.err.find("Permission denied; " + step + " lets this user read it again\n"), std::string::npos) << r.err;

  shell(step);
  server.push(test_support::streamed_text_answer("Back."));
  const auto back = run_program({}, opts);
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_NE(back.err.find("[mirvak] resumed latest session"), std::string::npos) << back.err;
  EXPECT_TRUE(last_request_carries("stoat"));
}

// A marker or record that the journal or the workspace folder stands for, damaged in any form, is set aside
// (never over one set aside before) and made again, and the session resumes; the next start tells nothing.
TEST_P(SessionWorkspace, ADamagedMarkerOrRecordIsSetAsideAndTheSessionResumes) {
  enum class Form { cut, empty, zeros, junk, folder, fifo, link, deleted };
  struct Case {
    std::string file;
    Form form;
  };
  std::vector<Case> cases;
  for (const char* file : {"workspace", "workspace_identity"}) {
    for (const Form form :
         {Form::cut, Form::empty, Form::zeros, Form::junk, Form::folder, Form::fifo, Form::link, Form::deleted}) {
      cases.push_back({file, form});
    }
  }
  for (const char* file : {"model", "tasks.json"}) {
    for (const Form form : {Form::folder, Form::fifo, Form::link}) cases.push_back({file, form});
  }
  const char* const form_names[] = {"cut", "emptied", "zero-filled", "junk", "a folder", "a FIFO", "a link", "deleted"};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = c.file + " " + form_names[static_cast<int>(c.form)];
    SCOPED_TRACE(name);
    const std::string id = first_session(workspace, "remember the word badger");
    ASSERT_FALSE(id.empty());
    const fs::path folder = home / "sessions" / id;
    const fs::path file = folder / c.file;
    const std::string bytes = read_file(file);
    ASSERT_FALSE(bytes.empty()) << "made by the session's start";
    // Every other case finds one set aside before, which is kept.
    const bool earlier = n++ % 2 == 1;
    if (earlier) root.write(fs::relative(folder / (c.file + ".damaged"), root.path()).string(), "earlier", 0600);
    const fs::path outside = root.path() / ("outside-" + c.file);
    switch (c.form) {
      case Form::cut:
        root.write(fs::relative(file, root.path()).string(), bytes.substr(0, bytes.size() / 2), 0600);
        break;
      case Form::empty:
        root.write(fs::relative(file, root.path()).string(), "", 0600);
        break;
      case Form::zeros:
        root.write(fs::relative(file, root.path()).string(), std::string(bytes.size(), '\0'), 0600);
        break;
      case Form::junk:
        root.write(fs::relative(file, root.path()).string(), "\x8f\x01 junk", 0600);
        break;
      case Form::folder:
        fs::remove(file);
        fs::create_directory(file);
        break;
      case Form::fifo:
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        break;
      case Form::link:
        root.write(fs::relative(outside, root.path()).string(), bytes, 0600);
        fs::remove(file);
        fs::create_symlink(outside, file);
        break;
      case Form::deleted:
        fs::remove(file);
        break;
    }
    const fs::path aside = file.string() + (earlier ? ".damaged.2" : ".damaged");

    // A deleted identity is a session an earlier build made: nothing to tell.
    const bool told = !(c.file == "workspace_identity" && c.form == Form::deleted);
    const std::string tail = c.form == Form::deleted ? "; it is written again\n"
                             : c.file == "tasks.json"
                                 ? "; set aside as " + aside.string() + ", and the task list is rebuilt from the journal\n"
                                 : "; set aside as " + aside.string() + ", and it is written again\n";
    server.push(test_support::streamed_text_answer("Resumed."));
    const auto r = start_in(workspace, "go on\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[mirvak] resumed latest session"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot continue"), std::string::npos) << r.err;
    EXPECT_TRUE(last_request_carries("badger"));
    EXPECT_EQ(sessions(), std::set<std::string>{id});
    const auto at = r.err.find(c.file == "tasks.json" ? "[mirvak] task list: " + file.string() + ": "
                                                      : "[mirvak] " + file.string() + ": ");
    EXPECT_EQ(at != std::string::npos, told) << r.err;
    if (told && at != std::string::npos) {
      EXPECT_TRUE(r.err.substr(at, r.err.find('\n', at) + 1 - at).ends_with(tail)) << r.err;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "made again";
    if (c.file == "workspace") {
      EXPECT_EQ(read_file(file), fs::canonical(workspace).string());
    }
    if (told && c.form != Form::deleted) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << aside;
    }
    if (earlier) {
      EXPECT_EQ(read_file(folder / (c.file + ".damaged")), "earlier");
    }
    if (c.form == Form::link) {
      EXPECT_EQ(read_file(outside), bytes) << "nothing reached the link's target";
    }

    server.push(test_support::streamed_text_answer("Again."));
    const auto next = start_in(workspace, "and again\n");
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.err.find("set aside"), std::string::npos) << next.err;
    EXPECT_EQ(next.err.find("written again"), std::string::npos) << next.err;
    EXPECT_NE(next.err.find("[mirvak] resumed latest session"), std::string::npos) << next.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Users, SessionWorkspace, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Nobody" : "Root"; });
INSTANTIATE_TEST_SUITE_P(User, SessionWorkspaceAsNobody, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("Nobody"); });

}  // namespace
}  // namespace mirvak::e2e
