// The write-ahead journal on real files, including two processes appending at once.
#include "adapters/fs_wal.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/fs_journal.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/uuid.hpp"
#include "run_async.hpp"
#include "support/file_size_limit.hpp"
#include "temp_dir.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using kernel::model::JournalEntryFull;
using kernel::model::Message;
using kernel::model::StatsDelta;
using kernel::ports::WalError;
using testing::TempDir;

JournalEntryFull entry(std::string text) {
  JournalEntryFull e;
  e.txn_id = kernel::util::random_uuid_v4();
  e.stats_delta = StatsDelta{};
  e.payload = Message::user(std::move(text));
  return e;
}

TEST(FsWal, FirstAppendCreatesAPrivateJournal) {
  TempDir dir;
  auto wal = FsWal::open(dir.path() / "sessions" / "s1");
  ASSERT_TRUE(wal) << wal.error().to_string();
  EXPECT_EQ(mode_of(dir.path() / "sessions" / "s1"), 0700u);
  EXPECT_FALSE(fs::exists((*wal)->path()));

  auto missing = FsWal::load_entries(dir.path() / "sessions" / "s1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("io: inspect " + (*wal)->path().string() + ": "));

  auto a = entry("one"), b = entry("two");
  ASSERT_TRUE((*wal)->append(a));
  ASSERT_TRUE((*wal)->append(b));
  EXPECT_EQ(mode_of((*wal)->path()), 0600u);
  EXPECT_EQ(read_text((*wal)->path()), *kernel::json::to_json(a) + "\n" + *kernel::json::to_json(b) + "\n");
  auto loaded = FsWal::load_entries(dir.path() / "sessions" / "s1");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], a);
  EXPECT_EQ((*loaded)[1], b);
}

TEST(FsWal, ExistingLooseModeIsRepairedByTheFirstAppend) {
  TempDir dir;
  auto wal = FsWal::open(dir.path());
  ASSERT_TRUE(wal);
  write_text((*wal)->path(), "");
  ::chmod((*wal)->path().c_str(), 0644);
  ASSERT_TRUE((*wal)->append(entry("x")));
  EXPECT_EQ(mode_of((*wal)->path()), 0600u);
}

TEST(FsWal, SymbolicLinkInPlaceOfTheJournalIsRefused) {
  TempDir dir;
  write_text(dir.path() / "real.jsonl", "");
  fs::create_symlink(dir.path() / "real.jsonl", dir.path() / "journal.jsonl");
  auto wal = FsWal::open(dir.path());
  ASSERT_TRUE(wal);
  auto appended = (*wal)->append(entry("x"));
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().to_string().starts_with("io: open " + (*wal)->path().string() + ": "))
      << appended.error().to_string();
  EXPECT_EQ(read_text(dir.path() / "real.jsonl"), "");
  auto loaded = FsWal::load_entries(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "io: " + (*wal)->path().string() + " is not a regular journal");

  // A failed first open does not disable the store.
  fs::remove(dir.path() / "journal.jsonl");
  EXPECT_TRUE((*wal)->append(entry("y")));
}

TEST(FsWal, MalformedLineIsReportedWithItsNumber) {
  TempDir dir;
  auto good = *kernel::json::to_json(entry("a"));
  write_text(dir.path() / "journal.jsonl", good + "\r\n" + good + "\n\n   \n{\"txn_id\":1}\n" + good + "\n");
  auto loaded = FsWal::load_entries(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, WalError::Kind::Malformed);
  EXPECT_TRUE(loaded.error().to_string().starts_with("malformed: journal line 5: ")) << loaded.error().to_string();

  // Message-journal lines are not write-ahead lines.
  write_text(dir.path() / "journal.jsonl", "{\"role\":\"user\"}\n");
  loaded = FsWal::load_entries(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().to_string().starts_with("malformed: journal line 1: "));
}

TEST(FsWal, BadLineMidFileGivesTheTreeReadersErrorAtItsNumber) {
  TempDir dir;
  const auto good = *kernel::json::to_json(entry("a"));
  const std::string bad_lines[] = {
      "{\"txn_id\":1}",                                                          // wrong type
      "{\"txn_id\":\"x\",\"stats_delta\":null}",                                 // no payload
      "{\"txn_id\":\"x\",\"stats_delta\":null,\"payload\":{\"role\":7}}",        // no payload kind reads
      "{\"txn_id\":\"x\",\"stats_delta\":null,\"payload\":{\"role\":\"user\"}",  // unclosed
      "[]",
  };
  for (const auto& bad : bad_lines) {
    write_text(dir.path() / "journal.jsonl", good + "\n" + good + "\n" + bad + "\n" + good + "\n");
    auto loaded = FsWal::load_entries(dir.path());
    ASSERT_FALSE(loaded) << bad;
    const auto tree = kernel::json::from_json<JournalEntryFull>(bad);
    ASSERT_FALSE(tree) << bad;
    EXPECT_EQ(loaded.error().to_string(), "malformed: journal line 3: " + tree.error().message) << bad;
  }
}

TEST(FsWal, TornLastLineAfterACrashStillLoadsEveryCompleteEntry) {
  TempDir dir;
  auto wal = FsWal::open(dir.path());
  ASSERT_TRUE(wal);
  std::vector<JournalEntryFull> written = {entry("1"), entry("2"), entry("3")};
  for (const auto& e : written) ASSERT_TRUE((*wal)->append(e));
  // Simulate a crash in the middle of the third line.
  const auto full = fs::file_size((*wal)->path());
  fs::resize_file((*wal)->path(), full - 20);
  auto loaded = FsWal::load_entries(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1], written[1]);

  // The session resumes: a fresh store appends after the complete lines, never onto the torn one.
  auto resumed = FsWal::open(dir.path());
  ASSERT_TRUE(resumed);
  auto next = entry("4");
  ASSERT_TRUE((*resumed)->append(next));
  loaded = FsWal::load_entries(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[2], next);
  EXPECT_TRUE(fs::exists(dir.path() / "journal.jsonl.torn"));
}

