// Checkpoint audit projection: what each audited field of a context checkpoint rested on, as typed
// references with digests and per-field receipts, sealed by its own tagged digest.
#pragma once

#include "kernel/json/fwd.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::kernel::model {

/// Ordered by value (this order, not alphabetical, sorts typed references).
enum class CheckpointAuditRefKind : std::uint8_t {
  Goal,
  Constraint,
  Decision,
  Progress,
  Path,
  Verification,
  Failure,
  NextAction,
  Exchange,
  ContentBlob,
};

enum class CheckpointNarrativeStatus : std::uint8_t { Absent, DigestOnly, EncryptedVault };

struct CheckpointAuditTypedRef {
  CheckpointAuditRefKind kind = CheckpointAuditRefKind::Goal;
  std::string event_id;
  std::string source_digest;

  [[nodiscard]] static CheckpointAuditTypedRef make(CheckpointAuditRefKind kind, std::string_view event_id,
                                                    std::string_view source_digest) {
    return {kind, std::string(event_id), std::string(source_digest)};
  }

  friend bool operator==(const CheckpointAuditTypedRef&, const CheckpointAuditTypedRef&) = default;
  friend auto operator<=>(const CheckpointAuditTypedRef&, const CheckpointAuditTypedRef&) = default;
};

struct CheckpointAuditFieldReceipt {
  std::string field;
  std::uint64_t source_items = 0;
  std::uint64_t kept_items = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t kept_bytes = 0;
  friend bool operator==(const CheckpointAuditFieldReceipt&, const CheckpointAuditFieldReceipt&) = default;
};

struct CheckpointNarrativeDisposition {
  CheckpointNarrativeStatus status = CheckpointNarrativeStatus::Absent;
  std::optional<std::string> sha256;
  std::uint64_t bytes = 0;
  friend bool operator==(const CheckpointNarrativeDisposition&, const CheckpointNarrativeDisposition&) = default;
};

struct ContextCheckpointAuditProjection {
  std::uint8_t schema_version = 1;
  std::string runtime_checkpoint_id;
  std::uint32_t source_epoch = 0;
  std::uint32_t target_epoch = 0;
  std::string runtime_checkpoint_digest;
  std::string strategy_policy_digest;
  std::string world_state_digest;
  std::string replacement_projection_digest;
  std::string journal_head;
  std::string workspace_snapshot_digest;
  std::string serialized_prefix_digest;
  std::vector<CheckpointAuditTypedRef> typed_refs;
  std::vector<CheckpointAuditFieldReceipt> field_receipts;
  CheckpointNarrativeDisposition narrative_disposition;
  std::uint64_t projection_bytes = 0;
  std::string projection_digest;

  friend bool operator==(const ContextCheckpointAuditProjection&, const ContextCheckpointAuditProjection&) = default;

  [[nodiscard]] static std::expected<void, std::string> validate_integrity(
      const ContextCheckpointAuditProjection& projection);
};

MIRVAK_JSON_DECLARE(CheckpointAuditRefKind);
MIRVAK_JSON_DECLARE(CheckpointNarrativeStatus);
MIRVAK_JSON_DECLARE(CheckpointAuditTypedRef);
MIRVAK_JSON_DECLARE(CheckpointAuditFieldReceipt);
MIRVAK_JSON_DECLARE(CheckpointNarrativeDisposition);
MIRVAK_JSON_DECLARE(ContextCheckpointAuditProjection);

/// Source text -> the typed reference it resolves to.
using CheckpointAuditSourceMap = std::map<std::string, CheckpointAuditTypedRef>;

/// Tagged digest of the projection with `projection_digest` blanked (`projection_bytes` kept).
[[nodiscard]] std::expected<std::string, std::string> checkpoint_audit_projection_digest(
    const ContextCheckpointAuditProjection& projection);

/// Maps the field's sources in order; `expected` absent means any kind.
[[nodiscard]] std::expected<std::pair<std::vector<CheckpointAuditTypedRef>, CheckpointAuditFieldReceipt>, std::string>
map_checkpoint_audit_sources(std::string_view field, const std::vector<std::string>& sources,
                             const CheckpointAuditSourceMap& source_map,
                             std::optional<CheckpointAuditRefKind> expected);

[[nodiscard]] std::expected<CheckpointAuditFieldReceipt, std::string> checkpoint_audit_field_receipt(
    std::string_view field, const std::vector<std::string>& sources, const std::vector<CheckpointAuditTypedRef>& kept);

/// Enters source -> reference (replacing any earlier one), then refuses when the earlier one differed.
[[nodiscard]] std::expected<void, std::string> check_checkpoint_audit_source_conflict(
    CheckpointAuditSourceMap& source_map, std::string_view source, const CheckpointAuditTypedRef& reference,
    std::string_view field);

}  // namespace mirvak::kernel::model
