/*
 * Maps tool execution records and their enumerations to JSON, and checks and digests the
 * reconciliation that settles an execution of unknown effect. The schemas fix the key names and
 * the order of fields, and the reconciliation's digest is taken over that encoded form, so a
 * change to its schema also changes its digests. Computing a digest runs the integrity check
 * first, then encodes, then hashes under a tag; a failure at the first two steps comes back as
 * text. The schemas are built on first use and hold no per-call state.
 */
#include "kernel/model/tool_execution.hpp"

#include "kernel/json/record.hpp"
#include "kernel/json/uuid_field.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/record_text.hpp"
#include "kernel/util/sha256.hpp"

#include <string_view>

namespace mirvak::kernel::model {
namespace {

// Mixed into the digest so that the same JSON hashed for another purpose gives a different result.
// Editing this text changes the digest of every reconciliation, so stored digests would no longer
// match.
constexpr std::string_view kReconciliationTag = "mirvak/tool-execution-reconciliation/v1";
constexpr std::size_t kMaxToolIdBytes = 256;
constexpr std::size_t kMaxEvidence = 256;

// Accepts 1 to 256 bytes. The size is counted in bytes, so an id with non-ASCII characters reaches
// the limit with fewer characters.
bool id_length_ok(std::string_view id) { return !id.empty() && id.size() <= kMaxToolIdBytes; }

}  // namespace

MIRVAK_JSON_DECLARE(ToolExecutionOutcome) {
  // Names pair with enumerators by position, here and in the three enumerations below. A new
  // enumerator needs its name at the same place in the list.
  static const auto s = json::enumeration<ToolExecutionOutcome>(
      "ToolExecutionOutcome", {"completed", "rerouted", "denied", "cancelled", "timed_out", "errored"});
  return s;
}

MIRVAK_JSON_DECLARE(ToolEffectState) {
  static const auto s = json::enumeration<ToolEffectState>(
      "ToolEffectState", {"verified", "unreported", "outcome_unknown", "not_executed"});
  return s;
}

MIRVAK_JSON_DECLARE(SubAgentTerminalStatus) {
  static const auto s =
      json::enumeration<SubAgentTerminalStatus>("SubAgentTerminalStatus", {"completed", "incomplete", "failed"});
  return s;
}

MIRVAK_JSON_DECLARE(ToolActionDecisionStatus) {
  static const auto s = json::enumeration<ToolActionDecisionStatus>("ToolActionDecisionStatus",
                                                                    {"policy_allowed", "policy_denied", "rejected"});
  return s;
}

MIRVAK_JSON_DECLARE(ToolExecutionReceipt) {
  using json::defaulted;
  using json::field;
  using R = ToolExecutionReceipt;
  // The execution id and the outcome are not defaulted, while the digests, evidence and effect
  // state may be missing from a stored receipt. The two transaction ids go through uuid_field
  // instead of being read as plain strings.
  static const auto s = json::record<R>(
      "ToolExecutionReceipt",
      {field<&R::execution_id>("execution_id"), field<&R::turn>("turn", defaulted),
       json::uuid_field<&R::action_prepared_txn_id>("action_prepared_txn_id"),
       json::uuid_field<&R::action_decision_txn_id>("action_decision_txn_id"),
       field<&R::normalized_args_sha256>("normalized_args_sha256", defaulted),
       field<&R::tool_contract_digest>("tool_contract_digest", defaulted),
       field<&R::terminal_args_sha256>("terminal_args_sha256", defaulted),
       field<&R::model_projection_sha256>("model_projection_sha256", defaulted), field<&R::outcome>("outcome"),
       field<&R::effect_state>("effect_state", defaulted), field<&R::accepted_evidence>("accepted_evidence", defaulted),
       field<&R::rejected_claim_digests>("rejected_claim_digests", defaulted)});
  return s;
}

// "execution" is written first, before "call_id".
MIRVAK_JSON_DECLARE(AssistantToolCalls) {
  using json::field;
  using json::omit_empty;
  using A = AssistantToolCalls;
  static const auto s = json::record<A>(
      "AssistantToolCalls", {field<&A::execution>("execution"), field<&A::call_id>("call_id"), field<&A::name>("name"),
                             field<&A::args>("args"), field<&A::ts>("ts"), field<&A::result>("result"),
                             field<&A::action_progress>("action_progress", omit_empty),
                             field<&A::projects_tool_message>("projects_tool_message", omit_empty)});
  return s;
}

MIRVAK_JSON_DECLARE(SuppressedToolCallDigest) {
  using json::field;
  using D = SuppressedToolCallDigest;
  // Holds a hash of the arguments in place of the arguments themselves, so the record stays small
  // however large the call was.
  static const auto s = json::record<D>(
      "SuppressedToolCallDigest",
      {field<&D::call_id>("call_id"), field<&D::tool>("tool"), field<&D::arguments_sha256>("arguments_sha256")});
  return s;
}

MIRVAK_JSON_DECLARE(ToolExecutionReconciliation) {
  using json::field;
  using R = ToolExecutionReconciliation;
  // accepted_evidence is defaulted because a NotExecuted settlement has none to list.
  static const auto s = json::record<R>(
      "ToolExecutionReconciliation",
      {field<&R::schema_version>("schema_version"), field<&R::reconciliation_id>("reconciliation_id"),
       field<&R::execution_id>("execution_id"), field<&R::unknown_terminal_digest>("unknown_terminal_digest"),
       field<&R::resolved_effect_state>("resolved_effect_state"),
       field<&R::host_evidence_digest>("host_evidence_digest"),
       field<&R::accepted_evidence>("accepted_evidence", json::defaulted)});
  return s;
}

std::expected<void, std::string> ToolExecutionReconciliation::validate_integrity(const ToolExecutionReconciliation& r) {
  const auto invalid = [] { return std::unexpected(std::string("tool execution reconciliation is invalid")); };
  // The evidence must fit the resolved state: Verified needs at least one attestation, NotExecuted
  // must have none. The other two states would leave the question open, so they are refused as a
  // settlement.
  switch (r.resolved_effect_state) {
    case ToolEffectState::Verified:
      if (r.accepted_evidence.empty()) return invalid();
      break;
    case ToolEffectState::NotExecuted:
      if (!r.accepted_evidence.empty()) return invalid();
      break;
    case ToolEffectState::Unreported:
    case ToolEffectState::OutcomeUnknown:
      return invalid();
  }
  if (r.schema_version != 1) return invalid();
  if (!id_length_ok(r.reconciliation_id) || !id_length_ok(r.execution_id)) return invalid();
  if (!util::is_sha256_hex(r.unknown_terminal_digest) || !util::is_sha256_hex(r.host_evidence_digest)) return invalid();
  // Checked before the loop, which limits the number of attestations to verify to 256.
  if (r.accepted_evidence.size() > kMaxEvidence) return invalid();
  for (const auto& evidence : r.accepted_evidence) {
    auto verified = verify_tool_effect_attestation(evidence);
    // The first failing attestation ends the check and gives its own error text, unlike the
    // structural checks above, which share one general message.
    if (!verified) return std::unexpected(verified.error().to_string());
  }
  return {};
}

std::expected<std::string, std::string> ToolExecutionReconciliation::digest(const ToolExecutionReconciliation& r) {
  // An invalid reconciliation gets no digest, so holding one implies that the record passed the
  // checks when it was computed.
  if (auto valid = validate_integrity(r); !valid) return std::unexpected(std::move(valid.error()));
  auto encoded = compact_json(r);
  if (!encoded) return std::unexpected("encode tool execution reconciliation: " + encoded.error());
  return util::tagged_digest(kReconciliationTag, *encoded);
}

}  // namespace mirvak::kernel::model
