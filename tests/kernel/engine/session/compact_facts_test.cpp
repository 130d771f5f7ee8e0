// What a session keeps of every journal entry in packed form: found again exactly however much came
// after it, and the journal rules that consult it refuse with their texts as they did.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/engine/session/blob_ref_list.hpp"
#include "kernel/engine/session/compact_ids.hpp"
#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/model/checkpoint_audit.hpp"
#include "kernel/model/sub_agent.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;
using testing::apply;
using testing::message_entry;
using testing::meta_entry;

// Turns a canonical id or digest into text that would not come back the same from packed bytes.
// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An ordinary std::map holds the expected content, and the packed map is compared with it after
// filling, after overwriting and after compacting.
TEST(CompactIdMap, FindsEveryIdItHoldsAcrossMerges) {
  CompactIdMap<std::uint64_t> map;
  std::map<std::string, std::uint64_t> want;
  // Enough canonical ids for many merges into the packed part, and ids that keep their text.
  const std::string canonical = util::random_uuid_v4();
  // The value 60000 lies just past those of the loop below, which gives 0 to 59999, so this id can
  // be recognised by its value later.
  want.emplace(canonical, 60000);
  for (std::uint64_t i = 0; i < 60000; ++i) want.emplace(util::random_uuid_v4(), i);
  // Three ids that are not canonical: an upper-case one, a plain name and the empty text, which is
  // a valid key as well.
  want.emplace(upper(util::random_uuid_v4()), 1);
  want.emplace("exec-call-1", 2);
  want.emplace("", 3);
  // The second member tells whether the id was new. Iterating the std::map hands the ids over in
  // sorted order, not in the order they were made.
  for (const auto& [id, value] : want) EXPECT_TRUE(map.try_emplace(id, value).second);
  EXPECT_EQ(map.size(), want.size());

  // Captures by reference, so the second call compares with the values changed in between. A
  // failed ASSERT leaves this lambda, not the whole test.
  auto check = [&] {
    for (const auto& [id, value] : want) {
      const auto* held = map.find(id);
      ASSERT_NE(held, nullptr) << id;
      EXPECT_EQ(*held, value) << id;
    }
    // Fresh random ids must miss; a chance match with a held one is too unlikely to matter.
    for (int i = 0; i < 2000; ++i) EXPECT_FALSE(map.contains(util::random_uuid_v4()));
    // Canonical text differs from its upper-case form.
    EXPECT_FALSE(map.contains(upper(canonical)));
  };
  check();
  // A held id keeps its first value.
  EXPECT_EQ(map.try_emplace(canonical, 99), std::pair(std::uint64_t{60000}, false));
  // Set anew wherever it lies.
  for (auto& [id, value] : want) {
    // Picks values spread over the whole map: 0, 1000, 2000 and so on up to 60000, plus the small
    // values 1 and 2, which include the upper-case id and "exec-call-1". The expected map changes
    // first and the same sum is then stored, so 60000 becomes 60007 in both. Keys stay untouched,
    // which keeps the iteration valid.
    if (value % 1000 == 0 || value < 3) {
      value += 7;
      map.insert_or_assign(id, value);
    }
  }
  map.compact();
  // An unchanged size shows that setting an id anew replaced its value and left no second copy for
  // compact to carry along.
  EXPECT_EQ(map.size(), want.size());
  check();
}

// The number n decides the blob, the projection, the media type and the suffix length, so two
// references made with the same n name the same blob under different events. The lengths add up: n
// = 2 gives 4096 + 2 + 9 = 4107 blob bytes.
model::ContextBlobRef packed_ref(std::string event, std::string source, std::string role, int n) {
  model::ContextBlobRef r;
  r.event_id = std::move(event);
  r.source_txn_id = std::move(source);
  r.source_role = std::move(role);
  r.blob_sha256 = util::sha256_hex("blob " + std::to_string(n));
  r.media_type = n % 2 ? "text/plain; charset=utf-8" : "application/json";
  r.projection_sha256 = util::sha256_hex("projection " + std::to_string(n));
  r.prefix_bytes = 4096;
  r.suffix_bytes = static_cast<std::uint64_t>(n);
  r.omitted_bytes = 9;
  r.blob_bytes = 4096 + static_cast<std::uint64_t>(n) + 9;
  return r;
}

