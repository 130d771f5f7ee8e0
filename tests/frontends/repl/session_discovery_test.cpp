// Which stored session the REPL resumes: folders with their markers and journals on disk.
#include "frontends/repl/session_discovery.hpp"

#include "adapters/session_lock.hpp"
#include "app/compose/workspace_identity.hpp"
#include "audit/hash_chain.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/model/tool_execution.hpp"
#include "support/bounded_call.hpp"
#include "support/completed_call.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

namespace mirvak::frontends::repl {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The event log's first line as a session's creation writes it: the session's start, sealed.
std::string first_event_line() {
  const kernel::model::CoreEvent start{kernel::model::events::SessionStart{"s1", "2026-01-01T00:00:00Z"}};
  return *kernel::json::to_json(audit::seal(1, "2026-01-01T00:00:00Z", start, audit::kGenesisHash)) + "\n";
}

// A session folder "s1" beside its workspace "ws", holding what a session's creation writes before its
// journal: the workspace marker, and the event log with the session's start.
struct StoredSession {
  TempDir root;
  fs::path folder = root.path() / "s1";
  fs::path workspace = root.path() / "ws";

  StoredSession() {
    fs::create_directories(folder);
    fs::create_directories(workspace);
    std::ofstream(folder / "workspace") << workspace.string();
    std::ofstream(folder / "log.jsonl", std::ios::binary) << first_event_line();
  }
};

// The journal of `folder`: an entry of each payload, their ids numbered from 1, and `after_first` (when
// not empty) as the second line.
void write_journal(const fs::path& folder, const std::vector<kernel::model::EntryPayload>& payloads,
                   const std::string& after_first = "") {
  std::ofstream out(folder / "journal.jsonl", std::ios::binary);
  int n = 0;
  for (const auto& payload : payloads) {
    char txn[40];
    std::snprintf(txn, sizeof txn, "00000000-0000-4000-8000-%012d", ++n);
    auto line = kernel::json::to_json(kernel::model::JournalEntryFull{txn, std::nullopt, payload});
    ASSERT_TRUE(line);
    out << *line << "\n";
    if (n == 1 && !after_first.empty()) out << after_first << "\n";
  }
}

// The preparation the engine journals before it runs the call `call_id` of `tool`.
kernel::model::meta::ToolExecutionPrepared prepared_execution(const std::string& call_id, const std::string& tool) {
  return {"00000000-0000-4000-8000-0000000000e1", 1, call_id, tool, std::nullopt, std::nullopt, std::string(64, 'a'),
          std::string(64, 'b'), 10};
}

struct Folder {
  std::string name;
  std::string workspace_marker;     // "" = no marker
  std::optional<std::string> kind;  // the "session_kind" marker
  bool output_json = false;
  std::optional<int> journal_age_seconds;  // none = no journal
};

class LatestSession : public ::testing::Test {
 protected:
  TempDir root;
  fs::path home = root.path() / "home";
  fs::path workspace = root.path() / "ws";

  void SetUp() override { fs::create_directories(workspace); }

  std::string ws() const { return fs::canonical(workspace).string(); }

  void make(const Folder& f) {
    const std::string base = "home/sessions/" + f.name + "/";
    fs::create_directories(home / "sessions" / f.name);
    if (!f.workspace_marker.empty()) root.write(base + "workspace", f.workspace_marker);
    if (f.kind) root.write(base + "session_kind", *f.kind);
    if (f.output_json) root.write(base + "output.json", "{}");
    if (f.journal_age_seconds) {
      auto journal = root.write(base + "journal.jsonl", "");
      fs::last_write_time(journal, fs::file_time_type::clock::now() - std::chrono::seconds(*f.journal_age_seconds));
    }
  }

  std::optional<std::string> latest() {
    auto found = latest_session_for_workspace(home, workspace);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error());
    return found ? *found : std::nullopt;
  }
};

TEST_F(LatestSession, MissingSessionsFolderIsNone) { EXPECT_EQ(latest(), std::nullopt); }

