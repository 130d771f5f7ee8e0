// A write cut short inside a multi-byte character, in every JSON-lines store of a session: the torn
// last line is set aside before the file's text is checked as UTF-8, while text that is not UTF-8 in a
// whole line still fails the file.
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/fs_event_store.hpp"
#include "adapters/fs_journal.hpp"
#include "adapters/fs_wal.hpp"
#include "kernel/util/uuid.hpp"
#include "run_async.hpp"
#include "temp_dir.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using testing::run_async;
using testing::TempDir;

const std::string kCheck = "\xE2\x9C\x93";  // ✓, three bytes

// A store of a session with three records whose text holds the character, read back by `reads`
// (the number of records read, or the error's text).
struct SessionStore {
  std::string name;
  std::string file;
  std::function<void(const fs::path&)> fill;
  std::function<std::expected<std::size_t, std::string>(const fs::path&)> reads;
  std::function<void(const fs::path&, const std::string&)> add;  // one more record holding the text
};

std::vector<SessionStore> session_stores() {
  return {
      {"write-ahead journal", "journal.jsonl",
       [](const fs::path& folder) {
         auto wal = FsWal::open(folder);
         ASSERT_TRUE(wal);
         for (int i = 0; i < 3; ++i) {
           kernel::model::JournalEntryFull e;
           e.txn_id = kernel::util::random_uuid_v4();
           e.payload = kernel::model::Message::user(kCheck + std::to_string(i));
           ASSERT_TRUE((*wal)->append(e));
         }
       },
       [](const fs::path& folder) -> std::expected<std::size_t, std::string> {
         auto loaded = FsWal::load_entries(folder);
         if (!loaded) return std::unexpected(loaded.error().to_string());
         return loaded->size();
       },
       [](const fs::path& folder, const std::string& text) {
         auto wal = FsWal::open(folder);
         ASSERT_TRUE(wal);
         ASSERT_TRUE((*wal)->append({kernel::util::random_uuid_v4(), std::nullopt, kernel::model::Message::user(text)}));
       }},
      {"message journal", "journal.jsonl",
       [](const fs::path& folder) {
         auto journal = FsJournal::open(folder);
         ASSERT_TRUE(journal);
         for (int i = 0; i < 3; ++i) {
           ASSERT_TRUE(run_async((*journal)->append(kernel::model::Message::user(kCheck + std::to_string(i)))));
         }
       },
       [](const fs::path& folder) -> std::expected<std::size_t, std::string> {
         auto journal = FsJournal::open(folder);
         if (!journal) return std::unexpected(journal.error().to_string());
         auto loaded = run_async((*journal)->load());
         if (!loaded) return std::unexpected(loaded.error().to_string());
         return loaded->size();
       },
       [](const fs::path& folder, const std::string& text) {
         auto journal = FsJournal::open(folder);
         ASSERT_TRUE(journal);
         ASSERT_TRUE(run_async((*journal)->append(kernel::model::Message::user(text))));
       }},
      {"event log", "log.jsonl",
       [](const fs::path& folder) {
         auto store = FsEventStore::open(folder);
         ASSERT_TRUE(store);
         for (std::uint32_t i = 1; i <= 3; ++i) {
           ASSERT_TRUE(run_async((*store)->append(kernel::model::events::TurnInput{i, kCheck})));
         }
       },
       [](const fs::path& folder) -> std::expected<std::size_t, std::string> {
         // Opening verifies the chain; reading does not.
         auto store = FsEventStore::open(folder);
         if (!store) return std::unexpected(store.error().to_string());
         auto all = (*store)->read_all();
         if (!all) return std::unexpected(all.error().to_string());
         EXPECT_EQ((*store)->tip().next_offset, all->size() + 1);
         return all->size();
       },
       [](const fs::path& folder, const std::string& text) {
         auto store = FsEventStore::open(folder);
         ASSERT_TRUE(store) << store.error().to_string();
         ASSERT_TRUE(run_async((*store)->append(kernel::model::events::TurnInput{9, text})));
       }},
  };
}

std::string whole_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TornCharacter, ALastLineCutInsideACharacterIsTornInEveryStore) {
  for (const auto& store : session_stores()) {
    SCOPED_TRACE(store.name);
    TempDir dir;
    store.fill(dir.path());
    const fs::path file = dir.path() / store.file;
    const std::string whole = whole_text(file);
    // The last line written again and cut after the first byte of the character.
    const std::string last = whole.substr(whole.rfind('\n', whole.size() - 2) + 1);
    const std::string torn = last.substr(0, last.find(kCheck) + 1);
    { std::ofstream(file, std::ios::binary | std::ios::app) << torn; }
    EXPECT_EQ(detail::committed_store_text(whole + torn, [](std::string_view) { return false; }), whole);
    auto read = store.reads(dir.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, 3u);

    // A whole line that is not UTF-8 is damage, not a torn write.
    std::string damaged = whole;
    damaged.insert(damaged.find(kCheck) + 1, "\n");
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged; }
    read = store.reads(dir.path());
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("stream did not contain valid UTF-8"), std::string::npos) << read.error();
  }
}

// Lines longer than a reader's piece (a megabyte): a whole one in the middle is read whole; a torn
// one at the end is left out by every reading, which moves nothing, and set aside whole by the next
// append; a whole record without its line end stays a record and is completed.
TEST(TornCharacter, LongLinesAreReadWholeAndALongTornOneIsSetAsideWhole) {
  std::string long_text;
  while (long_text.size() < (3u << 20)) long_text += "long " + kCheck + " ";
  for (const auto& store : session_stores()) {
    SCOPED_TRACE(store.name);
    TempDir dir;
    const fs::path file = dir.path() / store.file;
    store.fill(dir.path());
    store.add(dir.path(), long_text);
    const std::string long_line = whole_text(file).substr(whole_text(file).rfind('\n', whole_text(file).size() - 2) + 1);
    ASSERT_GT(long_line.size(), 3u << 20);
    store.add(dir.path(), "after");
    auto read = store.reads(dir.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, 5u);

    const std::string torn = long_line.substr(0, long_line.size() / 2);
    { std::ofstream(file, std::ios::binary | std::ios::app) << torn; }
    const std::string with_torn = whole_text(file);
    read = store.reads(dir.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, 5u);
    EXPECT_EQ(whole_text(file), with_torn) << "reading moves nothing";
    EXPECT_FALSE(fs::exists(file.string() + ".torn"));
    store.add(dir.path(), "later");
    EXPECT_EQ(whole_text(file.string() + ".torn"), torn + "\n");
    EXPECT_EQ(whole_text(file).substr(0, with_torn.size() - torn.size()), with_torn.substr(0, with_torn.size() - torn.size()));
    read = store.reads(dir.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, 6u);

    // The long record again, whole but for its line end (a kill just before it): a record.
    if (store.file == "log.jsonl") continue;  // an envelope's place in the chain is its own
    { std::ofstream(file, std::ios::binary | std::ios::app) << long_line.substr(0, long_line.size() - 1); }
    read = store.reads(dir.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, 7u);
    store.add(dir.path(), "last");
    read = store.reads(dir.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, 8u);
  }
}

}  // namespace
}  // namespace mirvak::adapters
