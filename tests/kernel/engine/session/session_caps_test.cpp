// The plain message cap, the orphan sweep and the context history cap of a Session.
#include <gtest/gtest.h>

#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/engine/session/session.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;
using testing::new_session;

TEST(SessionState, NewSessionIsEmpty) {
  auto s = new_session();
  EXPECT_TRUE(s->snapshot_context_history().history.empty());
  EXPECT_FALSE(s->latest_journal_event_id());
  EXPECT_FALSE(s->integrity_failure());
  EXPECT_FALSE(s->validate_context_projection());
  // With no argument, new_session uses kNewSessionMaxMessages, which this pins at 200.
  EXPECT_EQ(s->max_messages(), 200u);
  // Copies of the handle share every cell.
  Session copy = *s;
  // The push goes through the copy and is then read through the original, which only works if both
  // refer to the same message list.
  copy.push_message_with_id(Message::user("x"), "t1");
  EXPECT_EQ(s->snapshot_messages().size(), 1u);
}

// Pushes m0, m1 and so on under different caps. The oldest messages go first, and kept plus
// dropped equals the number pushed: 205 pushes under a cap of 200 keep 200, drop 5 and leave m5 in
// front. A cap of 0 is taken literally and keeps nothing, rather than meaning no limit.
TEST(SessionState, MessageCapAtItsEdges) {
  struct Case {
    std::size_t max_messages;
    int pushes;
    std::size_t kept;
    std::uint64_t dropped;
    // Null where the cap keeps nothing. The loop then skips the check, since front() on an empty
    // list is undefined.
    const char* first_kept;  // content of the oldest kept message
  } cases[] = {
      {200, 200, 200, 0, "m0"}, {200, 201, 200, 1, "m1"}, {200, 205, 200, 5, "m5"},
      {1, 3, 1, 2, "m2"},       {0, 1, 0, 1, nullptr},    {0, 3, 0, 3, nullptr},
  };
  for (const auto& c : cases) {
    auto s = new_session(c.max_messages);
    for (int i = 0; i < c.pushes; ++i)
      s->push_message_with_id(Message::user("m" + std::to_string(i)), "t" + std::to_string(i));
    const auto messages = s->snapshot_messages();
    EXPECT_EQ(messages.size(), c.kept) << c.max_messages << "/" << c.pushes;
    EXPECT_EQ(s->dropped_messages(), c.dropped) << c.max_messages << "/" << c.pushes;
    if (c.first_kept) {
      EXPECT_EQ(messages.front().content, c.first_kept);
    }
    // The context history has its own cap and keeps every message here.
    EXPECT_EQ(s->snapshot_context_history().history.size(), static_cast<std::size_t>(c.pushes));
  }
}

// Dropping a message by the cap can leave tool results without their call, so the sweep has to run
// after the cap. Here one push removes three messages: one by the cap and two by the sweep.
TEST(SessionState, SweepRemovesResultsWhoseCallWasCapped) {
  auto s = new_session(3);
  s->push_message_with_id(Message::assistant("", {testing::call("a"), testing::call("b")}), "t0");
  s->push_message_with_id(Message::tool("a", "read_file", "ra"), "t1");
  s->push_message_with_id(Message::tool("b", "read_file", "rb"), "t2");
  // Three messages fit the cap of 3 and both results still have their call, so there is nothing to
  // sweep yet.
  EXPECT_TRUE(s->take_last_sweep().empty());
  // The fourth push caps the assistant message away; its two results become orphans.
  s->push_message_with_id(Message::user("next"), "t3");
  EXPECT_EQ(s->snapshot_messages(), (std::vector<Message>{Message::user("next")}));
  // The assistant message counts as one drop and the swept results a and b as two more, so both
  // kinds of removal share this counter.
  EXPECT_EQ(s->dropped_messages(), 3u);
  // Gives one event per swept result, in message order, so the second one is for b. The 4 passed
  // here comes back as the first field of the event.
  const auto events = drained_tool_call_events(*s, 4);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], model::CoreEvent(model::events::ToolConsistencyDrop{4, "b", "assistant_drained"}));
  // Once the events have been drawn the list is empty, so the same drops are not reported twice.
  EXPECT_TRUE(s->take_last_sweep().empty());
}

// A result is swept when its id matches no call in the list. A tool message without an id cannot
// be matched at all and is left alone.
TEST(SessionState, SweepDropsAResultWithUnknownCallButKeepsOnesWithoutId) {
  auto s = new_session();
  s->push_message_with_id(Message::assistant("", {testing::call("a")}), "t0");
  s->push_message_with_id(Message::tool("zz", "read_file", "stray"), "t1");
  // Only role and content are set, so this message carries no tool call id.
  s->push_message_with_id(Message{"tool", "no id"}, "t2");
  s->push_message_with_id(Message::tool("a", "read_file", "ok"), "t3");
  const auto messages = s->snapshot_messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].content, "no id");
  // Two more messages were pushed after the stray result was dropped, and its id is still listed.
  // Later pushes that sweep nothing therefore do not erase what has not been taken.
  EXPECT_EQ(s->take_last_sweep(), (std::vector<std::string>{"zz"}));
  EXPECT_EQ(s->dropped_messages(), 1u);
  // The context history keeps everything; only the plain list is swept.
  EXPECT_EQ(s->snapshot_context_history().history.size(), 4u);
}

