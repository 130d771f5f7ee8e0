// Interaction facts, semantic memory, external interactions and content blob references.
#include <gtest/gtest.h>

#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/engine/context/context_trim.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;
using testing::apply;
using testing::message_entry;
using testing::meta_entry;
using testing::txn;

// A fact is checked before it is journaled, so a refused one leaves no entry that a later replay
// would have to deal with.
TEST(InteractionFacts, RefusedCommitWritesNothing) {
  testing::Wired w;
  auto refused = w.session->commit_interaction_fact(model::TurnSteerAccepted{"s1", 1, "", 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error::Error::session("steer content must not be empty"));
  EXPECT_TRUE(w.wal->entries().empty());

  // This session was never registered with a write context, so it has nothing to write facts with.
  // The commit must return an error, even for a fact that is valid in itself.
  auto bare = testing::new_session();
  auto no_writer = bare->commit_interaction_fact(model::GoalCreated{"g1", "x", std::nullopt, 1});
  ASSERT_FALSE(no_writer);
  EXPECT_EQ(no_writer.error(), error::Error::session("interactive fact writer is unavailable"));
}

// Follows two steers from acceptance to the history. An accepted steer is pending at once but
// becomes a user message only when the held messages are released. Its entry id is built from the
// transaction that accepted it, so a replay arrives at the same id.
TEST(InteractionFacts, AcceptedSteerBecomesAUserMessageUnderItsInteractionId) {
  testing::Wired w;
  ASSERT_TRUE(w.session->commit_interaction_fact(model::TurnSteerAccepted{"s1", 3, "use the fast path", 1}));
  ASSERT_TRUE(w.session->commit_interaction_fact(model::TurnSteerAccepted{"s2", 4, "later", 1}));
  // The ids are made during the commit, so the test reads them from the journal to build the
  // expected entry ids.
  const auto t = w.wal->entries().at(0).txn_id;
  const auto t2 = w.wal->entries().at(1).txn_id;
  // Accepted while its step runs: held until the step is over.
  EXPECT_TRUE(w.session->snapshot_context_history().history.empty());

  // Only steers accepted for the given turn are returned. s2 was accepted for turn 4 and must not
  // show up here.
  const auto for3 = w.session->pending_steers_for_turn(3);
  ASSERT_EQ(for3.size(), 1u);
  EXPECT_EQ(for3[0].steer_id, "s1");
  // Applying s1 ends the wait for both held messages, so two entries appear in the order of
  // acceptance. s2 is still pending as a steer, because being in the history and being applied are
  // tracked separately.
  ASSERT_TRUE(w.session->commit_interaction_fact(model::TurnSteerApplied{"s1", 3, 2}));
  EXPECT_TRUE(w.session->pending_steers_for_turn(3).empty());
  EXPECT_EQ(w.session->pending_steers().size(), 1u);
  const auto history = w.session->snapshot_context_history().history;
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].id, "interaction:" + t + ":steer:s1");
  EXPECT_EQ(history[0].message, Message::user("use the fast path"));
  EXPECT_EQ(history[1].id, "interaction:" + t2 + ":steer:s2");

  // The journal rebuilds the same entries.
  auto resumed = testing::new_session(kResumedSessionMaxMessages, true);
  // The entries include the applied fact, so the replay releases the held messages at the same
  // point as the live session did.
  for (const auto& e : w.wal->entries()) apply(*resumed, e);
  EXPECT_EQ(resumed->snapshot_context_history().history, history);
}

