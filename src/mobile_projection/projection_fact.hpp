// One thing worth showing on the phone, built from a committed journal fact or session activity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::frontends::mobile_projection {

/// What a fact is; the projector maps it to an item kind (3 and 4 project to nothing).
enum class FactKind : std::uint8_t {
  ApprovalDenied = 0,
  ApprovalApproved = 1,
  SessionHeader = 2,
  Reserved3 = 3,
  Reserved4 = 4,
  ApprovalCard = 5,
  CommittedUser = 6,
  ApprovalResult = 7,
  Assistant = 8,
  ToolActivity = 9,
  AuditNotice = 10,
  RecoveryNotice11 = 11,
  Status = 12,
  RecoveryNotice13 = 13,
};

struct ProjectionFact {
  std::string body;
  /// The deduplication key; a fact without one projects to nothing.
  std::optional<std::string> fact_txn_id;
  std::optional<std::string> command_id;
  std::optional<std::string> correlation_id;
  std::optional<std::string> payload_digest;
  /// Carried for the caller, not projected.
  std::uint64_t ordinal = 0;
  std::optional<bool> mobile_actionable;
  FactKind kind = FactKind::Status;

  using Id = std::optional<std::string>;
  [[nodiscard]] static ProjectionFact committed_approval(Id txn, std::string correlation_id, bool approved);
  [[nodiscard]] static ProjectionFact session_header(Id txn, std::uint64_t ordinal, std::string body);
  /// A card that closed undecided (its call was cancelled while it waited): body "Cancelled", no
  /// `approved`, so the phone no longer offers it for a decision.
  [[nodiscard]] static ProjectionFact closed_approval(Id txn, std::uint64_t ordinal, std::string correlation_id);
  [[nodiscard]] static ProjectionFact approval_card(Id txn, std::uint64_t ordinal, std::string correlation_id,
                                                    std::string body, bool mobile_actionable);
  [[nodiscard]] static ProjectionFact committed_user(Id txn, std::string command_id, std::string body);
  [[nodiscard]] static ProjectionFact committed_local_user(Id txn, std::uint64_t ordinal, std::string body);
  /// The body keeps only what follows the last "</think>"; an unclosed "<think>" leaves it empty.
  [[nodiscard]] static ProjectionFact assistant(Id txn, std::uint64_t ordinal, std::string_view raw_text);
  [[nodiscard]] static ProjectionFact tool_activity(Id txn, std::uint64_t ordinal, std::string correlation_id,
                                                    std::string body);
  [[nodiscard]] static ProjectionFact audit_notice(Id txn, std::uint64_t ordinal, std::string body);
  [[nodiscard]] static ProjectionFact command_error(Id txn, std::uint64_t ordinal, std::string command_id,
                                                    std::string payload_digest, std::string body);
  [[nodiscard]] static ProjectionFact status(Id txn, std::uint64_t ordinal, std::string body);
  [[nodiscard]] static ProjectionFact command_status(Id txn, std::uint64_t ordinal, std::string command_id,
                                                     std::string body);
};

/// The shown part of an assistant text under the reasoning rule of `ProjectionFact::assistant`.
[[nodiscard]] std::string assistant_body(std::string_view raw_text);

}  // namespace mirvak::frontends::mobile_projection
