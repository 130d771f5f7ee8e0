// Checkpoint audit projection: its fixed-point size, digest, integrity rules and the source mapping.
#include "kernel/model/checkpoint_audit.hpp"

#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace mirvak::kernel::model {
namespace {

// Builds a valid audit projection, damages it in one way per case and checks what
// validate_integrity says. The projection records its own encoded size and a digest that covers
// that size, so the size must be settled before the digest is computed. The helpers below do this,
// and tests that change a field seal the copy again when they want a particular rule to decide.
// The last test leaves the projection and checks how source ids map to typed references and
// receipts.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

using enum CheckpointAuditRefKind;

// Builds a valid projection the way the engine does: placeholder digest, size fixed point, then digest.
ContextCheckpointAuditProjection sealed(ContextCheckpointAuditProjection p) {
  // The placeholder has the length of a real digest, so putting the real one in later leaves the
  // measured size unchanged.
  p.projection_digest = std::string(64, '0');
  p.projection_bytes = 0;
  // The size is part of the text it measures, so its own digits count. If the text has 1500 bytes
  // while the field is 0, storing 1500 adds three digits, the next pass stores 1503, and the pass
  // after that finds 1503 again and stops.
  for (int i = 0; i < 8; ++i) {
    const auto length = json::to_json(p)->size();
    if (length == p.projection_bytes) break;
    p.projection_bytes = length;
  }
  // This must come last: the digest covers projection_bytes, so a later change of the size would
  // make it stale.
  p.projection_digest = *checkpoint_audit_projection_digest(p);
  return p;
}

ContextCheckpointAuditProjection projection() {
  ContextCheckpointAuditProjection p;
  p.runtime_checkpoint_id = "txn";
  p.source_epoch = 3;
  // The target epoch has to be the source epoch plus one.
  p.target_epoch = 4;
  p.runtime_checkpoint_digest = kA;
  p.strategy_policy_digest = kA;
  p.world_state_digest = kA;
  p.replacement_projection_digest = kA;
  p.journal_head = "head";
  p.workspace_snapshot_digest = kA;
  p.serialized_prefix_digest = kA;
  // Goal comes before Path although "e1" sorts after "e0", which fits an order by kind first.
  p.typed_refs = {CheckpointAuditTypedRef::make(Goal, "e1", kA), CheckpointAuditTypedRef::make(Path, "e0", kA)};
  p.field_receipts = {CheckpointAuditFieldReceipt{"next_actions", 2, 2, 10, 100}};
  return sealed(p);
}

TEST(CheckpointAuditTest, SealedProjectionValidatesAndReadsBack) {
  const auto p = projection();
  ASSERT_TRUE(ContextCheckpointAuditProjection::validate_integrity(p).has_value());
  const std::string text = *json::to_json(p);
  EXPECT_EQ(p.projection_bytes, text.size());
  // A missing narrative digest is written as an explicit null. The reader is more lenient and also
  // accepts input without the key, as checked further down.
  EXPECT_NE(text.find(R"("narrative_disposition":{"status":"absent","sha256":null,"bytes":0})"), std::string::npos);

  ContextCheckpointAuditProjection blank = p;
  // Only the digest is blanked. The size field keeps the length of the finished text, although the
  // blanked text being hashed is 64 characters shorter.
  blank.projection_digest.clear();
  util::Sha256 hasher;
  // The tag and the zero byte after it keep this digest apart from a plain hash of the same JSON.
  hasher.update("mirvak/context-checkpoint-audit-projection/v1").update_zero().update(*json::to_json(blank));
  EXPECT_EQ(p.projection_digest, hasher.finish_hex());

  auto back = json::from_json<ContextCheckpointAuditProjection>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, p);
  auto missing = json::from_json<CheckpointNarrativeDisposition>(R"({"status":"absent","bytes":0})");
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->sha256.has_value());
  // All three fields are present, so it is the kind "task" that gets refused.
  EXPECT_FALSE(json::from_json<CheckpointAuditTypedRef>(R"({"kind":"task","event_id":"e","source_digest":"d"})"));
}

