// Tool executions (prepared, receipted, reconciled), action-boundary episodes, the recovery tool
// projection and the bound tool inventory of a session.
#include <algorithm>
#include <limits>

#include "kernel/engine/session/session.hpp"
#include "kernel/engine/session/session_cells.hpp"
#include "kernel/json/canonical_digest.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine {

using model::ToolEffectState;
using model::ToolExecutionOutcome;
using session_detail::replace_failure;

namespace {

constexpr std::string_view kStateMachine = "tool execution terminal violates its prepared state machine";

// Each effect state admits a fixed set of outcomes, and Verified alone needs evidence; the other
// three are refused if they carry any. Completed with no evidence therefore fits Unreported but
// not Verified. Errored fits both OutcomeUnknown and NotExecuted, so the outcome alone does not
// tell which state applies.
bool outcome_fits(const model::ToolExecutionReceipt& r) {
  const bool no_evidence = r.accepted_evidence.empty();
  switch (r.effect_state) {
    case ToolEffectState::Verified:
      return r.outcome == ToolExecutionOutcome::Completed && !no_evidence;
    case ToolEffectState::Unreported:
      return (r.outcome == ToolExecutionOutcome::Completed || r.outcome == ToolExecutionOutcome::Rerouted) &&
             no_evidence;
    case ToolEffectState::OutcomeUnknown:
      return (r.outcome == ToolExecutionOutcome::Cancelled || r.outcome == ToolExecutionOutcome::TimedOut ||
              r.outcome == ToolExecutionOutcome::Errored) &&
             no_evidence;
    case ToolEffectState::NotExecuted:
      return (r.outcome == ToolExecutionOutcome::Denied || r.outcome == ToolExecutionOutcome::Errored) && no_evidence;
  }
  // A state value that no case names fits nothing.
  return false;
}

// The fields are filled by position, so their order must follow the declaration of
// PreparedExecution. Several neighbours are strings, and a swapped pair would still compile.
PreparedExecution prepared_of(const model::meta::ToolExecutionPrepared& p) {
  return {p.call_id,
          p.tool,
          p.normalized_args_sha256,
          p.tool_contract_digest,
          p.turn,
          p.action_prepared_txn_id,
          p.action_decision_txn_id};
}

}  // namespace

// The names are checked before either cell is written, so a refused registry leaves the earlier
// binding whole. A registry without names is accepted.
std::expected<void, std::string> Session::bind_effective_tool_inventory(const model::ToolRegistry& registry) const {
  auto names = registry.names();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // The count is taken after duplicates are gone: 256 distinct names pass and 257 fail. A name may
  // have 1 to 128 bytes.
  const bool bad = names.size() > 256 || std::any_of(names.begin(), names.end(),
                                                     [](const std::string& n) { return n.empty() || n.size() > 128; });
  if (bad) return std::unexpected(std::string("effective Tool inventory is invalid"));
  {
    std::lock_guard lock(cells_->inventory_mu);
    cells_->effective_tool_inventory = std::move(names);
  }
  std::lock_guard lock(cells_->registry_mu);
  cells_->effective_tool_registry = registry;
  return {};
}

// Replaces the whole episode; only the repeat count can carry over, and only when the signature
// equals the one held. The episode id plays no part in that: signatures A, A, B, A give counts 1,
// 2, 1, 1.
void Session::record_action_boundary_episode(std::string episode_id, std::string signature, bool observation,
                                             std::uint32_t turn, std::optional<std::string> repeated_core,
                                             std::vector<std::string> repeated_core_effects) const {
  std::lock_guard lock(cells_->boundary_mu);
  auto& state = cells_->action_boundary;
  // Worked out before the assignment below overwrites the old state and moves the signature away.
  // At the u32 maximum the count stays put instead of wrapping to 0.
  const std::uint32_t count =
      state.signature == signature
          ? (state.repeat_count == std::numeric_limits<std::uint32_t>::max() ? state.repeat_count
                                                                             : state.repeat_count + 1)
          : 1;
  state = ActionBoundaryState{std::move(episode_id),
                              std::move(signature),
                              observation,
                              turn,
                              std::move(repeated_core),
                              std::move(repeated_core_effects),
                              count};
}

