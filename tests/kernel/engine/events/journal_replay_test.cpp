// Replaying a long journal at once gives the state the live session reached entry by entry: from
// memory, from the journal file, after a torn last line, and again over itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "adapters/fs_wal.hpp"
#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/json/json.hpp"
#include "support/temp_dir.hpp"
#include "kernel/engine/session/tool_execution_fixture.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::JournalEntryFull;
using model::Message;
using model::ToolEffectState;
using model::ToolExecutionOutcome;

/// Every kind of entry the session applies differently, turn after turn: meta records that set the
/// times, messages (plain, with calls, replies), preparations with completed and unknown terminals,
/// a repeated entry, and, once each, a terminal without preparation and a conflicting duplicate (so
/// which failure is kept first depends on the order of application). The caps of the context
/// history and of the message list are reached long before the end.
std::vector<JournalEntryFull> replay_journal(int turns) {
  std::vector<JournalEntryFull> out;
  int n = 0;
  auto add = [&](model::EntryPayload payload, std::optional<model::StatsDelta> stats = std::nullopt) {
    out.push_back(testing::entry(testing::txn(++n), std::move(payload), stats));
    return out.back();
  };
  for (int k = 1; k <= turns; ++k) {
    const auto turn = static_cast<std::uint32_t>(k);
    model::StatsDelta turn_stats;
    turn_stats.turns = 1;
    add(model::JournalMetaFull(model::meta::TurnStart{turn, 1000u + turn}));
    const auto user = add(Message::user("question " + std::to_string(k)), turn_stats);
    const std::string a = "call-" + std::to_string(k) + "-a";
    const std::string b = "call-" + std::to_string(k) + "-b";
    add(Message::assistant("looking", {testing::call(a, "bash"), testing::call(b, "bash")}));
    model::StatsDelta tool_stats;
    tool_stats.tool_calls = 1;
    const auto pa = testing::prepared("exec-" + a, a);
    add(model::JournalMetaFull(pa));
    add(testing::terminal(pa, ToolExecutionOutcome::Completed, ToolEffectState::Unreported,
                          "result " + std::to_string(k)),
        tool_stats);
    const auto pb = testing::prepared("exec-" + b, b);
    add(model::JournalMetaFull(pb));
    add(testing::terminal(pb, ToolExecutionOutcome::TimedOut, ToolEffectState::OutcomeUnknown), tool_stats);
    if (k % 7 == 0) out.push_back(user);  // the same entry again: applied once
    if (k == turns / 3) {
      add(testing::terminal(testing::prepared("exec-none", "call-none"), ToolExecutionOutcome::Completed,
                            ToolEffectState::Unreported));
    }
    if (k == turns / 2) out.push_back(testing::message_entry(user.txn_id, Message::user("changed")));
    add(Message::assistant("answer " + std::to_string(k), {}));
    add(model::JournalMetaFull(model::meta::TokenUsage{turn, 400, 30, 10, 1000u + turn}));
    add(model::JournalMetaFull(model::meta::TurnEnd{turn, 90, 1000u + turn}));
  }
  return out;
}

std::shared_ptr<Session> resumed_session() { return testing::new_session(kResumedSessionMaxMessages, true); }

/// What a reader can see of a session; taking it empties the session's last sweep.
struct SeenState {
  ContextHistorySnapshot context;
  std::vector<Message> messages;
  std::uint64_t dropped = 0;
  std::vector<std::string> last_sweep;
  SessionTotals totals;
  SessionTimes times;
  std::optional<std::string> head;
  ActionBoundaryState boundary;
  model::InteractionProjection interaction;
  std::optional<std::string> gate;

  static SeenState of(const Session& s) {
    return {s.snapshot_context_history(),
            s.snapshot_messages(),
            s.dropped_messages(),
            s.take_last_sweep(),
            s.totals(),
            s.times(),
            s.latest_journal_event_id(),
            s.action_boundary(),
            s.interaction_snapshot(),
            s.validate_context_projection()};
  }
};

void expect_same_state(const SeenState& got, const SeenState& want, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.context.history, want.context.history);
  EXPECT_EQ(got.context.external_interactions, want.context.external_interactions);
  EXPECT_EQ(got.context.checkpoints, want.context.checkpoints);
  EXPECT_EQ(got.context.unresolved_tool_executions, want.context.unresolved_tool_executions);
  EXPECT_EQ(got.context.blob_refs, want.context.blob_refs);
  EXPECT_EQ(got.context.integrity_failure, want.context.integrity_failure);
  EXPECT_EQ(got.context.history_incomplete, want.context.history_incomplete);
  EXPECT_EQ(got.messages, want.messages);
  EXPECT_EQ(got.dropped, want.dropped);
  EXPECT_EQ(got.last_sweep, want.last_sweep);
  EXPECT_EQ(got.totals, want.totals);
  EXPECT_EQ(got.times, want.times);
  EXPECT_EQ(got.head, want.head);
  EXPECT_EQ(got.boundary, want.boundary);
  EXPECT_EQ(got.interaction, want.interaction);
  EXPECT_EQ(got.gate, want.gate);
}