TEST(CheckpointAuditTest, IntegrityRules) {
  struct Case {
    const char* name;
    std::function<void(ContextCheckpointAuditProjection&)> change;
    bool valid;
  };
  // The receipts are identical on purpose: the count is limited, but repeats are accepted. Two
  // cases capture this vector by reference, so it must outlive them.
  std::vector<CheckpointAuditFieldReceipt> receipts64(64, CheckpointAuditFieldReceipt{"f", 0, 0, 0, 0});
  // Epochs that do not follow each other are refused, with one exception: at UINT32_MAX there is
  // no next value, so source and target may be equal. The narrative cases tie status to content,
  // as an absent narrative must have zero bytes and a digest-only one needs its digest.
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, true},
      {"schema 2", [](auto& p) { p.schema_version = 2; }, false},
      {"empty checkpoint id", [](auto& p) { p.runtime_checkpoint_id.clear(); }, false},
      {"257-byte journal head", [](auto& p) { p.journal_head.assign(257, 'h'); }, false},
      {"epoch gap", [](auto& p) { p.target_epoch = 5; }, false},
      {"epoch saturates", [](auto& p) { p.source_epoch = p.target_epoch = UINT32_MAX; }, true},
      {"upper-case digest", [](auto& p) { p.world_state_digest = std::string(64, 'A'); }, false},
      {"upper-case ref digest", [](auto& p) { p.typed_refs[0].source_digest = std::string(64, 'A'); }, false},
      {"identical refs", [](auto& p) { p.typed_refs.push_back(p.typed_refs[0]); }, false},
      {"refs differing in kind",
       [](auto& p) {
         // A copy with another kind is a different reference, so the duplicate rule lets it pass.
         p.typed_refs.push_back(p.typed_refs[0]);
         p.typed_refs.back().kind = Decision;
       },
       true},
      {"513 refs",
       [](auto& p) {
         p.typed_refs.clear();
         // The counter gives the references different event ids, which keeps the duplicate rule
         // from being the cause of the refusal.
         for (int i = 0; i < 513; ++i)
           p.typed_refs.push_back(CheckpointAuditTypedRef::make(Goal, std::to_string(i), kA));
       },
       false},
      {"no receipts", [](auto& p) { p.field_receipts.clear(); }, false},
      {"64 receipts", [&](auto& p) { p.field_receipts = receipts64; }, true},
      {"65 receipts",
       [&](auto& p) {
         p.field_receipts = receipts64;
         p.field_receipts.push_back(receipts64[0]);
       },
       false},
      {"kept above sources", [](auto& p) { p.field_receipts[0].kept_items = 3; }, false},
      {"kept bytes above limit", [](auto& p) { p.field_receipts[0].kept_bytes = 32769; }, false},
      {"absent with bytes", [](auto& p) { p.narrative_disposition.bytes = 1; }, false},
      {"digest only without sha",
       [](auto& p) {
         p.narrative_disposition = {CheckpointNarrativeStatus::DigestOnly, std::nullopt, 5};
       },
       false},
      {"digest only",
       [](auto& p) {
         p.narrative_disposition = {CheckpointNarrativeStatus::DigestOnly, kB, 5};
       },
       true},
      {"encrypted vault",
       [](auto& p) {
         p.narrative_disposition = {CheckpointNarrativeStatus::EncryptedVault, kB, 5};
       },
       true},
      {"too large",
       [](auto& p) {
         p.typed_refs.clear();
         // The count of 400 is below the limit on references, but the digests alone take 25600
         // characters, so the encoded size is what fails.
         for (int i = 0; i < 400; ++i)
           p.typed_refs.push_back(CheckpointAuditTypedRef::make(Goal, std::to_string(i), kA));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextCheckpointAuditProjection p = projection();
    c.change(p);
    // Sealing after the change gives a matching size and digest again. Without it the invalid
    // cases would fail for a stale digest and prove nothing about their own rule, and the valid
    // ones would fail too.
    p = sealed(p);
    auto result = ContextCheckpointAuditProjection::validate_integrity(p);
    if (c.valid) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "context checkpoint audit projection is invalid");
    }
  }
}

TEST(CheckpointAuditTest, SizeAndDigestAreBoundToEachOther) {
  const auto p = projection();
  ContextCheckpointAuditProjection off = p;
  off.projection_bytes += 1;
  EXPECT_FALSE(ContextCheckpointAuditProjection::validate_integrity(off).has_value());
  // With the digest recomputed over the wrong size, the only thing left to refuse is that the size
  // differs from the real text length.
  off.projection_digest = *checkpoint_audit_projection_digest(off);
  EXPECT_NE(off.projection_digest, p.projection_digest) << "the digest covers projection_bytes";
  EXPECT_FALSE(ContextCheckpointAuditProjection::validate_integrity(off).has_value()) << "even with a right digest";

  ContextCheckpointAuditProjection wrong_digest = p;
  // The replacement is well-formed lower-case hex, so it gets past the format rule and fails on
  // the comparison.
  wrong_digest.projection_digest = kB;
  EXPECT_EQ(ContextCheckpointAuditProjection::validate_integrity(wrong_digest).error(),
            "context checkpoint audit projection is invalid");
}