// A steer accepted while the model answers or a tool runs joins the history only at the next request
// boundary, so it never lands between an answer's tool calls and their results.
TEST(InteractionFacts, HeldSteerJoinsTheHistoryAtTheNextRequestBoundary) {
  using model::InteractionFact;
  // Every case uses the same steer, so the cases differ only in what follows the tool result.
  const auto steer = [](int n) {
    return testing::entry(
        txn(n), model::EntryPayload(InteractionFact(model::TurnSteerAccepted{"s1", 0, "only unit tests", 1})));
  };
  struct Case {
    const char* name;
    // Applied in order after the tool result. When it is empty, the steer must still be held.
    std::vector<model::JournalEntryFull> after;  // what follows the tool result
    // The roles the model view must show, in order. Without a release there are three, and a
    // release adds the steer as the fourth.
    std::vector<std::string> roles;
  };
  // In each case that releases the steer, it comes right after the tool result and before any
  // message the new entry brings. So a new prompt gives two user messages in a row, the steer
  // first. The goal case needs two entries, because a continuation refers to a goal that must
  // already exist.
  const std::vector<Case> cases = {
      {"the steer is applied after the step",
       {testing::entry(txn(5), model::EntryPayload(InteractionFact(model::TurnSteerApplied{"s1", 1, 1})))},
       {"user", "assistant", "tool", "user"}},
      {"the next step starts",
       {meta_entry(txn(5), model::JournalMetaFull(model::meta::TurnStart{1, 1}))},
       {"user", "assistant", "tool", "user"}},
      {"a new prompt arrives",
       {message_entry(txn(5), Message::user("next prompt"))},
       {"user", "assistant", "tool", "user", "user"}},
      {"a goal continuation starts",
       {testing::entry(txn(4), model::EntryPayload(InteractionFact(model::GoalCreated{"g1", "x", std::nullopt, 1}))),
        testing::entry(txn(5),
                       model::EntryPayload(InteractionFact(model::GoalContinuationRequested{"c1", "g1", "go on", 1})))},
       {"user", "assistant", "tool", "user", "system"}},
      {"nothing yet", {}, {"user", "assistant", "tool"}},
  };
  // The steer is applied between the call and its result, the very spot where an immediate insert
  // would separate the two.
  for (const auto& c : cases) {
    auto s = testing::new_session();
    apply(*s, message_entry(txn(1), Message::user("run the tests")));
    apply(*s, message_entry(txn(2), Message::assistant("", {testing::call("c1", "bash")})));
    apply(*s, steer(3));
    // This id is higher than those applied after it, so the expected order can only come from the
    // order of arrival, not from the ids.
    apply(*s, message_entry(txn(10), Message::tool("c1", "bash", "ok")));
    for (const auto& e : c.after) apply(*s, e);
    std::vector<std::string> roles;
    for (const auto& m : s->snapshot_model_context_messages()) roles.push_back(m.role);
    EXPECT_EQ(roles, c.roles) << c.name;
    // Checks the pairing of calls and results for every case, including the one where the steer is
    // still held.
    EXPECT_TRUE(validate_tool_protocol(s->snapshot_model_context_messages())) << c.name;
    const auto history = s->snapshot_context_history().history;
    // More than three expected roles means that the steer was released. This also guards the
    // access to history[3], which does not exist in the case where nothing follows.
    const bool released = c.roles.size() > 3;
    if (released) {
      EXPECT_EQ(history[3].message, Message::user("only unit tests")) << c.name;
    }
  }
}

// A fact that is already in the journal can no longer be turned down before it is written. The
// session ignores its effect and keeps the reason, but the rest of its state stays usable, so this
// is no integrity failure.
TEST(InteractionFacts, DurableRefusalIsKeptWithoutIntegrityFailure) {
  auto s = testing::new_session();
  apply(*s, testing::entry(txn(1), model::EntryPayload(model::InteractionFact(model::TurnSteerApplied{"nope", 1, 1}))));
  EXPECT_EQ(s->last_rejected_interaction_fact(), "cannot apply an unknown steer");
  EXPECT_FALSE(s->integrity_failure());
  EXPECT_TRUE(s->snapshot_context_history().history.empty());
}

// Builds a user goal that cites a source message by its transaction id and by the digest of its
// text. Both are parameters, so a test can make either one wrong.
model::SemanticMemoryEvent goal_event(std::string source, std::string digest) {
  model::SemanticMemoryEvent e;
  e.event_id = "goal-1";
  e.source = model::SemanticSource::User;
  e.authority = model::SemanticAuthority::User;
  e.kind = model::UserGoal{std::move(source), std::move(digest), {}};
  // Sealing comes last, after all fields are set. EXPECT is used because gtest's ASSERT macros
  // cannot appear in a function that returns a value.
  EXPECT_TRUE(model::SemanticMemoryEvent::seal(e));
  return e;
}

