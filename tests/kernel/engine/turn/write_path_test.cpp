// The WAL-first write path: append, then fan out; a failed append reaches nobody.
#include <gtest/gtest.h>

#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/model/context_decision.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;
using testing::Wired;

/// Records the order in which subscribers saw entries.
struct Recorder final : Subscriber {
  Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  void on_entry(const model::JournalEntryFull& e) override { log.push_back(name + ":" + e.txn_id); }
  // Held by reference so that several recorders can share one vector, which makes their order
  // relative to each other visible. The vector must stay alive for as long as entries are
  // published to the recorder.
  std::vector<std::string>& log;
  std::string name;
};

// One message is stored first, giving the session a non-empty state to compare with. Then a
// message, a meta entry and an interaction fact are each tried against the failing WAL.
TEST(WritePath, FailingAppendReturnsTheErrorAndReachesNoSubscriber) {
  Wired w;
  std::vector<std::string> log;
  w.context.hub->subscribe(std::make_shared<Recorder>(log, "r"));
  ASSERT_TRUE(publish_message(w.context, Message::user("kept"), std::nullopt));
  // Taken after the successful message and before the failure is set, so a later difference can
  // only come from a publication that failed.
  const auto before = w.session->snapshot_messages();
  const auto head = w.session->latest_journal_event_id();

  // The failure stays set for the rest of the test, so the meta entry and the interaction fact
  // below run into the same error without setting it again.
  w.wal->failure = ports::WalError::io("disk full");
  model::StatsDelta stats;
  // A non-zero delta is needed here: with an empty one, the totals check below would hold even if
  // the stats of a failed append were applied.
  stats.turns = 1;
  auto result = publish_message(w.context, Message::user("lost"), stats);
  ASSERT_FALSE(result);
  // The text is built up in layers: the WAL error reads "io: disk full", the write path puts "wal
  // append: " before it, and to_string() adds the kind of the AgentError, which gives the second
  // "io: ".
  EXPECT_EQ(result.error(), AgentError::io("wal append: io: disk full"));
  EXPECT_EQ(result.error().to_string(), "io: wal append: io: disk full");
  EXPECT_EQ(w.session->snapshot_messages(), before);
  EXPECT_EQ(w.session->latest_journal_event_id(), head);
  EXPECT_EQ(w.session->totals(), SessionTotals{});
  // The single entry is "kept", recorded before the failure was set.
  EXPECT_EQ(log.size(), 1u);

  auto meta = publish_meta(w.context, model::meta::TurnStart{1, 5}, std::nullopt);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), "wal append: io: disk full");
  // Session times are also changed only by entries that reached the journal, so the rejected
  // TurnStart leaves no start time behind.
  EXPECT_FALSE(w.session->times().last_turn_start);

  // Interaction facts go through the same journal and fail with their own text.
  auto fact = w.session->commit_interaction_fact(model::GoalCreated{"g1", "ship it", std::nullopt, 1});
  ASSERT_FALSE(fact);
  EXPECT_EQ(fact.error(), error::Error::session("persist interaction fact: io: disk full"));
  EXPECT_FALSE(w.session->goal_snapshot());
  EXPECT_EQ(log.size(), 1u);
}

TEST(WritePath, JournalOrderIsApplicationOrderAndSubscribersRunInOrder) {
  Wired w;
  std::vector<std::string> log;
  w.context.hub->subscribe(std::make_shared<Recorder>(log, "a"));
  w.context.hub->subscribe(std::make_shared<Recorder>(log, "b"));
  auto t1 = publish_message(w.context, Message::user("one"), std::nullopt);
  // The first publication gets a generated id, while this one is handed its id by the caller. Both
  // kinds must come back as the result and serve as the id in the journal and the history.
  auto t2 = publish_message_with_txn(w.context, Message::assistant("two", {}), std::nullopt, testing::txn(7));
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(*t2, testing::txn(7));
  // Fan-out finishes one entry before the next begins: "a" and "b" both see t1 before either sees
  // t2, and within an entry they run in the order they subscribed.
  EXPECT_EQ(log, (std::vector<std::string>{"a:" + *t1, "b:" + *t1, "a:" + *t2, "b:" + *t2}));
  const auto entries = w.wal->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].txn_id, *t1);
  EXPECT_EQ(util::Uuid::parse(*t1)->version(), 4);
  const auto history = w.session->snapshot_context_history().history;
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].id, *t1);
  EXPECT_EQ(history[1].id, *t2);
  EXPECT_EQ(w.session->latest_journal_event_id(), *t2);
}