// Forgets the episode and whatever recovery projection is active, without comparing episode ids.
// The signature goes too, so the next episode counts from 1 even if it repeats the last one.
void Session::close_action_boundary() const {
  {
    std::lock_guard lock(cells_->boundary_mu);
    cells_->action_boundary = ActionBoundaryState{};
  }
  std::lock_guard lock(cells_->recovery_mu);
  cells_->recovery_tool_projection.reset();
}

// An identical preparation seen again changes nothing, while one that differs in any field under
// the same execution id is a failure and leaves the stored one as it was.
void Session::apply_tool_execution_prepared(const model::meta::ToolExecutionPrepared& record) const {
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  // This comes first because a receipt with a known outcome has already erased its preparation.
  // Without the check a late preparation would be stored as new and the finished execution would
  // look open again.
  if (context.execution_receipts.contains(record.execution_id)) {
    replace_failure(context, "tool execution preparation follows its terminal receipt");
    return;
  }
  auto prepared = prepared_of(record);
  auto it = context.prepared_executions.find(record.execution_id);
  if (it != context.prepared_executions.end()) {
    if (!(it->second == prepared)) replace_failure(context, "conflicting tool execution preparation identity");
    return;
  }
  context.prepared_executions.emplace(record.execution_id, std::move(prepared));
}