/// Fills the history with `n` single-message units t0..t{n-1}.
void fill(Session& s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) s.push_message_with_id(Message::user("u"), "t" + std::to_string(i));
}

// The history cap is checked before the new entry is appended. With 4095 entries the push just
// fits. With 4096 the oldest unit, t0, is evicted first, so the size stays at 4096 and t1 leads.
TEST(SessionState, HistoryCapAtItsEdges) {
  struct Case {
    std::size_t before;
    std::size_t after;
    bool incomplete;
    const char* first_id;
  } cases[] = {
      {4095, 4096, false, "t0"},
      {4096, 4096, true, "t1"},
  };
  for (const auto& c : cases) {
    auto s = new_session(kResumedSessionMaxMessages, true);
    fill(*s, c.before);
    s->push_message_with_id(Message::user("last"), "last");
    const auto snap = s->snapshot_context_history();
    EXPECT_EQ(snap.history.size(), c.after) << c.before;
    // Evicting an entry marks the history incomplete, while reaching the cap exactly does not.
    // Neither counts as an integrity failure.
    EXPECT_EQ(snap.history_incomplete, c.incomplete) << c.before;
    EXPECT_EQ(snap.history.front().id, c.first_id) << c.before;
    EXPECT_EQ(snap.history.back().id, "last");
    EXPECT_FALSE(snap.integrity_failure);
  }
}

// Eviction works on whole units, so a call never leaves without its results. It takes the oldest
// unit that is complete, which need not be the one at the front.
TEST(SessionState, HistoryCapEvictsAWholeExchangeAndSkipsIncompleteOnes) {
  auto s = new_session(kResumedSessionMaxMessages, true);
  // An exchange missing one result is not a valid unit and must stay.
  s->push_message_with_id(Message::assistant("", {testing::call("a"), testing::call("b")}), "x0");
  s->push_message_with_id(Message::tool("a", "read_file", "ra"), "x1");
  // A complete exchange of three entries.
  s->push_message_with_id(Message::assistant("", {testing::call("c"), testing::call("d")}), "y0");
  s->push_message_with_id(Message::tool("c", "read_file", "rc"), "y1");
  s->push_message_with_id(Message::tool("d", "read_file", "rd"), "y2");
  // The two exchanges hold 2 + 3 entries, so 4096 - 5 more bring the history exactly to the cap
  // without evicting anything. Only the next push has to make room.
  fill(*s, kContextHistoryCap - 5);
  s->push_message_with_id(Message::user("last"), "last");
  const auto snap = s->snapshot_context_history();
  // 4096 entries before the push: the three-entry exchange goes, then "last" is appended.
  ASSERT_EQ(snap.history.size(), kContextHistoryCap - 2);
  EXPECT_EQ(snap.history[0].id, "x0");
  EXPECT_EQ(snap.history[1].id, "x1");
  // The y entries are gone from the middle, so t0 now directly follows the incomplete exchange,
  // which kept its place.
  EXPECT_EQ(snap.history[2].id, "t0");
  EXPECT_TRUE(snap.history_incomplete);
}

// When no unit can be evicted, the new message is still stored and the history grows past its cap.
// The session records an integrity failure instead of losing the message or splitting an exchange.
TEST(SessionState, HistoryCapThatCannotEvictRecordsTheFailureAndGrows) {
  auto s = new_session(kResumedSessionMaxMessages, true);
  // Every unit is an exchange with a missing result, so none may go.
  for (std::size_t i = 0; i < kContextHistoryCap / 2; ++i) {
    // The number makes the call ids unique, so each result answers only the call of its own round.
    // Each round adds two entries, and 2048 rounds reach 4096.
    const std::string id = std::to_string(i);
    s->push_message_with_id(Message::assistant("", {testing::call("a" + id), testing::call("b" + id)}), "x" + id);
    s->push_message_with_id(Message::tool("a" + id, "read_file", "r"), "y" + id);
  }
  s->push_message_with_id(Message::user("last"), "last");
  const auto snap = s->snapshot_context_history();
  EXPECT_EQ(snap.history.size(), kContextHistoryCap + 1);
  EXPECT_EQ(snap.integrity_failure, "context history cap cannot evict a complete unprotected exchange");
  // Nothing was evicted, so the history is still complete even though the session has failed.
  EXPECT_FALSE(snap.history_incomplete);
  // Validation returns the recorded failure behind a fixed prefix. On a healthy session it returns
  // nothing.
  EXPECT_EQ(s->validate_context_projection(),
            "context history integrity failure requires recovery: context history cap cannot evict a complete "
            "unprotected exchange");
}