/// Subscribes `late` to the hub while handling its first entry.
struct Subscribing final : Subscriber {
  Subscribing(MessageHub& hub, std::shared_ptr<Subscriber> late) : hub(hub), late(std::move(late)) {}
  void on_entry(const model::JournalEntryFull&) override {
    // The exchange empties `late` before subscribing, so a second entry finds it null and does not
    // add the same subscriber again.
    if (late) hub.subscribe(std::exchange(late, nullptr));
  }
  MessageHub& hub;
  std::shared_ptr<Subscriber> late;
};

TEST(WritePath, SubscriberAddedDuringPublicationSeesOnlyTheNextEntry) {
  MessageHub hub;
  std::vector<std::string> log;
  hub.subscribe(std::make_shared<Subscribing>(hub, std::make_shared<Recorder>(log, "late")));
  // The recorder joins while this entry is being handed out and must not receive it. The log
  // therefore stays empty until the second publish, which reaches it with txn(2) alone.
  hub.publish(testing::message_entry(testing::txn(1), Message::user("x")));
  EXPECT_TRUE(log.empty());
  hub.publish(testing::message_entry(testing::txn(2), Message::user("y")));
  EXPECT_EQ(log, (std::vector<std::string>{"late:" + testing::txn(2)}));
}

TEST(WritePath, PressureCheckpointWithoutBoundaryWritesNothing) {
  Wired w;
  model::ContextDecision decision;
  // A decision without a pressure_boundary_id is not an error: the call succeeds and leaves the
  // journal empty. Setting the id below is what makes the same call write a checkpoint.
  EXPECT_TRUE(publish_pressure_checkpoint(w.context, "digest", decision));
  EXPECT_TRUE(w.wal->entries().empty());

  decision.pressure_boundary_id = "b1";
  decision.pressure_dropped_unit_ids = {"u1"};
  EXPECT_TRUE(publish_pressure_checkpoint(w.context, "digest", decision));
  ASSERT_EQ(w.session->snapshot_context_history().pressure_checkpoints.size(), 1u);
  EXPECT_EQ(w.session->snapshot_context_history().pressure_checkpoints[0],
            (PressureCheckpointRecord{"digest", std::nullopt, "b1", {"u1"}}));

  // With a boundary present the call has to append, so the WAL error comes back to the caller and
  // the history keeps just the checkpoint from before.
  w.wal->failure = ports::WalError::io("x");
  EXPECT_FALSE(publish_pressure_checkpoint(w.context, "digest", decision));
  EXPECT_EQ(w.session->snapshot_context_history().pressure_checkpoints.size(), 1u);
}

TEST(WritePath, RecoveryProjectionClearAndInteractionCompletionOnlyWhenSomethingIsOpen) {
  Wired w;
  // With no projection and no interaction open, both calls report success without appending, so
  // callers need not check for an open one first.
  ASSERT_TRUE(clear_recovery_tool_projection(w.context, *w.session, 0, "new_user"));
  ASSERT_TRUE(publish_external_interaction_completed(w.context, *w.session, testing::txn(1)));
  EXPECT_TRUE(w.wal->entries().empty());

  // Opens a projection through the journal, so that the same clear call that did nothing above now
  // has something to close.
  ASSERT_TRUE(publish_meta(w.context, model::meta::RecoveryToolProjectionActivated{2, "ep1", {}, 0}, std::nullopt));
  ASSERT_TRUE(w.session->active_recovery_tool_projection());
  ASSERT_TRUE(clear_recovery_tool_projection(w.context, *w.session, 0, "new_user"));
  EXPECT_FALSE(w.session->active_recovery_tool_projection());
  // Copied into a local because `cleared` refers to data inside it and must stay valid for the
  // checks that follow.
  const auto last = w.wal->entries().back();
  const auto& cleared =
      std::get<model::meta::RecoveryToolProjectionCleared>(std::get<model::JournalMetaFull>(last.payload));
  EXPECT_EQ(cleared.reason, "new_user");
  // The episode id was not passed to the clear call; it is taken over from the projection that was
  // open.
  EXPECT_EQ(cleared.episode_id, "ep1");
  EXPECT_EQ(cleared.ts, 1700000000u);
}

TEST(WritePath, NowTsIsZeroBeforeTheEpoch) {
  Wired w;
  // Ten seconds before the epoch. The timestamp is unsigned, so a plain conversion of -10 would
  // wrap to a huge value; the result has to be 0 instead.
  w.context.clock = std::make_shared<testing::FixedClock>(std::chrono::system_clock::from_time_t(-10));
  EXPECT_EQ(now_ts(w.context), 0u);
}

