// Semantic memory events, external interactions and content blob references of a session.
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/session/session_cells.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine {

using session_detail::keep_first_failure;
using session_detail::replace_failure;

// Checks the event itself first and then, if it cites a message, that the message exists, was
// written by the user and still has the cited text. An event without a source message needs only
// the first check.
std::expected<void, std::string> Session::validate_semantic_memory_event(
    const model::SemanticMemoryEvent& event) const {
  if (auto valid = model::SemanticMemoryEvent::validate_integrity(event); !valid) return valid;
  const auto source = model::SemanticMemoryEvent::source_message_id(event);
  if (!source) return {};
  std::lock_guard lock(cells_->context_mu);
  const auto& history = cells_->context.history;
  auto it = std::find_if(history.begin(), history.end(), [&](const ContextEntry& e) { return e.id == *source; });
  if (it == history.end()) return std::unexpected(std::string("semantic memory event source message is absent"));
  if (it->message.role != "user") {
    return std::unexpected(std::string("semantic memory event source message is not user-authored"));
  }
  // An event that cites a message but has no text digest is refused like one whose digest differs,
  // since its text cannot be tied to the message.
  const auto digest = model::SemanticMemoryEvent::source_text_digest(event);
  if (!digest || *digest != session_detail::content_sha256(it->message)) {
    return std::unexpected(std::string("semantic memory event source text digest mismatch"));
  }
  return {};
}

// Validation finishes and releases `context_mu` before `semantic_mu` is taken, so the two locks
// are not nested here. A refusal at either step is both recorded in the session and returned.
std::expected<void, std::string> Session::register_semantic_memory_event(model::SemanticMemoryEvent event) const {
  if (auto valid = validate_semantic_memory_event(event); !valid) {
    record_integrity_failure(valid.error());
    return valid;
  }
  std::expected<void, std::string> applied;
  {
    std::lock_guard lock(cells_->semantic_mu);
    applied = cells_->semantic_memory.apply(event);
  }
  if (!applied) record_integrity_failure(applied.error());
  return applied;
}

// Records the file changes of a tool execution as one unit. All events are built and checked
// first, then applied to a copy of the reducer. If the third of three is refused, the first two
// are not kept either. Failures are returned to the caller and not recorded in the session.
std::expected<void, std::string> Session::apply_tool_effect_evidence(
    std::string_view execution_id, const std::vector<model::ToolEffectAttestation>& attestations) const {
  std::vector<model::SemanticMemoryEvent> events;
  for (const auto& attestation : attestations) {
    if (auto verified = model::verify_tool_effect_attestation(attestation); !verified) {
      return std::unexpected(verified.error().message());
    }
    const auto& data = attestation.data();
    model::SemanticMemoryEvent event;
    // The id depends only on the execution and the evidence, so the same attestation gives the
    // same id each time: execution "run1" with evidence digest "ab12" becomes
    // "tool-effect:run1:ab12".
    event.event_id = "tool-effect:" + std::string(execution_id) + ":" + data.evidence_digest;
    event.source = model::SemanticSource::Kernel;
    event.authority = model::SemanticAuthority::EventFact;
    event.kind = model::ArtifactObserved{
        model::ArtifactObservationKind::Changed, "workspace", data.relative_path, data.before_digest, data.after_digest,
        data.workspace_snapshot_digest};
    // Sealing comes after every other field is set and before validation, which checks the
    // integrity of the finished event.
    if (auto sealed = model::SemanticMemoryEvent::seal(event); !sealed) return sealed;
    if (auto valid = validate_semantic_memory_event(event); !valid) return valid;
    events.push_back(std::move(event));
  }
  // The lock is held from the copy to the assignment. If it were released in between, an event
  // registered by another thread would be overwritten.
  std::lock_guard lock(cells_->semantic_mu);
  model::SemanticMemoryReducer copy = cells_->semantic_memory;
  for (const auto& event : events) {
    if (auto applied = copy.apply(event); !applied) return applied;
  }
  cells_->semantic_memory = std::move(copy);
  return {};
}

// Opens an interaction for a prompt that is already in the history. A repeated id or an unknown
// prompt changes nothing but the mark that the history is incomplete.
void Session::register_external_interaction_started(std::string_view interaction_id,
                                                    std::string_view user_message_txn_id) const {
  {
    std::lock_guard lock(cells_->context_mu);
    auto& context = cells_->context;
    const bool known = context.interaction_positions.contains(std::string(interaction_id));
    if (known || !session_detail::history_has(context, user_message_txn_id)) {
      context.history_incomplete = true;
      return;
    }
    // The position is the size before the append, so the first interaction gets 0. The two
    // statements must stay in this order, or the index would point one past its entry.
    context.interaction_positions.emplace(interaction_id, context.external_interactions.size());
    // A remembered continuation belongs to the previous prompt and must not count for the new one.
    context.continuation_after_prompt.reset();
    context.external_interactions.push_back(
        {std::string(interaction_id), std::string(user_message_txn_id), std::nullopt});
  }
  // Called once the block above has released `context_mu`. The early return skips it, so a refused
  // start does not close the boundary.
  close_action_boundary();
}

// Considers only the latest interaction. It gives nothing when there is none, when it has its
// final message, or when a goal continuation has passed it by.
std::optional<std::string> Session::unanswered_prompt() const {
  std::lock_guard lock(cells_->context_mu);
  const auto& context = cells_->context;
  if (context.external_interactions.empty() || context.external_interactions.back().final_message_txn_id) {
    return std::nullopt;
  }
  // A goal continuation already went on without it.
  if (session_detail::prompt_left_by_continuation(context)) return std::nullopt;
  const auto at =
      context.history_index.position_of(context.history, context.external_interactions.back().user_message_txn_id);
  if (!at) return std::nullopt;
  // A prompt without content gives an empty text, which a caller can still tell from having no
  // unanswered prompt.
  return context.history[*at].message.content.value_or("");
}

// Sets the final message of an interaction exactly once. An unknown interaction, a second
// completion or a final message not yet in the history marks the history as incomplete and leaves
// the stored answer alone.
void Session::register_external_interaction_completed(std::string_view interaction_id,
                                                      std::string_view final_message_txn_id) const {
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  auto position = context.interaction_positions.find(std::string(interaction_id));
  if (position == context.interaction_positions.end() ||
      context.external_interactions[position->second].final_message_txn_id ||
      !session_detail::history_has(context, final_message_txn_id)) {
    context.history_incomplete = true;
    return;
  }
  context.external_interactions[position->second].final_message_txn_id = std::string(final_message_txn_id);
}

// The event must already be among the session's blob references. If not, the failure is both
// stored in the context and returned.
std::expected<void, std::string> Session::mark_content_blob_verified(std::string_view event_id) const {
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  if (!context.blob_refs.mark_verified(event_id)) {
    constexpr std::string_view kAbsent = "verified content blob event is absent";
    replace_failure(context, kAbsent);
    return std::unexpected(std::string(kAbsent));
  }
  return {};
}

// Accepts a blob reference into the pending set, after checking that it carries the id of its own
// journal transaction and is intact.
void Session::apply_content_blob_stored(const model::ContextBlobRef& reference, std::string_view txn_id) const {
  if (reference.event_id != txn_id) {
    record_integrity_failure("content blob event identity mismatch");
    return;
  }
  if (auto valid = model::ContextBlobRef::validate_integrity(reference); !valid) {
    record_integrity_failure(valid.error());
    return;
  }
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  // Event ids must be unique across both the pending and the settled references, so a duplicate is
  // caught whichever stage the first one has reached.
  if (context.blob_refs.has_event(reference.event_id) || context.pending_blob_event_ids.contains(reference.event_id)) {
    replace_failure(context, "duplicate content blob event identity");
    return;
  }
  // A source transaction may have only one blob. The same two stages are searched, this time by
  // source.
  if (context.pending_blob_refs.contains(reference.source_txn_id) ||
      context.blob_refs.has_source(reference.source_txn_id)) {
    replace_failure(context, "content blob source has multiple durable projections");
    return;
  }
  // The reference is keyed by its source, while its event id goes into a second set for the
  // duplicate check above. Both must be updated together, or one of the two checks would miss it.
  context.pending_blob_refs.emplace(reference.source_txn_id, reference);
  context.pending_blob_event_ids.insert(reference.event_id);
}

}  // namespace mirvak::kernel::engine
