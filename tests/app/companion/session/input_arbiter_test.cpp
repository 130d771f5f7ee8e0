// The input arbiter's admissions, dispatch at turn boundaries and the desktop-line rule.
#include "app/companion/session/input_arbiter.hpp"

#include <gtest/gtest.h>

namespace mirvak::app::companion::session {
namespace {

InputCandidate phone(std::string id, std::string digest = "d1", std::string prompt = "hello") {
  return InputCandidate::mobile("phone-a", std::move(id), std::move(prompt), std::move(digest));
}

/// An arbiter whose lease version was raised to `version` by dispatching desktop lines.
SessionInputArbiter at_version(std::uint64_t version) {
  SessionInputArbiter a("s1");
  for (std::uint64_t i = 0; i < version; ++i) {
    EXPECT_TRUE(a.offer_local(InputCandidate::local("local-" + std::to_string(i), "x")));
    EXPECT_TRUE(a.dispatch_next());
  }
  return a;
}

TEST(InputArbiter, AdmissionTable) {
  struct Case {
    std::string name;
    std::function<void(SessionInputArbiter&)> setup;
    InputCandidate offer;
    std::uint64_t expected_version;
    InputAdmission admission;
    std::string pending_after;
  };
  const std::vector<Case> cases = {
      {"idle", [](auto&) {}, phone("c1"), 0, InputAdmission::AcceptedPending, "c1"},
      {"during a turn", [](auto& a) { a.begin_turn("3"); }, phone("c1"), 0, InputAdmission::QueuedForNextBoundary,
       "c1"},
      {"same id and digest", [](auto& a) { (void)a.offer_mobile(phone("c1"), 0); }, phone("c1"), 0,
       InputAdmission::DuplicatePending, "c1"},
      {"same id, other digest", [](auto& a) { (void)a.offer_mobile(phone("c1"), 0); }, phone("c1", "d2"), 0,
       InputAdmission::ConflictDigest, "c1"},
      {"known after dispatch",
       [](auto& a) {
         (void)a.offer_mobile(phone("c1"), 0);
         (void)a.dispatch_next();
       },
       phone("c1"), 1, InputAdmission::DuplicatePending, ""},
      {"stale epoch", [](auto&) {}, phone("c1"), 3, InputAdmission::ConflictEpoch, ""},
      {"other phone input waits", [](auto& a) { (void)a.offer_mobile(phone("c1"), 0); }, phone("c2"), 0,
       InputAdmission::ConflictEpoch, "c1"},
      {"desktop line of the same version", [](auto& a) { (void)a.offer_local(InputCandidate::local("local-1", "x")); },
       phone("c1"), 0, InputAdmission::Preempted, "c1"},
  };
  for (const auto& c : cases) {
    SessionInputArbiter a("s1");
    c.setup(a);
    EXPECT_EQ(a.offer_mobile(c.offer, c.expected_version), c.admission) << c.name;
    EXPECT_EQ(a.pending() ? a.pending()->id : "", c.pending_after) << c.name;
  }

  SessionInputArbiter displaced("s1");
  ASSERT_TRUE(displaced.offer_local(InputCandidate::local("local-5", "typed")));
  EXPECT_EQ(displaced.offer_mobile(phone("c9"), 0), InputAdmission::Preempted);
  EXPECT_EQ(displaced.last_displaced_local(), "local-5");

  // Version 3 against a lease version of 4, nothing pending.
  auto a = at_version(4);
  EXPECT_EQ(a.offer_mobile(phone("c1"), 3), InputAdmission::ConflictEpoch);
  EXPECT_EQ(a.offer_mobile(phone("c1"), 4), InputAdmission::AcceptedPending);
  EXPECT_EQ(a.pending()->lease_version, 4u);

  // A desktop line offered at an older version is not displaced: the phone offer conflicts.
  auto b = at_version(1);
  b.begin_turn("0");
  ASSERT_TRUE(b.offer_local(InputCandidate::local("local-old", "x")));  // stamped 1
  b.finish_turn("0");
  // The phone quotes a newer version than the desktop line was offered at.
  EXPECT_EQ(b.offer_mobile(phone("c1"), 2), InputAdmission::ConflictEpoch);
  EXPECT_EQ(b.pending()->id, "local-old");
}

TEST(InputArbiter, DispatchWaitsForTheTurnBoundaryAndRaisesTheVersion) {
  SessionInputArbiter a("s1");
  a.begin_turn("7");
  EXPECT_EQ(a.offer_mobile(phone("c1"), 0), InputAdmission::QueuedForNextBoundary);
  EXPECT_EQ(a.dispatch_next(), std::nullopt);
  EXPECT_EQ(a.pending()->id, "c1");
  a.finish_turn("6");  // another turn: still running
  EXPECT_EQ(a.dispatch_next(), std::nullopt);
  a.finish_turn("7");
  auto taken = a.dispatch_next();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, "c1");
  EXPECT_EQ(a.lease_version(), 1u);
  EXPECT_EQ(a.dispatch_next(), std::nullopt);
  EXPECT_EQ(a.lease_version(), 1u);
}

TEST(InputArbiter, DesktopLineNeverDisplacesAWaitingPhoneInput) {
  SessionInputArbiter a("s1");
  ASSERT_EQ(a.offer_mobile(phone("cmd-9"), 0), InputAdmission::AcceptedPending);
  auto local = a.offer_local(InputCandidate::local("local-1", "typed"));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "phone input cmd-9 is waiting for dispatch");
  EXPECT_EQ(a.pending()->id, "cmd-9");
  // A desktop line replaces an earlier desktop line.
  SessionInputArbiter b("s1");
  ASSERT_TRUE(b.offer_local(InputCandidate::local("local-1", "one")));
  ASSERT_TRUE(b.offer_local(InputCandidate::local("local-2", "two")));
  EXPECT_EQ(b.pending()->id, "local-2");
}

