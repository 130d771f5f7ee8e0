// Tool execution records: receipt defaults, the tool call record's key order, and the reconciliation's
// validation and digest.
#include "kernel/model/tool_execution.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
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

// Covers how receipts fill in missing fields, how a tool call record is laid out as JSON, and when
// a reconciliation may be digested. This helper makes valid artifact evidence, and
// reconciliation() wraps one such item in a valid baseline. The validation table applies one
// change to a fresh baseline per case and expects validation and digest to agree. The last test
// recomputes the digest by hand and shows that it depends on the typed values and not on the text
// they were read from.
ToolEffectAttestation evidence(std::string path = "src/a.txt") {
  return *ToolEffectAttestation::from_artifact(std::move(path), std::nullopt, kD, 12);
}

TEST(ToolExecutionTest, ReceiptDefaults) {
  // Only the execution id and the outcome are supplied. The effect state falls back to
  // outcome_unknown, so a receipt that says nothing about its effect does not claim one.
  auto receipt = json::from_json<ToolExecutionReceipt>(R"({"execution_id":"x","outcome":"timed_out"})");
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message;
  EXPECT_EQ(receipt->turn, 0u);
  EXPECT_EQ(receipt->effect_state, ToolEffectState::OutcomeUnknown);
  EXPECT_TRUE(receipt->accepted_evidence.empty());
  // Defaults are written out, including empty strings and lists, while the unset transaction ids
  // leave no key.
  EXPECT_EQ(*json::to_json(*receipt),
            R"({"execution_id":"x","turn":0,"normalized_args_sha256":"","tool_contract_digest":"",)"
            R"("terminal_args_sha256":"","model_projection_sha256":"","outcome":"timed_out",)"
            R"("effect_state":"outcome_unknown","accepted_evidence":[],"rejected_claim_digests":[]})");

  // The outcome has no default, unlike the effect state.
  auto no_outcome = json::from_json<ToolExecutionReceipt>(R"({"execution_id":"x"})");
  ASSERT_FALSE(no_outcome.has_value());
  EXPECT_EQ(no_outcome.error().message.rfind("missing field `outcome`", 0), 0u);
  // The refused value is the outcome "ok"; the effect state is simply absent here.
  auto bad_state = json::from_json<ToolExecutionReceipt>(R"({"execution_id":"x","outcome":"ok"})");
  ASSERT_FALSE(bad_state.has_value());
  EXPECT_EQ(bad_state.error().message.rfind("unknown variant `ok`, expected one of `completed`, `rerouted`, "
                                            "`denied`, `cancelled`, `timed_out`, `errored`",
                                            0),
            0u)
      << bad_state.error().message;
}

TEST(ToolExecutionTest, ToolCallRecordKeyOrder) {
  AssistantToolCalls call;
  call.call_id = "c1";
  call.name = "grep";
  // The arguments are parsed with "pattern" first but written with "path" first, because
  // nlohmann::json keeps object keys sorted.
  call.args = *json::parse_value(R"({"pattern":"x","path":"."})");
  call.ts = 9;
  // Execution, result and the two flags are untouched so far and must not appear in the text.
  EXPECT_EQ(*json::to_json(call), R"({"call_id":"c1","name":"grep","args":{"path":".","pattern":"x"},"ts":9})");

  ToolExecutionReceipt receipt;
  receipt.execution_id = "e1";
  receipt.turn = 2;
  receipt.action_prepared_txn_id = kUuid;
  receipt.outcome = ToolExecutionOutcome::Completed;
  receipt.effect_state = ToolEffectState::Verified;
  receipt.accepted_evidence = {evidence()};
  call.execution = receipt;
  call.result = "3 matches";
  call.action_progress = true;
  call.projects_tool_message = true;
  const std::string text = *json::to_json(call);
  // Collects the offset of each key's first occurrence. The closing quote in the search text keeps
  // "execution" from matching "execution_id".
  std::vector<std::size_t> at;
  for (const char* key : {"\"execution\"", "\"call_id\"", "\"name\"", "\"args\"", "\"ts\":9", "\"result\"",
                          "\"action_progress\":true", "\"projects_tool_message\":true"})
    at.push_back(text.find(key));
  // Strictly rising offsets prove the order, with execution ahead of call_id although it was set
  // later.
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << text;
  EXPECT_NE(text.find(R"("action_prepared_txn_id":")" + kUuid + "\""), std::string::npos);
  // An unset transaction id is left out, whereas the evidence's missing before_digest is written
  // as an explicit null, as the next check shows.
  EXPECT_EQ(text.find("action_decision_txn_id"), std::string::npos);
  EXPECT_NE(text.find(R"("accepted_evidence":[{"kind":"artifact","relative_path":"src/a.txt","before_digest":null,)"),
            std::string::npos)
      << text;

  // Reading the text back must restore the nested receipt and its evidence, not only the top-level
  // fields.
  auto back = json::from_json<AssistantToolCalls>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, call);
}

ToolExecutionReconciliation reconciliation() {
  // The members are filled by position, so this line depends on the declaration order of the
  // struct.
  return ToolExecutionReconciliation{1, "rec-1", "exec-1", kD, ToolEffectState::Verified, kD, {evidence()}};
}

