// Applying journal entries: identity, statistics, the first failure and the projection gate.
#include <gtest/gtest.h>

#include <limits>

#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/json/json.hpp"
#include "kernel/engine/session/tool_execution_fixture.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;
using model::ToolEffectState;
using model::ToolExecutionOutcome;
using testing::apply;
using testing::message_entry;
using testing::meta_entry;
using testing::txn;

// Applies hand-built or replayed journal entries to fresh sessions and checks what each session
// then reports: messages, totals, times, the kept integrity failure and the result of
// validate_context_projection. An entry is identified by its transaction id together with its
// contents, so the order of entries and the reuse of ids decide most outcomes. The larger tests
// write a journal through the live publish path, replay it into a second session and compare the
// two. The gate returns an empty value when nothing blocks; an integrity failure comes back behind
// this prefix, while the other blocking conditions come back without it.
constexpr const char* kRecovery = "context history integrity failure requires recovery: ";

TEST(JournalApplication, SameEntryTwiceIsAppliedOnce) {
  auto s = testing::new_session();
  model::StatsDelta stats;
  stats.turns = 1;
  stats.total_tokens = 50;
  const auto e = message_entry(txn(1), Message::user("hello"), stats);
  apply(*s, e);
  // The same object is applied again, so both id and contents match. Counting it twice would give
  // 2 turns and 100 tokens instead of 1 and 50.
  apply(*s, e);
  EXPECT_EQ(s->snapshot_messages().size(), 1u);
  EXPECT_EQ(s->snapshot_context_history().history.size(), 1u);
  EXPECT_EQ(s->totals().turns, 1u);
  EXPECT_EQ(s->totals().total_tokens, 50u);
  EXPECT_FALSE(s->integrity_failure());
  EXPECT_FALSE(s->validate_context_projection());
}

TEST(JournalApplication, DifferentEntryUnderTheSameTxnLatchesTheFirstFailure) {
  auto s = testing::new_session();
  apply(*s, message_entry(txn(1), Message::user("hello")));
  apply(*s, message_entry(txn(2), Message::user("second")));
  // Reuses txn(1) with other text. Unlike an exact repeat, which is ignored silently, this is a
  // conflict: the message is not added and the failure is kept.
  apply(*s, message_entry(txn(1), Message::user("other text")));
  EXPECT_EQ(s->snapshot_messages().size(), 2u);
  EXPECT_EQ(s->integrity_failure(), "conflicting duplicate journal event identity");
  EXPECT_TRUE(s->history_incomplete());
  // The conflicting entry does not move the head.
  EXPECT_EQ(s->latest_journal_event_id(), txn(2));
  EXPECT_EQ(s->validate_context_projection(), std::string(kRecovery) + "conflicting duplicate journal event identity");

  // A later rule failure does not replace the first one.
  apply(*s, meta_entry(txn(3), model::meta::ExternalInteractionCompleted{"nope", txn(1), 0}));
  // An empty blob reference would latch "content blob event identity mismatch" in a session
  // without a failure, as the gate test below shows. Here the earlier failure must survive it.
  apply(*s, meta_entry(txn(4), model::meta::ContentBlobStored{model::ContextBlobRef{}, 0}));
  EXPECT_EQ(s->integrity_failure(), "conflicting duplicate journal event identity");
}

TEST(JournalApplication, StatisticsSaturateAndIgnoreDroppedMessages) {
  auto s = testing::new_session();
  model::StatsDelta big;
  // One below the 32-bit limit, applied twice. Plain unsigned addition would wrap to 4294967292;
  // the total must stop at 4294967295.
  big.tool_calls = std::numeric_limits<std::uint32_t>::max() - 1;
  big.dropped_messages = 99;
  big.action_rejections = 2;
  apply(*s, message_entry(txn(1), Message::user("a"), big));
  apply(*s, message_entry(txn(2), Message::user("b"), big));
  EXPECT_EQ(s->totals().tool_calls, 4294967295u);
  // Counters add up independently: 2 + 2 is 4 here although tool_calls has hit its limit in the
  // same entries.
  EXPECT_EQ(s->totals().action_rejections, 4u);
  // The 99 carried by each entry must not reach the session's own count of dropped messages.
  EXPECT_EQ(s->dropped_messages(), 0u);
}