// The list ends up with 10003 references: 10000 regular ones, one with an upper-case event id put
// in at index 5000, one with an upper-case source at 10001 and one with an upper-case blob digest
// at 10002. The index arithmetic below relies on these places.
TEST(BlobRefList, GivesBackEveryReferenceAsItWasGiven) {
  std::vector<model::ContextBlobRef> refs;
  for (int n = 0; n < 10000; ++n) {
    refs.push_back(packed_ref(util::random_uuid_v4(), util::random_uuid_v4(), n % 3 ? "tool" : "user", n));
  }
  // Texts that do not come back from bytes are kept as they are.
  refs.insert(refs.begin() + 5000, packed_ref(upper(util::random_uuid_v4()), util::random_uuid_v4(), "user", 1));
  refs.push_back(packed_ref(util::random_uuid_v4(), upper(util::random_uuid_v4()), "tool", 2));
  auto odd_digest = packed_ref(util::random_uuid_v4(), util::random_uuid_v4(), "tool", 3);
  odd_digest.blob_sha256 = upper(odd_digest.blob_sha256);
  refs.push_back(odd_digest);

  BlobRefList list;
  for (const auto& r : refs) list.push_back(r);
  EXPECT_EQ(list.size(), refs.size());
  // Equality covers the order too: references kept as text must come back between the packed ones,
  // at the place where they were added.
  EXPECT_EQ(list.all(), refs);

  // A blob is met under its first reference (the one at 5000 and the second to last repeat blobs 1 and
  // 2; an identity in upper case names no blob).
  std::vector<model::ContextBlobRef> firsts(refs.begin(), refs.end() - 2);
  // Together with the two left off at the end, this leaves exactly the 10000 references of the
  // loop, whose blobs all differ.
  firsts.erase(firsts.begin() + 5000);
  EXPECT_TRUE(list.first_of_each_blob() == firsts);
  // Verification marks go by event id, a kept reference's too; the unverified ones stay in list order.
  EXPECT_EQ(list.unverified(), refs);
  // Index 5000 is the reference whose event id is kept as text; the other three are regular ones.
  for (const std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{2}}) {
    EXPECT_TRUE(list.mark_verified(refs[i].event_id));
  }
  // An event id the list does not hold is reported as false.
  EXPECT_FALSE(list.mark_verified(util::random_uuid_v4()));
  auto unverified = refs;
  // Index 5000 goes first, because erasing the three at the front would shift it to 4997.
  unverified.erase(unverified.begin() + 5000);
  unverified.erase(unverified.begin(), unverified.begin() + 3);
  EXPECT_EQ(list.unverified(), unverified);
  EXPECT_TRUE(list.has_event(refs[5000].event_id));
  // This reference is irregular in its blob digest alone, and its ordinary source must still be
  // found. The next line looks up its event id as a source and must miss: the two kinds of id are
  // kept apart.
  EXPECT_TRUE(list.has_source(refs.back().source_txn_id));
  EXPECT_FALSE(list.has_source(refs.back().event_id));

  // Those whose source is in a history, in list order, whatever the history's order.
  std::deque<ContextEntry> history;
  // The history names its sources in the order 9000, 10001, 17, while the result must come as 17,
  // 9000, 10001. Index 10001 is the reference with the upper-case source, so the match has to work
  // for ids kept as text too.
  for (const std::size_t i : {std::size_t{9000}, refs.size() - 2, std::size_t{17}}) {
    history.push_back({refs[i].source_txn_id, Message::user("m")});
  }
  // A message without a blob reference adds nothing to the result.
  history.push_back({util::random_uuid_v4(), Message::user("unrelated")});
  EXPECT_EQ(list.of_entries(history), (std::vector{refs[17], refs[9000], refs[refs.size() - 2]}));
  list.compact();
  EXPECT_EQ(list.all(), refs);
}

// Blobs whose identities share their first 16 hex digits are told apart by the rest.
TEST(BlobRefList, BlobsSharingTheirFirstBytesAreToldApart) {
  BlobRefList list;
  std::vector<model::ContextBlobRef> refs;
  for (const char tail : {'a', 'b', 'c'}) {
    auto r = packed_ref(util::random_uuid_v4(), util::random_uuid_v4(), "tool", 1);
    // The three identities agree in 16 digits, which is 8 bytes, and differ in the 48 after them.
    // A lookup that stopped at the shared part would return one reference instead of three.
    r.blob_sha256 = std::string(16, 'f') + std::string(48, tail);
    refs.push_back(r);
    list.push_back(r);
  }
  EXPECT_EQ(list.first_of_each_blob(), refs);
}