/// Stores blobs in memory.
struct MemoryBlobs final : ports::ContentBlobStore {
  // Keyed by the hex SHA-256 of the content, so storing the same bytes twice keeps one entry and
  // yields the same id.
  std::map<std::string, std::string> blobs;
  std::expected<ports::ContentBlobRef, ports::ContentBlobError> put(std::string_view bytes,
                                                                    std::string_view media_type) override {
    auto sha = util::sha256_hex(bytes);
    blobs[sha] = std::string(bytes);
    return ports::ContentBlobRef{sha, bytes.size(), std::string(media_type)};
  }
  std::expected<ports::ContentBlobRef, ports::ContentBlobError> stat(std::string_view id) override {
    auto it = blobs.find(std::string(id));
    if (it == blobs.end()) return std::unexpected(ports::ContentBlobError::missing(std::string(id)));
    // The map keeps only the bytes, so the media type given to put() is not remembered and a fixed
    // one is reported.
    return ports::ContentBlobRef{it->first, it->second.size(), "text/plain; charset=utf-8"};
  }
  std::expected<ports::ContentBlobRange, ports::ContentBlobError> read_range(std::string_view id, std::uint64_t offset,
                                                                             std::uint64_t length) override {
    // substr shortens a length that runs past the end of the blob. The hash returned with the
    // range covers this slice, not the whole blob.
    auto bytes = blobs.at(std::string(id)).substr(offset, length);
    return ports::ContentBlobRange{bytes, util::sha256_hex(bytes), offset};
  }
};

// Blob store and projection policy belong together: with neither, text passes through unchanged;
// with just one of them, the call fails with a session error, even for text as short as this.
TEST(WritePath, DurableTextProjectionConfigurations) {
  Wired w;
  auto same = project_durable_text(w.context, testing::txn(1), "user", "short");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "short");

  w.context.content_blob_store = std::make_shared<MemoryBlobs>();
  auto no_policy = project_durable_text(w.context, testing::txn(1), "user", "short");
  ASSERT_FALSE(no_policy);
  EXPECT_EQ(no_policy.error(), AgentError::session("content blob store is configured without a projection policy"));

  // The opposite half of the pair: the policy is set and the store is gone.
  w.context.content_blob_store = nullptr;
  w.context.content_projection_policy = ports::ContentProjectionPolicy{16, 4, 4};
  auto no_store = project_durable_text(w.context, testing::txn(1), "user", "short");
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error(), AgentError::session("content projection policy requires a blob store"));
  EXPECT_TRUE(w.wal->entries().empty());
}

TEST(WritePath, ProjectedTextIsMatchedByItsMessageAndThenVerified) {
  Wired w;
  w.context.content_blob_store = std::make_shared<MemoryBlobs>();
  w.context.content_projection_policy = ports::ContentProjectionPolicy{16, 4, 4};
  // The id is chosen before the message exists, because the projection is recorded first and has
  // to name the message that will carry the text.
  const std::string source = testing::txn(42);
  auto text = project_durable_text(w.context, source, "user", std::string(100, 'z'));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_NE(*text, std::string(100, 'z'));
  // Until its message arrives the reference blocks model requests.
  EXPECT_EQ(w.session->validate_context_projection(), "content blob source " + source + " was not durably projected");
  // Publishing under the same id is what ties the message to the waiting blob reference. With
  // another id the reference would remain without its message.
  ASSERT_TRUE(publish_message_with_txn(w.context, Message::user(*text), std::nullopt, source));
  EXPECT_FALSE(w.session->validate_context_projection());
  auto unverified = w.session->unverified_content_blob_refs();
  ASSERT_EQ(unverified.size(), 1u);
  EXPECT_EQ(unverified[0].source_txn_id, source);
  // Two ids are involved: source_txn_id names the message, event_id names the journal entry of the
  // projection itself. That entry is first in the WAL, so it was written before the message.
  EXPECT_EQ(unverified[0].event_id, w.wal->entries()[0].txn_id);
  // Verification goes by the id of the projection entry, not by that of the message, and takes the
  // reference off the unverified list.
  ASSERT_TRUE(w.session->mark_content_blob_verified(unverified[0].event_id));
  EXPECT_TRUE(w.session->unverified_content_blob_refs().empty());
  EXPECT_FALSE(w.session->integrity_failure());
}

}  // namespace
}  // namespace mirvak::kernel::engine