TEST(JournalApplication, MetaRecordsSetTheTimes) {
  auto s = testing::new_session();
  apply(*s, meta_entry(txn(1), model::meta::SessionStart{100, "/work"}));
  apply(*s, meta_entry(txn(2), model::meta::TurnStart{1, 110}));
  apply(*s, meta_entry(txn(3), model::meta::StreamingStarted{1, 115}));
  apply(*s, meta_entry(txn(4), model::meta::TurnEnd{1, 9, 120}));
  apply(*s, meta_entry(txn(5), model::meta::TokenUsage{1, 1, 1, 0, 125}));
  // The second value follows the last record, 125 from TokenUsage, while the turn's start and end
  // stay at 110 and 120. The 115 from StreamingStarted is not visible in the final state.
  EXPECT_EQ(s->times(), (SessionTimes{100, 125, 110, 120}));
}

TEST(JournalApplication, GateReportsTheKeptFailureBeforeAnUnresolvedExecution) {
  auto s = testing::new_session();
  apply(*s, meta_entry(txn(1), testing::prepared("e1", "call-1")));
  EXPECT_EQ(s->validate_context_projection(),
            "tool outcome unknown for call-1 (bash) requires explicit reconciliation");
  // Both conditions now hold: e1 has no terminal record and this reference does not match its
  // entry. The integrity failure must win over the unresolved execution.
  apply(*s, meta_entry(txn(2), model::meta::ContentBlobStored{model::ContextBlobRef{}, 0}));
  EXPECT_EQ(s->validate_context_projection(), std::string(kRecovery) + "content blob event identity mismatch");
}

TEST(JournalApplication, InvalidTextCannotBeIdentified) {
  auto s = testing::new_session();
  // The byte 0xFF never occurs in valid UTF-8, so the entry cannot be encoded for its identity and
  // its message is not added. Keep the space after the escape: a directly following "b" would be
  // read as another hex digit.
  apply(*s, message_entry(txn(1), Message::user(std::string("bad \xff byte"))));
  EXPECT_TRUE(s->snapshot_messages().empty());
  ASSERT_TRUE(s->integrity_failure());
  // Only the prefix is compared, which leaves the encoder's own detail free to change.
  EXPECT_TRUE(s->integrity_failure()->starts_with("encode journal event identity: "));
}

/// A journal with messages, tool executions (one left unknown), steers, a goal, meta records and
/// statistics, written through the live write path.
void write_session(testing::Wired& w) {
  // A failed ASSERT in this helper returns only from the helper, so the calling test would go on
  // with a partly written journal.
  auto& c = w.context;
  model::StatsDelta turn;
  turn.turns = 1;
  ASSERT_TRUE(publish_meta(c, model::meta::SessionStart{1, "/work"}, std::nullopt));
  ASSERT_TRUE(publish_message(c, Message::user("fix the bug"), turn));
  ASSERT_TRUE(w.session->commit_interaction_fact(model::GoalCreated{"g1", "fix it", 1000, 2}));
  ASSERT_TRUE(w.session->commit_interaction_fact(model::TurnSteerAccepted{"s1", 1, "also add a test", 3}));
  // Each round writes the assistant's call, the prepared record and then the terminal record built
  // from that same prepared value. The rounds add 3 tool calls and 30 tokens in total.
  for (int i = 0; i < 3; ++i) {
    const std::string id = "call-" + std::to_string(i);
    ASSERT_TRUE(publish_message(c, Message::assistant("", {testing::call(id, "bash")}), std::nullopt));
    const auto p = testing::prepared("exec-" + std::to_string(i), id);
    ASSERT_TRUE(publish_meta(c, p, std::nullopt));
    model::StatsDelta tool;
    tool.tool_calls = 1;
    tool.total_tokens = 10;
    // Only the last round, call-2, times out with an unknown effect. The first two complete and do
    // not block the gate.
    const auto effect = i == 2 ? ToolEffectState::OutcomeUnknown : ToolEffectState::Unreported;
    const auto outcome = i == 2 ? ToolExecutionOutcome::TimedOut : ToolExecutionOutcome::Completed;
    // Every terminal entry needs a fresh id, since a repeated id with different contents would
    // latch a conflict.
    ASSERT_TRUE(
        publish_entry(c, {util::random_uuid_v4(), tool, model::EntryPayload(testing::terminal(p, outcome, effect))}));
  }
  ASSERT_TRUE(publish_meta(c, model::meta::TurnEnd{1, 5, 9}, std::nullopt));
}

