// The checkpoint and sub-agent branch records the journal application keeps, as far as the main
// path needs them: the epoch chain, the audit requirement, protected ids and the merge chain.
#include <gtest/gtest.h>

#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/model/sub_agent.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;
using testing::apply;
using testing::message_entry;
using testing::meta_entry;
using testing::txn;

// Seals a checkpoint whose digests are the same on every call, so two results differ by epoch,
// replaced ids and source alone. Callers read checkpoint_id and checkpoint_txn_id from the
// returned value though nothing sets them by hand: seal works on c itself, so it has to run after
// the other fields are filled.
model::ContextCheckpoint checkpoint(std::uint32_t epoch, std::vector<std::string> replaced, std::string source) {
  model::ContextCheckpoint c;
  c.strategy_digest = std::string(64, '1');
  c.capability_snapshot_digest = std::string(64, '2');
  c.projection_input_digest = std::string(64, '3');
  c.epoch = epoch;
  c.source_message_id = std::move(source);
  c.replacement_message_ids = std::move(replaced);
  auto sealed = model::ContextCheckpoint::seal(c);
  EXPECT_TRUE(sealed) << sealed.error();
  return c;
}

// The messages get the ids txn(1) to txn(n) in that order. Tests name them by number, and a number
// that no applied entry uses serves as an unresolved reference.
std::shared_ptr<Session> session_with_messages(int n) {
  auto s = testing::new_session(kResumedSessionMaxMessages, true);
  for (int i = 1; i <= n; ++i) apply(*s, message_entry(txn(i), Message::user("m" + std::to_string(i))));
  return s;
}

TEST(CheckpointRecords, EpochChainAndAuditRequirement) {
  {
    auto s = session_with_messages(2);
    // Both ids resolve, so the epoch is the one thing wrong: 2 with no checkpoint before it.
    EXPECT_EQ(s->validate_context_checkpoint(checkpoint(2, {txn(1)}, txn(2))).error(),
              "first context checkpoint must commit epoch one");
    // The epoch is right, but the session holds txn(1) and txn(2), not txn(9).
    EXPECT_EQ(s->validate_context_checkpoint(checkpoint(1, {txn(9)}, txn(2))).error(),
              "context checkpoint contains an unresolved message reference");
    EXPECT_EQ(s->validate_context_checkpoint(checkpoint(1, {txn(1), txn(1)}, txn(2))).error(),
              "context checkpoint replacement contains duplicate references");
    // Validation returned its refusals without recording them in the session.
    EXPECT_FALSE(s->integrity_failure());
  }
  // A third message is needed because the second checkpoint below replaces txn(2) and takes txn(3)
  // as its source.
  auto s = session_with_messages(3);
  const auto first = checkpoint(1, {txn(1)}, txn(2));
  apply(*s, meta_entry(txn(10), model::meta::EpochCommitted{first, 1}));
  ASSERT_FALSE(s->integrity_failure()) << *s->integrity_failure();
  EXPECT_EQ(s->latest_context_checkpoint_id(), first.checkpoint_id);
  // A committed checkpoint without its audit is no integrity failure, yet it closes the gate that
  // validate_context_projection reports.
  EXPECT_EQ(s->validate_context_projection(),
            "context checkpoint " + first.checkpoint_txn_id + " requires a durable audit projection");
  // Committing the same checkpoint again adds nothing.
  apply(*s, meta_entry(txn(11), model::meta::EpochCommitted{first, 2}));
  EXPECT_FALSE(s->integrity_failure());
  // The repeat came under a new entry id, txn(11), so it is the checkpoint that was recognised,
  // not the entry.
  EXPECT_EQ(s->snapshot_context_history().checkpoints.size(), 1u);
  // The next epoch while the first still awaits its audit.
  apply(*s, meta_entry(txn(12), model::meta::EpochCommitted{checkpoint(2, {txn(2)}, txn(3)), 3}));
  // Epoch 2 does follow epoch 1 and its references resolve; the missing audit is what stops it. An
  // audit has to come between two commits.
  EXPECT_EQ(s->integrity_failure(), "multiple unaudited context checkpoints are not allowed");
}

