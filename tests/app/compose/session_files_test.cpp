// The session folder, its metadata files, the contract text and the system prompt.
#include "app/compose/session_files.hpp"

#include "kernel/model/config.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "support/file_state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <vector>
#include <sstream>

namespace mirvak::app {
namespace {

using test_support::TempDir;

using test_support::mode_of;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SessionDir, FreshFolderIsPrivateWhateverTheUmask) {
  TempDir dir;
  for (mode_t mask : {0000, 0022, 0077}) {
    mode_t old = ::umask(mask);
    auto path = dir.path() / ("home" + std::to_string(mask)) / "sessions" / "s1";
    auto r = create_private_session_dir(path);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(mode_of(path), 0700u);
    EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  }
}

TEST(SessionDir, RefusalsLeaveThingsAsTheyWere) {
  TempDir dir;
  auto open = dir.path() / "sessions" / "open";
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0755);
  auto r = create_private_session_dir(open);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session directory " + open.string() + " is group/world accessible");
  EXPECT_EQ(mode_of(open), 0755u);

  auto real = dir.path() / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir.path() / "sessions" / "link");
  r = create_private_session_dir(dir.path() / "sessions" / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session path " + (dir.path() / "sessions" / "link").string() + " is not a real directory");

  // Every session kept elsewhere (another disk) through a link to a folder of the user's serves; a link to
  // anything else does not.
  std::filesystem::create_directory_symlink(real, dir.path() / "linked-sessions");
  ASSERT_TRUE(create_private_session_dir(dir.path() / "linked-sessions" / "s"));
  EXPECT_EQ(mode_of(real / "s"), 0700u);
  std::ofstream(dir.path() / "plain") << "a file\n";
  std::filesystem::create_symlink(dir.path() / "plain", dir.path() / "linked-file");
  r = create_private_session_dir(dir.path() / "linked-file" / "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "session directory parent " + (dir.path() / "linked-file").string() + " is not a real directory");
}

TEST(SessionFile, WritesExactBytesPrivately) {
  TempDir dir;
  auto path = dir.path() / "model";
  ASSERT_TRUE(write_private_session_file(path, "qwen"));
  EXPECT_EQ(read(path), "qwen");
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(write_private_session_file(path, "llama"));
  EXPECT_EQ(read(path), "llama");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left behind";

  // Several files written for one folder sync of the caller's: each is in place at once, the folder
  // sync reports a folder that is not there.
  ASSERT_TRUE(write_private_session_file(dir.path() / "workspace", "/w", FolderSync::caller));
  ASSERT_TRUE(write_private_session_file(dir.path() / "session_kind", "root", FolderSync::caller));
  EXPECT_EQ(read(dir.path() / "workspace"), "/w");
  EXPECT_EQ(mode_of(dir.path() / "session_kind"), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3) << "temporary file left behind";
  EXPECT_TRUE(sync_session_folder(dir.path()));
  auto missing = sync_session_folder(dir.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sync private session metadata directory " + (dir.path() / "gone").string() +
                                           ": " + std::string(std::strerror(ENOENT)));
}

// A write that fails as on a full disk (a file-size limit here) names the file it was writing.
TEST(SessionFile, AFailedWriteNamesItsFile) {
  TempDir dir;
  const auto path = dir.path() / "workspace";
  std::expected<void, Error> written;
  {
    test_support::FileSizeLimit limit(4);
    ASSERT_TRUE(limit.active());
    written = write_private_session_file(path, "/a/workspace/path");
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "persist private session metadata " + path.string() + ": File too large");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "temporary file left behind";
}

TEST(SessionFile, BatchWritesEveryFileOrNone) {
  TempDir dir;
  const std::vector<SessionFileWrite> files{
      {dir.path() / "workspace", "/w"}, {dir.path() / "model", "qwen"}, {dir.path() / "session_kind", "root"}};
  ASSERT_TRUE(write_private_session_files(files));
  for (const auto& file : files) {
    EXPECT_EQ(read(file.path), file.bytes);
    EXPECT_EQ(mode_of(file.path), 0600u);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3) << "temporary file left behind";

  // The second file cannot be written: the batch fails naming it, the first keeps its old bytes and no
  // temporary stays.
  TempDir other;
  auto kept = other.write("workspace", "old", 0600);
  auto open = other.write("model", "x", 0644);
  const std::vector<SessionFileWrite> refused{{kept, "/new"}, {open, "y"}, {other.path() / "session_kind", "root"}};
  auto r = write_private_session_files(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().index, 1u);
  EXPECT_EQ(r.error().message, "session metadata " + open.string() + " is group/world accessible");
  EXPECT_EQ(read(kept), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()), {}), 2) << "temporary file left behind";
}

