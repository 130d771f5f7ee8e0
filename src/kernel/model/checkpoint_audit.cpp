/*
 * Builds, digests and checks the audit projection of a context checkpoint. Source texts are
 * entered into a map with `check_checkpoint_audit_source_conflict`, then resolved field by field
 * into typed references plus a receipt that counts items and bytes. A finished projection carries
 * its own encoded length and a digest over its compact JSON. `validate_integrity` encodes it
 * again, applies the structural rules and recomputes that digest, so the JSON schemas here decide
 * the lengths and digests as well as the stored form.
 */
#include "kernel/model/checkpoint_audit.hpp"

#include "kernel/json/record.hpp"
#include "kernel/model/record_text.hpp"
#include "kernel/util/sha256.hpp"

#include <set>
#include <string_view>

namespace mirvak::kernel::model {
namespace {

constexpr std::string_view kProjectionTag = "mirvak/context-checkpoint-audit-projection/v1";
constexpr std::size_t kMaxTypedRefs = 512;
constexpr std::size_t kMaxReceipts = 64;
constexpr std::uint64_t kMaxBytes = 32768;

// Counts bytes, not characters, and accepts 1 to 256 of them.
bool id_length(std::string_view text) { return !text.empty() && text.size() <= 256; }

// An absent narrative must carry neither digest nor bytes, which is also the default-constructed
// state; either other status needs a SHA-256 in hex and at least one byte.
bool narrative_consistent(const CheckpointNarrativeDisposition& d) {
  if (d.status == CheckpointNarrativeStatus::Absent) return !d.sha256 && d.bytes == 0;
  return d.sha256 && util::is_sha256_hex(*d.sha256) && d.bytes >= 1;
}

// `encoded_length` is the size of the compact JSON of `p` as it stands, digest included. The shape
// of `projection_digest` is not looked at here, because `validate_integrity` compares it with a
// recomputed value.
bool rules_hold(const ContextCheckpointAuditProjection& p, std::size_t encoded_length) {
  // The target is the next epoch, saturating at the top: source 4 needs target 5, while UINT32_MAX
  // needs UINT32_MAX instead of wrapping to 0.
  const std::uint32_t target = p.source_epoch == UINT32_MAX ? UINT32_MAX : p.source_epoch + 1;
  if (p.schema_version != 1 || !id_length(p.runtime_checkpoint_id) || p.target_epoch != target) return false;
  for (const auto* digest : {&p.runtime_checkpoint_digest, &p.strategy_policy_digest, &p.world_state_digest,
                             &p.replacement_projection_digest})
    if (!util::is_sha256_hex(*digest)) return false;
  if (!id_length(p.journal_head)) return false;
  if (!util::is_sha256_hex(p.workspace_snapshot_digest) || !util::is_sha256_hex(p.serialized_prefix_digest))
    return false;
  if (p.typed_refs.size() > kMaxTypedRefs || p.field_receipts.empty() || p.field_receipts.size() > kMaxReceipts)
    return false;
  // References are duplicates only when kind, event id and source digest all match, so one event
  // may appear under two kinds.
  std::set<CheckpointAuditTypedRef> distinct;
  for (const auto& ref : p.typed_refs) {
    if (!id_length(ref.event_id) || !util::is_sha256_hex(ref.source_digest)) return false;
    if (!distinct.insert(ref).second) return false;
  }
  // `kept_bytes` is held to the fixed limit and not to `source_bytes`, since the two measure
  // different things: encoded references against raw source text.
  for (const auto& receipt : p.field_receipts) {
    if (!id_length(receipt.field) || receipt.kept_items > receipt.source_items || receipt.kept_bytes > kMaxBytes)
      return false;
  }
  if (!narrative_consistent(p.narrative_disposition)) return false;
  // The length counts the digits of `projection_bytes` itself: if the rest takes 1996 bytes, the
  // field must hold 2000, whose four digits make up the total.
  return p.projection_bytes == encoded_length && encoded_length <= kMaxBytes;
}

}  // namespace

MIRVAK_JSON_DECLARE(CheckpointAuditRefKind) {
  // The names must follow the enumerator order of `CheckpointAuditRefKind`, which also sorts typed
  // references.
  static const auto s = json::enumeration<CheckpointAuditRefKind>(
      "CheckpointAuditRefKind", {"goal", "constraint", "decision", "progress", "path", "verification", "failure",
                                 "next_action", "exchange", "content_blob"});
  return s;
}

MIRVAK_JSON_DECLARE(CheckpointNarrativeStatus) {
  static const auto s = json::enumeration<CheckpointNarrativeStatus>("CheckpointNarrativeStatus",
                                                                     {"absent", "digest_only", "encrypted_vault"});
  return s;
}

MIRVAK_JSON_DECLARE(CheckpointAuditTypedRef) {
  using json::field;
  using R = CheckpointAuditTypedRef;
  // `kept_bytes` in a receipt sums the encoded size of this record, so a changed key name changes
  // the receipts too.
  static const auto s = json::record<R>(
      "CheckpointAuditTypedRef",
      {field<&R::kind>("kind"), field<&R::event_id>("event_id"), field<&R::source_digest>("source_digest")});
  return s;
}

MIRVAK_JSON_DECLARE(CheckpointAuditFieldReceipt) {
  using json::field;
  using R = CheckpointAuditFieldReceipt;
  static const auto s = json::record<R>(
      "CheckpointAuditFieldReceipt",
      {field<&R::field>("field"), field<&R::source_items>("source_items"), field<&R::kept_items>("kept_items"),
       field<&R::source_bytes>("source_bytes"), field<&R::kept_bytes>("kept_bytes")});
  return s;
}

MIRVAK_JSON_DECLARE(CheckpointNarrativeDisposition) {
  using json::field;
  using D = CheckpointNarrativeDisposition;
  // An absent `sha256` is written as null, and so still counts towards the projection's length and
  // digest.
  static const auto s = json::record<D>(
      "CheckpointNarrativeDisposition",
      {field<&D::status>("status"), field<&D::sha256>("sha256", json::null_when_absent), field<&D::bytes>("bytes")});
  return s;
}

MIRVAK_JSON_DECLARE(ContextCheckpointAuditProjection) {
  using json::field;
  using P = ContextCheckpointAuditProjection;
  // `projection_bytes` and `projection_digest` are both taken from the text this schema yields;
  // renaming, adding or dropping a key makes projections stored earlier fail validation.
  static const auto s = json::record<P>(
      "ContextCheckpointAuditProjection",
      {field<&P::schema_version>("schema_version"), field<&P::runtime_checkpoint_id>("runtime_checkpoint_id"),
       field<&P::source_epoch>("source_epoch"), field<&P::target_epoch>("target_epoch"),
       field<&P::runtime_checkpoint_digest>("runtime_checkpoint_digest"),
       field<&P::strategy_policy_digest>("strategy_policy_digest"), field<&P::world_state_digest>("world_state_digest"),
       field<&P::replacement_projection_digest>("replacement_projection_digest"),
       field<&P::journal_head>("journal_head"), field<&P::workspace_snapshot_digest>("workspace_snapshot_digest"),
       field<&P::serialized_prefix_digest>("serialized_prefix_digest"), field<&P::typed_refs>("typed_refs"),
       field<&P::field_receipts>("field_receipts"), field<&P::narrative_disposition>("narrative_disposition"),
       field<&P::projection_bytes>("projection_bytes"), field<&P::projection_digest>("projection_digest")});
  return s;
}

std::expected<void, std::string> ContextCheckpointAuditProjection::validate_integrity(
    const ContextCheckpointAuditProjection& projection) {
  // Encoding comes first because the rules need the real length. A broken rule and a wrong digest
  // give the same message, so callers can't tell them apart.
  auto encoded = compact_json(projection);
  if (!encoded) return std::unexpected("encode checkpoint audit projection: " + encoded.error());
  if (!rules_hold(projection, encoded->size()))
    return std::unexpected(std::string("context checkpoint audit projection is invalid"));
  auto digest = checkpoint_audit_projection_digest(projection);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != projection.projection_digest)
    return std::unexpected(std::string("context checkpoint audit projection is invalid"));
  return {};
}