// A checkpoint that cannot be registered overwrites a failure recorded earlier. Its references are
// both known, so the cause is epoch 3 where epoch 1 is due.
TEST(CheckpointRecords, RegistrationFailureReplacesTheKeptFailure) {
  auto s = session_with_messages(2);
  s->record_integrity_failure("first");
  apply(*s, meta_entry(txn(10), model::meta::EpochCommitted{checkpoint(3, {txn(1)}, txn(2)), 1}));
  EXPECT_EQ(s->integrity_failure(), "first context checkpoint must commit epoch one");
}

// The history starts one below the cap: "a" fills it and "b" is one too many, so an entry must go.
// The checkpoint names txn(1) as replaced and txn(2) as source, which protects both. The oldest
// unprotected entry, txn(3), is dropped, and txn(4) moves up to index 2.
TEST(CheckpointRecords, HistoryCapKeepsIdsTheLastCheckpointProtects) {
  auto s = session_with_messages(static_cast<int>(kContextHistoryCap) - 1);
  apply(*s, meta_entry(txn(100000), model::meta::EpochCommitted{checkpoint(1, {txn(1)}, txn(2)), 1}));
  ASSERT_FALSE(s->integrity_failure());
  s->push_message_with_id(Message::user("a"), "a");
  s->push_message_with_id(Message::user("b"), "b");
  const auto history = s->snapshot_context_history().history;
  ASSERT_EQ(history.size(), kContextHistoryCap);
  EXPECT_EQ(history[0].id, txn(1));
  EXPECT_EQ(history[1].id, txn(2));
  EXPECT_EQ(history[2].id, txn(4));
}

// An unresolved message reference has two outcomes here: a provider usage record is passed over,
// while a generation recovery checkpoint becomes an integrity failure.
TEST(CheckpointRecords, GenerationRecoveryAndProviderUsage) {
  auto s = session_with_messages(2);
  apply(*s, meta_entry(txn(10), model::meta::ProviderContextUsage{"r", "p", 1, txn(1), "w", 10, 5, 0, "d", 1}));
  ASSERT_TRUE(s->snapshot_context_history().provider_context_usage);
  apply(*s, meta_entry(txn(11), model::meta::ProviderContextUsage{"r2", "p", 1, txn(99), "w", 10, 5, 0, "d", 1}));
  // The usage that named txn(99) did not displace the earlier one, nor does it mark the history
  // incomplete.
  EXPECT_EQ(s->snapshot_context_history().provider_context_usage->request_id, "r");
  EXPECT_FALSE(s->history_incomplete());

  apply(*s, meta_entry(txn(12), model::meta::GenerationRecoveryCheckpoint{"sd", txn(1), txn(2), "length", "r", 1}));
  EXPECT_EQ(s->snapshot_context_history().generation_recovery_checkpoints.size(), 1u);
  s->record_integrity_failure("kept");
  apply(*s, meta_entry(txn(13), model::meta::GenerationRecoveryCheckpoint{"sd", txn(1), txn(77), "length", "r", 1}));
  // As with a refused checkpoint registration, this failure replaces the one already kept.
  EXPECT_EQ(s->integrity_failure(), "generation recovery checkpoint contains an unresolved message reference");
}

// Gives an equal grant on every call, so a digest taken from one call fits the grant that another
// call puts into a record.
ports::SubAgentAuthorityGrant grant() {
  ports::SubAgentAuthorityGrant g;
  g.tool_names = {"read_file"};
  g.workspace_scope_digest = std::string(64, '4');
  g.reasoning_policy_digest = std::string(64, '5');
  return g;
}