// The projection digest is that of the message text, so a user message "p" under the source id
// matches a reference made from "p". The number passed on is fixed at 1, so all these references
// share one blob, and a refusal can come from the event or the source but not from a repeated
// blob.
model::ContextBlobRef far_blob_ref(const std::string& event, const std::string& source, const std::string& text) {
  auto r = packed_ref(event, source, "user", 1);
  r.media_type = "text/plain; charset=utf-8";
  r.projection_sha256 = util::sha256_hex(text);
  return r;
}

// Thousands of matched references, one still waiting for its message: a new reference meets each of
// them by event id and by source as the first one did.
TEST(ContentBlobs, RefusalsMeetEveryReferenceHoweverFarBack) {
  // One case repeats at most one identity, the event or the source, so the expected text belongs
  // to that repetition alone.
  struct Case {
    const char* name;
    int event_of;   // -1: a fresh event id; else the event id of reference n (6000: the pending one)
    int source_of;  // the same for the source
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"a fresh reference", -1, -1, std::nullopt},
      {"the event id of the first matched reference", 0, -1, "duplicate content blob event identity"},
      {"the event id of the pending reference", 6000, -1, "duplicate content blob event identity"},
      {"the source of the first matched reference", -1, 0, "content blob source has multiple durable projections"},
      {"the source of the pending reference", -1, 6000, "content blob source has multiple durable projections"},
  };
  std::vector<std::string> events, sources;
  // The bound is inclusive: 6001 pairs, of which 0 to 5999 get their message and 6000 stays
  // pending.
  for (int n = 0; n <= 6000; ++n) {
    events.push_back(util::random_uuid_v4());
    sources.push_back(util::random_uuid_v4());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = testing::new_session(kResumedSessionMaxMessages, true);
    for (int n = 0; n <= 6000; ++n) {
      // The reference is recorded before the message it belongs to, and the entry's own id is the
      // event id inside the reference.
      apply(*s, meta_entry(events[n], model::meta::ContentBlobStored{far_blob_ref(events[n], sources[n], "p"), 0}));
      if (n < 6000) apply(*s, message_entry(sources[n], Message::user("p")));
    }
    ASSERT_EQ(s->integrity_failure(), std::nullopt);
    // The session is sound at this point, but the gate names the source still waiting. This proves
    // that reference 6000 really is pending before the cases use it.
    ASSERT_EQ(s->validate_context_projection(),
              "content blob source " + sources[6000] + " was not durably projected");
    const std::string event = c.event_of < 0 ? util::random_uuid_v4() : events[c.event_of];
    const std::string source = c.source_of < 0 ? util::random_uuid_v4() : sources[c.source_of];
    // Goes straight to the session's method instead of through a journal entry. The event id is
    // given both in the reference and beside it, and the two must agree.
    s->apply_content_blob_stored(far_blob_ref(event, source, "p"), event);
    EXPECT_EQ(s->integrity_failure(), c.failure);
  }
}

ports::SubAgentAuthorityGrant merged_grant() {
  ports::SubAgentAuthorityGrant g;
  g.tool_names = {"read_file"};
  g.workspace_scope_digest = std::string(64, '4');
  g.reasoning_policy_digest = std::string(64, '5');
  return g;
}

