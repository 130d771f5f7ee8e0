// Reading stored records back through the stores that keep them: the key rules that the stores'
// files rely on (absent keys, array forms, repeated and undeclared keys).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "adapters/fs_content_blob.hpp"
#include "adapters/fs_task_store.hpp"
#include "adapters/fs_wal.hpp"
#include "kernel/util/sha256.hpp"
#include "run_async.hpp"
#include "temp_dir.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using kernel::model::Message;
using testing::TempDir;

// Hand-written JSON is put where a store keeps its records and read back through that store's own
// loader, so the tests pin the accepted text and the exact wording of refusals. The journal is
// read by a static loader from a bare folder, while the task list and the blob store are opened
// first and then have a file overwritten. The id below carries its own quotes so that it can be
// spliced into a line as a JSON string.
constexpr const char* kTxn = "\"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f\"";

TEST(StoredRecords, JournalLines) {
  // The array form is positional: id, stats, payload. `[id,null,{...}]` therefore reads, while
  // `[id,null]` has length 2 and is refused, even though the keyed form may leave the stats out.
  struct Case {
    std::string line;
    std::string error;  // empty: reads
  } cases[] = {
      {std::string("{\"txn_id\":") + kTxn + ",\"payload\":{\"role\":\"user\",\"content\":\"a\"}}", ""},
      {std::string("{\"txn_id\":") + kTxn + ",\"stats_delta\":null,\"payload\":{\"role\":\"user\"}}", ""},
      {std::string("[") + kTxn + ",null,{\"role\":\"user\"}]", ""},
      {std::string("[") + kTxn + ",null]", "invalid length 2, expected struct JournalEntryFull with 3 elements"},
      {std::string("{\"txn_id\":") + kTxn + ",\"txn_id\":" + kTxn + ",\"payload\":{\"role\":\"user\"}}",
       "duplicate field `txn_id`"},
      {std::string("{\"txn_id\":") + kTxn + ",\"payload\":{\"nothing\":1}}",
       "data did not match any variant of untagged enum EntryPayload"},
      {std::string("{\"txn_id\":") + kTxn +
           ",\"stats_delta\":{\"turns\":1,\"tool_calls\":0,\"tool_errors\":0,\"llm_errors\":0,"
           "\"total_tokens\":5,\"cached_tokens\":0},\"payload\":{\"turn\":1,\"byte_count\":9},\"extra\":[1]}",
       ""},
      {std::string("{\"txn_id\":") + kTxn + ",\"payload\":{\"role\":\"user\"}} {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The line end makes the record a whole line; a broken last line without it could be set aside
    // as a torn write instead of failing the load.
    write_text(dir.path() / "journal.jsonl", c.line + "\n");
    auto loaded = FsWal::load_entries(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.line << ": " << loaded.error().to_string();
      EXPECT_EQ(loaded->size(), 1u);
    } else {
      ASSERT_FALSE(loaded) << c.line;
      EXPECT_NE(loaded.error().to_string().find("journal line 1: " + c.error), std::string::npos)
          << loaded.error().to_string();
    }
  }
}

TEST(StoredRecords, TaskListDropsUndeclaredKeysAndNeedsItsOwn) {
  TempDir dir;
  auto store = FsTaskStore::open(dir.path());
  ASSERT_TRUE(store);
  // The task is in array form: its second element, "Do", must come back as the subject, and
  // `owner` is a key the list does not declare.
  write_text((*store)->path(),
             "{\"version\":2,\"session_id\":\"s\",\"tasks\":[[\"1\",\"Do\",\"pending\",null,null,\"t0\",\"t1\"]],"
             "\"next_id\":2,\"owner\":\"x\"}");
  // Sets the mode to owner read and write, whatever the umask gave a newly created file.
  fs::permissions((*store)->path(), fs::perms::owner_read | fs::perms::owner_write);
  auto list = testing::run_async((*store)->load());
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->tasks.size(), 1u);
  EXPECT_EQ(list->tasks[0].subject, "Do");
  // A null in the array reads as an absent description, not as an empty text.
  EXPECT_FALSE(list->tasks[0].description.has_value());
}

TEST(StoredRecords, BlobMetadataReadsWithUndeclaredKeysButNeedsAllThree) {
  TempDir dir;
  auto store = FsContentBlobStore::open(dir.path(), 1024, 64);
  ASSERT_TRUE(store);
  // A real put creates the blob's folder, named by its digest, so only the metadata is replaced
  // below.
  auto ref = store->put("abc", "text/plain");
  ASSERT_TRUE(ref);
  const fs::path meta = store->root() / ref->sha256 / "metadata.json";
  write_text(meta, "{\"media_type\":\"text/plain\",\"bytes\":3,\"note\":{},\"sha256\":\"" + ref->sha256 + "\"}");
  EXPECT_TRUE(store->stat(ref->sha256));
  // The digest and the size of 3 still fit "abc", which leaves the absent media type as the only
  // reason to fail.
  write_text(meta, "{\"sha256\":\"" + ref->sha256 + "\",\"bytes\":3}");
  auto missing = store->stat(ref->sha256);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("blob integrity failure: decode blob metadata " + meta.string() +
                                                      ": missing field `media_type`"))
      << missing.error().to_string();
}

}  // namespace
}  // namespace mirvak::adapters
