// The receipts file: its line format, line-numbered load errors and appends.
#include "app/companion/session/receipt_store.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/file_size_limit.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::companion::session {
namespace {

using test_support::TempDir;

// Not even the store's folder "s" exists here. A missing file is a valid empty history, so load
// gives an empty list instead of an error, and neither the constructor nor load may create the
// folder as a side effect.
TEST(ReceiptStore, LoadWithoutFileIsEmptyAndCreatesNothing) {
  TempDir dir;
  FileCompanionReceiptStore store(dir.path() / "s");
  auto facts = store.load();
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_TRUE(facts->empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s"));
}

TEST(ReceiptStore, AppendWritesEachKindAsOneLineAndLoadsThemBack) {
  TempDir dir;
  // Neither "nested" nor "s" exists yet, so the first append has to create both levels.
  FileCompanionReceiptStore store(dir.path() / "nested" / "s");
  // The two Dispatched facts differ on purpose. An absent after_txn_id is written as null, while
  // an absent message_txn_id leaves its key out of the line altogether.
  const std::vector<CompanionReceiptFact> facts = {
      receipt::Pending{"phone-1", "cmd-1", "ab", "hello", 3, std::nullopt},
      receipt::Pending{"phone-1", "cmd-2", "cd", "x", 4, std::string("local-9")},
      receipt::Dispatched{"phone-1", "cmd-1", std::string("txn-0"), std::string("txn-1")},
      receipt::Dispatched{"phone-1", "cmd-2", std::nullopt},
      receipt::Committed{"cmd-1", "txn-1", 7},
      receipt::Failed{"cmd-2", "runtime channel closed"},
      receipt::ApprovalDecided{"corr", "dec-1", true, "mobile:phone-1", 2},
  };
  for (const auto& f : facts) ASSERT_TRUE(store.append(f));
  // The whole text is compared, which pins key order, null handling and one line feed per fact. A
  // changed field order would still load but fails here.
  EXPECT_EQ(test_support::file_text(store.path()),
            "{\"kind\":\"pending\",\"device_id\":\"phone-1\",\"command_id\":\"cmd-1\",\"payload_sha256\":\"ab\","
            "\"prompt\":\"hello\",\"lease_version\":3,\"preempted_local_command_id\":null}\n"
            "{\"kind\":\"pending\",\"device_id\":\"phone-1\",\"command_id\":\"cmd-2\",\"payload_sha256\":\"cd\","
            "\"prompt\":\"x\",\"lease_version\":4,\"preempted_local_command_id\":\"local-9\"}\n"
            "{\"kind\":\"dispatched\",\"device_id\":\"phone-1\",\"command_id\":\"cmd-1\",\"after_txn_id\":\"txn-0\","
            "\"message_txn_id\":\"txn-1\"}\n"
            "{\"kind\":\"dispatched\",\"device_id\":\"phone-1\",\"command_id\":\"cmd-2\",\"after_txn_id\":null}\n"
            "{\"kind\":\"committed\",\"command_id\":\"cmd-1\",\"txn_id\":\"txn-1\",\"seq\":7}\n"
            "{\"kind\":\"failed\",\"command_id\":\"cmd-2\",\"error\":\"runtime channel closed\"}\n"
            "{\"kind\":\"approvalDecided\",\"correlation_id\":\"corr\",\"decision_id\":\"dec-1\",\"allow\":true,"
            "\"origin\":\"mobile:phone-1\",\"controller_version\":2}\n");
  // The lines hold the prompts in plain text, so only the owner may read or write the file.
  EXPECT_EQ(test_support::mode_of(store.path()), 0600u);
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, facts);
}

// A full disk part-way through a line: the append fails and leaves the file at its last whole
// line, so the next load still reads every receipt that was committed.
TEST(ReceiptStore, AppendCutShortLeavesNoTornLine) {
  TempDir dir;
  FileCompanionReceiptStore store(dir.path());
  const CompanionReceiptFact first = receipt::Committed{"cmd-1", "txn-1", 7};
  ASSERT_TRUE(store.append(first));
  const std::string before = test_support::file_text(store.path());
  {
    // Sixteen bytes past the current size leave room for just {"kind":"failed" of the next line,
    // so the write can start but not finish. The block ends the limit before the file is read
    // back.
    test_support::FileSizeLimit limit(before.size() + 16);
    // Without a working limit the append would simply succeed and the case would prove nothing, so
    // the test stops here.
    ASSERT_TRUE(limit.active());
    auto failed = store.append(receipt::Failed{"cmd-2", "runtime channel closed"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("append " + store.path().string() + ": "))
        << failed.error().message();
  }
  // Byte equality shows that any part of the second line that reached the file was taken back, not
  // merely skipped by load.
  EXPECT_EQ(test_support::file_text(store.path()), before);
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, std::vector<CompanionReceiptFact>{first});
}

TEST(ReceiptStore, LoadReadsOptionalFieldsAsTheirDefaults) {
  TempDir dir;
  // The lines are written by hand because append would not produce these shapes: an unknown key,
  // "kind" in last place, missing keys, and a fact given as an array.
  dir.write("companion-receipts.jsonl",
            "{\"kind\":\"approvalDecided\",\"correlation_id\":\"c\",\"decision_id\":\"d\",\"allow\":false,"
            "\"controller_version\":1,\"extra\":5}\n"
            "{\"command_id\":\"cmd\",\"device_id\":\"p\",\"payload_sha256\":\"h\",\"prompt\":\"x\","
            "\"lease_version\":0,\"kind\":\"pending\"}\n"
            // A decision recorded before decisions carried the lease version.
            "{\"kind\":\"approvalDecided\",\"correlation_id\":\"c2\",\"decision_id\":\"d2\",\"allow\":true,"
            "\"origin\":\"desktop\"}\n"
            "[\"approvalDecided\",\"c3\",\"d3\",true]\n"
            "{\"kind\":\"dispatched\",\"device_id\":\"p\",\"command_id\":\"cmd\"}\n");
  auto loaded = FileCompanionReceiptStore(dir.path()).load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 5u);
  EXPECT_EQ(std::get<receipt::ApprovalDecided>((*loaded)[0]).origin, "unknown");
  EXPECT_EQ(std::get<receipt::Pending>((*loaded)[1]).preempted_local_command_id, std::nullopt);
  EXPECT_EQ((*loaded)[2], CompanionReceiptFact(receipt::ApprovalDecided{"c2", "d2", true, "desktop", 0}));
  // The array form is read by position after the kind: "c3" is the correlation id, "d3" the
  // decision id, true the allow flag. The two values left off the end fall back to "unknown" and
  // 0, as missing keys do in the object form.
  EXPECT_EQ((*loaded)[3], CompanionReceiptFact(receipt::ApprovalDecided{"c3", "d3", true, "unknown", 0}));
  EXPECT_EQ((*loaded)[4], CompanionReceiptFact(receipt::Dispatched{"p", "cmd", std::nullopt}));
}

