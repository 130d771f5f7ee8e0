// The rules every JSON Lines store of a session and of the companion keeps, through each store's own
// reader and writer: a last line a crash cut short (inside a multi-byte character too) is left out
// and moved to "<name>.torn", with a notice, by the next append; a whole record that only lacks its
// line end is kept and completed; an append a full disk cuts short leaves the file as it was and
// names it, and the store takes the next append once there is room.
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapters/fs_event_store.hpp"
#include "adapters/fs_wal.hpp"
#include "app/companion/gateway/gateway_wal.hpp"
#include "app/companion/interaction/interaction_wal.hpp"
#include "app/companion/session/receipt_store.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/util/uuid.hpp"
#include "support/bounded_run.hpp"
#include "support/file_size_limit.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app {
namespace store_line_rules {

namespace fs = std::filesystem;

// One store as its users reach it: `append` writes a record holding `text` into the store in
// `folder`, `count` reads the store back and says how many records it holds.
struct LineStore {
  const char* name;
  const char* file;
  // Whether a failed append says which file it was (the event log's errors name the step only).
  bool names_file;
  std::function<std::expected<void, std::string>(const fs::path& folder, const std::string& text)> append;
  std::function<std::expected<std::size_t, std::string>(const fs::path& folder)> count;
};

template <class T, class E>
std::expected<std::size_t, std::string> size_or_text(const std::expected<std::vector<T>, E>& loaded) {
  if (!loaded) return std::unexpected(loaded.error().message());
  return loaded->size();
}

std::vector<LineStore> stores() {
  using kernel::model::JournalEntryFull;
  namespace wire = companion::wire;
  return {
      {"journal", "journal.jsonl", true,
       [](const fs::path& folder, const std::string& text) -> std::expected<void, std::string> {
         auto wal = adapters::FsWal::open(folder);
         if (!wal) return std::unexpected(wal.error().to_string());
         JournalEntryFull entry;
         entry.txn_id = kernel::util::random_uuid_v4();
         entry.payload = kernel::model::Message::user(text);
         if (auto appended = (*wal)->append(entry); !appended) return std::unexpected(appended.error().to_string());
         return {};
       },
       [](const fs::path& folder) -> std::expected<std::size_t, std::string> {
         auto loaded = adapters::FsWal::load_entries(folder);
         if (!loaded) return std::unexpected(loaded.error().to_string());
         return loaded->size();
       }},
      // Opened afresh for each append, as a later start of the session would.
      {"event log", "log.jsonl", false,
       [](const fs::path& folder, const std::string& text) -> std::expected<void, std::string> {
         auto store = adapters::FsEventStore::open(folder);
         if (!store) return std::unexpected(store.error().to_string());
         boost::asio::io_context ctx;
         auto sealed = test_support::run_bounded(
             ctx, (*store)->append(kernel::model::events::TurnInput{1, text}), /*threads=*/2);
         if (!sealed) return std::unexpected(sealed.error().to_string());
         return {};
       },
       [](const fs::path& folder) -> std::expected<std::size_t, std::string> {
         auto store = adapters::FsEventStore::open(folder);
         if (!store) return std::unexpected(store.error().to_string());
         auto read = (*store)->read_all();
         if (!read) return std::unexpected(read.error().to_string());
         return read->size();
       }},
      {"gateway log", "gateway.jsonl", true,
       [](const fs::path& folder, const std::string& text) -> std::expected<void, std::string> {
         auto wal = companion::gateway::FileMirvakGatewayWal::open(folder / "gateway.jsonl");
         if (!wal) return std::unexpected(wal.error().message());
         if (auto appended = wal->append(wire::CommandAccepted{"phone-1", text, "digest"}); !appended) {
           return std::unexpected(appended.error().message());
         }
         return {};
       },
       [](const fs::path& folder) -> std::expected<std::size_t, std::string> {
         auto wal = companion::gateway::FileMirvakGatewayWal::open(folder / "gateway.jsonl");
         if (!wal) return std::unexpected(wal.error().message());
         return size_or_text(wal->load());
       }},
      {"interaction log", "interactions.jsonl", true,
       [](const fs::path& folder, const std::string& text) -> std::expected<void, std::string> {
         auto wal = companion::interaction::InteractionWal::open(folder / "interactions.jsonl");
         if (!wal) return std::unexpected(wal.error().message());
         const wire::InteractionFact fact =
             wire::RequestResolved{"session-1", "request-1", "response-1", "digest", wire::Abandoned{text}};
         if (auto appended = wal->append(fact); !appended) return std::unexpected(appended.error().message());
         return {};
       },
       [](const fs::path& folder) -> std::expected<std::size_t, std::string> {
         auto wal = companion::interaction::InteractionWal::open(folder / "interactions.jsonl");
         if (!wal) return std::unexpected(wal.error().message());
         return size_or_text(wal->load());
       }},
      {"receipts", "companion-receipts.jsonl", true,
       [](const fs::path& folder, const std::string& text) -> std::expected<void, std::string> {
         companion::session::FileCompanionReceiptStore store(folder);
         if (auto appended = store.append(companion::session::receipt::Failed{"cmd-1", text}); !appended) {
           return std::unexpected(appended.error().message());
         }
         return {};
       },
       [](const fs::path& folder) -> std::expected<std::size_t, std::string> {
         return size_or_text(companion::session::FileCompanionReceiptStore(folder).load());
       }},
  };
}

struct Loaded {
  std::expected<std::size_t, std::string> count;
  std::string notice;
};

Loaded count_quietly(const LineStore& store, const fs::path& folder) {
  testing::internal::CaptureStderr();
  auto count = store.count(folder);
  return {std::move(count), testing::internal::GetCapturedStderr()};
}

struct Appended {
  std::expected<void, std::string> done;
  std::string notice;
};

Appended append_quietly(const LineStore& store, const fs::path& folder, const std::string& text) {
  testing::internal::CaptureStderr();
  auto appended = store.append(folder, text);
  return {std::move(appended), testing::internal::GetCapturedStderr()};
}

// A store of two records, as their writer left it.
std::string two_records(const LineStore& store, const fs::path& folder) {
  EXPECT_TRUE(store.append(folder, "first record"));
  EXPECT_TRUE(store.append(folder, "second record"));
  return test_support::file_text(folder / store.file);
}

// The last line of `text`, its line end left out.
std::string last_line(const std::string& text) {
  const auto start = text.rfind('\n', text.size() - 2);
  return text.substr(start == std::string::npos ? 0 : start + 1, text.size() - (start + 1) - 1);
}

TEST(StoreLineRules, ATornLastLineIsSetAsideAndMovedBesideTheStoreByTheNextAppend) {
  struct Tail {
    const char* name;
    std::function<std::string(const std::string& record)> cut;
  };
  const std::vector<Tail> tails = {
      {"cut in the middle", [](const std::string& record) { return record.substr(0, record.size() / 2); }},
      // A write cut short inside a multi-byte character is torn like any other, not a damaged file.
      {"cut inside a character",
       [](const std::string& record) { return record.substr(0, record.size() / 2) + "\xE2\x9C"; }},
  };
  for (const auto& store : stores()) {
    for (const auto& tail : tails) {
      SCOPED_TRACE(std::string(store.name) + ", " + tail.name);
      test_support::TempDir dir;
      const std::string whole = two_records(store, dir.path());
      const std::string torn = tail.cut(last_line(whole));
      dir.write(store.file, whole + torn, 0600);

      // Reading leaves the line out and moves nothing, so it tells nothing; the append that moves it
      // tells it, once.
      const auto loaded = count_quietly(store, dir.path());
      ASSERT_TRUE(loaded.count) << loaded.count.error();
      EXPECT_EQ(*loaded.count, 2u);
      EXPECT_EQ(loaded.notice, "");
      EXPECT_EQ(test_support::file_text(dir.path() / store.file), whole + torn);

      const auto appended = append_quietly(store, dir.path(), "third record");
      ASSERT_TRUE(appended.done) << appended.done.error();
      EXPECT_EQ(appended.notice, "[mirvak] " + (dir.path() / store.file).string() + ": set aside an incomplete last line (" +
                                     std::to_string(torn.size()) + " bytes) left by an interrupted write\n");
      const auto again = count_quietly(store, dir.path());
      ASSERT_TRUE(again.count) << again.count.error();
      EXPECT_EQ(*again.count, 3u);
      EXPECT_EQ(again.notice, "");
      const std::string text = test_support::file_text(dir.path() / store.file);
      EXPECT_TRUE(text.starts_with(whole)) << text;
      EXPECT_EQ(text.back(), '\n');
      const fs::path side = dir.path() / (std::string(store.file) + ".torn");
      EXPECT_EQ(fs::exists(side) ? test_support::file_text(side) : "", torn + "\n");
    }
  }
}

TEST(StoreLineRules, AWholeRecordThatOnlyLacksItsLineEndIsKeptAndCompleted) {
  for (const auto& store : stores()) {
    SCOPED_TRACE(store.name);
    test_support::TempDir dir;
    const std::string whole = two_records(store, dir.path());
    dir.write(store.file, whole.substr(0, whole.size() - 1), 0600);

    const auto loaded = count_quietly(store, dir.path());
    ASSERT_TRUE(loaded.count) << loaded.count.error();
    EXPECT_EQ(*loaded.count, 2u);
    EXPECT_EQ(loaded.notice, "");

    ASSERT_TRUE(append_quietly(store, dir.path(), "third record").done);
    const auto again = count_quietly(store, dir.path());
    ASSERT_TRUE(again.count) << again.count.error();
    EXPECT_EQ(*again.count, 3u);
    EXPECT_TRUE(test_support::file_text(dir.path() / store.file).starts_with(whole));
    EXPECT_FALSE(fs::exists(dir.path() / (std::string(store.file) + ".torn")));
  }
}

TEST(StoreLineRules, AnAppendAFullDiskCutsShortLeavesTheStoreAsItWasAndNamesIt) {
  for (const auto& store : stores()) {
    SCOPED_TRACE(store.name);
    test_support::TempDir dir;
    const std::string whole = two_records(store, dir.path());
    const fs::path file = dir.path() / store.file;
    std::expected<void, std::string> refused;
    {
      // Room for part of the record and not all of it.
      test_support::FileSizeLimit limit(whole.size() + 16);
      ASSERT_TRUE(limit.active());
      refused = store.append(dir.path(), std::string(4096, 'x'));
    }
    ASSERT_FALSE(refused);
    if (store.names_file) {
      EXPECT_NE(refused.error().find(file.string()), std::string::npos) << refused.error();
    }
    EXPECT_EQ(test_support::file_text(file), whole);

    ASSERT_TRUE(append_quietly(store, dir.path(), "third record").done);
    const auto again = count_quietly(store, dir.path());
    ASSERT_TRUE(again.count) << again.count.error();
    EXPECT_EQ(*again.count, 3u);
    EXPECT_EQ(again.notice, "");
    EXPECT_FALSE(fs::exists(dir.path() / (std::string(store.file) + ".torn")));
  }
}

}  // namespace store_line_rules
}  // namespace mirvak::app