TEST(InputArbiter, WalObservationsAndRollback) {
  const CandidateKey c1{"phone-a", "c1"};
  SessionInputArbiter a("s1");
  ASSERT_EQ(a.offer_mobile(phone("c1"), 0), InputAdmission::AcceptedPending);
  ASSERT_TRUE(a.dispatch_next());
  EXPECT_EQ(a.candidates().at(c1).state, CandidateState::Dispatched);
  a.observe_wal(WalObservation::committed(c1, "t1", "other-digest", 1));
  EXPECT_EQ(a.candidates().at(c1).state, CandidateState::Dispatched);
  a.observe_wal(WalObservation::committed(c1, "t1", "d1", 1));
  EXPECT_EQ(a.candidates().at(c1).state, CandidateState::Committed);
  EXPECT_EQ(a.committed_txn(c1), "t1");
  a.observe_wal(WalObservation::failed("unknown", "x"));
  EXPECT_FALSE(a.candidates().contains(CandidateKey{"phone-a", "unknown"}));

  ASSERT_EQ(a.offer_mobile(phone("c2", "d2", "bye"), 1), InputAdmission::AcceptedPending);
  a.rollback_offer(CandidateKey{"phone-a", "c2"});
  EXPECT_FALSE(a.pending());
  // Forgotten: the same id may be offered again.
  EXPECT_EQ(a.offer_mobile(phone("c2", "d2", "bye"), 1), InputAdmission::AcceptedPending);
}