// A branch forked, ended and merged keeps only its ids; every record that meets it afterwards is
// refused with the text it met when the whole branch was kept.
TEST(SubAgentBranches, AMergedBranchRefusesWhatFollowsWithItsTexts) {
  // The records below capture these values by reference, so they have to outlive the list of
  // cases. The grant and its digest belong together: a fork carries both.
  const auto grant = merged_grant();
  const auto digest = *ports::SubAgentAuthorityGrant::digest(grant);
  const std::string result(64, '6');
  namespace meta = model::meta;
  using Record = std::function<model::JournalMetaFull(const std::string& head)>;
  struct Case {
    const char* name;
    // A function rather than a finished record, because the id of the journal's head is known only
    // once the session has been built.
    Record record;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"a new fork",
       [&](const std::string& head) {
         return meta::SubAgentForkPrepared{"b2", "session-1", head, "c2", grant, digest, 5};
       },
       std::nullopt},
      {"a fork under its branch id",
       [&](const std::string& head) {
         // Branch id b1 is repeated while the child c2 is new; the next case does the reverse.
         // Either one alone is enough for a refusal.
         return meta::SubAgentForkPrepared{"b1", "session-1", head, "c2", grant, digest, 5};
       },
       "duplicate or conflicting sub-agent fork"},
      {"a fork of its child session",
       [&](const std::string& head) {
         return meta::SubAgentForkPrepared{"b2", "session-1", head, "c1", grant, digest, 5};
       },
       "duplicate or conflicting sub-agent fork"},
      {"its terminal again",
       [&](const std::string&) {
         // This differs from the accepted terminal in its last value alone, 5 instead of 2, and
         // still counts as a conflict rather than a harmless repeat.
         return meta::SubAgentTerminalObserved{"b1",   "c1", digest, "end", model::SubAgentTerminalStatus::Completed,
                                               result, 5};
       },
       "conflicting sub-agent terminal"},
      {"the terminal of a branch never forked",
       [&](const std::string&) {
         return meta::SubAgentTerminalObserved{"b9",   "c9", digest, "end", model::SubAgentTerminalStatus::Completed,
                                               result, 5};
       },
       "orphan sub-agent terminal"},
      {"another merge of it",
       [&](const std::string& head) { return meta::SubAgentMergePrepared{"m2", "b1", head, "end", digest, result, 5}; },
       "sub-agent merge preparation conflicts with the child terminal"},
      {"its merge prepared again",
       [&](const std::string& head) { return meta::SubAgentMergePrepared{"m1", "b1", head, "end", digest, result, 5}; },
       "duplicate sub-agent merge identity"},
      {"a merge of a branch never forked",
       [&](const std::string& head) { return meta::SubAgentMergePrepared{"m3", "b9", head, "end", digest, result, 5}; },
       "orphan sub-agent merge"},
      {"its merge committed again",
       [&](const std::string& head) {
         return meta::SubAgentMergeCommitted{"m1", "b1", head, result, 5};
       },
       "conflicting sub-agent merge commit"},
      {"a merge never prepared committed",
       [&](const std::string& head) {
         // The branch b1 is known, so the refusal must come from the merge id m9.
         return meta::SubAgentMergeCommitted{"m9", "b1", head, result, 5};
       },
       "sub-agent merge commit has no preparation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = testing::new_session(kResumedSessionMaxMessages, true);
    int n = 0;
    // Gives each entry the next number and returns its id, so the following record can name the
    // entry it builds on. Here the fork becomes txn(2), the terminal txn(3), the preparation
    // txn(4) and the commit txn(5).
    auto add = [&](model::EntryPayload payload) {
      apply(*s, testing::entry(testing::txn(++n), std::move(payload)));
      return testing::txn(n);
    };
    const auto parent = add(Message::user("go"));
    add(model::JournalMetaFull(meta::SubAgentForkPrepared{"b1", "session-1", parent, "c1", grant, digest, 1}));
    const auto terminal = add(model::JournalMetaFull(meta::SubAgentTerminalObserved{
        "b1", "c1", digest, "end", model::SubAgentTerminalStatus::Completed, result, 2}));
    const auto prepared =
        add(model::JournalMetaFull(meta::SubAgentMergePrepared{"m1", "b1", terminal, "end", digest, result, 3}));
    add(model::JournalMetaFull(meta::SubAgentMergeCommitted{"m1", "b1", prepared, result, 4}));
    // A plain message becomes the head, txn(6). Records that take the head therefore point at an
    // accepted entry that has no part in the merge.
    const auto head = add(Message::user("after the merge"));
    ASSERT_EQ(s->integrity_failure(), std::nullopt);
    ASSERT_EQ(s->validate_context_projection(), std::nullopt);
    // The snapshot no longer lists the branch, so the refusals below cannot rest on it.
    ASSERT_TRUE(s->snapshot_context_history().branches.empty());

    add(model::JournalMetaFull(c.record(head)));
    EXPECT_EQ(s->integrity_failure(), c.failure);
  }
}

/// A session that committed and audited three epochs, one after another, with what it committed.
struct AuditedEpochs {
  std::shared_ptr<Session> session = testing::new_session(kResumedSessionMaxMessages, true);
  std::vector<model::ContextCheckpoint> committed;
  std::vector<model::ContextCheckpointAuditProjection> audits;

