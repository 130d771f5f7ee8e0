// Context checkpoints: identity and transaction digests, integrity rules, semantic state normalisation
// and the blob reference checks.
#include "kernel/model/context_checkpoint.hpp"

#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"
#include "sample_ids.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace mirvak::kernel::model {
namespace {

using samples::kD;
using samples::kUuid;

// Makes small valid checkpoints and blob references and checks how they are sealed, validated and
// normalised. Sealing applies the integrity rules and fills in two linked ids: the first hashes
// the checkpoint with both ids blank, the second hashes the first. Validation computes them again,
// so a later change to a sealed checkpoint shows as a digest mismatch. Semantic state has its own
// rules and a normalising step, which sealing does not write back. Refusals are compared by exact
// text, which also pins the order of some checks.
ContextBlobRef blob(std::string event_id = kUuid) {
  return ContextBlobRef{1, std::move(event_id), kUuid, "tool", kD, 10, "text/plain", kD, 4, 4, 2};
}

// The result is unsealed: both ids are still empty, so it does not validate until seal has run.
// Tests change this form first and seal it afterwards.
ContextCheckpoint checkpoint() {
  ContextCheckpoint c;
  c.strategy_digest = "strategy";
  c.epoch = 1;
  c.source_message_id = "m-9";
  c.replacement_message_ids = {"m-1", "m-2"};
  c.next_actions = {"write tests"};
  c.content_blob_refs = {blob()};
  c.semantic_event_refs = {SemanticEventRef{"ev-1", kD}};
  return c;
}

TEST(ContextCheckpointTest, SealComputesBothDigestsOverTheBlankedForm) {
  ContextCheckpoint c = checkpoint();
  ASSERT_TRUE(ContextCheckpoint::seal(c).has_value());

  ContextCheckpoint blank = c;
  // Both ids must be blank before hashing, since neither can cover its own value.
  blank.checkpoint_id.clear();
  blank.checkpoint_txn_id.clear();
  const std::string text = *json::to_json(blank);
  EXPECT_EQ(text.find("goal_message_id"), std::string::npos) << "absent optional keys are left out";
  EXPECT_EQ(c.checkpoint_id, util::sha256_hex(text)) << "the identity digest takes no tag";
  util::Sha256 hasher;
  // Only the first id goes into this hash. That is enough to bind the whole checkpoint, because a
  // changed field changes the first id and through it the second.
  hasher.update("mirvak/context-checkpoint-transaction/v1").update_zero().update(c.checkpoint_id);
  EXPECT_EQ(c.checkpoint_txn_id, hasher.finish_hex()) << "the transaction digest covers the 64 hex characters";

  // Sealing again gives the same ids; the stored JSON reads back and still validates.
  ContextCheckpoint again = c;
  // The copy already carries ids, so an equal result shows that seal ignores the old ones when it
  // computes the new ones.
  ASSERT_TRUE(ContextCheckpoint::seal(again).has_value());
  EXPECT_EQ(again, c);
  auto back = json::from_json<ContextCheckpoint>(*json::to_json(c));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(ContextCheckpoint::validate_integrity(*back).has_value());
}

TEST(ContextCheckpointTest, AnyChangeMovesBothDigests) {
  ContextCheckpoint c = checkpoint();
  ASSERT_TRUE(ContextCheckpoint::seal(c).has_value());
  // The third change only swaps two message ids, so the order within a list is part of the
  // identity.
  const std::vector<std::function<void(ContextCheckpoint&)>> changes = {
      [](auto& x) { x.epoch = 2; },
      [](auto& x) { x.goal_message_id = "m-1"; },
      [](auto& x) { std::swap(x.replacement_message_ids[0], x.replacement_message_ids[1]); },
      [](auto& x) { x.capability_snapshot_digest = "cap"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    ContextCheckpoint changed = c;
    changes[i](changed);
    // The changed copy keeps its old ids. It still meets the content rules, so the mismatch is
    // what gets reported.
    EXPECT_EQ(ContextCheckpoint::validate_integrity(changed).error(), "context checkpoint identity digest mismatch");
    // This computes the pair without storing it: first the checkpoint id, then the transaction id.
    auto ids = checkpoint_identity(changed);
    ASSERT_TRUE(ids.has_value());
    EXPECT_NE(ids->first, c.checkpoint_id);
    EXPECT_NE(ids->second, c.checkpoint_txn_id);
  }
}

TEST(ContextCheckpointTest, RefusesMismatchedDigestsAndBadSizes) {
  ContextCheckpoint sealed = checkpoint();
  ASSERT_TRUE(ContextCheckpoint::seal(sealed).has_value());
  // This text sits exactly on the length limit, so the single "x" added below makes it 4097
  // characters.
  const std::string ref4096(4096, 'r');
  // Three-byte characters: 4096 of them pass even though they take 12288 bytes.
  std::string wide;
  for (int i = 0; i < 4096; ++i) wide += "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::function<void(ContextCheckpoint&)> change;
    std::string refusal;  // empty: seals and validates
  };
  // Several rows come in pairs on both sides of a limit, such as 256 and 257 references. In the
  // last row 20 paths of 4000 characters keep the limits on list and text length, but their 80000
  // characters exceed the 65536 bytes allowed for the whole checkpoint. Event digests may be upper
  // case, unlike the blob digests tested further down.
  const std::vector<Case> cases = {
      {"256 references", [](auto& c) { c.progress_task_ids.assign(256, "t"); }, ""},
      {"257 references", [](auto& c) { c.progress_task_ids.assign(257, "t"); },
       "context checkpoint progress_task_ids exceeds 256 references"},
      {"4096 wide characters", [&](auto& c) { c.critical_refs = {wide}; }, ""},
      {"4097 characters", [&](auto& c) { c.inspected_paths = {ref4096 + "x"}; },
       "context checkpoint inspected_paths references must contain 1..=4096 characters"},
      {"empty reference", [](auto& c) { c.replacement_message_ids.push_back(""); },
       "context checkpoint replacement_message_ids references must contain 1..=4096 characters"},
      {"list order",
       [](auto& c) {
         // Two lists are wrong at once: 300 next actions are too many and one replacement id is
         // empty. The refusal names the replacement ids, so that list is checked first.
         c.next_actions.assign(300, "x");
         c.replacement_message_ids.push_back("");
       },
       "context checkpoint replacement_message_ids references must contain 1..=4096 characters"},
      {"257 blobs", [](auto& c) { c.content_blob_refs.assign(257, blob()); },
       "context checkpoint content_blob_refs exceeds 256 references"},
      {"bad blob", [](auto& c) { c.content_blob_refs[0].source_role = "assistant"; },
       "context blob reference is invalid"},
      {"duplicate blob", [](auto& c) { c.content_blob_refs.push_back(blob()); },
       "context checkpoint content_blob_refs contain duplicates"},
      {"upper-case event digest", [](auto& c) { c.semantic_event_refs[0].content_digest = std::string(64, 'D'); }, ""},
      {"short event digest", [](auto& c) { c.semantic_event_refs[0].content_digest = std::string(63, 'd'); },
       "context checkpoint semantic_event_refs are invalid"},
      {"duplicate event",
       [](auto& c) {
         // This repeats the sample's reference exactly, both the event id and the digest.
         c.semantic_event_refs.push_back({"ev-1", kD});
       },
       "context checkpoint semantic_event_refs contain duplicates"},
      {"empty goal message", [](auto& c) { c.goal_message_id = ""; },
       "context checkpoint goal_message_id must contain 1..=4096 characters"},
      {"bad semantic state",
       [](auto& c) { c.semantic_state = ContextSemanticState{1, "goal", {}, {}, {}, {}, {}, {}, {"n"}, {}}; },
       "context checkpoint current_progress must not be empty"},
      {"untrimmed semantic state",
       [](auto& c) {
         // The two facts are equal and untrimmed, yet sealing accepts them as they stand.
         c.semantic_state = ContextSemanticState{1, " goal ", {" p ", " p "}, {}, {}, {}, {}, {}, {"n"}, {}};
       },
       ""},
      {"too large", [](auto& c) { c.changed_paths.assign(20, std::string(4000, 'p')); },
       "context checkpoint exceeds 65536 encoded bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextCheckpoint cp = checkpoint();
    c.change(cp);
    // Seal applies the rules itself, so a broken checkpoint is refused here without a separate
    // validation call.
    auto result = ContextCheckpoint::seal(cp);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.refusal);
    }
  }
  // A stored untrimmed state keeps its bytes: the digests cover the texts as stored.
  ContextCheckpoint untrimmed = checkpoint();
  untrimmed.semantic_state = ContextSemanticState{1, " goal ", {" p "}, {}, {}, {}, {}, {}, {"n"}, {}};
  ASSERT_TRUE(ContextCheckpoint::seal(untrimmed).has_value());
  EXPECT_EQ(untrimmed.semantic_state->goal, " goal ");