TEST(ReceiptStore, LoadNamesTheFirstBadLineCountingBlankLines) {
  const std::string good = "{\"kind\":\"failed\",\"command_id\":\"c\",\"error\":\"e\"}\n";
  struct Case {
    std::string content;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {good + good + "   \n{\"kind\":\"failed\",\n" + "garbage\n", "line 4: "},
      {good + "{\"kind\":\"approval\",\"correlation_id\":\"c\"}\n", "line 2: unknown variant `approval`"},
      {"\n" + good + "{\"kind\":\"committed\",\"command_id\":\"c\",\"txn_id\":\"t\"}\n", "line 3: missing field `seq`"},
      // Junk that is not the last line fails even when the last line is torn.
      {good + "junk\n" + good + "{\"kind\":\"failed\",\"comm", "line 2: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.write("companion-receipts.jsonl", c.content);
    auto loaded = FileCompanionReceiptStore(dir.path()).load();
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_TRUE(loaded.error().message().starts_with("parse " + path.string() + " " + c.expected_prefix))
        << loaded.error().message();
  }
}

// A crash part-way through an append leaves a last line without its line feed. Loads set it aside with a
// notice and keep every whole receipt; the next append moves it to "companion-receipts.jsonl.torn" and
// starts on a line of its own. A whole receipt that only lacks its line feed is kept and completed.
TEST(ReceiptStore, ATornLastLineIsSetAsideAndSettledByTheNextAppend) {
  // No line feed here, unlike in the tests above: the second case needs this exact text as an
  // unterminated tail.
  const std::string good = "{\"kind\":\"failed\",\"command_id\":\"c\",\"error\":\"e\"}";
  const CompanionReceiptFact fact = receipt::Failed{"c", "e"};
  const CompanionReceiptFact next = receipt::Committed{"cmd-2", "txn-2", 9};
  struct Case {
    const char* name;
    std::string tail;
    std::vector<CompanionReceiptFact> loaded;
    std::string side_file;  // what "companion-receipts.jsonl.torn" holds after the append
  };
  // The torn tail is no receipt, so one fact loads and the tail goes to the side file with a line
  // feed added. The whole tail parses, so the same fact loads twice and nothing is moved.
  const std::vector<Case> cases = {
      {"torn", "{\"kind\":\"failed\",\"comm", {fact}, "{\"kind\":\"failed\",\"comm\n"},
      {"whole but unterminated", good, {fact, fact}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.write("companion-receipts.jsonl", good + "\n" + c.tail);
    FileCompanionReceiptStore store(dir.path());
    testing::internal::CaptureStderr();
    auto loaded = store.load();
    const std::string notice = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, c.loaded);
    EXPECT_EQ(notice, "") << "reading moves nothing";

    testing::internal::CaptureStderr();
    ASSERT_TRUE(store.append(next));
    // Both sides ask for emptiness, so a notice must appear exactly when a tail was moved: in the
    // first case and not in the second.
    EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), c.side_file.empty()) << "the append that moves it tells";
    auto again = store.load();
    ASSERT_TRUE(again) << again.error().message();
    auto expected = c.loaded;
    expected.push_back(next);
    EXPECT_EQ(*again, expected);
    const auto side = dir.path() / "companion-receipts.jsonl.torn";
    // A missing side file counts as empty text, which is what the second case expects.
    EXPECT_EQ(std::filesystem::exists(side) ? test_support::file_text(side) : "", c.side_file);
    EXPECT_EQ(test_support::file_text(path).back(), '\n');
  }
}

