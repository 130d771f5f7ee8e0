// One projection item as the phone receives it, and its JSON record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/json/fwd.hpp"

namespace mirvak::frontends::mobile_projection {

enum class MobileProjectionKind {
  sessionHeader,
  sessionStatus,
  committedUserMessage,
  finalAssistantMessage,
  toolActivitySummary,
  approvalCard,
  approvalResult,
  errorRecoveryNotice,
  projectionCheckpoint,
  projectionReset,
};

struct ProjectionCheckpoint {
  std::string epoch;
  std::uint64_t seq = 0;
  friend bool operator==(const ProjectionCheckpoint&, const ProjectionCheckpoint&) = default;
};

/// Written with "kind", "session_id" (when present), "fact_txn_id" (null when absent),
/// "command_id", "correlation_id", "payload_sha256", "approved", "mobile_actionable" (each when
/// present), "lease_version", "seq", "body", then "truncation", "redaction", "checkpoint" (null when absent).
struct MobileProjection {
  MobileProjectionKind kind = MobileProjectionKind::sessionStatus;
  std::optional<std::string> session_id;
  std::optional<std::string> fact_txn_id;
  std::optional<std::string> command_id;
  std::optional<std::string> correlation_id;
  std::optional<std::string> payload_sha256;
  std::optional<bool> approved;
  std::optional<bool> mobile_actionable;
  std::uint64_t lease_version = 0;
  std::uint64_t seq = 0;
  std::string body;
  std::optional<std::string> truncation;
  std::optional<std::string> redaction;
  std::optional<ProjectionCheckpoint> checkpoint;
  /// Memory only, never written: the device whose command a committed user message is, so its
  /// receipt goes to that device alone.
  std::optional<std::string> origin;
  friend bool operator==(const MobileProjection&, const MobileProjection&) = default;
};

MIRVAK_JSON_DECLARE(MobileProjectionKind);
MIRVAK_JSON_DECLARE(ProjectionCheckpoint);
MIRVAK_JSON_DECLARE(MobileProjection);

/// The compact JSON record of an item.
[[nodiscard]] std::string to_json_text(const MobileProjection& item);

}  // namespace mirvak::frontends::mobile_projection