// The model view is derived from the full history: it hides the user message of an interaction
// that was given up and fills in reasoning held only in memory. The stored history must not change
// while the view is built.
TEST(SessionState, ModelViewHidesAbandonedInteractionsAndShowsVolatileReasoning) {
  testing::Wired w;
  auto& s = *w.session;
  // The number becomes the entry's transaction id, so later lines can refer to a message by
  // txn(n).
  auto m = [&](int n, Message msg) { testing::apply(s, testing::message_entry(testing::txn(n), std::move(msg))); };
  m(1, Message::user("first question"));
  testing::apply(
      s, testing::meta_entry(testing::txn(2), model::meta::ExternalInteractionStarted{"i1", testing::txn(1), 0}));
  m(3, Message::assistant("", {testing::call("c1")}));
  m(4, Message::tool("c1", "read_file", "r1"));
  m(5, Message::user("second question"));
  testing::apply(
      s, testing::meta_entry(testing::txn(6), model::meta::ExternalInteractionStarted{"i2", testing::txn(5), 0}));
  Message with_reasoning = Message::assistant("answer", {});
  with_reasoning.reasoning_content = "journaled reasoning";
  m(7, with_reasoning);
  // This message already has journaled reasoning. The view is expected to show the text attached
  // here in its place.
  s.attach_volatile_reasoning(testing::txn(7), "kept in memory");
  // Attaching an empty text must leave the message without reasoning, not with an empty string.
  s.attach_volatile_reasoning(testing::txn(3), "");

  const auto view = s.snapshot_model_context_history();
  std::vector<std::string> ids;
  for (const auto& e : view.history) ids.push_back(e.id);
  // i1 was never completed and is not the newest: its user message is hidden. The call c1 is
  // still visible (its assistant message is not abandoned), so its result stays.
  EXPECT_EQ(ids, (std::vector<std::string>{testing::txn(3), testing::txn(4), testing::txn(5), testing::txn(7)}));
  // The abandoned interaction i1 is left out of the view along with its message. The newest one,
  // i2, stays although it has not completed either.
  ASSERT_EQ(view.external_interactions.size(), 1u);
  EXPECT_EQ(view.external_interactions[0].interaction_id, "i2");
  EXPECT_EQ(view.history[3].message.reasoning_content, "kept in memory");
  EXPECT_EQ(view.history[0].message.reasoning_content, std::nullopt);
  // The full snapshot is unchanged.
  EXPECT_EQ(s.snapshot_context_history().history.size(), 5u);
}

// Hiding a message also hides the calls it carries, and a result without a visible call would
// break the pairing of calls and results. The view must therefore filter results after it has
// hidden messages.
TEST(SessionState, ModelViewDropsResultsOfCallsThatBecameInvisible) {
  auto s = new_session();
  // A user message that carries a tool call. It lets the abandoned interaction hide the call
  // itself, which the previous test does not do.
  Message user_with_call{"user", "q", std::nullopt, std::nullopt, std::nullopt, std::vector{testing::call("k")}};
  testing::apply(*s, testing::message_entry(testing::txn(1), user_with_call));
  testing::apply(
      *s, testing::meta_entry(testing::txn(2), model::meta::ExternalInteractionStarted{"i1", testing::txn(1), 0}));
  testing::apply(*s, testing::message_entry(testing::txn(3), Message::tool("k", "read_file", "r")));
  testing::apply(*s, testing::message_entry(testing::txn(4), Message::user("next")));
  testing::apply(
      *s, testing::meta_entry(testing::txn(5), model::meta::ExternalInteractionStarted{"i2", testing::txn(4), 0}));
  // Once i2 starts, i1 is abandoned and its user message is hidden. Call k disappears with it, so
  // the result in txn(3) goes too and only the second question is left.
  EXPECT_EQ(s->snapshot_model_context_messages(), (std::vector<Message>{Message::user("next")}));
}

// Reasoning attached in memory is never written to the journal, so a session rebuilt from the
// entries cannot have it.
TEST(SessionState, ResumedSessionHasNoVolatileReasoning) {
  testing::Wired w;
  Message a = Message::assistant("answer", {});
  // Goes through the wired context, so the message reaches both the journal and the session. The
  // returned id is the key for attaching reasoning.
  auto id = publish_message(w.context, a, std::nullopt);
  ASSERT_TRUE(id);
  w.session->attach_volatile_reasoning(*id, "thinking");
  EXPECT_EQ(w.session->snapshot_model_context_messages()[0].reasoning_content, "thinking");

  auto resumed = new_session(kResumedSessionMaxMessages, true);
  for (const auto& e : w.wal->entries()) testing::apply(*resumed, e);
  EXPECT_EQ(resumed->snapshot_model_context_messages()[0].reasoning_content, std::nullopt);
}

}  // namespace
}  // namespace mirvak::kernel::engine