  // The first id is still right and only the second is replaced, so validation must compare both.
  // The message is the same for either.
  ContextCheckpoint wrong_txn = sealed;
  wrong_txn.checkpoint_txn_id = kD;
  EXPECT_EQ(ContextCheckpoint::validate_integrity(wrong_txn).error(), "context checkpoint identity digest mismatch");

  std::string text = *json::to_json(sealed);
  const auto at = text.find(",\"checkpoint_txn_id\"");
  // This cuts out the whole member: 23 characters for the comma, the key, the colon and the
  // quotes, plus the 64 hex digits between the quotes. The leading comma goes with it, so the
  // remaining text is valid JSON.
  text.erase(at, std::string(",\"checkpoint_txn_id\":\"\"").size() + 64);
  auto without_txn = json::from_json<ContextCheckpoint>(text);
  ASSERT_TRUE(without_txn.has_value()) << without_txn.error().message << " in " << text;
  // A missing id reads as an empty string and not as an error, which leaves the refusal to
  // validation.
  EXPECT_EQ(without_txn->checkpoint_txn_id, "");
  EXPECT_EQ(ContextCheckpoint::validate_integrity(*without_txn).error(), "context checkpoint identity digest mismatch");
}

TEST(ContextCheckpointTest, SemanticStateNormalisation) {
  // Trimming comes before the removal of repeats: " a " becomes "a" and is dropped as a copy of
  // the first fact, and the others keep their order.
  auto ok = ContextSemanticState::validate_and_normalize(
      ContextSemanticState{1, "  ship it \n", {"a", " a ", "b"}, {}, {}, {}, {}, {}, {"n"}, {}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->goal, "ship it");
  EXPECT_EQ(ok->current_progress, (std::vector<std::string>{"a", "b"}));

  // The limit of 64 applies to the facts as given. These pass and shrink to one, while 65 equal
  // facts in the cases below are refused although they would shrink just the same.
  auto sixty_four = ContextSemanticState::validate_and_normalize(
      ContextSemanticState{1, "g", std::vector<std::string>(64, "same"), {}, {}, {}, {}, {}, {"n"}, {}});
  ASSERT_TRUE(sixty_four.has_value());
  EXPECT_EQ(sixty_four->current_progress.size(), 1u);

  struct Case {
    ContextSemanticState state;
    std::string refusal;
  };
  // The states are filled by position: the third value is current_progress, the fourth
  // key_decisions and the ninth next_actions. Progress and next actions must not be empty, but the
  // other lists may be. A fact may have 2048 characters, while the goal may have 4096.
  const std::vector<Case> cases = {
      {{2, "g", {"p"}, {}, {}, {}, {}, {}, {"n"}, {}}, "context checkpoint semantic state requires schema version 1"},
      {{1, "   ", {"p"}, {}, {}, {}, {}, {}, {"n"}, {}}, "context checkpoint goal must contain 1..=4096 characters"},
      {{1, "g", std::vector<std::string>(65, "same"), {}, {}, {}, {}, {}, {"n"}, {}},
       "context checkpoint current_progress exceeds 64 facts"},
      {{1, "g", {" "}, {}, {}, {}, {}, {}, {"n"}, {}}, "context checkpoint current_progress contains an empty fact"},
      {{1, "g", {"p"}, {std::string(2049, 'k')}, {}, {}, {}, {}, {"n"}, {}},
       "context checkpoint key_decisions fact exceeds 2048 characters"},
      {{1, "g", {"p"}, {}, {}, {}, {}, {}, {}, {}}, "context checkpoint next_actions must not be empty"},
      {{1,
        "g",
        {"p"},
        std::vector<std::string>(20, std::string(2000, 'a') + "1"),
        std::vector<std::string>(20, std::string(2000, 'b') + "1"),
        {},
        {},
        {},
        {"n"},
        {}},
       ""},
  };
  // The last state holds about 80000 characters before repeats are removed, so the 32768-byte
  // limit must be applied after normalising for it to pass.
  for (const auto& c : cases) {
    auto result = ContextSemanticState::validate_and_normalize(c.state);
    if (c.refusal.empty()) {
      // 20 identical facts collapse to one each, so this state is small.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.refusal);
    }
  }
  std::vector<std::string> distinct;
  // The number in front makes the facts distinct, so none is dropped. Each stays below 2048
  // characters, but together they hold 34024, which is over the byte limit.
  for (int i = 0; i < 17; ++i) distinct.push_back(std::to_string(i) + std::string(2000, 'z'));
  auto large = ContextSemanticState::validate_and_normalize(
      ContextSemanticState{1, "g", distinct, {}, {}, {}, {}, {}, {"n"}, {}});
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error(), "context checkpoint semantic state exceeds 32768 bytes");
}