  // Each epoch adds four entries: question, answer, commit and audit, so epoch 1 takes txn(1) to
  // txn(4) and epoch 3 takes txn(9) to txn(12). The audit has to follow its commit before the next
  // epoch starts, since a second unaudited checkpoint is refused.
  AuditedEpochs() {
    int n = 0;
    auto add = [&](model::EntryPayload payload) {
      apply(*session, testing::entry(testing::txn(++n), std::move(payload)));
      return testing::txn(n);
    };
    for (std::uint32_t epoch = 1; epoch <= 3; ++epoch) {
      const auto first = add(Message::user("question " + std::to_string(epoch)));
      const auto second = add(Message::assistant("answer " + std::to_string(epoch), {}));
      model::ContextCheckpoint c;
      c.strategy_digest = std::string(64, '1');
      c.capability_snapshot_digest = std::string(64, '2');
      // The input digest changes with the epoch while the strategy digest stays the same, so the
      // three checkpoints form one chain.
      c.projection_input_digest = util::sha256_hex(std::to_string(epoch));
      c.epoch = epoch;
      c.source_message_id = second;
      c.replacement_message_ids = {first};
      // Sealing comes after all fields are set and before the commit, because the sealed value is
      // what gets committed, audited and kept for comparison.
      EXPECT_TRUE(model::ContextCheckpoint::seal(c));
      add(model::JournalMetaFull(model::meta::EpochCommitted{c, epoch}));
      // Built after the commit is applied and added as the very next entry, so the journal does
      // not move between building the audit and recording it.
      auto audit = session->build_checkpoint_audit_projection(c, "system", {}, {});
      EXPECT_TRUE(audit) << audit.error();
      add(model::JournalMetaFull(model::meta::ContextCheckpointAudited{*audit, epoch}));
      committed.push_back(c);
      audits.push_back(*audit);
    }
  }
};

// Each audit is checked against the checkpoint its transaction id committed, whichever epoch is the
// latest, and only the latest checkpoint of a strategy is read again.
TEST(CheckpointRecords, AnAuditMeetsTheCheckpointItNamesAmongAllCommitted) {
  {
    AuditedEpochs epochs;
    const auto& s = *epochs.session;
    ASSERT_EQ(s.integrity_failure(), std::nullopt);
    const auto snapshot = s.snapshot_context_history();
    // Three were committed, yet the snapshot shows one. The audit of the first is still known by
    // its transaction id, as checked below.
    ASSERT_EQ(snapshot.checkpoints.size(), 1u);
    EXPECT_EQ(snapshot.checkpoints[0], epochs.committed.back());
    EXPECT_EQ(s.latest_context_checkpoint_id(), epochs.committed.back().checkpoint_id);
    EXPECT_TRUE(s.has_checkpoint_audit(epochs.committed.front().checkpoint_txn_id));
    EXPECT_EQ(s.validate_context_projection(), std::nullopt);
  }

  using Change = std::function<void(model::ContextCheckpointAuditProjection&)>;
  struct Case {
    const char* name;
    Change change;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"the first epoch's audit taken anew", [](auto&) {}, "conflicting context checkpoint audit projection"},
      {"another strategy for the first epoch", [](auto& p) { p.strategy_policy_digest = std::string(64, '9'); },
       "context checkpoint audit does not bind its committed checkpoint"},
      {"another epoch for the first checkpoint",
       [](auto& p) {
         // Both epochs move together, so the projection still passes its own integrity check and
         // is refused for not fitting the first checkpoint.
         p.source_epoch = 2;
         p.target_epoch = 3;
       },
       "context checkpoint audit does not bind its committed checkpoint"},
      {"a checkpoint never committed",
       [](auto& p) {
         // Changes the last character to one that is certain to differ and is still a hex digit:
         // '0' becomes '1', and any other, such as '7', becomes '0'.
         auto& last = p.runtime_checkpoint_id.back();
         last = last == '0' ? '1' : '0';
       },
       "context checkpoint audit has no committed checkpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditedEpochs epochs;
    auto& s = *epochs.session;
    ASSERT_EQ(s.integrity_failure(), std::nullopt);
    // The first epoch's audit, changed, right after the journal's head.
    auto projection = epochs.audits.front();
    // The audit was made when the journal was shorter. Pointing it at the present head leaves the
    // case's own change as the reason for refusal.
    projection.journal_head = *s.latest_journal_event_id();
    c.change(projection);
    // The digest is taken after the change and the new head are in place, since it must fit the
    // final content. The check below then shows that the projection is sound in itself, so the
    // refusal comes from comparing it with what the session holds.
    projection.projection_digest = *model::checkpoint_audit_projection_digest(projection);
    ASSERT_TRUE(model::ContextCheckpointAuditProjection::validate_integrity(projection));
    // A fresh entry id keeps this from being taken for a repeat of an entry already applied.
    apply(s, meta_entry(util::random_uuid_v4(), model::meta::ContextCheckpointAudited{projection, 9}));
    EXPECT_EQ(s.integrity_failure(), c.failure);
  }
}

}  // namespace
}  // namespace mirvak::kernel::engine