TEST(FsWal, MessageJournalOnAWriteAheadFileFailsAtLineOne) {
  TempDir dir;
  auto wal = FsWal::open(dir.path());
  ASSERT_TRUE(wal);
  ASSERT_TRUE((*wal)->append(entry("x")));
  auto journal = FsJournal::open(dir.path());
  ASSERT_TRUE(journal);
  auto loaded = testing::run_async((*journal)->load());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().line, 1u);
}

// A long journal is read a piece at a time: lines that straddle a piece, a line longer than a piece,
// line ends of two bytes split between pieces, blank lines, breaks far from the start and a torn tail
// read as they do in a short journal, in batches of any size.
TEST(FsWal, LongJournalsReadAcrossPiecesAsShortOnesDo) {
  TempDir dir;
  const fs::path path = dir.path() / "journal.jsonl";
  std::vector<JournalEntryFull> written;
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    written.push_back(entry(std::string(700 + i % 211, static_cast<char>('a' + i % 26))));
    text += *kernel::json::to_json(written.back());
    text += i % 7 == 0 ? "\r\n" : "\n";
    if (i % 500 == 0) text += "\n  \n";  // blank lines still count as lines
  }
  written.push_back(entry(std::string(3 << 20, 'z')));  // longer than a piece
  text += *kernel::json::to_json(written.back()) + "\r\n";
  written.push_back(entry("caf\xC3\xA9 after the long line"));
  text += *kernel::json::to_json(written.back()) + "\n";
  write_text(path, text);

  for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100000}}) {
    std::vector<JournalEntryFull> read;
    std::size_t batches = 0;
    auto count = FsWal::read_entries(dir.path(), batch, [&](std::span<JournalEntryFull> got) {
      EXPECT_LE(got.size(), batch);
      ++batches;
      read.insert(read.end(), got.begin(), got.end());
    });
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(*count, written.size());
    EXPECT_EQ(batches, (written.size() + batch - 1) / batch);
    EXPECT_EQ(read, written) << "batches of " << batch;
  }

  // A line that does not read far from the start names its physical line; text that is not UTF-8
  // after it outranks it.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at + 1));
  }
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
  };
  auto broken = lines;
  broken[2800] = "{\"txn_id\":1}\n";
  write_text(path, join(broken));
  auto loaded = FsWal::load_entries(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().to_string().starts_with("malformed: journal line 2801: ")) << loaded.error().to_string();
  broken[2950][20] = '\xFF';
  write_text(path, join(broken));
  loaded = FsWal::load_entries(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().to_string().ends_with("stream did not contain valid UTF-8")) << loaded.error().to_string();

  // A crash in the middle of the last line: set aside, every whole line read.
  write_text(path, text.substr(0, text.size() - 12));
  loaded = FsWal::load_entries(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->size(), written.size() - 1);
  // The same journal without its final line end still reads its last line.
  write_text(path, text.substr(0, text.size() - 1));
  loaded = FsWal::load_entries(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, written);
}

// Two processes append to one journal at once; every line must come out whole.
TEST(FsWal, TwoProcessesNeverInterleaveALine) {
  TempDir dir;
  constexpr int kPerProcess = 200;
  const std::string big(3000, 'x');  // lines longer than one pipe buffer's worth of atomicity
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto wal = FsWal::open(dir.path());
      if (!wal) ::_exit(2);
      for (int i = 0; i < kPerProcess; ++i) {
        if (!(*wal)->append(entry(std::to_string(c) + ":" + std::to_string(i) + ":" + big))) ::_exit(3);
      }
      ::_exit(0);
    }
    children[c] = pid;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto loaded = FsWal::load_entries(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 2u * kPerProcess);
  int next[2] = {0, 0};
  for (const auto& e : *loaded) {
    const auto& text = *std::get<Message>(e.payload).content;
    int c = text[0] - '0';
    ASSERT_EQ(text, std::to_string(c) + ":" + std::to_string(next[c]) + ":" + big);
    ++next[c];  // each process's lines stay in its own order
  }
}

// A write cut short (a full disk) leaves the journal at its last whole line: nothing to set aside
// later, and the next entry follows the last good one.
TEST(FsWal, WriteCutShortLeavesTheJournalAtItsLastWholeLine) {
  TempDir dir;
  auto wal = FsWal::open(dir.path());
  ASSERT_TRUE(wal);
  const auto first = entry("one");
  ASSERT_TRUE((*wal)->append(first));
  const std::string before = read_text((*wal)->path());
  {
    test_support::FileSizeLimit limit(before.size() + 16);
    ASSERT_TRUE(limit.active());
    auto failed = (*wal)->append(entry(std::string(4096, 'x')));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("io: persist " + (*wal)->path().string() + ": "))
        << failed.error().to_string();
  }
  EXPECT_EQ(read_text((*wal)->path()), before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"journal.jsonl"});

  const auto second = entry("two");
  ASSERT_TRUE((*wal)->append(second));
  auto loaded = FsWal::load_entries(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, (std::vector<JournalEntryFull>{first, second}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"journal.jsonl"});
}

}  // namespace
}  // namespace mirvak::adapters
