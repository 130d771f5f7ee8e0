// The message journal on real files.
#include "adapters/fs_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "run_async.hpp"
#include "support/file_size_limit.hpp"
#include "temp_dir.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using kernel::model::Message;
using kernel::ports::JournalStoreError;
using testing::run_async;
using testing::TempDir;

// Opening makes the folder with mode 0700 but no journal file, so exists() stays false until the
// first append. Each append then adds one JSON object and a line end, in call order.
TEST(FsJournal, AppendsPrivateLinesAndLoadsThem) {
  TempDir dir;
  auto journal = FsJournal::open(dir.path() / "s");
  ASSERT_TRUE(journal);
  EXPECT_EQ(mode_of(dir.path() / "s"), 0700u);
  EXPECT_FALSE(run_async((*journal)->exists()));
  // A journal with no file loads as zero messages, not as an error. FsWal::load_entries differs
  // here: it fails when its file is missing.
  auto empty = run_async((*journal)->load());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(run_async((*journal)->append(Message::user("hi"))));
  ASSERT_TRUE(run_async((*journal)->append(Message::system("sys"))));
  EXPECT_TRUE(run_async((*journal)->exists()));
  EXPECT_EQ(mode_of((*journal)->path()), 0600u);
  EXPECT_EQ(read_text((*journal)->path()),
            "{\"role\":\"user\",\"content\":\"hi\"}\n{\"role\":\"system\",\"content\":\"sys\"}\n");
  auto loaded = run_async((*journal)->load());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], Message::user("hi"));
}

TEST(FsJournal, ExistingLooseModeIsRepairedOnAppend) {
  TempDir dir;
  auto journal = FsJournal::open(dir.path());
  ASSERT_TRUE(journal);
  // The file is made before the first append, so the mode must be corrected on an existing file
  // and not just chosen at creation. The journal repairs 0644 to 0600, where the task store
  // refuses such a file.
  write_text((*journal)->path(), "");
  ::chmod((*journal)->path().c_str(), 0644);
  ASSERT_TRUE(run_async((*journal)->append(Message::user("x"))));
  EXPECT_EQ(mode_of((*journal)->path()), 0600u);
}

TEST(FsJournal, MalformedLineIsReportedWithItsNumber) {
  TempDir dir;
  auto journal = FsJournal::open(dir.path());
  ASSERT_TRUE(journal);
  write_text((*journal)->path(),
             "{\"role\":\"user\",\"content\":\"a\"}\n\n  \r\n{\"content\":\"x\"}\n{\"role\":\"user\"}\n");
  auto loaded = run_async((*journal)->load());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, JournalStoreError::Kind::MalformedLine);
  EXPECT_EQ(loaded.error().line, 4u);
  EXPECT_TRUE(loaded.error().to_string().starts_with("malformed line 4: missing field `role`"))
      << loaded.error().to_string();
}

TEST(FsJournal, TornLastLineIsSetAsideAndTheNextAppendStartsClean) {
  TempDir dir;
  auto journal = FsJournal::open(dir.path());
  ASSERT_TRUE(journal);
  ASSERT_TRUE(run_async((*journal)->append(Message::user("one"))));
  ASSERT_TRUE(run_async((*journal)->append(Message::user("two"))));
  // A crash in the middle of the third append.
  {
    // Append mode keeps the two whole lines. The fragment neither parses nor has a line end; a
    // last line that parses is kept even without its line end, as the next test shows.
    std::ofstream out((*journal)->path(), std::ios::app | std::ios::binary);
    out << "{\"role\":\"user\",\"con";
  }
  auto loaded = run_async((*journal)->load());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->size(), 2u);

  // Written straight after the fragment, this message would join it in one unreadable line. The
  // fragment has to leave the journal first, which makes the new message the third.
  ASSERT_TRUE(run_async((*journal)->append(Message::user("three"))));
  loaded = run_async((*journal)->load());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[2], Message::user("three"));
  fs::path side = (*journal)->path();
  // On a path, += extends the file name itself, giving journal.jsonl.torn; /= would name a child
  // of the journal.
  side += ".torn";
  // The fragment is kept, closed with a line end. It can hold message text, so the side file is as
  // private as the journal.
  EXPECT_EQ(read_text(side), "{\"role\":\"user\",\"con\n");
  EXPECT_EQ(mode_of(side), 0600u);
}

TEST(FsJournal, WholeLastLineWithoutLineEndIsKeptAndCompleted) {
  TempDir dir;
  auto journal = FsJournal::open(dir.path());
  ASSERT_TRUE(journal);
  // The first line ends in two bytes and the second has no line end, yet both load. The append
  // must first complete the second line, or two objects would share it and the count could not
  // reach 3.
  write_text((*journal)->path(), "{\"role\":\"user\",\"content\":\"a\"}\r\n{\"role\":\"user\"}");
  auto loaded = run_async((*journal)->load());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 2u);
  ASSERT_TRUE(run_async((*journal)->append(Message::user("b"))));
  loaded = run_async((*journal)->load());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 3u);
}

// A link in the journal's place is never followed: the session's lines would be read from, and
// appended to, a file outside its folder.
TEST(FsJournal, RefusesASymbolicLink) {
  TempDir dir;
  auto journal = FsJournal::open(dir.path());
  ASSERT_TRUE(journal);
  // The target is a readable journal, so only the link itself can make the load fail.
  write_text(dir.path() / "real.jsonl", "{\"role\":\"user\"}\n");
  fs::create_symlink(dir.path() / "real.jsonl", (*journal)->path());
  auto loaded = run_async((*journal)->load());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "io: not a regular file (a symbolic link)");
  auto appended = run_async((*journal)->append(Message::user("b")));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().to_string(),
            "io: open " + (*journal)->path().string() + ": not a regular file (a symbolic link)");
  // The unchanged target shows that the append did not write through the link before it failed.
  EXPECT_EQ(read_text(dir.path() / "real.jsonl"), "{\"role\":\"user\"}\n");
}

// A write cut short (a full disk) leaves the journal at its last whole line.
TEST(FsJournal, WriteCutShortLeavesTheJournalAtItsLastWholeLine) {
  TempDir dir;
  auto journal = FsJournal::open(dir.path());
  ASSERT_TRUE(journal);
  ASSERT_TRUE(run_async((*journal)->append(Message::user("one"))));
  const std::string before = read_text((*journal)->path());
  {
    // The file may grow by 16 bytes while the new line needs more than 4096, so the write cannot
    // finish. The block ends the limit before the next append, whose 32-byte line would not fit
    // either.
    test_support::FileSizeLimit limit(before.size() + 16);
    ASSERT_TRUE(limit.active());
    auto failed = run_async((*journal)->append(Message::user(std::string(4096, 'x'))));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("io: write: ")) << failed.error().to_string();
  }
  EXPECT_EQ(read_text((*journal)->path()), before);
  // The partial bytes are taken back out of the journal, not set aside, so no .torn file appears.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"journal.jsonl"});

  ASSERT_TRUE(run_async((*journal)->append(Message::user("two"))));
  auto loaded = run_async((*journal)->load());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, (std::vector<Message>{Message::user("one"), Message::user("two")}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"journal.jsonl"});
}

}  // namespace
}  // namespace mirvak::adapters