// Checks the record under the context lock, applies its evidence with that lock released, then
// locks again to store the receipt. Every refusal, and a repeated terminal, returns before the
// episode is closed or a tool message is pushed.
void Session::apply_tool_terminal(model::AssistantToolCalls record, std::string_view txn_id,
                                  const std::string& digest) const {
  // The result's hash, taken at most once: the receipt and a blob projection's reference both name it.
  const std::string_view result = record.result ? std::string_view(*record.result) : std::string_view();
  std::string result_sha256;
  // An empty string marks the hash as not yet taken, which works because a SHA-256 hex text is
  // never empty. A missing result is hashed as empty text.
  const auto result_digest = [&]() -> const std::string& {
    if (result_sha256.empty()) result_sha256 = util::sha256_hex(result);
    return result_sha256;
  };
  if (record.execution) {
    const auto& receipt = *record.execution;
    {
      std::lock_guard lock(cells_->context_mu);
      auto& context = cells_->context;
      // Only the head of the earlier digest is kept, so the new one is cut to its head before
      // comparing. A digest that cannot be decoded counts as a conflict.
      if (const Digest8* seen = context.execution_receipts.find(receipt.execution_id)) {
        const auto bytes = digest_of_hex(digest);
        if (bytes && *seen == head_of(*bytes)) return;  // the same terminal again: applied once
        session_detail::keep_first_failure(context, "conflicting duplicate tool execution terminal");
        return;
      }
      auto prepared = context.prepared_executions.find(receipt.execution_id);
      if (prepared == context.prepared_executions.end()) {
        session_detail::keep_first_failure(context, "tool execution terminal has no matching preparation");
        return;
      }
      const auto& p = prepared->second;
      auto args = json::value_text(record.args);
      if (!args) {
        session_detail::keep_first_failure(context, "encode terminal Tool arguments: " + args.error().message);
        return;
      }
      // Ties the preparation to both the record and its receipt, then the receipt to the arguments
      // and result actually recorded. The two hashes stand last so that a mismatch in a plain
      // field skips the hashing.
      const bool matches = p.turn == receipt.turn && p.call_id == record.call_id && p.tool == record.name &&
                           p.action_prepared_txn_id == receipt.action_prepared_txn_id &&
                           p.action_decision_txn_id == receipt.action_decision_txn_id &&
                           p.normalized_args_sha256 == receipt.normalized_args_sha256 &&
                           p.tool_contract_digest == receipt.tool_contract_digest &&
                           receipt.terminal_args_sha256 == util::sha256_hex(*args) &&
                           receipt.model_projection_sha256 == result_digest();
      // Progress may be claimed under a receipt only when its effect was verified.
      const bool progress_ok = !record.action_progress || receipt.effect_state == ToolEffectState::Verified;
      if (!matches || !outcome_fits(receipt) || !progress_ok) {
        session_detail::keep_first_failure(context, kStateMachine);
        return;
      }
    }
    static const std::vector<model::ToolEffectAttestation> kNone;
    const auto& evidence = receipt.effect_state == ToolEffectState::Verified ? receipt.accepted_evidence : kNone;
    // Evidence goes in before the receipt is stored. If it is refused, the preparation stays and
    // no receipt exists, so the execution remains unresolved.
    if (auto applied = apply_tool_effect_evidence(receipt.execution_id, evidence); !applied) {
      record_integrity_failure(applied.error());
      return;
    }
    std::lock_guard lock(cells_->context_mu);
    auto& context = cells_->context;
    // An unknown outcome keeps its preparation, because apply_tool_execution_reconciled requires
    // one to settle.
    if (receipt.effect_state != ToolEffectState::OutcomeUnknown)
      context.prepared_executions.erase(receipt.execution_id);
    // The digest is the SHA-256 hex its entry's encoding gave.
    if (auto bytes = digest_of_hex(digest))
      context.execution_receipts.insert_or_assign(receipt.execution_id, head_of(*bytes));
    if (receipt.effect_state == ToolEffectState::OutcomeUnknown) {
      context.unknown_outcome_receipts.insert_or_assign(receipt.execution_id, digest);
    }
  } else {
    std::lock_guard lock(cells_->context_mu);
    auto& context = cells_->context;
    // The map is keyed by execution id, which a record without a receipt lacks, so the call id is
    // searched for instead. Executions kept for an unknown outcome match here as well.
    const bool prepared_call = std::any_of(context.prepared_executions.begin(), context.prepared_executions.end(),
                                           [&](const auto& kv) { return kv.second.call_id == record.call_id; });
    if (prepared_call) {
      session_detail::keep_first_failure(context, "tool execution terminal receipt is absent for a prepared call");
      return;
    }
  }

  if (record.action_progress) close_action_boundary();
  // The blob check must read the result before the push below moves it out. By now result_sha256
  // is filled if a receipt was checked, and still empty otherwise.
  if (record.projects_tool_message && record.result) {
    {
      std::lock_guard lock(cells_->context_mu);
      session_detail::check_blob_projection(cells_->context, txn_id, "tool", *record.result, result_sha256);
    }
    // A transaction id of t1 gives the message id t1:tool-result.
    push_message_with_id(model::Message::tool(record.call_id, record.name, std::move(*record.result)),
                         std::string(txn_id) + std::string(kToolResultIdSuffix));
  }
}