// Four threads append 50 facts each, and the 2000-character error makes every line long enough for
// mixed writes to show up as lines that fail to parse or a total other than 200.
TEST(ReceiptStore, ConcurrentAppendsThroughOneStoreNeverInterleave) {
  TempDir dir;
  FileCompanionReceiptStore store(dir.path());
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store.append(receipt::Failed{id, std::string(2000, 'x')}));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread's facts keep their order.
  std::vector<int> next(kThreads, 0);
  // Threads may take turns in any order, so only the order within a thread is checked. After "2-0"
  // is seen, next[2] is 1 and the next fact of thread 2 must be "2-1".
  for (const auto& fact : *loaded) {
    const auto& id = std::get<receipt::Failed>(fact).command_id;
    // Reading one character as the thread number holds only while kThreads is at most 10.
    const int t = id[0] - '0';
    EXPECT_EQ(id, std::to_string(t) + "-" + std::to_string(next[t]++));
  }
}

TEST(ReceiptStore, FailuresNameTheFile) {
  TempDir dir;
  // A directory under the file's own name makes both operations fail, whatever permissions the
  // test runs with.
  std::filesystem::create_directories(dir.path() / "companion-receipts.jsonl");
  FileCompanionReceiptStore store(dir.path());
  auto appended = store.append(receipt::Failed{"c", "e"});
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().message().starts_with("open " + store.path().string() + ": "))
      << appended.error().message();
  auto loaded = store.load();
  ASSERT_FALSE(loaded);
  // On Linux a directory can be opened for reading and only the read itself fails, yet load must
  // still report this under "open" with the system's text.
  EXPECT_EQ(loaded.error().message(), "open " + store.path().string() + ": Is a directory");
}

// The session folder is the user's own; a link in place of the file would send the phone's prompts
// wherever it points.
TEST(ReceiptStore, AppendRefusesALinkInPlaceOfTheFile) {
  TempDir dir;
  // The link's target exists and is writable, so the refusal can only come from the link itself
  // and not from a dangling path.
  const auto elsewhere = dir.write("elsewhere.txt", "kept\n");
  std::filesystem::create_directories(dir.path() / "s");
  std::filesystem::create_symlink(elsewhere, dir.path() / "s" / "companion-receipts.jsonl");
  FileCompanionReceiptStore store(dir.path() / "s");
  auto appended = store.append(receipt::Failed{"c", "e"});
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().message().starts_with("open " + store.path().string() + ": "))
      << appended.error().message();
  // An error alone is not enough: the target must also be untouched, neither truncated nor
  // appended to.
  EXPECT_EQ(test_support::file_text(elsewhere), "kept\n");
}

}  // namespace
}  // namespace mirvak::app::companion::session