TEST(JournalApplication, ReplayGivesTheLiveSessionsStateAndGate) {
  testing::Wired w;
  write_session(w);
  const auto& live = *w.session;
  EXPECT_EQ(live.validate_context_projection(),
            "tool outcome unknown for call-2 (bash) requires explicit reconciliation");

  auto replayed = testing::new_session(kResumedSessionMaxMessages, true);
  for (const auto& e : w.wal->entries()) testing::apply(*replayed, e);

  // Collects the history ids in order, so comparing two results checks sequence as well as
  // membership.
  auto ids = [](const Session& s) {
    std::vector<std::string> out;
    for (const auto& e : s.snapshot_context_history().history) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(*replayed), ids(live));
  // User, 3 x (assistant, tool result); the steer, never applied, waits for the next step's start.
  EXPECT_EQ(ids(live).size(), 7u);
  EXPECT_EQ(replayed->snapshot_messages(), live.snapshot_messages());
  EXPECT_EQ(replayed->totals(), live.totals());
  EXPECT_EQ(live.totals().tool_calls, 3u);
  EXPECT_EQ(replayed->times(), live.times());
  EXPECT_EQ(replayed->validate_context_projection(), live.validate_context_projection());
  EXPECT_EQ(replayed->goal_snapshot(), live.goal_snapshot());
  EXPECT_EQ(replayed->pending_steers(), live.pending_steers());
  EXPECT_EQ(replayed->latest_journal_event_id(), live.latest_journal_event_id());
  EXPECT_EQ(replayed->unresolved_tool_executions(), live.unresolved_tool_executions());

  // Replaying the journal twice into the same session changes nothing.
  for (const auto& e : w.wal->entries()) testing::apply(*replayed, e);
  EXPECT_EQ(ids(*replayed), ids(live));
  // If repeats were counted, tool_calls would be 6 here instead of 3.
  EXPECT_EQ(replayed->totals(), live.totals());

  // Through a JSON round trip too: the resumed session reads the journal from its lines.
  auto from_lines = testing::new_session(kResumedSessionMaxMessages, true);
  for (const auto& e : w.wal->entries()) {
    // Encoding and decoding must keep each entry's id, statistics and payload, or the comparisons
    // after the loop fail.
    auto line = json::to_json(e);
    ASSERT_TRUE(line);
    auto back = json::from_json<model::JournalEntryFull>(*line);
    ASSERT_TRUE(back) << back.error().message;
    testing::apply(*from_lines, *back);
  }
  EXPECT_EQ(ids(*from_lines), ids(live));
  EXPECT_EQ(from_lines->totals(), live.totals());
  EXPECT_EQ(from_lines->validate_context_projection(), live.validate_context_projection());
  // An unknown tool outcome blocks the gate but is not an integrity failure, so this stays empty
  // while the gate still reports call-2.
  EXPECT_FALSE(from_lines->integrity_failure());
}

TEST(JournalApplication, GateOrderAfterTheFirstTwoConditions) {
  auto s = testing::new_session();
  // A pending blob reference.
  model::ContextBlobRef ref;
  // Must equal the id of the entry that carries the reference, txn(9) below; otherwise the
  // identity check would fail first and hide the pending state.
  ref.event_id = txn(9);
  ref.source_txn_id = txn(20);
  ref.source_role = "user";
  ref.blob_sha256 = std::string(64, 'c');
  ref.blob_bytes = 100;
  ref.media_type = "text/plain; charset=utf-8";
  ref.projection_sha256 = std::string(64, 'd');
  ref.prefix_bytes = 4;
  ref.suffix_bytes = 4;
  // The sizes agree with each other: 4 prefix + 4 suffix + 92 omitted = 100 blob bytes.
  ref.omitted_bytes = 92;
  apply(*s, meta_entry(txn(9), model::meta::ContentBlobStored{ref, 0}));
  // The failure text is dereferenced only when the assertion fails, which is exactly when there is
  // a value.
  ASSERT_FALSE(s->integrity_failure()) << *s->integrity_failure();
  // The reference may arrive before its source message. Until txn(20) is applied this blocks the
  // gate without being an integrity failure.
  EXPECT_EQ(s->validate_context_projection(), "content blob source " + txn(20) + " was not durably projected");
  // Its message with different text: the projection does not match.
  apply(*s, message_entry(txn(20), Message::user("not the projection")));
  // The comparison happens when the source message arrives, turning the pending state into a
  // latched failure.
  EXPECT_EQ(s->integrity_failure(), "content blob projection does not match its source message");
}

}  // namespace
}  // namespace mirvak::kernel::engine