TEST_F(LatestSession, PicksTheNewestRootSessionOfThisWorkspace) {
  struct Case {
    const char* name;
    std::vector<Folder> folders;
    std::optional<std::string> expected;
  };
  const std::string w = ws();
  const std::vector<Case> cases = {
      {"newest journal wins", {{"a", w, "root", false, 50}, {"b", w, "root", false, 10}}, "b"},
      {"trailing line end in markers still matches", {{"a", w + "\n", "root\n", false, 5}}, "a"},
      {"sub-agent never chosen", {{"a", w, "root", false, 50}, {"b", w, "sub-agent", false, 1}}, "a"},
      {"no kind but output.json is not root",
       {{"a", w, std::nullopt, false, 50}, {"b", w, std::nullopt, true, 1}},
       "a"},
      {"another workspace is skipped", {{"a", w, "root", false, 50}, {"b", w + "/other", "root", false, 1}}, "a"},
      {"no journal is skipped", {{"a", w, "root", false, 50}, {"b", w, "root", false, std::nullopt}}, "a"},
      {"no workspace marker is skipped", {{"a", "", "root", false, 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    for (const auto& f : c.folders) make(f);
    EXPECT_EQ(latest(), c.expected) << c.name;
  }
}

// The journal line a session starts with: its start, naming its workspace.
std::string start_line(const std::string& workspace) {
  return *kernel::json::to_json(kernel::model::JournalEntryFull{
             "00000000-0000-4000-8000-000000000001", std::nullopt,
             kernel::model::EntryPayload(kernel::model::JournalMetaFull(kernel::model::meta::SessionStart{1, workspace}))}) +
         "\n";
}

// A session of this workspace whose marker is gone or junk, or whose journal is gone beside an event log
// that holds its events, is still its latest session when it changed last: the resume check then tells
// what is wrong with it rather than another session quietly taking its place.
// A session is the workspace's whose marker names its path, whatever folder stands there now. At another
// path it is this folder's only when its identity tells this folder from a later one given the same inode
// (birth time, generation): a record without them, or one whose fields differ, never is. An identity that
// does not read leaves the marker's path to decide, as for a session an earlier build made.
TEST_F(LatestSession, TheMarkersPathOrTheWholeFolderIdentityDecidesWhoseSessionItIs) {
  const std::string w = ws();
  const auto here = app::workspace_identity_of(w, w);
  ASSERT_TRUE(here);
  const auto other_folder = root.path() / "other";
  fs::create_directories(other_folder);
  const auto other = app::workspace_identity_of(other_folder, w);
  ASSERT_TRUE(other);
  auto moved = *here;
  moved.path = "/gone/old-path";
  auto reborn = moved;
  if (reborn.generation) *reborn.generation += 1;
  if (reborn.birth) reborn.birth->back() = reborn.birth->back() == '1' ? '2' : '1';
  struct Case {
    const char* name;
    std::string marker;
    std::optional<std::string> identity;  // none: no identity file
    bool found;
  };
  std::vector<Case> cases = {
      {"another folder that stood at this path", w, app::workspace_identity_text(*other), true},
      {"this folder on a file system mounted again", w,
       app::workspace_identity_text({here->device + 1, here->inode, here->birth, here->generation, w}), true},
      {"a record with inode alone, naming another path", "/gone/old-path",
       app::workspace_identity_text({here->device, here->inode, std::nullopt, std::nullopt, "/gone/old-path"}), false},
      {"an identity that does not read, the marker naming this path", w, std::string("junk"), true},
      {"an identity that does not read, the marker naming another path", "/gone/old-path", std::string("junk"), false},
      {"no identity, as an earlier build made it", w, std::nullopt, true},
      {"a marker naming another path that leads to this folder", (root.path() / "link").string(), std::nullopt, true},
  };
  fs::create_directory_symlink(workspace, root.path() / "link");
  if (here->birth || here->generation) {
    cases.push_back({"this folder, moved here from another path", "/gone/old-path", app::workspace_identity_text(moved),
                     true});
    cases.push_back({"a later folder given this folder's inode at another path", "/gone/old-path",
                     app::workspace_identity_text(reborn), false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    make({"a", c.marker, "root", false, 5});
    if (c.identity) root.write("home/sessions/a/" + std::string(app::kWorkspaceIdentityFileName), *c.identity);
    EXPECT_EQ(latest(), c.found ? std::optional<std::string>("a") : std::nullopt);
  }
}

// The record as written reads back the same, and one an earlier build wrote (device, inode, path) still
// reads; a record that is cut, empty, zero-filled or junk is damage, and a missing one is none.
TEST(WorkspaceIdentity, ReadsBackWhatIsWrittenAndTellsDamageFromAbsence) {
  TempDir root;
  const auto here = app::workspace_identity_of(root.path(), "/a b/ws");
  ASSERT_TRUE(here);
  const auto file = root.path() / app::kWorkspaceIdentityFileName;
  const auto read = [&] { return app::read_workspace_identity_record(root.path()); };
  ASSERT_TRUE(read());
  EXPECT_EQ(*read(), std::nullopt);
  std::ofstream(file) << app::workspace_identity_text(*here);
  EXPECT_EQ(*read(), here);
  std::ofstream(file, std::ios::trunc) << "5 7 /old/ws\n";
  EXPECT_EQ(*read(), (app::WorkspaceIdentity{5, 7, std::nullopt, std::nullopt, "/old/ws"}));
  const std::string whole = app::workspace_identity_text(
      {5, 7, std::string("1700000000.123456789"), std::uint64_t{42}, "/ws"});
  for (const std::string& damaged : {std::string(), std::string(16, '\0'), std::string("junk"),
                                     whole.substr(0, whole.find("birth=") + 12), std::string("5 7 birth=1.2 /ws")}) {
    SCOPED_TRACE(damaged);
    std::ofstream(file, std::ios::trunc | std::ios::binary) << damaged;
    EXPECT_FALSE(read().has_value());
  }
}

TEST_F(LatestSession, ADamagedSessionOfThisWorkspaceIsStillTheLatest) {
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> damage;  // of folder "b", made as a whole session first
    std::optional<std::string> expected;
  };
  const std::string w = ws();
  const std::vector<Case> cases = {
      {"a junk workspace marker, its journal starting here",
       [&](const std::string& base) { root.write(base + "workspace", "\x01\xff"); }, "b"},
      {"no workspace marker, its journal starting here",
       [&](const std::string& base) { fs::remove(root.path() / (base + "workspace")); }, "b"},
      {"a junk workspace marker, its journal starting elsewhere",
       [&](const std::string& base) {
         root.write(base + "workspace", "junk");
         root.write(base + "journal.jsonl", start_line(w + "/other"));
       },
       "a"},
      {"a junk session kind", [&](const std::string& base) { root.write(base + "session_kind", "\x01"); }, "b"},
      {"a FIFO session kind",
       [&](const std::string& base) {
         fs::remove(root.path() / (base + "session_kind"));
         ASSERT_EQ(::mkfifo((root.path() / (base + "session_kind")).c_str(), 0600), 0);
       },
       "b"},
      {"a FIFO workspace marker, its journal starting here",
       [&](const std::string& base) {
         fs::remove(root.path() / (base + "workspace"));
         ASSERT_EQ(::mkfifo((root.path() / (base + "workspace")).c_str(), 0600), 0);
       },
       "b"},
      {"a linked workspace marker, its journal starting here",
       [&](const std::string& base) {
         fs::rename(root.path() / (base + "workspace"), root.path() / "marker");
         fs::create_symlink(root.path() / "marker", root.path() / (base + "workspace"));
       },
       "b"},
      {"no journal beside an event log past the session's start",
       [&](const std::string& base) {
         fs::remove(root.path() / (base + "journal.jsonl"));
         root.write(base + "log.jsonl", "{\"offset\":1}\n{\"offset\":2}\n");
       },
       "b"},
      {"no journal beside a creation's event log",
       [&](const std::string& base) {
         fs::remove(root.path() / (base + "journal.jsonl"));
         root.write(base + "log.jsonl", "{\"offset\":1}\n");
       },
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    make({"a", w, "root", false, 50});
    make({"b", w, "root", false, std::nullopt});
    root.write("home/sessions/b/journal.jsonl", start_line(w));
    c.damage("home/sessions/b/");
    // A marker read that waits on a FIFO would hang every start; bounded here, it fails the case.
    auto found = test_support::call_within(
        std::chrono::seconds(10), [home = home, workspace = workspace] { return latest_session_for_workspace(home, workspace); },
        [fifos = std::vector<fs::path>{home / "sessions/b/workspace", home / "sessions/b/session_kind"}] {
          for (const auto& fifo : fifos) test_support::release_fifo_reader(fifo);
        });
    ASSERT_TRUE(found) << "the search waited on a marker";
    ASSERT_TRUE(found->has_value()) << found->error();
    EXPECT_EQ(**found, c.expected);
  }
}

TEST_F(LatestSession, WorkspaceReachedThroughASymbolicLinkIsMadeCanonical) {
  make({"a", ws(), "root", false, 1});
  const fs::path link = root.path() / "link";
  fs::create_directory_symlink(workspace, link);
  auto found = latest_session_for_workspace(home, link);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::optional<std::string>("a"));
}

// A file where the sessions folder goes names the move that gets past it, keeping the file.
TEST_F(LatestSession, UnreadableSessionsFolderIsAnError) {
  fs::create_directories(home);
  root.write("home/sessions", "not a folder");
  auto found = latest_session_for_workspace(home, workspace);
  ASSERT_FALSE(found.has_value());
  const std::string sessions = (home / "sessions").string();
  EXPECT_EQ(found.error(), "sessions folder " + sessions + " is no folder (a regular file); once `mv " + sessions +
                               " " + sessions + ".aside` has moved it aside, the next start makes it again");
}

// The stored history as every request would carry it, once reopening has answered the calls a stop cut
// off before they started: a broken tool exchange refuses the session, a whole one does not, a call
// that never started is no reason to refuse it, a call whose execution was prepared is, and a steer an
// earlier build journaled between a call and its result is placed after the result when the journal is
// read, so that session goes on. A journal line that does not read refuses it with the file and line.
TEST(ResumeBlocker, RefusesWhatReopeningCannotMend) {
  using kernel::model::EntryPayload;
  using kernel::model::InteractionFact;
  using kernel::model::Message;
  const kernel::model::ToolCall call{"c1", "function", {"bash", "{}"}};
  const auto message = [](Message m) { return EntryPayload(std::move(m)); };
  const auto fact = [](InteractionFact f) { return EntryPayload(std::move(f)); };
  const auto prepared = prepared_execution("c1", "bash");
  struct Case {
    const char* name;
    std::vector<EntryPayload> payloads;
    std::optional<std::string> blocker;
    std::string junk_line = {};  // written as the second line
  };
  const std::vector<Case> cases = {
      {"a whole exchange",
       {message(Message::user("go")), message(Message::assistant("", {call})),
        message(Message::tool("c1", "bash", "ok"))},
       std::nullopt},
      {"a user message between a call and its result",
       {message(Message::user("go")), message(Message::assistant("", {call})), message(Message::user("sneaked in")),
        message(Message::tool("c1", "bash", "ok"))},
       "malformed tool protocol in its history: incomplete tool exchange at message 1"},
      {"a call that never started",
       {message(Message::user("go")), message(Message::assistant("", {call}))},
       std::nullopt},
      {"a call whose execution was prepared",
       {message(Message::user("go")), message(Message::assistant("", {call})),
        EntryPayload(kernel::model::JournalMetaFull(prepared))},
       "tool outcome unknown for c1 (bash) requires explicit reconciliation"},
      {"a steer accepted while the call ran",
       {message(Message::user("go")), message(Message::assistant("", {call})),
        fact(kernel::model::TurnSteerAccepted{"s1", 0, "only unit tests", 1}),
        message(Message::tool("c1", "bash", "ok")), fact(kernel::model::TurnSteerApplied{"s1", 1, 1})},
       std::nullopt},
      {"a junk line inside the journal",
       {message(Message::user("go")), message(Message::assistant("done", {}))},
       "{folder}/journal.jsonl: journal line 2: ",
       "{\"not\": \"an entry\"}"},
  };
  for (const auto& c : cases) {
    const StoredSession stored;
    const fs::path& folder = stored.folder;
    write_journal(folder, c.payloads, c.junk_line);
    const std::string before = test_support::file_text(folder / "journal.jsonl");
    const auto blocker = resume_blocker(folder, "s1", /*companion=*/false);
    if (!c.junk_line.empty()) {
      ASSERT_TRUE(blocker.has_value()) << c.name;
      const std::string prefix = folder.string() + c.blocker->substr(std::string_view("{folder}").size());
      EXPECT_TRUE(blocker->starts_with(prefix)) << *blocker;
    } else {
      EXPECT_EQ(blocker, c.blocker) << c.name;
    }
    EXPECT_EQ(test_support::file_text(folder / "journal.jsonl"), before) << c.name;
    EXPECT_FALSE(fs::exists(folder / "tasks.json")) << c.name;
  }
}

// A companion's receipts are read back when it attaches: a damaged line inside them refuses the session
// with the file and line, a torn last line is set aside, and without a companion they are not read.
TEST(ResumeBlocker, ReadsTheCompanionReceiptsWhenACompanionIsConfigured) {
  using kernel::model::Message;
  const StoredSession stored;
  const fs::path& folder = stored.folder;
  const TempDir& root = stored.root;
  {
    std::ofstream out(folder / "journal.jsonl", std::ios::binary);
    auto line = kernel::json::to_json(kernel::model::JournalEntryFull{
        "00000000-0000-4000-8000-000000000001", std::nullopt, kernel::model::EntryPayload(Message::user("go"))});
    out << *line << "\n";
  }
  const std::string committed = R"({"kind":"committed","command_id":"c1","txn_id":"t1","seq":1})";
  root.write("s1/companion-receipts.jsonl", committed + "\n" + committed.substr(0, 20));
  EXPECT_EQ(resume_blocker(folder, "s1", /*companion=*/true), std::nullopt);

  root.write("s1/companion-receipts.jsonl", committed + "\nnot json\n" + committed + "\n");
  const auto blocker = resume_blocker(folder, "s1", /*companion=*/true);
  ASSERT_TRUE(blocker.has_value());
  EXPECT_TRUE(blocker->starts_with("parse " + (folder / "companion-receipts.jsonl").string() + " line 2: "))
      << *blocker;
  EXPECT_EQ(resume_blocker(folder, "s1", /*companion=*/false), std::nullopt);
}

// The resume check reads the session once, as reopening makes it, and the REPL goes on from that reading:
// it equals a second reading of the same records (the two readings of the past), and it is taken only
// while the journal and the task list are unchanged.
TEST(ResumeCheck, KeepsTheSessionItReadWhileItsRecordsStayUnchanged) {
  using kernel::model::EntryPayload;
  using kernel::model::Message;
  const kernel::model::ToolCall started{"c1", "function", {"task_create", R"({"subject":"ship it"})"}};
  const kernel::model::ToolCall cut_off{"c2", "function", {"bash", "{}"}};
  auto created = test_support::completed_call("c1", "task_create", nlohmann::json{{"subject", "ship it"}}, "created",
                                              /*turn=*/1, /*ts=*/20);
  const std::vector<EntryPayload> payloads = {
      EntryPayload(Message::user("go")), EntryPayload(Message::assistant("", {started})), std::move(created[0]),
      std::move(created[1]), EntryPayload(Message::tool("c1", "task_create", "created")),
      EntryPayload(Message::assistant("next", {cut_off}))};

  const StoredSession stored;
  const fs::path& folder = stored.folder;
  const fs::path& workspace = stored.workspace;
  const TempDir& root = stored.root;
  write_journal(folder, payloads);
  auto checked = check_resume(folder, "s1", workspace, /*companion=*/false);
  ASSERT_EQ(checked.blocker, std::nullopt);
  ASSERT_TRUE(checked.reopened.has_value());
  auto again = app::read_stored_session(folder, "s1", workspace);
  ASSERT_TRUE(again) << again.error().to_string();

  const auto& kept = *checked.reopened;
  EXPECT_EQ(kept.session.workspace(), workspace);
  EXPECT_EQ(kept.session.snapshot_messages(), again->session.snapshot_messages());
  // The history names its entries by journal id; the repair's id is new at each reading.
  auto history = kept.session.snapshot_context_history().history;
  auto history_again = again->session.snapshot_context_history().history;
  ASSERT_EQ(history.size(), history_again.size());
  ASSERT_FALSE(history.empty());
  history.pop_back();
  history_again.pop_back();
  EXPECT_EQ(history, history_again);
  EXPECT_EQ(kept.session.totals(), again->session.totals());
  EXPECT_EQ(kept.session.task_store(), again->session.task_store());
  EXPECT_EQ(kept.session.task_store().tasks.size(), 1u);
  EXPECT_EQ(kept.stored_entries, 6u);
  EXPECT_EQ(kept.tasks, again->tasks);
  EXPECT_TRUE(kept.tasks_stale);
  ASSERT_EQ(kept.repairs.size(), 1u) << "the call a stop cut off is answered";
  EXPECT_EQ(kept.repairs.size(), again->repairs.size());
  EXPECT_FALSE(fs::exists(folder / "tasks.json")) << "the check writes nothing";

  EXPECT_TRUE(app::stored_session_unchanged(kept, folder));
  const std::string journal = test_support::file_text(folder / "journal.jsonl");
  std::ofstream(folder / "journal.jsonl", std::ios::binary | std::ios::app)
      << *kernel::json::to_json(kernel::model::JournalEntryFull{"00000000-0000-4000-8000-000000000099", std::nullopt,
                                                                EntryPayload(Message::user("another REPL"))})
      << "\n";
  EXPECT_FALSE(app::stored_session_unchanged(kept, folder)) << "an entry appended since";
  std::ofstream(folder / "journal.jsonl", std::ios::binary | std::ios::trunc) << journal;
  checked.lock.reset();  // the session's lock, which the first check holds
  auto reread = check_resume(folder, "s1", workspace, /*companion=*/false);
  ASSERT_TRUE(reread.reopened.has_value());
  EXPECT_TRUE(app::stored_session_unchanged(*reread.reopened, folder));
  root.write("s1/tasks.json", "{}", 0600);
  EXPECT_FALSE(app::stored_session_unchanged(*reread.reopened, folder)) << "a task list written since";
}

// The check takes the session's lock before it reads anything and hands it on with a session that can
// continue: nobody else can open the session between the check and the REPL's opening of it, and a
// session someone else holds is never read.
TEST(ResumeCheck, HoldsTheSessionsLockFromTheCheckOn) {
  const StoredSession stored;
  const fs::path& folder = stored.folder;
  const fs::path& workspace = stored.workspace;
  std::ofstream(folder / "journal.jsonl", std::ios::binary)
      << *kernel::json::to_json(kernel::model::JournalEntryFull{"00000000-0000-4000-8000-000000000001", std::nullopt,
                                                                kernel::model::EntryPayload(
                                                                    kernel::model::Message::user("go"))})
      << "\n";

  auto checked = check_resume(folder, "s1", workspace, /*companion=*/false);
  ASSERT_EQ(checked.blocker, std::nullopt);
  ASSERT_EQ(checked.unavailable, std::nullopt);
  ASSERT_TRUE(checked.reopened.has_value());
  ASSERT_TRUE(checked.lock.has_value()) << "a session without a lock file gets one";
  EXPECT_FALSE(adapters::lock_file_now(folder / "session.lock", /*exclusive=*/true).has_value());

  auto beside = check_resume(folder, "s1", workspace, /*companion=*/false);
  EXPECT_EQ(beside.unavailable, std::optional<std::string>("contended"));
  EXPECT_EQ(beside.blocker, std::nullopt);
  EXPECT_FALSE(beside.reopened.has_value()) << "a held session is not read";
  EXPECT_FALSE(beside.lock.has_value());
  EXPECT_EQ(resume_blocker(folder, "s1", /*companion=*/false), std::nullopt);

  checked.lock.reset();
  EXPECT_TRUE(adapters::lock_file_now(folder / "session.lock", /*exclusive=*/true).has_value());
}

// Damage made to a session folder, the file it leaves damaged, and what the resume check says of it.
struct SessionFileDamage {
  const char* name;
  std::function<void(const fs::path& folder)> damage;
  std::string file;
  std::string what;
};

// A session kind that is junk, or a journal or event log gone beside the other, stops the session with
// the file named and what is wrong with it; nothing of it changes and it is not held.
TEST(ResumeCheck, NamesAMarkerOrStoreThatIsGoneOrJunk) {
  const std::vector<SessionFileDamage> cases = {
      {"a junk session kind", [](const fs::path& f) { std::ofstream(f / "session_kind") << "rooot"; },
       "session_kind", "holds no session kind"},
      {"no journal beside an event log past the start",
       [](const fs::path& f) {
         fs::remove(f / "journal.jsonl");
         std::ofstream(f / "log.jsonl") << "{\"offset\":1}\n{\"offset\":2}\n";
       },
       "journal.jsonl", "missing beside an event log that holds the session's events"},
      {"no event log beside a journal with entries", [](const fs::path& f) { fs::remove(f / "log.jsonl"); },
       "log.jsonl", "missing beside a journal that holds entries"},
      {"an empty journal beside an event log past the start",
       [](const fs::path& f) {
         std::ofstream(f / "journal.jsonl", std::ios::trunc);
         std::ofstream(f / "log.jsonl") << "{\"offset\":1}\n{\"offset\":2}\n";
       },
       "journal.jsonl", "empty beside an event log that holds the session's events"},
      {"an empty event log beside a journal with entries",
       [](const fs::path& f) { std::ofstream(f / "log.jsonl", std::ios::trunc); }, "log.jsonl",
       "empty beside a journal that holds entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredSession stored;
    const fs::path& folder = stored.folder;
    const fs::path& workspace = stored.workspace;
    std::ofstream(folder / "session_kind") << "root";
    std::ofstream(folder / "journal.jsonl") << start_line(workspace.string());
    c.damage(folder);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(folder)) before[e.path().filename()] = test_support::file_text(e.path());

    auto checked = check_resume(folder, "s1", workspace, /*companion=*/false);
    EXPECT_EQ(checked.blocker, (folder / c.file).string() + ": " + c.what);
    EXPECT_FALSE(checked.reopened.has_value());
    EXPECT_FALSE(checked.lock.has_value());
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(folder)) after[e.path().filename()] = test_support::file_text(e.path());
    EXPECT_EQ(after, before);
  }
}

// A session file standing as something else (a FIFO, a link, a folder) is told by its path and kind at
// once, never waited on nor followed: the session kind, the contract, the stores. The session is left as it is and not held.
TEST(ResumeCheck, NamesAFileOfAnotherKindWithoutWaitingOnIt) {
  const auto fifo = [](const char* name) {
    return [name](const fs::path& f) {
      fs::remove(f / name);
      ASSERT_EQ(::mkfifo((f / name).c_str(), 0600), 0);
    };
  };
  const auto link = [](const char* name) {
    return [name](const fs::path& f) {
      fs::rename(f / name, f.parent_path() / (std::string(name) + ".moved"));
      fs::create_symlink(f.parent_path() / (std::string(name) + ".moved"), f / name);
    };
  };
  const auto folder_in_place = [](const char* name) {
    return [name](const fs::path& f) {
      fs::remove(f / name);
      fs::create_directory(f / name);
    };
  };
  const std::vector<SessionFileDamage> cases = {
      {"a FIFO session kind", fifo("session_kind"), "session_kind", "not a regular file (a FIFO)"},
      {"a linked session kind", link("session_kind"), "session_kind", "not a regular file (a symbolic link)"},
      {"a linked contract", link("contract.log"), "contract.log", "not a regular file (a symbolic link)"},
      {"a folder for the contract", folder_in_place("contract.log"), "contract.log", "Is a directory"},
      {"a linked blob store", link("content-blobs"), "content-blobs", "not a folder (a symbolic link)"},
      {"a FIFO event log", fifo("log.jsonl"), "log.jsonl", "io: not a regular file (a FIFO)"},
      {"a linked event log", link("log.jsonl"), "log.jsonl", "io: not a regular file (a symbolic link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredSession stored;
    const fs::path folder = stored.folder;
    const fs::path workspace = stored.workspace;
    std::ofstream(folder / "session_kind") << "root";
    std::ofstream(folder / "model") << "test-model";
    std::ofstream(folder / "contract.log") << "[contract]\n";
    fs::create_directory(folder / "content-blobs");
    std::ofstream(folder / "journal.jsonl") << start_line(workspace.string());
    c.damage(folder);
    const fs::path damaged = folder / c.file;
    auto returned = test_support::call_within(
        std::chrono::seconds(10), [folder, workspace] { return check_resume(folder, "s1", workspace, false); },
        [damaged] { test_support::release_fifo_reader(damaged); });
    ASSERT_TRUE(returned) << "the check waited on " << damaged;
    // A session kind that does not read is told in the words of a read of it.
    EXPECT_EQ(returned->blocker,
              (c.file == "session_kind" ? "read session kind " : "") + damaged.string() + ": " + c.what);
    EXPECT_FALSE(returned->reopened.has_value());
    EXPECT_FALSE(returned->lock.has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(damaged.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << "left as it is";
  }
  // A task list in another kind's place holds no list: the journal's list takes its place once the session
  // opens, the FIFO set aside then.
  const StoredSession stored;
  std::ofstream(stored.folder / "journal.jsonl") << start_line(stored.workspace.string());
  ASSERT_EQ(::mkfifo((stored.folder / "tasks.json").c_str(), 0600), 0);
  auto returned = test_support::call_within(
      std::chrono::seconds(10),
      [folder = stored.folder, workspace = stored.workspace] { return check_resume(folder, "s1", workspace, false); },
      [fifo = stored.folder / "tasks.json"] { test_support::release_fifo_reader(fifo); });
  ASSERT_TRUE(returned) << "the check waited on the task list";
  EXPECT_EQ(returned->blocker, std::nullopt);
  ASSERT_TRUE(returned->reopened.has_value());
  EXPECT_EQ(returned->reopened->task_list_damage,
            "task list: " + (stored.folder / "tasks.json").string() + ": not a regular file (a FIFO)");
  EXPECT_TRUE(returned->reopened->tasks_stale);
}

// A marker or record the journal or the workspace folder stands for, damaged in any form, is set aside
// (never over one set aside before) or told gone, and the session goes on: each is written again when it
// opens. Nothing waits on a FIFO in its place, nor reaches a link's target.
TEST(ResumeCheck, SetsAsideAMarkerTheJournalOrFolderStandsForAndGoesOn) {
  const auto write = [](const char* name, std::string bytes) {
    return [name, bytes](const fs::path& f) { std::ofstream(f / name, std::ios::trunc | std::ios::binary) << bytes; };
  };
  const auto fifo = [](const char* name) {
    return [name](const fs::path& f) {
      fs::remove(f / name);
      ASSERT_EQ(::mkfifo((f / name).c_str(), 0600), 0);
    };
  };
  const auto link = [](const char* name) {
    return [name](const fs::path& f) {
      fs::rename(f / name, f.parent_path() / (std::string(name) + ".moved"));
      fs::create_symlink(f.parent_path() / (std::string(name) + ".moved"), f / name);
    };
  };
  const auto folder_in_place = [](const char* name) {
    return [name](const fs::path& f) {
      fs::remove(f / name);
      fs::create_directory(f / name);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> damage;
    std::string file;
    std::string what;
    bool gone = false;
  };
  const std::vector<Case> cases = {
      {"no workspace marker", [](const fs::path& f) { fs::remove(f / "workspace"); }, "workspace", "missing", true},
      {"a junk workspace marker", write("workspace", "\x01junk"), "workspace", "holds no workspace path"},
      {"a relative workspace marker", write("workspace", "ws"), "workspace", "holds no workspace path"},
      {"an emptied workspace marker", write("workspace", ""), "workspace", "empty"},
      {"a zero-filled workspace marker", write("workspace", std::string(12, '\0')), "workspace", "zero-filled"},
      {"a FIFO workspace marker", fifo("workspace"), "workspace", "not a regular file (a FIFO)"},
      {"a linked workspace marker", link("workspace"), "workspace", "not a regular file (a symbolic link)"},
      {"a folder for the workspace marker", folder_in_place("workspace"), "workspace", "Is a directory"},
      {"a folder for the model marker", folder_in_place("model"), "model", "Is a directory"},
      {"a FIFO model marker", fifo("model"), "model", "not a regular file (a FIFO)"},
      {"a linked model marker", link("model"), "model", "not a regular file (a symbolic link)"},
      {"a junk folder identity", write("workspace_identity", "junk"), "workspace_identity", "holds no folder identity"},
      {"an emptied folder identity", write("workspace_identity", ""), "workspace_identity", "empty"},
      {"a FIFO folder identity", fifo("workspace_identity"), "workspace_identity", "not a regular file (a FIFO)"},
      {"a folder for the folder identity", folder_in_place("workspace_identity"), "workspace_identity",
       "Is a directory"},
  };
  for (const bool earlier_aside : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (earlier_aside ? ", one set aside before" : ""));
      const StoredSession stored;
      const fs::path folder = stored.folder;
      const fs::path workspace = stored.workspace;
      std::ofstream(folder / "session_kind") << "root";
      std::ofstream(folder / "model") << "test-model";
      std::ofstream(folder / "workspace_identity") << "1 2 " << workspace.string();
      std::ofstream(folder / "journal.jsonl") << start_line(workspace.string());
      if (earlier_aside) std::ofstream(folder / (c.file + ".damaged")) << "kept";
      c.damage(folder);
      const fs::path damaged = folder / c.file;
      auto returned = test_support::call_within(
          std::chrono::seconds(10), [folder, workspace] { return check_resume(folder, "s1", workspace, false); },
          [damaged] { test_support::release_fifo_reader(damaged); });
      ASSERT_TRUE(returned) << "the check waited on " << damaged;
      EXPECT_EQ(returned->blocker, std::nullopt);
      EXPECT_TRUE(returned->reopened.has_value());
      const fs::path aside = damaged.string() + (earlier_aside ? ".damaged.2" : ".damaged");
      const std::string told = damaged.string() + ": " + c.what +
                               (c.gone ? "; it is written again" : "; set aside as " + aside.string() + ", and it is written again");
      EXPECT_NE(std::find(returned->set_aside.begin(), returned->set_aside.end(), told), returned->set_aside.end())
          << ::testing::PrintToString(returned->set_aside);
      EXPECT_FALSE(fs::exists(fs::symlink_status(damaged)));
      EXPECT_EQ(fs::exists(fs::symlink_status(aside)), !c.gone);
      if (earlier_aside) {
        EXPECT_EQ(test_support::file_text(folder / (c.file + ".damaged")), "kept");
      }
    }
  }
}

// A kill while a write_file call replaced its file (between the link of its temporary and the rename)
// or while a tool's output was stored as a blob leaves the call's outcome unknown: the session cannot go
// on, but the temporary the journal leads to and the pending blob folder go when it is checked. A
// temporary of a file the journal does not name stays.
TEST(ResumeCheck, WhatAKillLeftHalfMadeGoesThoughTheSessionCannotContinue) {
  using kernel::model::EntryPayload;
  using kernel::model::Message;
  const kernel::model::ToolCall call{
      "c1", "function", {"write_file", R"({"path":"notes/out.txt","content":"new"})"}};
  const StoredSession stored;
  const fs::path& folder = stored.folder;
  const fs::path& workspace = stored.workspace;
  const TempDir& root = stored.root;
  fs::create_directories(workspace / "notes");
  write_journal(folder, {EntryPayload(Message::user("go")), EntryPayload(Message::assistant("", {call})),
                         EntryPayload(kernel::model::JournalMetaFull(prepared_execution("c1", "write_file")))});
  root.write("ws/notes/out.txt", "old");
  root.write("ws/notes/out.txt.0123456789abcdef.mirvak-tmp", "new");
  root.write("ws/notes/other.txt.0123456789abcdef.mirvak-tmp", "not the journal's");
  root.write("s1/content-blobs/.pending-00000000-0000-4000-8000-000000000001/content", "half");

  auto checked = check_resume(folder, "s1", workspace, /*companion=*/false);
  EXPECT_EQ(checked.blocker, "tool outcome unknown for c1 (write_file) requires explicit reconciliation");
  // The blocker names the call by its id; the start's row names what it did.
  EXPECT_EQ(checked.unknown_call, "write_file path=\"notes/out.txt\"");
  EXPECT_FALSE(fs::exists(workspace / "notes" / "out.txt.0123456789abcdef.mirvak-tmp"));
  EXPECT_EQ(test_support::file_text(workspace / "notes" / "out.txt"), "old");
  EXPECT_TRUE(fs::exists(workspace / "notes" / "other.txt.0123456789abcdef.mirvak-tmp"));
  EXPECT_TRUE(fs::is_empty(folder / "content-blobs"));
}

// An event log that does not verify stops the session as a journal that does not read does; a torn last
// line, even one cut inside a character, does not.
TEST(ResumeCheck, NamesTheEventLogAndLineThatDoNotVerify) {
  const StoredSession stored;
  const fs::path& folder = stored.folder;
  const fs::path& workspace = stored.workspace;
  const TempDir& root = stored.root;
  std::ofstream(folder / "journal.jsonl", std::ios::binary)
      << *kernel::json::to_json(kernel::model::JournalEntryFull{"00000000-0000-4000-8000-000000000001", std::nullopt,
                                                                kernel::model::EntryPayload(
                                                                    kernel::model::Message::user("go"))})
      << "\n";
  root.write("s1/log.jsonl", "{\"not\": \"an envelope\"}\n", 0600);
  auto checked = check_resume(folder, "s1", workspace, /*companion=*/false);
  ASSERT_TRUE(checked.blocker.has_value());
  EXPECT_TRUE(checked.blocker->starts_with((folder / "log.jsonl").string() + ": chain broken at line 1: malformed "))
      << *checked.blocker;
  EXPECT_FALSE(checked.lock.has_value()) << "a session that cannot continue is not held";

  root.write("s1/log.jsonl", "{\"offset\":1,\"ts\":\"\xE2\x9C", 0600);
  checked = check_resume(folder, "s1", workspace, /*companion=*/false);
  EXPECT_EQ(checked.blocker, std::nullopt);
  EXPECT_TRUE(checked.reopened.has_value());
}

}  // namespace
}  // namespace mirvak::frontends::repl