// Runs the same checks in two ways. Validating an event directly just returns the error, while a
// journaled event that fails them marks the session as damaged.
TEST(SemanticMemory, EventsMustCiteTheUserTextTheyCameFrom) {
  auto s = testing::new_session();
  apply(*s, message_entry(txn(1), Message::user("build the parser")));
  apply(*s, message_entry(txn(2), Message::assistant("ok", {})));
  const auto right = util::sha256_hex("build the parser");
  // The digest does not fit the assistant's text either, yet the error is about the author. The
  // role of the source is therefore checked before its digest.
  EXPECT_EQ(s->validate_semantic_memory_event(goal_event(txn(2), right)).error(),
            "semantic memory event source message is not user-authored");
  EXPECT_EQ(s->validate_semantic_memory_event(goal_event(txn(1), util::sha256_hex("other"))).error(),
            "semantic memory event source text digest mismatch");
  EXPECT_EQ(s->validate_semantic_memory_event(goal_event(txn(9), right)).error(),
            "semantic memory event source message is absent");
  // Three refusals so far, and none of them has changed the session's state.
  EXPECT_FALSE(s->integrity_failure());

  apply(*s, meta_entry(txn(3), model::meta::SemanticMemoryRecorded{goal_event(txn(1), right), 5}));
  EXPECT_FALSE(s->integrity_failure());
  ASSERT_TRUE(s->semantic_memory_projection().goal);
  // This is the event that was refused above with a mere error. Coming from the journal, it sets
  // the integrity failure.
  apply(*s, meta_entry(txn(4), model::meta::SemanticMemoryRecorded{goal_event(txn(2), right), 5}));
  EXPECT_EQ(s->integrity_failure(), "semantic memory event source message is not user-authored");
}

// One bad attestation must reject the whole batch, so a tool run is never recorded with only part
// of its evidence.
TEST(SemanticMemory, EffectEvidenceIsAllOrNothing) {
  auto s = testing::new_session();
  auto good = *model::ToolEffectAttestation::from_artifact("a.txt", std::nullopt, std::string(64, '1'), 3);
  auto data = good.data();
  // Changes only the digest, so it no longer matches the other fields, which are still those of
  // the good attestation.
  data.evidence_digest = std::string(64, '0');
  auto bad = model::ToolEffectAttestation::from_stored(data);
  // The good attestation comes first, so applying them one by one would already have stored an
  // event before reaching the bad one.
  auto result = s->apply_tool_effect_evidence("exec-1", {good, bad});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "tool effect attestation digest mismatch");
  EXPECT_TRUE(s->semantic_memory_events().empty());
  // The refused attempt does not use up the execution id: the same id is accepted with valid
  // evidence.
  ASSERT_TRUE(s->apply_tool_effect_evidence("exec-1", {good}));
  EXPECT_EQ(s->semantic_memory_events().size(), 1u);
}

// Applying a start or a completion again must not add a second interaction or change the first. A
// repeated start is noted as an incomplete history, which is milder than an integrity failure and
// still passes validation.
TEST(ExternalInteractions, RepeatsAndUnknownReferencesOnlyMarkTheHistoryIncomplete) {
  auto s = testing::new_session();
  apply(*s, message_entry(txn(1), Message::user("q")));
  // Opens an action boundary first, so that the check after the interaction starts has something
  // to see closed.
  apply(*s, meta_entry(txn(2), model::meta::ActionBoundaryEpisode{1, "ep", "sig", "c", {}, "repeated", "s", 0}));
  ASSERT_TRUE(s->has_open_action_boundary());
  apply(*s, meta_entry(txn(3), model::meta::ExternalInteractionStarted{"i1", txn(1), 0}));
  EXPECT_EQ(s->current_external_interaction_id(), "i1");
  // Starting an interaction closes the action boundary.
  EXPECT_FALSE(s->has_open_action_boundary());
  EXPECT_FALSE(s->history_incomplete());

  apply(*s, meta_entry(txn(4), model::meta::ExternalInteractionStarted{"i1", txn(1), 0}));
  EXPECT_TRUE(s->history_incomplete());
  // The repeated start is not stored, so there is still a single i1.
  EXPECT_EQ(s->snapshot_context_history().external_interactions.size(), 1u);
  EXPECT_FALSE(s->integrity_failure());

  apply(*s, message_entry(txn(5), Message::assistant("a", {})));
  apply(*s, meta_entry(txn(6), model::meta::ExternalInteractionCompleted{"i1", txn(5), 0}));
  EXPECT_EQ(s->snapshot_context_history().external_interactions[0].final_message_txn_id, txn(5));
  apply(*s, meta_entry(txn(7), model::meta::ExternalInteractionCompleted{"i1", txn(5), 0}));
  EXPECT_EQ(s->snapshot_context_history().external_interactions[0].final_message_txn_id, txn(5));
  EXPECT_FALSE(s->integrity_failure());
  EXPECT_FALSE(s->validate_context_projection());
}