TEST(InputArbiter, CommandsAreKnownByDeviceAndCommandId) {
  SessionInputArbiter a("s1");
  ASSERT_EQ(a.offer_mobile(InputCandidate::mobile("phone-a", "cmd-1", "hello", "d1"), 0),
            InputAdmission::AcceptedPending);
  ASSERT_TRUE(a.dispatch_next());
  // Another phone's cmd-1 is another command, with its own digest and its own outcome.
  EXPECT_EQ(a.offer_mobile(InputCandidate::mobile("phone-b", "cmd-1", "other", "d2"), 1),
            InputAdmission::AcceptedPending);
  EXPECT_EQ(a.offer_mobile(InputCandidate::mobile("phone-b", "cmd-1", "other", "d2"), 1),
            InputAdmission::DuplicatePending);
  EXPECT_EQ(a.offer_mobile(InputCandidate::mobile("phone-a", "cmd-1", "hello", "d1"), 1),
            InputAdmission::DuplicatePending);
  EXPECT_EQ(a.offered_version(CandidateKey{"phone-b", "cmd-1"}), 1u);
  // A receipt line names the command alone: it is the earliest of that id without an outcome.
  EXPECT_EQ(a.resolve("cmd-1"), (CandidateKey{"phone-a", "cmd-1"}));
  a.observe_wal(WalObservation::committed("cmd-1", "t1", "d1", 1));
  EXPECT_EQ(a.committed_txn(CandidateKey{"phone-a", "cmd-1"}), "t1");
  EXPECT_EQ(a.resolve("cmd-1"), (CandidateKey{"phone-b", "cmd-1"}));
  a.observe_wal(WalObservation::failed("cmd-1", "runtime channel closed"));
  EXPECT_EQ(a.candidates().at(CandidateKey{"phone-b", "cmd-1"}).state, CandidateState::Failed);
  EXPECT_EQ(a.candidates().at(CandidateKey{"phone-a", "cmd-1"}).state, CandidateState::Committed);
}

// A journaled user message is a phone input's only by identity: the transaction its receipt names,
// or being the input just handed to the runtime. The same words from earlier, or an input merely
// offered, never match.
TEST(InputArbiter, FindCandidateMatchesByIdentityNeverByTextAlone) {
  SessionInputArbiter a("s1");
  ASSERT_EQ(a.offer_mobile(phone("c1", "dy", "yes"), 0), InputAdmission::AcceptedPending);
  EXPECT_EQ(a.find_candidate("yes", "dy", "t0"), std::nullopt) << "offered, not yet handed on";
  ASSERT_TRUE(a.dispatch_next());
  EXPECT_EQ(a.find_candidate("yes", "dy", "t1"), (CandidateKey{"phone-a", "c1"}));
  EXPECT_EQ(a.find_candidate("yes", "other", "t1"), std::nullopt);
  a.observe_wal(WalObservation::committed(CandidateKey{"phone-a", "c1"}, "t1", "dy", 1));
  // Committed: only its own transaction is it, whatever the text reads.
  EXPECT_EQ(a.find_candidate("stored differently", "x", "t1"), (CandidateKey{"phone-a", "c1"}));
  EXPECT_EQ(a.find_candidate("yes", "dy", "t2"), std::nullopt);
}

// Replaying the journal after a stop, an input handed on before it (its Dispatched receipt names the
// entry the journal ended in then) is known by its words only after that entry. Committed there, it no
// longer waits; when that entry never comes, it waits to be handed on as before.
TEST(InputArbiter, AnInputHandedOnBeforeAStopIsMatchedOnlyAfterItsPlaceInTheJournal) {
  const CandidateKey key{"phone-a", "c1"};
  SessionInputArbiter a("s1");
  a.restore_pending(phone("c1", "dy", "yes"));
  a.restore_dispatched(key, "t1");
  a.replayed_past(std::nullopt);
  EXPECT_EQ(a.find_candidate("yes", "dy", "t0"), std::nullopt) << "the desktop's yes before the hand-off";
  a.replayed_past("t0");
  EXPECT_EQ(a.find_candidate("yes", "dy", "t1"), std::nullopt);
  a.replayed_past("t1");
  EXPECT_EQ(a.find_candidate("yes", "dy", "t2"), key);
  a.observe_wal(WalObservation::committed(key, "t2", "dy", 3));
  a.end_replay();
  EXPECT_EQ(a.pending(), std::nullopt);
  EXPECT_EQ(a.lease_version(), 1u);
  EXPECT_EQ(a.dispatch_next(), std::nullopt);

  SessionInputArbiter b("s1");
  b.restore_pending(phone("c1", "dy", "yes"));
  b.restore_dispatched(key, "gone");
  b.replayed_past(std::nullopt);
  b.replayed_past("t0");
  EXPECT_EQ(b.find_candidate("yes", "dy", "t1"), std::nullopt);
  b.end_replay();
  b.replayed_past("gone");
  EXPECT_EQ(b.find_candidate("yes", "dy", "t1"), std::nullopt) << "the replay has ended";
  EXPECT_EQ(b.lease_version(), 0u);
  auto again = b.dispatch_next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "c1");

  // Handed on to an empty journal: the first message with its words is its.
  SessionInputArbiter c("s1");
  c.restore_pending(phone("c1", "dy", "yes"));
  c.restore_dispatched(key, std::nullopt);
  c.replayed_past(std::nullopt);
  EXPECT_EQ(c.find_candidate("yes", "dy", "t0"), key);
}

