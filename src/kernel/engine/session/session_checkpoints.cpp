// Context checkpoints as journal facts: the epoch chain, the audit requirement, and the lighter
// pressure, generation-recovery and provider-usage records.
#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include "kernel/engine/session/session.hpp"
#include "kernel/engine/session/session_cells.hpp"
#include "kernel/json/canonical_digest.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine {

using session_detail::keep_first_failure;
using session_detail::replace_failure;

namespace {

/// The checks of a checkpoint against the history and the epoch chain. Caller holds `context`.
std::expected<void, std::string> check_against_history(const SessionContextState& context,
                                                       const model::ContextCheckpoint& c) {
  auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (c.schema_version != 2 || c.strategy_digest.empty() || c.checkpoint_id.empty() || c.checkpoint_txn_id.empty()) {
    return fail("context checkpoint identity is incomplete");
  }
  // Integrity is checked before any lookup, so the history is searched only for a checkpoint that
  // is consistent in itself.
  if (auto valid = model::ContextCheckpoint::validate_integrity(c); !valid) return valid;
  if (c.replacement_message_ids.empty()) return fail("context checkpoint replacement is empty");

  // Each id the checkpoint names is looked up in the history's index: a checkpoint costs what it names.
  auto resolved = [&](const std::string& id) { return !id.empty() && session_detail::history_has(context, id); };
  // An empty id counts as unresolved. The goal may be absent, but when present it must be in the
  // history like the others.
  const bool all_resolved =
      std::all_of(c.replacement_message_ids.begin(), c.replacement_message_ids.end(), resolved) &&
      std::all_of(c.user_constraint_message_ids.begin(), c.user_constraint_message_ids.end(), resolved) &&
      resolved(c.source_message_id) && (!c.goal_message_id || resolved(*c.goal_message_id));
  if (!all_resolved) return fail("context checkpoint contains an unresolved message reference");
  // The set holds views into the ids of `c`, which stay in place for the whole call.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : c.replacement_message_ids) {
    if (!seen.insert(id).second) return fail("context checkpoint replacement contains duplicate references");
  }

  if (context.checkpoints.empty()) {
    if (c.epoch != 1) return fail("first context checkpoint must commit epoch one");
    return {};
  }
  const auto& last = context.checkpoints.back();
  // The latest checkpoint delivered a second time is accepted unchanged. Without this, a repeat of
  // epoch 3 would fail below, where epoch 4 is expected.
  if (last == c) return {};
  // The successor is held at the maximum instead of wrapping to 0, which would let the chain start
  // over.
  const std::uint32_t next = last.epoch == std::numeric_limits<std::uint32_t>::max() ? last.epoch : last.epoch + 1;
  if (c.epoch != next) return fail("context checkpoint epoch is not the next committed epoch");
  return {};
}

/// What an audit must name of its checkpoint, as one digest.
Digest32 binding_of(std::string_view checkpoint_id, std::string_view strategy_digest,
                    std::string_view projection_input_digest, std::uint32_t epoch) {
  // Each part is preceded by its length so that different splits cannot give the same text: "ab"
  // and "c" become "2:ab1:c", while "a" and "bc" become "1:a2:bc". The epoch comes last and needs
  // no length.
  std::string text;
  for (const std::string_view part : {checkpoint_id, strategy_digest, projection_input_digest}) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
  }
  text += std::to_string(epoch);
  return util::sha256(text);
}

// Reduces an audit to 32 bytes, which is all the session keeps of it. That is enough to tell a
// repeated audit from a conflicting one.
Digest32 projection_digest(const model::ContextCheckpointAuditProjection& projection) {
  // Its entry's identity was taken from the same encoding, so it encodes.
  return json::canonical_sha256(projection, [](std::string_view) {}).value_or(Digest32{});
}

}  // namespace

// A read-only check: a refusal is returned but not recorded as a failure of the session. It takes
// `context_mu` and then `semantic_mu`. Code that needs both must keep that order, or two threads
// could block each other.
std::expected<void, std::string> Session::validate_context_checkpoint(
    const model::ContextCheckpoint& checkpoint) const {
  std::lock_guard context_lock(cells_->context_mu);
  if (auto checked = check_against_history(cells_->context, checkpoint); !checked) return checked;
  std::lock_guard semantic_lock(cells_->semantic_mu);
  for (const auto& ref : checkpoint.semantic_event_refs) {
    if (!cells_->semantic_memory.contains_reference(ref)) {
      return std::unexpected(std::string("context checkpoint contains an unresolved semantic event reference"));
    }
  }
  return {};
}