TEST(SessionFile, RefusesOpenFilesAndLinks) {
  TempDir dir;
  auto open = dir.write("model", "x", 0644);
  auto r = write_private_session_file(open, "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session metadata " + open.string() + " is group/world accessible");
  EXPECT_EQ(read(open), "x");

  auto target = dir.write("target", "keep", 0600);
  std::filesystem::create_symlink(target, dir.path() / "linked");
  r = write_private_session_file(dir.path() / "linked", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session metadata " + (dir.path() / "linked").string() + " is not a regular file");
  EXPECT_EQ(read(target), "keep");
}

TEST(SessionDir, StaleTemporariesOfKilledWritersAreRemovedAndNothingElse) {
  TempDir dir;
  const std::string uuid = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::vector<std::string> stale = {
      ".model." + uuid + ".tmp",
      ".contract.log." + uuid + ".tmp",
      "tasks.json." + uuid + ".tmp",
      ".mobile-session-" + uuid + ".tmp",    // the companion's session metadata
      ".controller-lease-" + uuid + ".tmp",  // and controller lease
  };
  const std::vector<std::string> kept = {
      "journal.jsonl",
      "tasks.json",
      "notes." + uuid + ".tmp",                           // not hidden, not the task list
      "tasks.json-" + uuid + ".tmp",                      // not hidden, and the task list's has a dot
      ".model.0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B.tmp",  // not the canonical form we write
      ".model.0f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5b.tmp",      // not the hyphenated form
      "." + uuid + ".tmp",                                // no file name before the id
      ".model." + uuid + ".tmp.bak",
  };
  for (const auto& name : stale) dir.write(name, "half", 0600);
  for (const auto& name : kept) dir.write(name, "keep", 0600);
  // A folder or a link of a temporary's shape is not ours to remove.
  std::filesystem::create_directory(dir.path() / (".workspace." + uuid + ".tmp"));
  std::filesystem::create_symlink(dir.path() / "journal.jsonl", dir.path() / (".session_kind." + uuid + ".tmp"));

  remove_stale_temporaries(dir.path());

  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read(dir.path() / name), "keep") << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / (".workspace." + uuid + ".tmp")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / (".session_kind." + uuid + ".tmp")));

  remove_stale_temporaries(dir.path() / "missing");  // nothing to list: nothing happens
}