// Settles an execution whose terminal left its outcome unknown. The state is checked, the evidence
// applied without the lock held here, and the state checked again before the commit.
void Session::apply_tool_execution_reconciled(const model::ToolExecutionReconciliation& reconciliation) const {
  if (auto valid = model::ToolExecutionReconciliation::validate_integrity(reconciliation); !valid) {
    record_integrity_failure(valid.error());
    return;
  }
  auto digest = model::ToolExecutionReconciliation::digest(reconciliation);
  if (!digest) {
    record_integrity_failure(digest.error());
    return;
  }
  const std::string& execution_id = reconciliation.execution_id;
  {
    std::lock_guard lock(cells_->context_mu);
    auto& context = cells_->context;
    // Looked up before the preparation, which the first reconciliation erased: an exact repeat
    // would otherwise be reported as having nothing to reconcile.
    if (auto it = context.reconciliations.find(execution_id); it != context.reconciliations.end()) {
      if (it->second != *digest) {
        session_detail::keep_first_failure(context, "conflicting duplicate tool execution reconciliation");
      }
      return;
    }
    if (!context.prepared_executions.contains(execution_id)) {
      session_detail::keep_first_failure(context, "tool execution reconciliation has no unresolved preparation");
      return;
    }
    // A prepared execution with a receipt has an unknown outcome.
    auto receipt = context.unknown_outcome_receipts.find(execution_id);
    if (receipt == context.unknown_outcome_receipts.end() ||
        receipt->second != reconciliation.unknown_terminal_digest) {
      session_detail::keep_first_failure(context, "tool execution reconciliation terminal digest mismatch");
      return;
    }
  }
  if (auto applied = apply_tool_effect_evidence(execution_id, reconciliation.accepted_evidence); !applied) {
    record_integrity_failure(applied.error());
    return;
  }
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  // The lock was released in between, so the receipt is looked up afresh and the preparation and
  // digest are tested once more.
  auto receipt = context.unknown_outcome_receipts.find(execution_id);
  if (receipt != context.unknown_outcome_receipts.end() && receipt->second == reconciliation.unknown_terminal_digest &&
      context.prepared_executions.contains(execution_id)) {
    // The entry in execution_receipts stays, so a later preparation or a differing terminal for
    // this id is still refused.
    context.prepared_executions.erase(execution_id);
    context.unknown_outcome_receipts.erase(receipt);
    context.reconciliations.emplace(execution_id, *digest);
  } else {
    replace_failure(context, "tool execution reconciliation state changed before commit");
  }
}

void Session::apply_action_boundary_episode(const model::meta::ActionBoundaryEpisode& record) const {
  constexpr std::string_view kObservationBoundary = "observation_batch_without_action_progress";
  constexpr std::string_view kPrefix = "observation-batch-";
  if (record.boundary == kObservationBoundary) {
    // An episode id of observation-batch-ab12 gives the core ab12; an id without the prefix falls
    // back to the signature.
    std::string core =
        record.episode_id.starts_with(kPrefix) ? record.episode_id.substr(kPrefix.size()) : record.signature;
    record_action_boundary_episode(record.episode_id, record.signature, true, record.turn, std::move(core), {});
    return;
  }
  {
    std::lock_guard lock(cells_->boundary_mu);
    const auto& state = cells_->action_boundary;
    // An observation episode already held for this turn is kept, since the plain record would wipe
    // its repeated core and effects. The lock ends with this block because
    // record_action_boundary_episode takes it again.
    if (state.episode_id && state.observation && state.turn == record.turn) return;
  }
  record_action_boundary_episode(record.episode_id, record.signature, false, record.turn, std::nullopt, {});
}

// Shares the repeat count with apply_action_boundary_episode: the same signature twice in a row
// raises it, whichever of the two records brought it.
void Session::apply_observation_batch_normalized(const model::meta::ObservationBatchNormalized& record) const {
  record_action_boundary_episode(record.episode_id, record.signature, true, record.turn, record.repeated_core_sha256,
                                 record.repeated_core_effect_sha256s);
}

// There is one slot, so a new activation replaces the projection of an earlier episode.
void Session::apply_recovery_tool_projection_activated(
    const model::meta::RecoveryToolProjectionActivated& record) const {
  std::lock_guard lock(cells_->recovery_mu);
  cells_->recovery_tool_projection = ActiveRecoveryToolProjection{record.episode_id, record.projection};
}

void Session::apply_recovery_tool_projection_cleared(const model::meta::RecoveryToolProjectionCleared& record) const {
  std::lock_guard lock(cells_->recovery_mu);
  // A clear that names an earlier episode must not remove the projection a later one activated.
  if (cells_->recovery_tool_projection && cells_->recovery_tool_projection->episode_id == record.episode_id) {
    cells_->recovery_tool_projection.reset();
  }
}

}  // namespace mirvak::kernel::engine