TEST(ContextCheckpointTest, BlobReferenceRules) {
  struct Case {
    std::function<void(ContextBlobRef&)> change;
    std::string refusal;
  };
  // The sample's prefix, suffix and omitted bytes are 4, 4 and 2 and must add up to its 10 blob
  // bytes, so changing the total to 11 breaks the sum. Ids are accepted in upper case without
  // hyphens and with the "urn:uuid:" prefix. Digests are stricter and must be lower case.
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& b) { b.event_id = "0B6F1C2E8D3A4F5B9C7D1E2F3A4B5C6D"; }, ""},
      {[](auto& b) { b.source_txn_id = "urn:uuid:" + kUuid; }, ""},
      {[](auto& b) { b.event_id = "not-a-uuid"; }, "context blob reference is invalid"},
      {[](auto& b) {
         // All counts become zero so that the sum still fits; what is refused is the empty blob
         // itself.
         b.blob_bytes = 0;
         b.prefix_bytes = b.suffix_bytes = b.omitted_bytes = 0;
       },
       "context blob reference is invalid"},
      {[](auto& b) { b.blob_bytes = 11; }, "context blob reference is invalid"},
      {[](auto& b) { b.media_type = std::string(255, 'm'); }, ""},
      {[](auto& b) { b.media_type = std::string(256, 'm'); }, "context blob reference is invalid"},
      {[](auto& b) { b.source_role = "assistant"; }, "context blob reference is invalid"},
      {[](auto& b) { b.blob_sha256 = std::string(64, 'D'); }, "context blob reference is invalid"},
      {[](auto& b) { b.schema_version = 2; }, "context blob reference is invalid"},
      {[](auto& b) {
         // Adding the suffix of 4 to this value would wrap around in 64 bits. The schema version
         // is wrong as well, yet the overflow is reported, so the sum is checked before the other
         // rules.
         b.prefix_bytes = UINT64_MAX;
         b.schema_version = 2;
       },
       "context blob byte count overflow"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ContextBlobRef b = blob();
    cases[i].change(b);
    auto result = ContextBlobRef::validate_integrity(b);
    if (cases[i].refusal.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), cases[i].refusal);
    }
  }
}

}  // namespace
}  // namespace mirvak::kernel::model