// The records point back along the chain: the fork at message txn(1), the merge preparation at the
// terminal txn(3), the commit at the preparation txn(4). The grant digest is repeated from the
// fork to the preparation, the result digest from the terminal to the commit.
TEST(SubAgentBranches, ForkTerminalAndMergeChain) {
  auto s = session_with_messages(1);
  auto digest = ports::SubAgentAuthorityGrant::digest(grant());
  ASSERT_TRUE(digest) << digest.error().to_string();
  const std::string result(64, '6');
  apply(*s, meta_entry(txn(2),
                       model::meta::SubAgentForkPrepared{"b1", "session-1", txn(1), "child-1", grant(), *digest, 1}));
  ASSERT_FALSE(s->integrity_failure()) << *s->integrity_failure();
  // An open branch is no failure, but it holds the gate shut until its merge is committed.
  EXPECT_EQ(s->validate_context_projection(), "sub-agent branch b1 requires a committed causal merge");
  apply(*s,
        meta_entry(txn(3), model::meta::SubAgentTerminalObserved{"b1", "child-1", *digest, "child-end",
                                                                 model::SubAgentTerminalStatus::Completed, result, 2}));
  apply(*s,
        meta_entry(txn(4), model::meta::SubAgentMergePrepared{"m1", "b1", txn(3), "child-end", *digest, result, 3}));
  apply(*s, meta_entry(txn(5), model::meta::SubAgentMergeCommitted{"m1", "b1", txn(4), result, 4}));
  EXPECT_FALSE(s->integrity_failure()) << *s->integrity_failure();
  EXPECT_FALSE(s->validate_context_projection());
}

// Each block takes a new session, so that a failure recorded by one chain cannot carry over into
// the next.
TEST(SubAgentBranches, RefusedChains) {
  auto digest = *ports::SubAgentAuthorityGrant::digest(grant());
  const std::string result(64, '6');
  {
    auto s = session_with_messages(1);
    apply(*s,
          meta_entry(txn(2), model::meta::SubAgentForkPrepared{"b1", "session-1", txn(42), "c", grant(), digest, 1}));
    EXPECT_EQ(s->integrity_failure(), "sub-agent fork parent is not an accepted journal ancestor");
  }
  {
    auto s = session_with_messages(1);
    apply(*s,
          meta_entry(txn(2), model::meta::SubAgentForkPrepared{"b1", "session-1", txn(1), "c", grant(), digest, 1}));
    // The branch id b2 is new; the child session "c" is already taken by b1.
    apply(*s,
          meta_entry(txn(3), model::meta::SubAgentForkPrepared{"b2", "session-1", txn(1), "c", grant(), digest, 1}));
    EXPECT_EQ(s->integrity_failure(), "duplicate or conflicting sub-agent fork");
  }
  {
    auto s = session_with_messages(1);
    apply(*s,
          meta_entry(txn(2), model::meta::SubAgentForkPrepared{"b1", "session-1", txn(1), "c", grant(), digest, 1}));
    // A Completed terminal needs the child's end entry, "child-end" in the test above; here it is
    // absent.
    apply(*s, meta_entry(txn(3),
                         model::meta::SubAgentTerminalObserved{"b1", "c", digest, std::nullopt,
                                                               model::SubAgentTerminalStatus::Completed, result, 2}));
    EXPECT_EQ(s->integrity_failure(), "sub-agent terminal evidence is invalid");
  }
  {
    auto s = session_with_messages(1);
    apply(*s,
          meta_entry(txn(2), model::meta::SubAgentForkPrepared{"b1", "session-1", txn(1), "c", grant(), digest, 1}));
    // A Failed terminal may lack the end entry that Completed needs, and the merge preparation
    // below repeats that absence.
    apply(*s,
          meta_entry(txn(3), model::meta::SubAgentTerminalObserved{"b1", "c", digest, std::nullopt,
                                                                   model::SubAgentTerminalStatus::Failed, result, 2}));
    EXPECT_FALSE(s->integrity_failure());
    apply(*s,
          meta_entry(txn(4), model::meta::SubAgentMergePrepared{"m1", "b1", txn(3), std::nullopt, digest, result, 3}));
    apply(*s, message_entry(txn(5), Message::user("in between")));
    // The commit names its preparation, txn(4), correctly, but the message txn(5) now stands
    // directly before it.
    apply(*s, meta_entry(txn(6), model::meta::SubAgentMergeCommitted{"m1", "b1", txn(4), result, 4}));
    EXPECT_EQ(s->integrity_failure(), "sub-agent merge commit is not adjacent to its preparation");
    EXPECT_EQ(s->validate_context_projection(),
              "context history integrity failure requires recovery: sub-agent merge commit is not adjacent to its "
              "preparation");
  }
}

}  // namespace
}  // namespace mirvak::kernel::engine