std::expected<std::string, std::string> checkpoint_audit_projection_digest(
    const ContextCheckpointAuditProjection& projection) {
  // A digest can't cover itself, so it is cleared in a copy. `projection_bytes` stays and is
  // covered, so it must be set before the digest is computed, yet it has to count the digest at
  // its final length.
  ContextCheckpointAuditProjection blank = projection;
  blank.projection_digest.clear();
  auto encoded = compact_json(blank);
  if (!encoded) return std::unexpected("encode checkpoint audit projection identity: " + encoded.error());
  return util::tagged_digest(kProjectionTag, *encoded);
}

// All or nothing: the first duplicate, unmapped or wrongly typed source ends the call with an
// error. On success there is one reference per source, in source order, so the receipt's two item
// counts are equal.
std::expected<std::pair<std::vector<CheckpointAuditTypedRef>, CheckpointAuditFieldReceipt>, std::string>
map_checkpoint_audit_sources(std::string_view field, const std::vector<std::string>& sources,
                             const CheckpointAuditSourceMap& source_map,
                             std::optional<CheckpointAuditRefKind> expected) {
  const std::string name(field);
  // The views point into `sources`, which outlives the set. Duplicates are judged by source text
  // alone: two different texts resolving to one reference are both kept here, though `rules_hold`
  // refuses equal references within a projection.
  std::set<std::string_view> seen;
  std::vector<CheckpointAuditTypedRef> kept;
  kept.reserve(sources.size());
  for (const auto& source : sources) {
    if (!seen.insert(source).second) return std::unexpected("checkpoint audit " + name + " contains duplicate sources");
    auto it = source_map.find(source);
    if (it == source_map.end())
      return std::unexpected("checkpoint audit " + name + " source " + source + " is unmapped");
    if (expected && it->second.kind != *expected)
      return std::unexpected("checkpoint audit " + name + " source " + source + " has the wrong kind");
    kept.push_back(it->second);
  }
  auto receipt = checkpoint_audit_field_receipt(field, sources, kept);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return std::pair{std::move(kept), std::move(*receipt)};
}