// An input handed on naming the transaction its message takes is that message and no other: the same
// words in another transaction are someone else's, before the stop and after it.
TEST(InputArbiter, AnInputHandedOnNamingItsTransactionIsThatMessageAlone) {
  const CandidateKey key{"phone-a", "c1"};
  SessionInputArbiter live("s1");
  ASSERT_EQ(live.offer_mobile(phone("c1", "dy", "yes"), 0), InputAdmission::AcceptedPending);
  ASSERT_TRUE(live.dispatch_next());
  live.note_message_txn(key, "t9");
  EXPECT_EQ(live.find_candidate("yes", "dy", "t1"), std::nullopt) << "the desk's yes, handed on just before";
  EXPECT_EQ(live.find_candidate("yes", "dy", "t9"), key);

  SessionInputArbiter restored("s1");
  restored.restore_pending(phone("c1", "dy", "yes"));
  restored.restore_dispatched(key, "t1", "t5");
  restored.replayed_past(std::nullopt);
  restored.replayed_past("t1");
  EXPECT_EQ(restored.find_candidate("yes", "dy", "t2"), std::nullopt) << "typed at the desk after the stop";
  EXPECT_EQ(restored.find_candidate("kept as a longer text", "other", "t5"), key);
  restored.observe_wal(WalObservation::committed(key, "t5", "dy", 4));
  restored.end_replay();
  EXPECT_EQ(restored.pending(), std::nullopt);
  EXPECT_EQ(restored.dispatch_next(), std::nullopt);

  // Not in the journal: it waits to be handed on again, and a later receipt names its new message.
  SessionInputArbiter again("s1");
  again.restore_pending(phone("c1", "dy", "yes"));
  again.restore_dispatched(key, "t1", "t5");
  again.restore_dispatched(key, "t3", "t7");
  again.replayed_past("t3");
  EXPECT_EQ(again.find_candidate("yes", "dy", "t5"), std::nullopt);
  EXPECT_EQ(again.find_candidate("yes", "dy", "t7"), key);
}

TEST(InputArbiter, RestoreKeepsInputsHandedOnBeforeTheStopAsStranded) {
  SessionInputArbiter a("s1");
  auto first = phone("c1", "d1", "one");
  first.lease_version = 0;
  auto second = phone("c2", "d2", "two");
  second.lease_version = 1;
  a.restore_pending(first);
  a.restore_pending(second);
  EXPECT_EQ(a.pending()->id, "c2");
  EXPECT_EQ(a.lease_version(), 1u);
  auto stranded = a.take_stranded();
  ASSERT_EQ(stranded.size(), 1u);
  EXPECT_EQ(stranded[0].id, "c1");
  EXPECT_EQ(a.candidates().at(CandidateKey{"phone-a", "c1"}).state, CandidateState::Dispatched);
  EXPECT_TRUE(a.take_stranded().empty()) << "taken once";

  // A stranded input whose Committed receipt follows is not handed on again.
  SessionInputArbiter b("s1");
  b.restore_pending(first);
  b.restore_pending(second);
  b.observe_wal(WalObservation::committed("c1", "t1", "d1", 1));
  EXPECT_TRUE(b.take_stranded().empty());
  // A desktop line put back after a failed receipt is only pending again, never a phone command.
  SessionInputArbiter c("s1");
  c.restore_pending(InputCandidate::local("local-1", "typed"));
  EXPECT_TRUE(c.pending()->is_local());
  EXPECT_TRUE(c.candidates().empty());
}

}  // namespace
}  // namespace mirvak::app::companion::session