// Builds a reference whose sizes add up: 4 prefix, 4 suffix and 92 omitted bytes make the blob's
// 100. The blob digest is the same in every reference, so they all name one blob. The projection
// digest comes from the given text, which must be the content of the source message.
model::ContextBlobRef blob_ref(std::string event_id, std::string source, const std::string& projected) {
  model::ContextBlobRef r;
  r.event_id = std::move(event_id);
  r.source_txn_id = std::move(source);
  r.source_role = "user";
  r.blob_sha256 = std::string(64, 'c');
  r.blob_bytes = 100;
  r.media_type = "text/plain; charset=utf-8";
  r.projection_sha256 = util::sha256_hex(projected);
  r.prefix_bytes = 4;
  r.suffix_bytes = 4;
  r.omitted_bytes = 92;
  return r;
}

TEST(ContentBlobs, ReferenceLifecycleAndRefusals) {
  auto s = testing::new_session();
  // The reference is applied before the message it names, txn(10), has arrived. It is matched when
  // that message comes in with the projected text. Its event id has to equal the id of the entry
  // that carries it, here txn(1).
  apply(*s, meta_entry(txn(1), model::meta::ContentBlobStored{blob_ref(txn(1), txn(10), "projected"), 0}));
  apply(*s, message_entry(txn(10), Message::user("projected")));
  // The failure text is dereferenced only when the assertion fails, because gtest evaluates the
  // streamed part only then. On success the optional is empty and is not touched.
  ASSERT_FALSE(s->integrity_failure()) << *s->integrity_failure();
  // A second reference to the same blob, from another message.
  apply(*s, meta_entry(txn(4), model::meta::ContentBlobStored{blob_ref(txn(4), txn(12), "again"), 0}));
  apply(*s, message_entry(txn(12), Message::user("again")));
  ASSERT_FALSE(s->integrity_failure()) << *s->integrity_failure();
  // Two references, one blob: blobs are counted by digest, while references are kept one by one in
  // the order they were matched.
  ASSERT_EQ(s->content_blobs().size(), 1u);
  const auto matched = s->unverified_content_blob_refs();
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(matched[0], blob_ref(txn(1), txn(10), "projected"));
  EXPECT_EQ(matched[1].event_id, txn(4));

  // An id that never matched is refused and kept; every matched reference is still unverified.
  for (const auto& never : {txn(10), txn(9)}) {
    // txn(10) is the id of a source message and txn(9) is not used at all. Neither is the event id
    // of a matched reference.
    EXPECT_EQ(s->mark_content_blob_verified(never).error(), "verified content blob event is absent");
  }
  EXPECT_EQ(s->integrity_failure(), "verified content blob event is absent");
  EXPECT_EQ(s->unverified_content_blob_refs(), matched);
  // Verified by event id, not by blob: the other reference to the blob stays unverified.
  ASSERT_TRUE(s->mark_content_blob_verified(txn(4)));
  // Verifying the same event again succeeds and changes nothing, so a caller may repeat it.
  ASSERT_TRUE(s->mark_content_blob_verified(txn(4)));
  EXPECT_EQ(s->unverified_content_blob_refs(), std::vector{matched[0]});
  ASSERT_TRUE(s->mark_content_blob_verified(txn(1)));
  EXPECT_TRUE(s->unverified_content_blob_refs().empty());

  // These failures replace the kept one.
  apply(*s, meta_entry(txn(2), model::meta::ContentBlobStored{blob_ref(txn(2), txn(10), "projected"), 0}));
  // Message txn(10) already has its projection from the reference in txn(1), and a source may have
  // only one.
  EXPECT_EQ(s->integrity_failure(), "content blob source has multiple durable projections");
  apply(*s, meta_entry(txn(3), model::meta::ContentBlobStored{blob_ref(txn(1), txn(11), "x"), 0}));
  // An event id that is not its entry's id keeps the first failure.
  EXPECT_EQ(s->integrity_failure(), "content blob source has multiple durable projections");

  // A new session has no earlier failure to keep, so here the mismatch between event id txn(1) and
  // entry id txn(3) becomes visible as its own error.
  auto fresh = testing::new_session();
  apply(*fresh, meta_entry(txn(3), model::meta::ContentBlobStored{blob_ref(txn(1), txn(11), "x"), 0}));
  EXPECT_EQ(fresh->integrity_failure(), "content blob event identity mismatch");
}

}  // namespace
}  // namespace mirvak::kernel::engine
