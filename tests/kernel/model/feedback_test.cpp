// Action boundaries, effect attestations, recovery affordances and route diagnostics.
#include "kernel/model/feedback.hpp"

#include <gtest/gtest.h>

#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::model {
namespace {

// Pins the exact bytes and digests of four feedback records: effect attestations, recovery
// affordances, action boundaries and route diagnostics. The digest tests rebuild the hashed text
// by hand and compare it with the stored digest, so a change in key order, spacing or tag shows up
// here. Altered records are then checked to fail verification. The two constants are 64-character
// hex strings standing in for file digests before and after a change.
const std::string kBefore(64, 'a');
const std::string kAfter(64, 'b');

TEST(EffectAttestation, DigestsOverCompactArrays) {
  auto attestation = ToolEffectAttestation::from_artifact("src/a.txt", kBefore, kAfter, 12);
  ASSERT_TRUE(attestation.has_value());
  // Left without its closing bracket on purpose: the snapshot digest closes this array after the
  // byte count, while the evidence digest continues the same array with the snapshot digest as a
  // fifth element. The evidence therefore depends on the snapshot, and the order of the two
  // computations matters.
  const std::string facts = R"(["src/a.txt",")" + kBefore + R"(",")" + kAfter + R"(",12)";
  const std::string snapshot = util::tagged_digest("mirvak/workspace-artifact-snapshot/v1", facts + "]");
  EXPECT_EQ(attestation->data().workspace_snapshot_digest, snapshot);
  EXPECT_EQ(attestation->data().evidence_digest,
            util::tagged_digest("mirvak/tool-effect-evidence/v1", facts + R"(,")" + snapshot + R"("])"));
  EXPECT_TRUE(verify_tool_effect_attestation(*attestation).has_value());
}

TEST(EffectAttestation, AbsentBeforeIsNullEverywhere) {
  auto attestation = ToolEffectAttestation::from_artifact("new.txt", std::nullopt, kAfter, 0);
  ASSERT_TRUE(attestation.has_value());
  // A missing earlier digest takes its place in the hashed array as a bare null, not as an empty
  // string or a dropped element, so the positions of the other values stay fixed. The JSON form
  // below likewise writes the key with null.
  const std::string snapshot =
      util::tagged_digest("mirvak/workspace-artifact-snapshot/v1", R"(["new.txt",null,")" + kAfter + R"(",0])");
  EXPECT_EQ(attestation->data().workspace_snapshot_digest, snapshot);
  EXPECT_EQ(*json::to_json(*attestation),
            R"({"kind":"artifact","relative_path":"new.txt","before_digest":null,"after_digest":")" + kAfter +
                R"(","bytes":0,"workspace_snapshot_digest":")" + snapshot + R"(","evidence_digest":")" +
                attestation->data().evidence_digest + R"("})");
}

TEST(EffectAttestation, PathAndDigestChecks) {
  struct Case {
    std::string path;
    std::string after;
    bool accepted;
  };
  // Each limit is tried from both sides. A path of 4096 characters passes and 4097 fails; a `.`
  // component passes while `..` fails at the start, middle or end; an absolute path fails. A
  // digest needs 64 hex digits: 63 is too short, and 63 plus `g` has the right length but a wrong
  // character.
  const std::vector<Case> cases = {
      {"./a.txt", kAfter, true},
      {std::string(4096, 'p'), kAfter, true},
      {"a/./b", kAfter, true},
      {"", kAfter, false},
      {std::string(4097, 'p'), kAfter, false},
      {"/etc/passwd", kAfter, false},
      {"a/../b", kAfter, false},
      {"..", kAfter, false},
      {"a/..", kAfter, false},
      {"a.txt", std::string(63, 'b'), false},
      {"a.txt", std::string(63, 'b') + "g", false},
      {"a.txt", std::string(64, 'B'), true},
  };
  for (const Case& c : cases) {
    auto attestation = ToolEffectAttestation::from_artifact(c.path, std::nullopt, c.after, 1);
    // The path is cut to 20 characters so that a failure on the 4096-character case stays
    // readable.
    EXPECT_EQ(attestation.has_value(), c.accepted) << c.path.substr(0, 20) << " " << c.after;
    if (!attestation) {
      EXPECT_EQ(attestation.error().to_string(), "tool artifact effect evidence is invalid");
    } else {
      // Upper-case hex is accepted and kept as given, so the stored digest must equal the input
      // without case folding.
      EXPECT_EQ(attestation->data().after_digest, c.after);
    }
  }
}