// Sets a file's or folder's modification time this many seconds into the past.
void age(const std::filesystem::path& p, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A kill while a session folder was being made leaves a folder that can never be resumed; the next
// start in that home removes it, but nothing that may belong to a live creation or to a real session.
TEST(AbandonedSessionFolders, OnlyOldJournalLessFoldersOfCreationFilesGo) {
  TempDir root;
  const auto sessions = root.path() / "sessions";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool old;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"markers-only", {"workspace", "model", "session_kind"}, true, true},
      {"markers-and-temporaries", {"workspace", ".model." + uuid + ".tmp", "tasks.json." + uuid + ".tmp"}, true, true},
      {"log-but-no-journal",
       {"workspace", "model", "session_kind", "contract.log", "log.jsonl", "session.lock"},
       true,
       true},
      {"empty", {}, true, true},
      {"fresh", {"workspace", "model"}, false, false},
      {"has-journal", {"workspace", "journal.jsonl"}, true, false},
      {"foreign-file", {"workspace", "notes.txt"}, true, false},
  };
  for (const auto& c : cases) {
    root.write("sessions/" + c.name + "/.keep-folder", "");
    std::filesystem::remove(sessions / c.name / ".keep-folder");
    for (const auto& file : c.files) root.write("sessions/" + c.name + "/" + file, "x", 0600);
  }
  // A session whose journal was removed: its event log goes past the session's start, the one event a
  // creation writes.
  root.write("sessions/journal-removed/workspace", "x", 0600);
  root.write("sessions/journal-removed/log.jsonl", "{\"offset\":1}\n{\"offset\":2}\n", 0600);
  // A blob folder with a blob in it is a session's content, never a creation's.
  root.write("sessions/with-blob/workspace", "x", 0600);
  root.write("sessions/with-blob/content-blobs/ab/cd", "blob", 0600);
  // A phone's session whose first hosting a kill cut short stays (it can be hosted later), but loses the
  // temporaries the kill left; one written just now, or under a held lock, is somebody's write in progress.
  const std::vector<std::string> left_by_kill = {".mobile-session-" + uuid + ".tmp",
                                                 ".controller-lease-" + uuid + ".tmp", ".workspace." + uuid + ".tmp"};
  for (const auto& name : left_by_kill) root.write("sessions/phone/" + name, "half", 0600);
  root.write("sessions/phone/mobile-session.json", "{}", 0600);
  root.write("sessions/phone-writing/mobile-session.json", "{}", 0600);
  root.write("sessions/phone-writing/.workspace." + uuid + ".tmp", "half", 0600);
  root.write("sessions/phone-held/mobile-session.json", "{}", 0600);
  root.write("sessions/phone-held/.workspace." + uuid + ".tmp", "half", 0600);
  root.write("sessions/phone-held/session.lock", "", 0600);
  const int phone_held = ::open((sessions / "phone-held" / "session.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(phone_held, 0);
  ASSERT_EQ(::flock(phone_held, LOCK_EX), 0);
  // The folder being created now is kept whatever it looks like.
  root.write("sessions/this-one/workspace", "x", 0600);
  // A creation that holds its session's lock is live however old its files are.
  root.write("sessions/locked/workspace", "x", 0600);
  root.write("sessions/locked/session.lock", "", 0600);
  const int held = ::open((sessions / "locked" / "session.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sessions)) {
    const bool fresh = entry.path().string().find("/fresh") != std::string::npos;
    if (!fresh && entry.path().filename() != ".workspace." + uuid + ".tmp") age(entry.path(), 600);
  }
  for (const auto& name : left_by_kill) age(sessions / "phone" / name, 600);
  age(sessions / "phone-held" / (".workspace." + uuid + ".tmp"), 600);
  for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
    if (entry.path().filename() != "fresh") age(entry.path(), 600);
  }

  remove_abandoned_session_folders(sessions, sessions / "this-one");

  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(sessions / c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(sessions / "with-blob" / "content-blobs" / "ab" / "cd"));
  EXPECT_TRUE(std::filesystem::exists(sessions / "journal-removed" / "log.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(sessions / "this-one" / "workspace"));
  EXPECT_TRUE(std::filesystem::exists(sessions / "locked" / "workspace"));
  for (const auto& name : left_by_kill) EXPECT_FALSE(std::filesystem::exists(sessions / "phone" / name)) << name;
  EXPECT_EQ(read(sessions / "phone" / "mobile-session.json"), "{}");
  EXPECT_TRUE(std::filesystem::exists(sessions / "phone-writing" / (".workspace." + uuid + ".tmp")));
  EXPECT_TRUE(std::filesystem::exists(sessions / "phone-held" / (".workspace." + uuid + ".tmp")));
  ::close(held);
  ::close(phone_held);
  remove_abandoned_session_folders(root.path() / "missing");  // nothing to list: nothing happens
}

// The event log's first event, the session's start, comes before the journal's first entry: either store
// gone or empty while the other holds what only a session past that point writes is told, naming it.
TEST(MissingSessionStore, AJournalOrEventLogGoneOrEmptyBesideTheOtherIsNamed) {
  struct Case {
    const char* name;
    std::optional<std::string> journal;
    std::optional<std::string> log;
    const char* journal_told;  // "missing" or "empty"; none: nothing told
    const char* log_told;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, nullptr, nullptr},
      {"a creation's start event alone", std::nullopt, "{\"offset\":1}\n", nullptr, nullptr},
      {"a creation's start event torn", std::nullopt, "{\"offs", nullptr, nullptr},
      {"events past the start", std::nullopt, "{\"offset\":1}\n{\"offset\":2}\n", "missing", nullptr},
      {"a torn event past the start", std::nullopt, "{\"offset\":1}\n{\"off", "missing", nullptr},
      {"a first line longer than any start event", std::nullopt, std::string(70000, 'x'), "missing", nullptr},
      {"an empty journal beside events past the start", "", "{\"offset\":1}\n{\"offset\":2}\n", "empty", nullptr},
      {"an empty journal beside a creation's start event", "", "{\"offset\":1}\n", nullptr, nullptr},
      {"entries without a log", "{\"txn_id\":\"a\"}\n", std::nullopt, nullptr, "missing"},
      {"entries beside an empty log", "{\"txn_id\":\"a\"}\n", "", nullptr, "empty"},
      {"an empty journal without a log", "", std::nullopt, nullptr, nullptr},
      {"both empty", "", "", nullptr, nullptr},
      {"both", "{\"txn_id\":\"a\"}\n", "{\"offset\":1}\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.journal) dir.write("journal.jsonl", *c.journal, 0600);
    if (c.log) dir.write("log.jsonl", *c.log, 0600);
    EXPECT_EQ(missing_journal(dir.path()),
              c.journal_told ? std::optional<std::string>((dir.path() / "journal.jsonl").string() + ": " +
                                                          c.journal_told +
                                                          " beside an event log that holds the session's events")
                             : std::nullopt);
    EXPECT_EQ(missing_event_log(dir.path()),
              c.log_told ? std::optional<std::string>((dir.path() / "log.jsonl").string() + ": " + c.log_told +
                                                      " beside a journal that holds entries")
                         : std::nullopt);
  }
}

// What a kill left in a session with a journal goes at any start of the home, as it does in a journal-less
// one: its blob store's pending folders while no put holds the store, its metadata temporaries once old
// while nobody holds the session. A session nothing changed for over a week was swept when it changed
// last, and is not listed again.
TEST(AbandonedSessionFolders, WhatAKillLeftInASessionWithAJournalGoesWhileItIsRecent) {
  TempDir root;
  const auto sessions = root.path() / "sessions";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string pending = "content-blobs/.pending-" + uuid + "/content";
  const std::string temporary = ".model." + uuid + ".tmp";
  for (const char* name : {"recent", "held", "old"}) {
    root.write(std::string("sessions/") + name + "/journal.jsonl", "{}\n", 0600);
    root.write(std::string("sessions/") + name + "/content-blobs/" + std::string(64, 'a') + "/content", "x", 0600);
    root.write(std::string("sessions/") + name + "/" + pending, "half", 0600);
    root.write(std::string("sessions/") + name + "/" + temporary, "half", 0600);
    age(sessions / name / temporary, 600);
  }
  age(sessions / "old" / "content-blobs", 8 * 24 * 3600);
  age(sessions / "old", 8 * 24 * 3600);
  const int held = ::open((sessions / "held" / "content-blobs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);

  remove_abandoned_session_folders(sessions);
  ::close(held);

  EXPECT_FALSE(std::filesystem::exists((sessions / "recent" / pending).parent_path()));
  EXPECT_FALSE(std::filesystem::exists(sessions / "recent" / temporary));
  EXPECT_TRUE(std::filesystem::exists(sessions / "held" / pending)) << "a running put's folder stays";
  EXPECT_FALSE(std::filesystem::exists(sessions / "held" / temporary));
  EXPECT_TRUE(std::filesystem::exists(sessions / "old" / pending));
  EXPECT_TRUE(std::filesystem::exists(sessions / "old" / temporary));
  for (const char* name : {"recent", "held", "old"}) {
    EXPECT_TRUE(std::filesystem::exists(sessions / name / "journal.jsonl")) << name;
    EXPECT_TRUE(std::filesystem::exists(sessions / name / "content-blobs" / std::string(64, 'a'))) << name;
  }
}

// The paths among `watched` whose file was opened since the watch began (inotify), read without waiting.
std::vector<std::string> opened_since(int watch_fd, const std::map<int, std::string>& watched) {
  std::vector<std::string> opened;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watch_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0 && watched.contains(event->wd)) opened.push_back(watched.at(event->wd));
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return opened;
}

// Two processes sharing a home start together: one sweeps while the other has just made its session
// folder and not yet taken its lock. A probe of that lock would hold it for an instant and make the
// other fail as if its session were another's, so the sweep never opens the lock of a folder too new to
// be abandoned, whatever it holds; it probes only a folder with something old enough to go.
TEST(AbandonedSessionFolders, ANewFolderIsNeverProbedSoItsCreatorGetsItsLock) {
  TempDir root;
  const auto sessions = root.path() / "sessions";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Just made by another process, its lock not yet taken: markers only, or a phone's metadata being written.
  root.write("sessions/new-run/workspace", "x", 0600);
  root.write("sessions/new-run/session.lock", "", 0600);
  root.write("sessions/new-phone/mobile-session.json", "{}", 0600);
  root.write("sessions/new-phone/.workspace." + uuid + ".tmp", "half", 0600);
  root.write("sessions/new-phone/session.lock", "", 0600);
  // Left by a kill long ago: old enough to be probed, and its temporary goes.
  root.write("sessions/old-phone/mobile-session.json", "{}", 0600);
  root.write("sessions/old-phone/.workspace." + uuid + ".tmp", "half", 0600);
  root.write("sessions/old-phone/session.lock", "", 0600);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sessions / "old-phone")) age(entry.path(), 600);
  age(sessions / "old-phone", 600);

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  std::map<int, std::string> watched;
  for (const char* folder : {"new-run", "new-phone", "old-phone"}) {
    const int wd = ::inotify_add_watch(watch, (sessions / folder / "session.lock").c_str(), IN_OPEN);
    ASSERT_GE(wd, 0);
    watched[wd] = folder;
  }

  remove_abandoned_session_folders(sessions);

  EXPECT_EQ(opened_since(watch, watched), std::vector<std::string>{"old-phone"});
  ::close(watch);
  EXPECT_TRUE(std::filesystem::exists(sessions / "new-run" / "workspace"));
  EXPECT_TRUE(std::filesystem::exists(sessions / "new-phone" / (".workspace." + uuid + ".tmp")));
  EXPECT_FALSE(std::filesystem::exists(sessions / "old-phone" / (".workspace." + uuid + ".tmp")));
  EXPECT_TRUE(std::filesystem::exists(sessions / "old-phone" / "mobile-session.json"));
}

TEST(Contract, DefaultSettingsGiveThreeLines) {
  auto context = kernel::model::ContextCfg::defaults();
  kernel::model::ToolsCfg tools;
  auto text = contract_text("s-1", &context, &tools);
  EXPECT_EQ(text,
            "[FM-008 contract] session=s-1\n"
            "  context: strategy=success-64k-v1 "
            "strategy_digest=178866bd7a532d36ae7ed44d031d32543802afa7ae96b1752046a312d61a8cea budget_tier=T64k "
            "request_budget_tokens=0 output_reserve_tokens=0 epoch_replacement_target_tokens=0 recency_n=0 "
            "tool_result_cap_chars=0 tool_result_cap_enabled=false context_manager=success_64k\n"
            "  tools: max_input_chars=65536 enforce_cap=true applies_to=[\"write_file\", \"edit_file\"] "
            "tool_args_offload_chars=16384 offload_dir_name=tool_args offload_keep_digest_only=true\n");
  EXPECT_EQ(strategy_digest("custom-v1"), "custom");
  EXPECT_EQ(contract_text("s", nullptr, nullptr), "");
}

TEST(SystemPrompt, AgentsFileLeadsTheBasePrompt) {
  TempDir dir;
  EXPECT_EQ(compose_system_prompt(dir.path(), "BASE"), "BASE");
  dir.write("AGENTS.md", " \n\n  \n");
  EXPECT_EQ(compose_system_prompt(dir.path(), "BASE"), "BASE");
  dir.write("AGENTS.md", "  Use tabs.\n\n\n");
  EXPECT_EQ(compose_system_prompt(dir.path(), "BASE"), "  Use tabs.\n\nBASE");
  dir.write("AGENTS.md", "bad \xff bytes");
  EXPECT_EQ(compose_system_prompt(dir.path(), "BASE"), "BASE");
}

// A session file set aside keeps its kind and bytes under a name beside it; an earlier one is never
// replaced, the next takes the next number.
TEST(SetAsideSessionFile, KeepsEachDamagedFileUnderItsOwnName) {
  TempDir root;
  const auto file = root.write("s1/tasks.json", "first", 0600);
  auto aside = set_aside_session_file(file);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_EQ(*aside, root.path() / "s1/tasks.json.damaged");
  EXPECT_FALSE(std::filesystem::exists(file));
  root.write("s1/tasks.json", "second", 0600);
  aside = set_aside_session_file(file);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_EQ(*aside, root.path() / "s1/tasks.json.damaged.2");
  EXPECT_EQ(test_support::file_text(root.path() / "s1/tasks.json.damaged"), "first");
  EXPECT_EQ(test_support::file_text(root.path() / "s1/tasks.json.damaged.2"), "second");
  std::filesystem::create_directory(file);
  aside = set_aside_session_file(file);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "s1/tasks.json.damaged.3"));
  EXPECT_FALSE(set_aside_session_file(file)) << "nothing there to set aside";
}

// The command that gives a refused read back, typed as it stands: the owner's mode for a file or a folder,
// the path quoted when the shell would split it, and the owner changed for another user's part.
TEST(ReadAccessStep, NamesTheCommandForThePart) {
  TempDir root;
  const auto file = root.write("s1/journal.jsonl", "", 0000);
  EXPECT_EQ(read_access_step(file), "chmod u+rw " + file.string());
  EXPECT_EQ(read_access_step(file.parent_path()), "chmod u+rwx " + file.parent_path().string());
  const auto spaced = root.write("s 1/it's.json", "", 0000);
  EXPECT_EQ(read_access_step(spaced), "chmod u+rw '" + root.path().string() + "/s 1/it'\\''s.json'");
  EXPECT_EQ(read_access_step(root.path() / "none"), std::nullopt);
  if (::geteuid() != 0) GTEST_SKIP() << "a part another user owns needs root to make";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(read_access_step(file), "sudo chown root " + file.string());
}

}  // namespace
}  // namespace mirvak::app
