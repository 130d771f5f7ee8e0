// Reopening a stored session: the task list it goes on with, settled against the journal, and what
// making the reopening durable writes.
#include "app/compose/reopened_session.hpp"

#include <gtest/gtest.h>

#include "adapters/fs_task_store.hpp"
#include "adapters/fs_wal.hpp"
#include "kernel/model/tool_execution.hpp"
#include "kernel/util/uuid.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app {
namespace {

namespace fs = std::filesystem;
using kernel::model::TaskStoreSchema;

kernel::model::JournalEntryFull completed_create(std::string subject, std::uint64_t ts) {
  kernel::model::AssistantToolCalls record;
  record.call_id = kernel::util::random_uuid_v4();
  record.name = "task_create";
  record.args = nlohmann::json{{"subject", std::move(subject)}};
  record.ts = ts;
  record.result = "created";
  kernel::model::ToolExecutionReceipt receipt;
  receipt.outcome = kernel::model::ToolExecutionOutcome::Completed;
  record.execution = receipt;
  return {kernel::util::random_uuid_v4(), std::nullopt, kernel::model::EntryPayload(std::move(record))};
}

// The journal records two created tasks; "tasks.json" holds both, only the first (a kill before the last
// save), nothing, or something that does not read. The journal wins, and only a stale file is written.
TEST(ReopenedSession, TheTaskListIsTheJournalsAndOnlyAStaleFileIsRewritten) {
  struct Case {
    const char* name;
    int stored_tasks;  // -1: no file, -2: a file that does not read
    bool stale;
  };
  const std::vector<Case> cases = {
      {"both", 2, false}, {"behind", 1, true}, {"no file", -1, true}, {"unreadable", -2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    const fs::path folder = root.path() / "s1";  // a session's folder is named by its id
    auto wal = adapters::FsWal::open(folder);
    ASSERT_TRUE(wal);
    ASSERT_TRUE((*wal)->append(completed_create("Write the parser", 1'700'000'000)));
    ASSERT_TRUE((*wal)->append(completed_create("Test the parser", 1'700'000'001)));

    TaskStoreSchema journal_list = TaskStoreSchema::empty("s1");
    journal_list.tasks = {{"t-1", "Write the parser", "pending", std::nullopt, std::nullopt, "2023-11-14T22:13:20Z",
                           "2023-11-14T22:13:20Z"},
                          {"t-2", "Test the parser", "pending", std::nullopt, std::nullopt, "2023-11-14T22:13:21Z",
                           "2023-11-14T22:13:21Z"}};
    journal_list.next_id = 3;
    if (c.stored_tasks >= 0) {
      TaskStoreSchema stored = journal_list;
      stored.tasks.resize(static_cast<std::size_t>(c.stored_tasks));
      stored.next_id = static_cast<std::uint64_t>(c.stored_tasks) + 1;
      root.write("s1/tasks.json", *adapters::task_list_text(stored), 0600);
    } else if (c.stored_tasks == -2) {
      root.write("s1/tasks.json", "{\"version\": 2, \"tasks\": [", 0600);
    }
    const std::string before = fs::exists(folder / "tasks.json") ? test_support::file_text(folder / "tasks.json") : "";

    auto reopened = read_stored_session(folder, "s1", folder);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(reopened->tasks, journal_list);
    EXPECT_EQ(reopened->session.task_store(), journal_list);
    EXPECT_EQ(reopened->tasks_stale, c.stale);
    EXPECT_TRUE(reopened->repairs.empty());
    EXPECT_EQ(continue_blocker(*reopened), std::nullopt);
    // Reading changed nothing.
    EXPECT_EQ(fs::exists(folder / "tasks.json") ? test_support::file_text(folder / "tasks.json") : "", before);

    ASSERT_TRUE(commit_reopened_session(*reopened, **wal, folder));
    EXPECT_EQ(test_support::file_text(folder / "tasks.json"), *adapters::task_list_text(journal_list));
    EXPECT_EQ(adapters::FsWal::load_entries(folder)->size(), 2u);
  }
}

// A task list the store refuses to replace would fail every tool call: the session is not to go on, and
// reading it back changed nothing.
TEST(ReopenedSession, ATaskListTheStoreRefusesStopsTheSession) {
  test_support::TempDir root;
  const fs::path folder = root.path() / "s1";
  auto wal = adapters::FsWal::open(folder);
  ASSERT_TRUE(wal);
  ASSERT_TRUE((*wal)->append(completed_create("Write the parser", 1'700'000'000)));
  root.write("s1/tasks.json", "{}", 0644);
  auto reopened = read_stored_session(folder, "s1", folder);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(continue_blocker(*reopened),
            "task list: io: " + (folder / "tasks.json").string() + " is group/world accessible");
  EXPECT_EQ(test_support::file_text(folder / "tasks.json"), "{}");
}

}  // namespace
}  // namespace mirvak::app
