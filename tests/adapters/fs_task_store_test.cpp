// The task store on real files.
#include "adapters/fs_task_store.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "run_async.hpp"
#include "support/file_size_limit.hpp"
#include "temp_dir.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using kernel::model::TaskItem;
using kernel::model::TaskStoreSchema;
using testing::run_async;
using testing::TempDir;

// Builds a list that agrees with itself: id 1 is taken, so next_id is 2. The times are fixed
// strings, so two calls with one session name give equal lists and equal saved bytes, which the
// tests of unchanged saves rely on.
TaskStoreSchema sample(std::string session) {
  TaskStoreSchema list = TaskStoreSchema::empty(std::move(session));
  list.tasks.push_back(TaskItem{"1", "Write tests", "pending", std::nullopt, "Writing tests",
                                "2025-03-01T09:15:02+00:00", "2025-03-01T09:15:02+00:00"});
  list.next_id = 2;
  return list;
}

TEST(FsTaskStore, NewFolderGivesTheEmptyListAndNoFile) {
  TempDir dir;
  auto store = FsTaskStore::open(dir.path() / "sess-42");
  ASSERT_TRUE(store);
  auto list = run_async((*store)->load());
  ASSERT_TRUE(list);
  // The session name comes from the last part of the folder's path, here sess-42. Loading only
  // reports the empty list; it does not write it to disk.
  EXPECT_EQ(*list, TaskStoreSchema::empty("sess-42"));
  EXPECT_EQ(list->version, 2);
  EXPECT_FALSE(fs::exists((*store)->path()));
}

TEST(FsTaskStore, WhiteSpaceFileIsTheEmptyList) {
  TempDir dir;
  auto store = FsTaskStore::open(dir.path() / "s");
  ASSERT_TRUE(store);
  // The mode is set to 0600 after the write because a load refuses a file open to group or others
  // before its content matters.
  write_text((*store)->path(), "  \n\t");
  ::chmod((*store)->path().c_str(), 0600);
  auto list = run_async((*store)->load());
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(*list, TaskStoreSchema::empty("s"));
}

TEST(FsTaskStore, SaveWritesAPrettyPrivateFileThatReadsBack) {
  TempDir dir;
  auto store = FsTaskStore::open(dir.path() / "s");
  ASSERT_TRUE(store);
  auto list = sample("s");
  ASSERT_TRUE(run_async((*store)->save(list)));
  EXPECT_EQ(mode_of((*store)->path()), 0600u);
  // The text is compared byte for byte: two-space indent, fixed key order and no line end after
  // the last brace. The task's unset field is left out, not written as null.
  EXPECT_EQ(read_text((*store)->path()),
            "{\n"
            "  \"version\": 2,\n"
            "  \"session_id\": \"s\",\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"id\": \"1\",\n"
            "      \"subject\": \"Write tests\",\n"
            "      \"status\": \"pending\",\n"
            "      \"active_form\": \"Writing tests\",\n"
            "      \"created_at\": \"2025-03-01T09:15:02+00:00\",\n"
            "      \"updated_at\": \"2025-03-01T09:15:02+00:00\"\n"
            "    }\n"
            "  ],\n"
            "  \"next_id\": 2\n"
            "}");
  // Served from memory after a save: a change on disk is not seen.
  write_text((*store)->path(), "garbage");
  auto again = run_async((*store)->load());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, list);

  // This save replaces the garbage on disk. The second store has no copy in memory, so its load
  // proves what the file holds.
  ASSERT_TRUE(run_async((*store)->save(list)));
  auto fresh = FsTaskStore::open(dir.path() / "s");
  ASSERT_TRUE(fresh);
  auto read = run_async((*fresh)->load());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, list);

  auto empty = TaskStoreSchema::empty("s");
  ASSERT_TRUE(run_async((*store)->save(empty)));
  // An empty task array stays on one line as [], and numbering starts at 1.
  EXPECT_EQ(read_text((*store)->path()),
            "{\n  \"version\": 2,\n  \"session_id\": \"s\",\n  \"tasks\": [],\n  \"next_id\": 1\n}");
}

// A save whose bytes equal the file's leaves the file alone (same inode, no temporary); a changed
// list, or a file changed behind the store's back, is written again.
TEST(FsTaskStore, SaveRewritesOnlyWhenTheBytesChange) {
  TempDir dir;
  auto store = FsTaskStore::open(dir.path() / "s");
  ASSERT_TRUE(store);
  const fs::path file = (*store)->path();
  // A save that writes puts a new file in place of the old one, so the inode number tells a
  // rewrite from a skipped save even when the text is the same.
  auto inode = [&] {
    struct stat st {};
    // This is EXPECT and not ASSERT because ASSERT returns from the function without a value,
    // which a lambda returning a number does not allow.
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  ASSERT_TRUE(run_async((*store)->save(sample("s"))));
  const std::string first = read_text(file);
  const auto first_inode = inode();
  // Each round builds a new list, so the skip must rest on equal bytes and not on being handed the
  // same object.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_async((*store)->save(sample("s"))));
  EXPECT_EQ(inode(), first_inode);
  EXPECT_EQ(read_text(file), first);
  EXPECT_EQ(names_in(dir.path() / "s"), std::vector<std::string>{"tasks.json"});

  TaskStoreSchema changed = sample("s");
  changed.tasks[0].status = "in_progress";
  ASSERT_TRUE(run_async((*store)->save(changed)));
  EXPECT_NE(inode(), first_inode);
  auto fresh = FsTaskStore::open(dir.path() / "s");
  ASSERT_TRUE(fresh);
  auto read = run_async((*fresh)->load());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, changed);

  // The disk, not the copy in memory, decides: an edited file is put back.
  const std::string expected = read_text(file);
  // The list saved next equals the one in memory. A store that compared only with its own copy
  // would skip the write and leave "edited" on disk.
  write_text(file, "edited");
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(run_async((*store)->save(changed)));
  EXPECT_EQ(read_text(file), expected);

  // The privacy check still runs before an unchanged save is skipped.
  ::chmod(file.c_str(), 0644);
  // List and file match here, so a skip placed before the mode check would report success on a
  // file others can read.
  auto refused = run_async((*store)->save(changed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "io: " + file.string() + " is group/world accessible");
}

TEST(FsTaskStore, GroupReadableFileIsRefusedByLoadAndSave) {
  TempDir dir;
  auto store = FsTaskStore::open(dir.path() / "s");
  ASSERT_TRUE(store);
  write_text((*store)->path(), "");
  ::chmod((*store)->path().c_str(), 0644);
  // Load and save give the same error text, and the file stays empty: the refused save neither
  // repairs the mode, as the journal does, nor writes.
  const std::string text = "io: " + (*store)->path().string() + " is group/world accessible";
  auto list = run_async((*store)->load());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(), text);
  auto saved = run_async((*store)->save(sample("s")));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), text);
  EXPECT_EQ(read_text((*store)->path()), "");
}