/// The journal file as the write-ahead journal writes it: each entry's canonical line.
void write_journal(const std::filesystem::path& folder, const std::vector<JournalEntryFull>& entries) {
  std::string text;
  for (const auto& e : entries) text += *json::to_json(e) + "\n";
  std::ofstream(folder / "journal.jsonl", std::ios::binary) << text;
}

TEST(JournalReplay, ReplayOfTheRecordedJournalEqualsTheLiveSession) {
  // Enough entries that the digests are taken on several threads where the machine has them.
  const auto journal = replay_journal(1200);
  ASSERT_GT(journal.size(), 12000u);
  test_support::TempDir dir;
  write_journal(dir.path(), journal);

  // The live session: each entry published as it was made durable.
  auto live = resumed_session();
  MessageHub hub;
  hub.subscribe(std::make_shared<SessionSubscriber>(live));
  for (const auto& e : journal) hub.publish(e);
  // The table does what it says: caps reached, the first failure kept, unknown outcomes open.
  EXPECT_EQ(live->integrity_failure(), "tool execution terminal has no matching preparation");
  EXPECT_EQ(live->snapshot_messages().size(), kResumedSessionMaxMessages);
  EXPECT_EQ(live->snapshot_context_history().history.size(), kContextHistoryCap);
  EXPECT_EQ(live->unresolved_tool_executions().size(), 1200u);
  EXPECT_EQ(live->totals().turns, 1200u);
  const auto want = SeenState::of(*live);
  EXPECT_FALSE(want.last_sweep.empty());

  auto from_memory = resumed_session();
  SessionSubscriber(from_memory).replay(journal);
  expect_same_state(SeenState::of(*from_memory), want, "replayed from memory");

  auto loaded = adapters::FsWal::load_entries(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(*loaded, journal);
  auto from_file = resumed_session();
  SessionSubscriber replayer(from_file);
  replayer.replay(*loaded);
  auto replayed = SeenState::of(*from_file);
  expect_same_state(replayed, want, "replayed from the file");

  // The whole journal again over the replayed session: every entry is a repeat, nothing moves.
  replayer.replay(*loaded);
  replayed.last_sweep.clear();
  expect_same_state(SeenState::of(*from_file), replayed, "replayed twice");
}

// A resume reads the journal in one pass, a batch of entries at a time, each batch applied (its texts
// moved into the session) and let go before the next is parsed: whatever the batch, the session is the
// one the whole file loaded and replayed at once gives, and a bad line fails the pass as it fails the
// whole load.
TEST(JournalReplay, ReplayBatchByBatchEqualsTheWholeFileAtOnce) {
  const auto journal = replay_journal(1200);
  test_support::TempDir dir;
  write_journal(dir.path(), journal);
  auto loaded = adapters::FsWal::load_entries(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  auto at_once = resumed_session();
  SessionSubscriber(at_once).replay(*loaded);
  const auto want = SeenState::of(*at_once);

  for (const std::size_t batch :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, journal.size(), journal.size() + 1}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    auto batched = resumed_session();
    SessionSubscriber replayer(batched);
    std::size_t batches = 0;
    auto read = adapters::FsWal::read_entries(dir.path(), batch, [&](std::span<JournalEntryFull> entries) {
      EXPECT_LE(entries.size(), batch);
      ++batches;
      replayer.replay_taking(entries);
    });
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, journal.size());
    EXPECT_EQ(batches, (journal.size() + batch - 1) / batch);
    expect_same_state(SeenState::of(*batched), want, "batch by batch");
  }

  // A line in the middle that is not an entry.
  std::string text;
  for (std::size_t i = 0; i < journal.size(); ++i) {
    text += *json::to_json(journal[i]) + "\n";
    if (i == 4999) text += "{\"not\": \"an entry\"}\n";
  }
  std::ofstream(dir.path() / "journal.jsonl", std::ios::binary | std::ios::trunc) << text;
  const auto whole = adapters::FsWal::load_entries(dir.path());
  ASSERT_FALSE(whole);
  std::size_t taken = 0;
  const auto read = adapters::FsWal::read_entries(
      dir.path(), 4096, [&](std::span<JournalEntryFull> entries) { taken += entries.size(); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), whole.error().to_string());
  EXPECT_TRUE(read.error().to_string().find("journal line 5001: ") != std::string::npos) << read.error().to_string();
  EXPECT_EQ(taken, 4096u) << "only the whole batches before the bad line";
}

TEST(JournalReplay, TornLastLineReplaysAsTheEntriesBeforeIt) {
  const auto journal = replay_journal(400);
  test_support::TempDir dir;
  write_journal(dir.path(), journal);
  // A crash cut the last line short.
  const auto path = dir.path() / "journal.jsonl";
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);

  auto loaded = adapters::FsWal::load_entries(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), journal.size() - 1);
  auto replayed = resumed_session();
  SessionSubscriber(replayed).replay(*loaded);

  auto one_by_one = resumed_session();
  for (std::size_t i = 0; i + 1 < journal.size(); ++i) testing::apply(*one_by_one, journal[i]);
  expect_same_state(SeenState::of(*replayed), SeenState::of(*one_by_one), "torn tail");
}

}  // namespace
}  // namespace mirvak::kernel::engine
