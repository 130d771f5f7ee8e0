/*
 * Validates context checkpoints and binds them to their content by digest. An identity digest is
 * taken over the compact JSON of a checkpoint with both of its ids blanked, and a transaction
 * digest is derived from that identity. Sealing stores the two and then runs the full validation,
 * which recomputes them, so a change to the encoded content after sealing is reported as a
 * mismatch. Semantic state has its own normalising check, which works on a copy; normalisation
 * that should be kept must therefore be stored before sealing. Failures come back as text in
 * std::expected.
 */
#include "kernel/model/context_checkpoint.hpp"

#include "kernel/json/record.hpp"
#include "kernel/model/record_text.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"

#include <string_view>
#include <unordered_set>

namespace mirvak::kernel::model {
namespace {

// Limits named Scalars count characters of text and those named Bytes count encoded JSON, so
// non-ASCII text can pass a character limit and still break a byte limit.
constexpr std::size_t kMaxReferences = 256;
constexpr std::size_t kMaxReferenceScalars = 4096;
constexpr std::size_t kMaxCheckpointBytes = 65536;
constexpr std::size_t kMaxFacts = 64;
constexpr std::size_t kMaxFactScalars = 2048;
constexpr std::size_t kMaxGoalScalars = 4096;
constexpr std::size_t kMaxStateBytes = 32768;
// This text feeds every transaction digest. Changing it gives the same checkpoint another
// checkpoint_txn_id, so records sealed before the change would fail validate_integrity().
constexpr std::string_view kTransactionTag = "mirvak/context-checkpoint-transaction/v1";

using Check = std::expected<void, std::string>;

Check fail(std::string text) { return std::unexpected(std::move(text)); }

// Checks the entries without altering them: nothing is trimmed, and an empty list or repeated
// entries pass. The name goes into the error text, so the caller can tell which list failed.
Check reference_list(std::string_view name, const std::vector<std::string>& list) {
  if (list.size() > kMaxReferences)
    return fail("context checkpoint " + std::string(name) + " exceeds " + std::to_string(kMaxReferences) +
                " references");
  for (const auto& entry : list) {
    if (entry.empty() || text::scalar_count(entry) > kMaxReferenceScalars)
      return fail("context checkpoint " + std::string(name) +
                  " references must contain 1..=" + std::to_string(kMaxReferenceScalars) + " characters");
  }
  return {};
}

// Normalises the list in place, so on failure some entries may already be trimmed.
// validate_and_normalize() calls it on its own copy of the state and drops that copy on error.
Check fact_list(std::string_view name, std::vector<std::string>& list) {
  if (list.size() > kMaxFacts)
    return fail("context checkpoint " + std::string(name) + " exceeds " + std::to_string(kMaxFacts) + " facts");
  for (auto& entry : list) {
    // Trimming comes before the checks, so a fact made of spaces alone is refused as empty, and
    // surrounding spaces do not count towards the 2048 characters.
    entry = std::string(text::trim(entry));
    if (entry.empty()) return fail("context checkpoint " + std::string(name) + " contains an empty fact");
    if (text::scalar_count(entry) > kMaxFactScalars)
      return fail("context checkpoint " + std::string(name) + " fact exceeds " + std::to_string(kMaxFactScalars) +
                  " characters");
  }
  // Duplicates are found after trimming and the first occurrence keeps its place: "a", " a", "b"
  // becomes "a", "b". The count limit was applied earlier, so 65 copies of one fact are refused
  // rather than reduced to one.
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(list.size());
  // The set stores its own copy of the entry, which is why the entry can be moved into the kept
  // list right after the insertion.
  for (auto& entry : list)
    if (seen.insert(entry).second) kept.push_back(std::move(entry));
  list = std::move(kept);
  return {};
}

bool is_lower_hex_digest(std::string_view text) { return util::is_sha256_hex(text); }

}  // namespace

MIRVAK_JSON_DECLARE(ContextBlobRef) {
  using json::field;
  using R = ContextBlobRef;
  static const auto s = json::record<R>(
      "ContextBlobRef",
      {field<&R::schema_version>("schema_version"), field<&R::event_id>("event_id"),
       field<&R::source_txn_id>("source_txn_id"), field<&R::source_role>("source_role"),
       field<&R::blob_sha256>("blob_sha256"), field<&R::blob_bytes>("blob_bytes"), field<&R::media_type>("media_type"),
       field<&R::projection_sha256>("projection_sha256"), field<&R::prefix_bytes>("prefix_bytes"),
       field<&R::suffix_bytes>("suffix_bytes"), field<&R::omitted_bytes>("omitted_bytes")});
  return s;
}

// Lists marked as defaulted may be missing from the JSON and then read as empty. For
// current_progress and next_actions that only postpones the refusal, because
// validate_and_normalize() requires both to have an entry.
MIRVAK_JSON_DECLARE(ContextSemanticState) {
  using json::defaulted;
  using json::field;
  using S = ContextSemanticState;
  static const auto s = json::record<S>(
      "ContextSemanticState",
      {field<&S::schema_version>("schema_version"), field<&S::goal>("goal"),
       field<&S::current_progress>("current_progress", defaulted), field<&S::key_decisions>("key_decisions", defaulted),
       field<&S::user_constraints>("user_constraints", defaulted),
       field<&S::inspected_or_changed_paths>("inspected_or_changed_paths", defaulted),
       field<&S::verification_state>("verification_state", defaulted),
       field<&S::open_failures>("open_failures", defaulted), field<&S::next_actions>("next_actions", defaulted),
       field<&S::critical_refs>("critical_refs", defaulted)});
  return s;
}

// The identity digest hashes the JSON written through this schema, so renaming a key changes the
// digests of checkpoints that are otherwise equal and makes stored ids mismatch.
MIRVAK_JSON_DECLARE(ContextCheckpoint) {
  using json::defaulted;
  using json::field;
  using C = ContextCheckpoint;
  static const auto s = json::record<C>(
      "ContextCheckpoint", {field<&C::schema_version>("schema_version"),
                            field<&C::strategy_digest>("strategy_digest"),
                            field<&C::capability_snapshot_digest>("capability_snapshot_digest", defaulted),
                            field<&C::projection_input_digest>("projection_input_digest", defaulted),
                            field<&C::checkpoint_id>("checkpoint_id"),
                            field<&C::checkpoint_txn_id>("checkpoint_txn_id", defaulted),
                            field<&C::epoch>("epoch"),
                            field<&C::source_message_id>("source_message_id"),
                            field<&C::replacement_message_ids>("replacement_message_ids"),
                            field<&C::goal_message_id>("goal_message_id"),
                            field<&C::progress_task_ids>("progress_task_ids", defaulted),
                            field<&C::key_decision_refs>("key_decision_refs", defaulted),
                            field<&C::user_constraint_message_ids>("user_constraint_message_ids", defaulted),
                            field<&C::inspected_paths>("inspected_paths", defaulted),
                            field<&C::changed_paths>("changed_paths", defaulted),
                            field<&C::verification_refs>("verification_refs", defaulted),
                            field<&C::open_failure_refs>("open_failure_refs", defaulted),
                            field<&C::next_actions>("next_actions", defaulted),
                            field<&C::critical_refs>("critical_refs", defaulted),
                            field<&C::content_blob_refs>("content_blob_refs", defaulted),
                            field<&C::semantic_event_refs>("semantic_event_refs", defaulted),
                            field<&C::semantic_state>("semantic_state")});
  return s;
}

// The prefix, suffix and omitted parts must add up to the whole blob: 1000 + 500 + 8500 bytes
// needs blob_bytes of 10000.
Check ContextBlobRef::validate_integrity(const ContextBlobRef& r) {
  std::uint64_t sum = 0;
  // Unsigned addition would wrap silently, and a wrapped sum could equal a small blob_bytes: a
  // prefix of 2^64 - 1 plus a suffix of 2 gives 1. Both additions are therefore checked before the
  // sum is compared.
  if (__builtin_add_overflow(r.prefix_bytes, r.suffix_bytes, &sum) ||
      __builtin_add_overflow(sum, r.omitted_bytes, &sum))
    return fail("context blob byte count overflow");
  // An empty blob is refused through blob_bytes, and the media type is limited to 255 bytes, not
  // characters. All these conditions share one error message, so it does not tell which one
  // failed.
  const bool ok = r.schema_version == 1 && util::Uuid::parse(r.event_id).has_value() &&
                  util::Uuid::parse(r.source_txn_id).has_value() &&
                  (r.source_role == "user" || r.source_role == "tool") && is_lower_hex_digest(r.blob_sha256) &&
                  is_lower_hex_digest(r.projection_sha256) && r.blob_bytes != 0 && r.blob_bytes == sum &&
                  !r.media_type.empty() && r.media_type.size() <= 255;
  if (!ok) return fail("context blob reference is invalid");
  return {};
}

// Takes the state by value, so the caller's record stays as it was, and a partly normalised state
// is never returned on failure.
std::expected<ContextSemanticState, std::string> ContextSemanticState::validate_and_normalize(
    ContextSemanticState state) {
  if (state.schema_version != 1)
    return std::unexpected(std::string("context checkpoint semantic state requires schema version 1"));
  state.goal = std::string(text::trim(state.goal));
  if (state.goal.empty() || text::scalar_count(state.goal) > kMaxGoalScalars)
    return std::unexpected("context checkpoint goal must contain 1..=" + std::to_string(kMaxGoalScalars) +
                           " characters");
  // The pointers refer to lists inside the local state, so fact_list() trims and deduplicates them
  // in place. The names appear only in error texts.
  const std::pair<std::string_view, std::vector<std::string>*> lists[] = {
      {"current_progress", &state.current_progress},
      {"key_decisions", &state.key_decisions},
      {"user_constraints", &state.user_constraints},
      {"inspected_or_changed_paths", &state.inspected_or_changed_paths},
      {"verification_state", &state.verification_state},
      {"open_failures", &state.open_failures},
      {"next_actions", &state.next_actions},
      {"critical_refs", &state.critical_refs},
  };
  for (const auto& [name, list] : lists)
    if (auto ok = fact_list(name, *list); !ok) return std::unexpected(ok.error());
  if (state.current_progress.empty())
    return std::unexpected(std::string("context checkpoint current_progress must not be empty"));
  if (state.next_actions.empty())
    return std::unexpected(std::string("context checkpoint next_actions must not be empty"));
  // The size is measured on the normalised state, so removed spaces and duplicates do not count.
  // This limit can be reached long before the per-list ones: 16 ASCII facts of 2048 characters are
  // already 32768 bytes, before any keys or quotes.
  auto encoded = compact_json(state);
  if (!encoded) return std::unexpected("encode context checkpoint semantic state: " + encoded.error());
  if (encoded->size() > kMaxStateBytes)
    return std::unexpected("context checkpoint semantic state exceeds " + std::to_string(kMaxStateBytes) + " bytes");
  return state;
}

std::expected<std::pair<std::string, std::string>, std::string> checkpoint_identity(
    const ContextCheckpoint& checkpoint) {
  // Both ids are cleared on a copy because a digest cannot cover itself. It also makes the result
  // independent of the ids already stored, so sealing a checkpoint twice gives the same ids, and
  // validation can recompute them from a sealed record.
  ContextCheckpoint blank = checkpoint;
  blank.checkpoint_id.clear();
  blank.checkpoint_txn_id.clear();
  auto encoded = compact_json(blank);
  if (!encoded) return std::unexpected("encode context checkpoint identity: " + encoded.error());
  std::string identity = util::sha256_hex(*encoded);
  // The transaction digest covers the identity's 64 hexadecimal characters, not its raw bytes.
  std::string transaction = util::tagged_digest(kTransactionTag, identity);
  return std::pair{std::move(identity), std::move(transaction)};
}

// Runs the limit checks first and the identity comparison last, and returns the first failure. The
// checkpoint is not modified.
Check ContextCheckpoint::validate_integrity(const ContextCheckpoint& c) {
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"replacement_message_ids", &c.replacement_message_ids},
      {"progress_task_ids", &c.progress_task_ids},
      {"key_decision_refs", &c.key_decision_refs},
      {"user_constraint_message_ids", &c.user_constraint_message_ids},
      {"inspected_paths", &c.inspected_paths},
      {"changed_paths", &c.changed_paths},
      {"verification_refs", &c.verification_refs},
      {"open_failure_refs", &c.open_failure_refs},
      {"next_actions", &c.next_actions},
      {"critical_refs", &c.critical_refs},
  };
  for (const auto& [name, list] : lists)
    if (auto ok = reference_list(name, *list); !ok) return ok;

  if (c.content_blob_refs.size() > kMaxReferences)
    return fail("context checkpoint content_blob_refs exceeds " + std::to_string(kMaxReferences) + " references");
  // Uniqueness goes by event_id alone, so two blob references to one event are refused even when
  // their digests differ.
  std::unordered_set<std::string> blob_ids;
  for (const auto& blob : c.content_blob_refs) {
    if (auto ok = ContextBlobRef::validate_integrity(blob); !ok) return ok;
    if (!blob_ids.insert(blob.event_id).second) return fail("context checkpoint content_blob_refs contain duplicates");
  }

  // An excessive count makes the flag false from the start, and the loop can only keep it or clear
  // it. Unlike the blob digests, content_digest may use upper-case hexadecimal.
  bool refs_ok = c.semantic_event_refs.size() <= kMaxReferences;
  for (const auto& ref : c.semantic_event_refs) {
    refs_ok = refs_ok && !ref.event_id.empty() && text::scalar_count(ref.event_id) <= kMaxReferenceScalars &&
              util::is_sha256_hex_any_case(ref.content_digest);
  }
  if (!refs_ok) return fail("context checkpoint semantic_event_refs are invalid");
  std::unordered_set<std::string> event_ids;
  for (const auto& ref : c.semantic_event_refs)
    if (!event_ids.insert(ref.event_id).second)
      return fail("context checkpoint semantic_event_refs contain duplicates");

  // A missing goal message id is allowed, but one that is present must not be empty.
  if (c.goal_message_id &&
      (c.goal_message_id->empty() || text::scalar_count(*c.goal_message_id) > kMaxReferenceScalars))
    return fail("context checkpoint goal_message_id must contain 1..=" + std::to_string(kMaxReferenceScalars) +
                " characters");

  if (c.semantic_state) {
    // Only the normalised form must be valid; the stored state is kept as it is.
    auto normalized = ContextSemanticState::validate_and_normalize(*c.semantic_state);
    if (!normalized) return fail(std::move(normalized.error()));
  }

  // The limit applies to the checkpoint as stored, with both ids and any nested semantic state
  // included.
  auto encoded = compact_json(c);
  if (!encoded) return fail("encode context checkpoint: " + encoded.error());
  if (encoded->size() > kMaxCheckpointBytes)
    return fail("context checkpoint exceeds " + std::to_string(kMaxCheckpointBytes) + " encoded bytes");

  // Recomputing from the current content exposes later edits: raising epoch from 3 to 4 after
  // sealing changes the encoded text, and the stored ids no longer match.
  auto identity = checkpoint_identity(c);
  if (!identity) return fail(std::move(identity.error()));
  if (c.checkpoint_id != identity->first || c.checkpoint_txn_id != identity->second)
    return fail("context checkpoint identity digest mismatch");
  return {};
}

// The ids are written only once both digests exist. If the validation that follows fails, the new
// ids stay in the checkpoint, so a caller must go by the returned result and not by the ids being
// filled.
Check ContextCheckpoint::seal(ContextCheckpoint& checkpoint) {
  auto identity = checkpoint_identity(checkpoint);
  if (!identity) return fail(std::move(identity.error()));
  checkpoint.checkpoint_id = std::move(identity->first);
  checkpoint.checkpoint_txn_id = std::move(identity->second);
  return validate_integrity(checkpoint);
}

}  // namespace mirvak::kernel::model