std::expected<CheckpointAuditFieldReceipt, std::string> checkpoint_audit_field_receipt(
    std::string_view field, const std::vector<std::string>& sources, const std::vector<CheckpointAuditTypedRef>& kept) {
  // Source bytes are plain text lengths: "ab" and "cde" give 5. The builtin stores the sum and
  // returns true on overflow, which becomes an error instead of a wrapped count.
  std::uint64_t source_bytes = 0;
  for (const auto& source : sources)
    if (__builtin_add_overflow(source_bytes, source.size(), &source_bytes))
      return std::unexpected(std::string("checkpoint audit source byte count overflow"));
  // Each reference is encoded on its own, so the brackets and commas of the enclosing array are
  // not counted. The `kMaxBytes` limit is applied later, in `rules_hold`.
  std::uint64_t kept_bytes = 0;
  for (const auto& ref : kept) {
    auto encoded = compact_json(ref);
    if (!encoded) return std::unexpected("encode checkpoint audit reference: " + encoded.error());
    if (__builtin_add_overflow(kept_bytes, encoded->size(), &kept_bytes))
      return std::unexpected(std::string("checkpoint audit kept byte count overflow"));
  }
  return CheckpointAuditFieldReceipt{std::string(field), sources.size(), kept.size(), source_bytes, kept_bytes};
}

std::expected<void, std::string> check_checkpoint_audit_source_conflict(CheckpointAuditSourceMap& source_map,
                                                                        std::string_view source,
                                                                        const CheckpointAuditTypedRef& reference,
                                                                        std::string_view field) {
  // The old reference is moved out before the slot is overwritten, so it can still be compared
  // afterwards.
  std::optional<CheckpointAuditTypedRef> previous;
  if (auto it = source_map.find(std::string(source)); it != source_map.end()) {
    previous = std::move(it->second);
    it->second = reference;
  } else {
    source_map.emplace(std::string(source), reference);
  }
  // The map already holds the new reference when this refuses. With "s" mapped to A, entering B
  // fails but leaves B in place, and entering B again succeeds. Entering an equal reference is
  // never a conflict.
  if (previous && *previous != reference)
    return std::unexpected("checkpoint audit " + std::string(field) + " source " + std::string(source) +
                           " maps to conflicting events");
  return {};
}

}  // namespace mirvak::kernel::model
