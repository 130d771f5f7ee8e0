// Reopening a stored session: the task list it goes on with, settled against the journal, and what
// making the reopening durable writes.
#include "app/compose/reopened_session.hpp"

#include <gtest/gtest.h>

#include "adapters/fs_content_blob.hpp"
#include "adapters/fs_task_store.hpp"
#include "adapters/fs_wal.hpp"
#include "app/compose/kernel_builder.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/sub_agent.hpp"
#include "kernel/ports/content_blob.hpp"
#include "kernel/model/tool_execution.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"
#include "support/completed_call.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app {
namespace {

namespace fs = std::filesystem;
using kernel::model::TaskStoreSchema;

// A task_create that ran to its end: its preparation and its terminal record.
void append_completed_create(adapters::FsWal& wal, std::string subject, std::uint64_t ts) {
  for (auto& payload :
       test_support::completed_call(kernel::util::random_uuid_v4(), "task_create",
                                    nlohmann::json{{"subject", std::move(subject)}}, "created", 1, ts)) {
    ASSERT_TRUE(wal.append({kernel::util::random_uuid_v4(), std::nullopt, std::move(payload)}));
  }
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
    append_completed_create(**wal, "Write the parser", 1'700'000'000);
    append_completed_create(**wal, "Test the parser", 1'700'000'001);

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
    EXPECT_EQ(adapters::FsWal::load_entries(folder)->size(), 4u);
  }
}

// A task list the store refuses to replace would fail every tool call: the session is not to go on, and
// reading it back changed nothing.
TEST(ReopenedSession, ATaskListTheStoreRefusesStopsTheSession) {
  test_support::TempDir root;
  const fs::path folder = root.path() / "s1";
  auto wal = adapters::FsWal::open(folder);
  ASSERT_TRUE(wal);
  append_completed_create(**wal, "Write the parser", 1'700'000'000);
  root.write("s1/tasks.json", "{}", 0644);
  auto reopened = read_stored_session(folder, "s1", folder);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(continue_blocker(*reopened),
            "task list: io: " + (folder / "tasks.json").string() + " is group/world accessible");
  EXPECT_EQ(test_support::file_text(folder / "tasks.json"), "{}");
}

// A turn of a long session: the user's prompt, two tool calls (each an assistant message, its
// preparation and its terminal record), the answer.
void append_long_turn(std::vector<kernel::model::JournalEntryFull>& out, std::uint32_t turn) {
  namespace model = kernel::model;
  auto push = [&](model::EntryPayload payload) {
    out.push_back({kernel::util::random_uuid_v4(), std::nullopt, std::move(payload)});
  };
  push(model::JournalMetaFull(model::meta::TurnStart{turn, 1000 + turn}));
  push(model::Message::user("step " + std::to_string(turn)));
  for (int k = 0; k < 2; ++k) {
    const std::string call_id = "call-" + std::to_string(turn) + "-" + std::to_string(k);
    push(model::Message::assistant("", {{call_id, "function", {"bash", R"({"command":"ls"})"}}}));
    auto records = test_support::completed_call(call_id, "bash", nlohmann::json{{"command", "ls"}},
                                                "listing " + std::to_string(turn), turn, 1000 + turn);
    std::get<model::AssistantToolCalls>(records[1]).projects_tool_message = true;
    for (auto& record : records) push(std::move(record));
  }
  push(model::Message::assistant("done " + std::to_string(turn), {}));
}

// A journal longer than a resumed session keeps (its messages past the cap, so that the replay drops
// the oldest calls and their results) reads in one pass into the session that applying its entries
// one by one makes: the calls the replay swept are not reported again, and a repeated delivery of an
// entry or a tool terminal is still recognised.
TEST(ReopenedSession, ALongJournalReadsAsAppliedOneByOne) {
  test_support::TempDir root;
  const fs::path folder = root.path() / "s1";
  fs::create_directories(folder);
  std::vector<kernel::model::JournalEntryFull> entries;
  for (std::uint32_t turn = 1; turn <= 900; ++turn) append_long_turn(entries, turn);
  {
    std::string text;
    for (const auto& e : entries) text += *kernel::json::to_json(e) + "\n";
    root.write("s1/journal.jsonl", text, 0600);
  }

  auto one_by_one = std::make_shared<kernel::engine::Session>(kernel::engine::Session::new_with_max(
      "s1", folder, kernel::engine::TaskStore::empty("s1"), true, kernel::engine::kResumedSessionMaxMessages));
  {
    kernel::engine::SessionSubscriber subscriber(one_by_one);
    for (const auto& e : entries) subscriber.on_entry(e);
  }
  ASSERT_FALSE(one_by_one->take_last_sweep().empty()) << "the journal is not long enough to sweep";

  auto reopened = read_stored_session(folder, "s1", folder);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(reopened->stored_entries, entries.size());
  const auto& session = reopened->session;
  EXPECT_EQ(session.snapshot_messages(), one_by_one->snapshot_messages());
  EXPECT_EQ(session.totals(), one_by_one->totals());
  EXPECT_EQ(session.snapshot_model_context_history().history, one_by_one->snapshot_model_context_history().history);
  EXPECT_EQ(session.validate_context_projection(), std::nullopt);
  EXPECT_EQ(continue_blocker(*reopened), std::nullopt);
  EXPECT_TRUE(session.take_last_sweep().empty()) << "the calls the replay swept would be reported at the next turn";

  // The last message delivered again changes nothing; another entry under its id is a conflict.
  auto shared = std::make_shared<kernel::engine::Session>(session);
  kernel::engine::SessionSubscriber subscriber(shared);
  const auto messages = shared->snapshot_messages();
  subscriber.on_entry(entries.back());
  EXPECT_EQ(shared->snapshot_messages(), messages);
  // The last terminal recorded again under a new id: the same receipt, applied once.
  auto terminal = entries[entries.size() - 2];
  terminal.txn_id = kernel::util::random_uuid_v4();
  subscriber.on_entry(terminal);
  EXPECT_EQ(shared->integrity_failure(), std::nullopt);
  EXPECT_EQ(shared->snapshot_messages(), messages);
  auto conflicting = entries.back();
  conflicting.payload = kernel::model::Message::assistant("something else", {});
  subscriber.on_entry(conflicting);
  EXPECT_EQ(shared->integrity_failure(), "conflicting duplicate journal event identity");
}

std::string journal_text(const std::vector<kernel::model::JournalEntryFull>& entries) {
  std::string text;
  for (const auto& e : entries) text += *kernel::json::to_json(e) + "\n";
  return text;
}

/// A turn whose one call's result is stored as a content blob in `store`, as the engine records it: the
/// blob's reference before the terminal that carries its projection. The blob's identity.
std::string append_blob_turn(std::vector<kernel::model::JournalEntryFull>& out, std::uint32_t turn,
                             adapters::FsContentBlobStore& store) {
  namespace model = kernel::model;
  namespace ports = kernel::ports;
  auto made = ports::project_text_content(store, std::string(20000, 'x') + " turn " + std::to_string(turn),
                                          ports::kProjectedTextMediaType, ports::kSessionProjectionPolicy);
  if (!made || !made->projection) return {};
  const auto& projection = *made->projection;
  auto push = [&](model::EntryPayload payload, std::string txn = kernel::util::random_uuid_v4()) {
    out.push_back({std::move(txn), std::nullopt, std::move(payload)});
  };
  push(model::JournalMetaFull(model::meta::TurnStart{turn, 1000 + turn}));
  push(model::Message::user("step " + std::to_string(turn)));
  const std::string call_id = "call-blob-" + std::to_string(turn);
  push(model::Message::assistant("", {{call_id, "function", {"bash", R"({"command":"cat"})"}}}));
  auto records =
      test_support::completed_call(call_id, "bash", nlohmann::json{{"command", "cat"}}, made->text, turn, 1000 + turn);
  std::get<model::AssistantToolCalls>(records[1]).projects_tool_message = true;
  push(std::move(records[0]));
  const std::string terminal_txn = kernel::util::random_uuid_v4();
  model::ContextBlobRef ref;
  ref.event_id = kernel::util::random_uuid_v4();
  ref.source_txn_id = terminal_txn;
  ref.source_role = "tool";
  ref.blob_sha256 = projection.blob.sha256;
  ref.media_type = projection.blob.media_type;
  ref.projection_sha256 = kernel::util::sha256_hex(made->text);
  ref.prefix_bytes = projection.prefix.bytes.size();
  ref.suffix_bytes = projection.suffix.bytes.size();
  ref.omitted_bytes = projection.omitted_bytes;
  ref.blob_bytes = projection.blob.bytes;
  const std::string event_id = ref.event_id;
  push(model::JournalMetaFull(model::meta::ContentBlobStored{std::move(ref), 1000 + turn}), event_id);
  push(std::move(records[1]), terminal_txn);
  push(model::Message::assistant("done " + std::to_string(turn), {}));
  return projection.blob.sha256;
}

// The open reads the blobs of the history the session keeps, not those of messages the cap dropped: a
// blob damaged far back does not stop the session, one in the kept history does.
TEST(ReopenedSession, TheOpenChecksTheBlobsOfTheHistoryItKeeps) {
  for (const bool damage_kept : {false, true}) {
    SCOPED_TRACE(damage_kept ? "the kept blob damaged" : "the dropped blob damaged");
    test_support::TempDir root;
    const fs::path folder = root.path() / "s1";
    auto store = adapters::FsContentBlobStore::open(folder / "content-blobs", kSessionBlobBytes, 65536);
    ASSERT_TRUE(store) << store.error().to_string();
    std::vector<kernel::model::JournalEntryFull> entries;
    const std::string dropped = append_blob_turn(entries, 1, *store);
    for (std::uint32_t turn = 2; turn <= 701; ++turn) append_long_turn(entries, turn);
    const std::string kept = append_blob_turn(entries, 702, *store);
    ASSERT_FALSE(dropped.empty());
    ASSERT_FALSE(kept.empty());
    root.write("s1/journal.jsonl", journal_text(entries), 0600);
    const fs::path damaged = folder / "content-blobs" / (damage_kept ? kept : dropped) / "content";
    fs::remove(damaged);

    auto reopened = read_stored_session(folder, "s1", folder);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(reopened->session.content_blobs().size(), 2u);
    if (damage_kept) {
      ASSERT_TRUE(reopened->integrity_failure);
      EXPECT_NE(reopened->integrity_failure->find("content blob store: blob is missing: " + damaged.string()),
                std::string::npos)
          << *reopened->integrity_failure;
    } else {
      EXPECT_EQ(reopened->integrity_failure, std::nullopt);
      EXPECT_EQ(continue_blocker(*reopened), std::nullopt);
    }
  }
}

// However far back the entry it meets, a resumed session applies each entry as the live session did:
// a repeat is ignored and a changed one refused by its txn id, the same tool terminal counts once and a
// preparation after its receipt is refused, and a fork may name any entry applied before it as its
// parent. Each case's entries follow the first turn's by more than 5,000 entries.
TEST(ReopenedSession, EntriesFarBackStillCountAsTheyDidLive) {
  namespace model = kernel::model;
  std::vector<model::JournalEntryFull> journal;
  append_long_turn(journal, 1);
  const auto first_user = journal[1];
  const auto first_prepared = journal[3];
  const auto first_terminal = journal[4];
  ASSERT_TRUE(std::holds_alternative<model::AssistantToolCalls>(first_terminal.payload));
  for (std::uint32_t turn = 2; journal.size() < 5200; ++turn) append_long_turn(journal, turn);

  kernel::ports::SubAgentAuthorityGrant grant;
  grant.tool_names = {"bash"};
  grant.workspace_scope_digest = std::string(64, '4');
  grant.reasoning_policy_digest = std::string(64, '5');
  const std::string grant_digest = *kernel::ports::SubAgentAuthorityGrant::digest(grant);
  const std::string result(64, '6');
  auto meta = [](model::JournalMetaFull record) {
    return model::JournalEntryFull{kernel::util::random_uuid_v4(), std::nullopt,
                                   model::EntryPayload(std::move(record))};
  };
  auto again = [](model::JournalEntryFull entry) {
    entry.txn_id = kernel::util::random_uuid_v4();
    return entry;
  };
  auto changed = first_user;
  changed.payload = model::Message::user("not what was asked");
  // A fork from the first turn's prompt, ended and merged.
  std::vector<model::JournalEntryFull> fork = {
      meta(model::meta::SubAgentForkPrepared{"b1", "s1", first_user.txn_id, "child-1", grant, grant_digest, 1})};
  fork.push_back(meta(model::meta::SubAgentTerminalObserved{"b1", "child-1", grant_digest, std::nullopt,
                                                            model::SubAgentTerminalStatus::Failed, result, 2}));
  fork.push_back(
      meta(model::meta::SubAgentMergePrepared{"m1", "b1", fork.back().txn_id, std::nullopt, grant_digest, result, 3}));
  fork.push_back(meta(model::meta::SubAgentMergeCommitted{"m1", "b1", fork.back().txn_id, result, 4}));

  struct Case {
    const char* name;
    std::vector<model::JournalEntryFull> tail;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"the same entry again", {first_user}, std::nullopt},
      {"another entry under its txn id", {changed}, "conflicting duplicate journal event identity"},
      {"the same terminal under a new txn id", {again(first_terminal)}, std::nullopt},
      {"its preparation after the receipt",
       {again(first_prepared)},
       "tool execution preparation follows its terminal receipt"},
      {"a fork from the first turn", fork, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = journal;
    entries.insert(entries.end(), c.tail.begin(), c.tail.end());
    test_support::TempDir root;
    root.write("s1/journal.jsonl", journal_text(entries), 0600);
    const fs::path folder = root.path() / "s1";

    auto live = std::make_shared<kernel::engine::Session>(kernel::engine::Session::new_with_max(
        "s1", folder, kernel::engine::TaskStore::empty("s1"), true, kernel::engine::kResumedSessionMaxMessages));
    {
      kernel::engine::SessionSubscriber subscriber(live);
      for (const auto& e : entries) subscriber.on_entry(e);
    }
    ASSERT_EQ(live->integrity_failure(), c.failure);

    auto reopened = read_stored_session(folder, "s1", folder);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    const auto& session = reopened->session;
    EXPECT_EQ(session.integrity_failure(), c.failure);
    EXPECT_EQ(session.validate_context_projection(), live->validate_context_projection());
    EXPECT_TRUE(session.snapshot_messages() == live->snapshot_messages()) << "messages differ";
    EXPECT_EQ(session.totals(), live->totals());
  }
}

// A journal that breaks two rules is named by the line whose entry gave the session the failure it ends
// with, beside that failure's own text: a later preparation after its receipt replaces the text an
// earlier changed repeat gave, while a later changed repeat keeps the earlier text. The two lines are
// read in batches apart, or in one.
TEST(ReopenedSession, TheFailureIsNamedWithTheLineOfTheEntryThatGaveIt) {
  namespace model = kernel::model;
  std::vector<model::JournalEntryFull> journal;
  for (std::uint32_t turn = 1; turn <= 100; ++turn) append_long_turn(journal, turn);
  auto changed = journal[1];  // the first prompt under its own id, with other words
  changed.payload = model::Message::user("not what was asked");
  auto prepared = journal[3];  // the first call's preparation, after its receipt, under a new id
  prepared.txn_id = kernel::util::random_uuid_v4();
  const std::string kPreparation = "tool execution preparation follows its terminal receipt";
  struct Case {
    const char* name;
    std::size_t first_at;  // entries before the first damage
    model::JournalEntryFull first;
    std::size_t second_at;
    model::JournalEntryFull second;
    bool second_named;  // the failure is the second damage's
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a changed repeat, then a preparation after its receipt, batches apart", 10, changed, 700, prepared, true,
       kPreparation},
      {"a changed repeat, then a preparation after its receipt, in one batch", 10, changed, 20, prepared, true,
       kPreparation},
      {"a preparation after its receipt, then a changed repeat", 10, prepared, 700, changed, false, kPreparation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = journal;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(c.second_at), c.second);
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(c.first_at), c.first);
    test_support::TempDir root;
    root.write("s1/journal.jsonl", journal_text(entries), 0600);
    const fs::path folder = root.path() / "s1";

    auto reopened = read_stored_session(folder, "s1", folder);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    const std::size_t line = c.second_named ? c.second_at + 2 : c.first_at + 1;
    EXPECT_EQ(reopened->integrity_failure,
              (folder / "journal.jsonl").string() + ": journal line " + std::to_string(line) + ": " + c.failure);
  }
}

}  // namespace
}  // namespace mirvak::app