TEST(ToolExecutionTest, ReconciliationValidation) {
  struct Case {
    const char* name;
    // Edits a fresh baseline in place, so cases do not affect one another.
    std::function<void(ToolExecutionReconciliation&)> change;
    std::string refusal;  // empty: valid
  };
  const std::string invalid = "tool execution reconciliation is invalid";
  // Verified needs evidence and NotExecuted must have none; the two undecided states cannot be a
  // resolution. The neighbouring sizes mark the limits: 256 bytes pass and 257 fail for the
  // reconciliation id, 256 items pass and 257 fail for evidence, and a digest must have exactly 64
  // characters, lower case.
  const std::vector<Case> cases = {
      {"verified with evidence", [](auto&) {}, ""},
      {"verified without evidence", [](auto& r) { r.accepted_evidence.clear(); }, invalid},
      {"not executed without evidence",
       [](auto& r) {
         // Both fields have to change together, since altering only the state gives the refused
         // case that follows.
         r.resolved_effect_state = ToolEffectState::NotExecuted;
         r.accepted_evidence.clear();
       },
       ""},
      {"not executed with evidence", [](auto& r) { r.resolved_effect_state = ToolEffectState::NotExecuted; }, invalid},
      {"unreported", [](auto& r) { r.resolved_effect_state = ToolEffectState::Unreported; }, invalid},
      {"outcome unknown", [](auto& r) { r.resolved_effect_state = ToolEffectState::OutcomeUnknown; }, invalid},
      {"schema 2", [](auto& r) { r.schema_version = 2; }, invalid},
      {"256-byte id", [](auto& r) { r.reconciliation_id.assign(256, 'r'); }, ""},
      {"257-byte id", [](auto& r) { r.reconciliation_id.assign(257, 'r'); }, invalid},
      {"empty execution id", [](auto& r) { r.execution_id.clear(); }, invalid},
      {"upper-case digest", [](auto& r) { r.unknown_terminal_digest.assign(64, 'D'); }, invalid},
      {"63-character digest", [](auto& r) { r.host_evidence_digest.assign(63, 'd'); }, invalid},
      {"65-character digest", [](auto& r) { r.host_evidence_digest.assign(65, 'd'); }, invalid},
      {"256 evidence items", [](auto& r) { r.accepted_evidence.assign(256, evidence()); }, ""},
      {"257 evidence items", [](auto& r) { r.accepted_evidence.assign(257, evidence()); }, invalid},
      {"altered evidence",
       [](auto& r) {
         // from_stored takes the edited record without complaint, so the mismatch surfaces only in
         // validation. The altered item is appended after a good one, which shows that checking
         // does not stop at the first.
         auto data = r.accepted_evidence[0].data();
         data.evidence_digest = kD;
         r.accepted_evidence.push_back(ToolEffectAttestation::from_stored(data));
       },
       "tool tool effect attestation digest mismatch"},
      {"evidence with a bad path",
       [](auto& r) {
         // The path climbs out of its root. The refusal names the evidence itself and not a digest
         // mismatch.
         auto data = r.accepted_evidence[0].data();
         data.relative_path = "../escape";
         r.accepted_evidence = {ToolEffectAttestation::from_stored(data)};
       },
       "tool artifact effect evidence is invalid"},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures inside the loop. A failed ASSERT leaves the whole test, so
    // later cases do not run after one.
    SCOPED_TRACE(c.name);
    auto r = reconciliation();
    c.change(r);
    auto valid = ToolExecutionReconciliation::validate_integrity(r);
    auto digest = ToolExecutionReconciliation::digest(r);
    if (c.refusal.empty()) {
      // The streamed error is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(valid.has_value()) << valid.error();
      EXPECT_TRUE(digest.has_value());
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error(), c.refusal);
      ASSERT_FALSE(digest.has_value()) << "an invalid reconciliation has no digest";
      // The digest passes on the validation message unchanged.
      EXPECT_EQ(digest.error(), c.refusal);
    }
  }
}

TEST(ToolExecutionTest, ReconciliationDigestIsTaggedAndIgnoresKeyOrder) {
  const auto r = reconciliation();
  const std::string text = *json::to_json(r);
  util::Sha256 hasher;
  // The tag and the JSON are separated by update_zero, so the boundary between them is part of the
  // hashed input.
  hasher.update("mirvak/tool-execution-reconciliation/v1").update_zero().update(text);
  EXPECT_EQ(*ToolExecutionReconciliation::digest(r), hasher.finish_hex());

  // The same values in another key order, with an unknown key, give the same digest.
  const std::string evidence_text = *json::to_json(r.accepted_evidence[0]);
  // The evidence item is inserted as it was written; only the outer keys are moved.
  const std::string shuffled =
      R"({"accepted_evidence":[)" + evidence_text + R"(],"x":1,"host_evidence_digest":")" + kD +
      R"(","resolved_effect_state":"verified","execution_id":"exec-1","reconciliation_id":"rec-1",)"
      R"("unknown_terminal_digest":")" +
      kD + R"(","schema_version":1})";
  auto back = json::from_json<ToolExecutionReconciliation>(shuffled);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Reading drops the unknown key and writing restores the fixed order, so both records hash the
  // same text.
  EXPECT_EQ(*ToolExecutionReconciliation::digest(*back), *ToolExecutionReconciliation::digest(r));
}

}  // namespace
}  // namespace mirvak::kernel::model