// Repeats the checks of `validate_context_checkpoint` instead of calling it, because the mutex is
// not recursive and because the check and the commit must happen under one lock. Otherwise another
// checkpoint could take the epoch in between.
std::expected<void, std::string> Session::register_context_checkpoint(model::ContextCheckpoint checkpoint) const {
  std::lock_guard context_lock(cells_->context_mu);
  auto& context = cells_->context;
  auto checked = check_against_history(context, checkpoint);
  if (checked) {
    std::lock_guard semantic_lock(cells_->semantic_mu);
    for (const auto& ref : checkpoint.semantic_event_refs) {
      if (!cells_->semantic_memory.contains_reference(ref)) {
        checked = std::unexpected(std::string("context checkpoint contains an unresolved semantic event reference"));
        break;
      }
    }
  }
  // The failure is also stored in the context, so it remains visible when a caller such as
  // `apply_epoch_committed` drops the returned text.
  if (!checked) {
    replace_failure(context, checked.error());
    return checked;
  }
  // A repeat of the last checkpoint ends here, before the provider usage recorded since then would
  // be reset.
  if (!context.checkpoints.empty() && context.checkpoints.back().checkpoint_txn_id == checkpoint.checkpoint_txn_id) {
    return {};
  }
  // The first checkpoint committed under a transaction id is the one its audit is checked against.
  context.checkpoint_bindings.try_emplace(checkpoint.checkpoint_txn_id,
                                          binding_of(checkpoint.checkpoint_id, checkpoint.strategy_digest,
                                                     checkpoint.projection_input_digest, checkpoint.epoch));
  // Of the earlier ones only the latest of each strategy is ever read again.
  std::erase_if(context.checkpoints,
                [&](const model::ContextCheckpoint& c) { return c.strategy_digest == checkpoint.strategy_digest; });
  // Pushed after the older entry of the same strategy is erased, so `back()` is the latest
  // committed checkpoint, on which the epoch check and the repeat check rely.
  context.checkpoints.push_back(std::move(checkpoint));
  // The stored usage was recorded before this checkpoint changed the context, so it is dropped
  // until a new record arrives.
  context.provider_context_usage.reset();
  return {};
}

void Session::register_pressure_checkpoint(PressureCheckpointRecord record) const {
  std::lock_guard lock(cells_->context_mu);
  cells_->context.pressure_checkpoints.push_back(std::move(record));
}

// Both messages must already be in the history, so they have to be pushed before this record is
// applied. The method returns nothing, and a refusal shows only as the failure kept in the
// context.
void Session::register_generation_recovery_checkpoint(GenerationRecoveryCheckpointRecord record) const {
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  if (!session_detail::history_has(context, record.assistant_message_txn_id) ||
      !session_detail::history_has(context, record.continuation_message_txn_id)) {
    replace_failure(context, "generation recovery checkpoint contains an unresolved message reference");
    return;
  }
  context.generation_recovery_checkpoints.push_back(std::move(record));
}

// A record whose anchor message is not in the history is ignored without a failure, and the
// previous record stays in place.
void Session::register_provider_context_usage(ProviderContextUsageRecord record) const {
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  if (session_detail::history_has(context, record.history_anchor_message_id)) {
    context.provider_context_usage = std::move(record);
  }
}

// Commits the checkpoint and then notes that it still needs an audit. The registration takes and
// releases `context_mu` itself, so the lock can only be taken afterwards. If it refuses, the
// failure is already stored.
void Session::apply_epoch_committed(const model::ContextCheckpoint& checkpoint) const {
  if (!register_context_checkpoint(checkpoint)) return;
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  const auto& txn = checkpoint.checkpoint_txn_id;
  if (!context.checkpoint_bindings.contains(txn)) {
    keep_first_failure(context, "checkpoint audit requirement has no committed checkpoint");
    return;
  }
  // When the audit is already held, as for a repeated commit, nothing is left to wait for.
  if (context.audits.contains(txn)) return;
  // At most one checkpoint may wait for its audit. A second transaction is a failure, while the
  // same one again simply sets the same value.
  if (context.checkpoint_awaiting_audit && *context.checkpoint_awaiting_audit != txn) {
    keep_first_failure(context, "multiple unaudited context checkpoints are not allowed");
    return;
  }
  context.checkpoint_awaiting_audit = txn;
}

// Accepts an audit only if it is intact, was built at the given journal head, and names the
// committed checkpoint exactly. Each refusal leaves the stored audits and the waiting checkpoint
// as they were.
void Session::apply_context_checkpoint_audited(const model::ContextCheckpointAuditProjection& projection,
                                               const std::optional<std::string>& previous_head) const {
  if (auto valid = model::ContextCheckpointAuditProjection::validate_integrity(projection); !valid) {
    record_integrity_failure(valid.error());
    return;
  }
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  // The projection carries the head seen when it was built. A different or absent previous head
  // means it describes another state of the journal.
  if (!previous_head || projection.journal_head != *previous_head) {
    keep_first_failure(context, "context checkpoint audit journal head mismatch");
    return;
  }
  const Digest32* binding = context.checkpoint_bindings.find(projection.runtime_checkpoint_id);
  if (binding == nullptr) {
    keep_first_failure(context, "context checkpoint audit has no committed checkpoint");
    return;
  }
  // The binding is computed again from the audit's own fields and compared with the one stored at
  // commit. A different checkpoint digest, strategy, projection input or epoch changes the result.
  if (*binding != binding_of(projection.runtime_checkpoint_digest, projection.strategy_policy_digest,
                             projection.replacement_projection_digest, projection.source_epoch)) {
    keep_first_failure(context, "context checkpoint audit does not bind its committed checkpoint");
    return;
  }
  const Digest32 digest = projection_digest(projection);
  const auto [held, added] = context.audits.try_emplace(projection.runtime_checkpoint_id, digest);
  // Only the first audit of a checkpoint clears the wait, which lets `apply_epoch_committed`
  // accept the next one. An identical repeat changes nothing, and a differing one is a failure
  // while the first stays stored.
  if (added) {
    context.checkpoint_awaiting_audit.reset();
  } else if (held != digest) {
    keep_first_failure(context, "conflicting context checkpoint audit projection");
  }
}

}  // namespace mirvak::kernel::engine