TEST(FsTaskStore, SymbolicLinkTargetIsRefused) {
  TempDir dir;
  auto store = FsTaskStore::open(dir.path() / "s");
  ASSERT_TRUE(store);
  // The target is private, so its mode cannot be the reason for the refusal; the link is.
  write_text(dir.path() / "other.json", "");
  ::chmod((dir.path() / "other.json").c_str(), 0600);
  fs::create_symlink(dir.path() / "other.json", (*store)->path());
  auto saved = run_async((*store)->save(sample("s")));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "io: " + (*store)->path().string() + " is not a regular file");
  auto list = run_async((*store)->load());
  ASSERT_FALSE(list);
  // The save names the file as not regular, while the load fails when opening it, so the two
  // messages differ. Only the start of the load's message is checked.
  EXPECT_TRUE(list.error().to_string().starts_with("io: open " + (*store)->path().string() + ": "));
}

TEST(FsTaskStore, UnreadableListIsAParseError) {
  TempDir dir;
  auto store = FsTaskStore::open(dir.path() / "s");
  ASSERT_TRUE(store);
  // This is valid JSON with a required field absent. The load must report it, since answering with
  // the empty list would hide a damaged file.
  write_text((*store)->path(), "{\"version\":2}");
  ::chmod((*store)->path().c_str(), 0600);
  auto list = run_async((*store)->load());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().to_string().starts_with("parse: parse " + (*store)->path().string() +
                                                   ": missing field `session_id`"))
      << list.error().to_string();
}

TEST(FsTaskStore, LeftoverTemporaryFileDoesNotDisturbASave) {
  TempDir dir;
  auto store = FsTaskStore::open(dir.path() / "s");
  ASSERT_TRUE(store);
  // The name has the form of the store's own temporary files, as a crash during a save could leave
  // it. A later save must succeed beside it, and a load must read tasks.json and not this text.
  write_text(dir.path() / "s" / "tasks.json.00000000-0000-4000-8000-000000000000.tmp", "old");
  ASSERT_TRUE(run_async((*store)->save(sample("s"))));
  auto fresh = FsTaskStore::open(dir.path() / "s");
  auto read = run_async((*fresh)->load());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sample("s"));
}

// A save cut short (a full disk) keeps the previous file whole, leaves no temporary file, and the
// store keeps reading what the disk holds.
TEST(FsTaskStore, SaveCutShortKeepsThePreviousListAndNoTemporary) {
  TempDir dir;
  auto store = FsTaskStore::open(dir.path() / "s");
  ASSERT_TRUE(store);
  ASSERT_TRUE(run_async((*store)->save(sample("s"))));
  const std::string before = read_text((*store)->path());
  TaskStoreSchema bigger = sample("s");
  // The long subject alone takes 8192 bytes, far over the limit set below, which is the first
  // file's roughly 300 bytes plus 16.
  bigger.tasks.push_back(TaskItem{"2", std::string(8192, 'y'), "pending", std::nullopt, std::nullopt,
                                  "2025-03-01T09:16:00+00:00", "2025-03-01T09:16:00+00:00"});
  bigger.next_id = 3;
  {
    test_support::FileSizeLimit limit(before.size() + 16);
    // Without a working limit the save would succeed and the test would show nothing about a
    // failed write.
    ASSERT_TRUE(limit.active());
    auto failed = run_async((*store)->save(bigger));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("io: write ")) << failed.error().to_string();
  }
  // The new text goes to a temporary file first, so running out of room there cannot harm
  // tasks.json. The temporary file must then be removed, as the folder listing checks.
  EXPECT_EQ(read_text((*store)->path()), before);
  EXPECT_EQ(names_in(dir.path() / "s"), std::vector<std::string>{"tasks.json"});
  auto held = run_async((*store)->load());
  ASSERT_TRUE(held);
  // The store must not keep the bigger list in memory after the failure, or its loads would show a
  // task that never reached the disk. The fresh store confirms that memory and file agree.
  EXPECT_EQ(*held, sample("s"));
  auto fresh = FsTaskStore::open(dir.path() / "s");
  ASSERT_TRUE(fresh);
  auto read = run_async((*fresh)->load());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *held);
}

}  // namespace
}  // namespace mirvak::adapters