TEST(EffectAttestation, AlteredDigestReadsButFailsVerification) {
  auto attestation = ToolEffectAttestation::from_artifact("a.txt", kBefore, kAfter, 3);
  ASSERT_TRUE(attestation.has_value());
  std::string text = *json::to_json(*attestation);
  const std::string evidence = attestation->data().evidence_digest;
  // The replacement is as long as the digest it overwrites, which keeps the JSON well formed and
  // leaves a wrong digest as the only difference.
  text.replace(text.find(evidence), 64, std::string(64, '0'));
  // Reading accepts the altered record, because the digest is compared only by the separate
  // verification call. Code that reads an attestation must make that call itself to learn of a
  // mismatch.
  auto read = json::from_json<ToolEffectAttestation>(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  auto verified = verify_tool_effect_attestation(*read);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().to_string(), "tool tool effect attestation digest mismatch");

  auto wrong_kind = json::from_json<ToolEffectAttestation>(R"({"kind":"file"})");
  ASSERT_FALSE(wrong_kind.has_value());
  // `rfind` with position 0 is a prefix test, so the rest of the message may change without
  // breaking this check.
  EXPECT_EQ(wrong_kind.error().message.rfind("unknown variant `file`", 0), 0u);
}

TEST(RecoveryAffordance, ProjectionDigestOverSortedTree) {
  auto affordance = ToolRecoveryAffordance::policy_eligible_non_observation_route(
      "declared_output_write_route", "write_file", "out/a.txt", ToolTargetSelector{"s1", "a.txt"}, {"content"}, "abc");
  ASSERT_TRUE(affordance.has_value());
  // The digest covers a compact object with its keys sorted at each level, plus a `schema_version`
  // that the JSON form below does not write. That form keeps declaration order instead, for
  // example `scope` before `relative`, so hashing the serialized text would give another digest.
  EXPECT_EQ(affordance->projection_digest,
            util::tagged_digest("mirvak/tool-recovery-affordance/v1",
                                R"({"arguments":{"relative":"a.txt","scope":"s1"},"authorization":)"
                                R"({"dispatch_policy_recheck_required":true,"status":"policy_eligible_target"},)"
                                R"("effect":"non_observation","kind":"declared_output_write_route",)"
                                R"("model_must_supply":["content"],"schema_version":1,"scope_digest":"abc",)"
                                R"("target":"out/a.txt","tool":"write_file"})"));
  EXPECT_TRUE(affordance->projection_digest_is_valid());
  EXPECT_EQ(*json::to_json(*affordance),
            R"({"kind":"declared_output_write_route","effect":"non_observation","tool":"write_file",)"
            R"("target":"out/a.txt","arguments":{"scope":"s1","relative":"a.txt"},)"
            R"("model_must_supply":["content"],"scope_digest":"abc","projection_digest":")" +
                affordance->projection_digest +
                R"(","authorization":{"status":"policy_eligible_target",)"
                R"("dispatch_policy_recheck_required":true}})");
  auto back = json::from_json<ToolRecoveryAffordance>(*json::to_json(*affordance));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, *affordance);

  // Validity is tested from both sides: first a covered field changes under the old digest, then
  // the digest changes over the old fields.
  ToolRecoveryAffordance moved = *affordance;
  moved.target = "out/b.txt";
  EXPECT_FALSE(moved.projection_digest_is_valid());
  ToolRecoveryAffordance redigested = *affordance;
  redigested.projection_digest = std::string(64, 'f');
  EXPECT_FALSE(redigested.projection_digest_is_valid());
}

TEST(ActionBoundary, TargetLeftOutAllowancesKept) {
  // An unset target drops its key entirely, unlike the null written for an absent digest in an
  // attestation, while an empty allowance list is still written as `[]`.
  ToolActionBoundary boundary{
      "workflow_stage_tool_argument", "missing_scope_ref", "stage-1", "write", "write_file", std::nullopt, {}};
  EXPECT_EQ(*json::to_json(boundary), R"({"kind":"workflow_stage_tool_argument","code":"missing_scope_ref",)"
                                      R"("scope_id":"stage-1","access":"write","tool":"write_file","allowances":[]})");
  boundary.target = "a.txt";
  boundary.allowances = {ToolActionAllowance{"write", {"out/**"}}};
  EXPECT_EQ(*json::to_json(boundary), R"({"kind":"workflow_stage_tool_argument","code":"missing_scope_ref",)"
                                      R"("scope_id":"stage-1","access":"write","tool":"write_file","target":"a.txt",)"
                                      R"("allowances":[{"access":"write","targets":["out/**"]}]})");
}

TEST(RouteDiagnostic, ObservationKeysSorted) {
  ToolRouteDiagnostic diagnostic{
      "Use playwright_test.", "exclusive_tool_required", "playwright_test", "playwright_test", "bash",
      "npx playwright test"};
  // The rejected tool comes from this argument, whereas the forbidden tool comes from the
  // diagnostic's own field; both are `bash` here.
  EXPECT_EQ(diagnostic.observation("bash"),
            R"({"category":"tool_route_required","code":"exclusive_tool_required",)"
            R"("forbidden_tool":"bash","instruction":"Use playwright_test.",)"
            R"("owner_tool":"playwright_test","rejected_action":"npx playwright test",)"
            R"("rejected_tool":"bash","required_tool":"playwright_test","schema_version":1,)"
            R"("status":"blocked"})");
}

}  // namespace
}  // namespace mirvak::kernel::model