TEST(CheckpointAuditTest, TypedReferencesSortByKindOrderNotName) {
  // By name "constraint" would come before "goal", so a sort on the names would reverse this pair.
  EXPECT_LT(CheckpointAuditTypedRef::make(Goal, "z", kA), CheckpointAuditTypedRef::make(Constraint, "a", kA));
  EXPECT_LT(CheckpointAuditTypedRef::make(NextAction, "a", kA), CheckpointAuditTypedRef::make(Exchange, "a", kA));
  // Within one kind the event id decides before the digest does: "a" wins although its digest is
  // the larger one.
  EXPECT_LT(CheckpointAuditTypedRef::make(Path, "a", kB), CheckpointAuditTypedRef::make(Path, "b", kA));
}

TEST(CheckpointAuditTest, MappingSourcesAndReceipts) {
  CheckpointAuditSourceMap map;
  const auto decision = CheckpointAuditTypedRef::make(Decision, "ev-d", kA);
  const auto action = CheckpointAuditTypedRef::make(NextAction, "ev-n", kB);
  ASSERT_TRUE(check_checkpoint_audit_source_conflict(map, "d", decision, "key_decision_refs").has_value());
  ASSERT_TRUE(check_checkpoint_audit_source_conflict(map, "n", action, "next_actions").has_value());
  // Repeating an identical mapping is no conflict; only a different reference for the same source
  // is.
  ASSERT_TRUE(check_checkpoint_audit_source_conflict(map, "n", action, "next_actions").has_value());
  auto changed = action;
  changed.source_digest = kA;
  auto conflict = check_checkpoint_audit_source_conflict(map, "n", changed, "next_actions");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), "checkpoint audit next_actions source n maps to conflicting events");
  EXPECT_EQ(map.at("n"), changed) << "the newer mapping is kept";
  // The conflicting call has already stored the changed reference, so the first one must be put
  // back before the mapping checks below.
  map["n"] = action;

  auto mapped = map_checkpoint_audit_sources("next_actions", {"n"}, map, NextAction);
  ASSERT_TRUE(mapped.has_value()) << mapped.error();
  EXPECT_EQ(mapped->first, std::vector<CheckpointAuditTypedRef>{action});
  const auto kept_bytes = json::to_json(action)->size();
  EXPECT_EQ(mapped->second, (CheckpointAuditFieldReceipt{"next_actions", 1, 1, 1, kept_bytes}));

  // Without a required kind both references are accepted, and they come back in the order of the
  // sources.
  auto any = map_checkpoint_audit_sources("critical_refs", {"n", "d"}, map, std::nullopt);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->first, (std::vector<CheckpointAuditTypedRef>{action, decision}));

  struct Case {
    std::vector<std::string> sources;
    std::string error;
  };
  // Sources are checked one at a time from the left, and the first problem is reported. In the
  // third row "missing-1" is unmapped at once, before its repeat is reached; in the fourth the
  // second "n" is a duplicate before "missing" is looked up.
  const std::vector<Case> failures = {
      {{"n", "d"}, "checkpoint audit next_actions source d has the wrong kind"},
      {{"n", "missing"}, "checkpoint audit next_actions source missing is unmapped"},
      {{"missing-1", "x", "missing-1"}, "checkpoint audit next_actions source missing-1 is unmapped"},
      {{"n", "n", "missing"}, "checkpoint audit next_actions contains duplicate sources"},
  };
  for (const auto& c : failures) {
    auto result = map_checkpoint_audit_sources("next_actions", c.sources, map, NextAction);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }

  auto empty = checkpoint_audit_field_receipt("semantic_state", {}, {});
  // Empty input gives zero kept bytes, not the two bytes of an empty JSON list.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (CheckpointAuditFieldReceipt{"semantic_state", 0, 0, 0, 0}));
}

}  // namespace
}  // namespace mirvak::kernel::model
