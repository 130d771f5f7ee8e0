// Audit events of the journal: retry decisions, transient provider failures, partial streams and
// workflow stage facts (the fifth, untagged alternative of a journal payload).
#pragma once

#include "kernel/json/fwd.hpp"
#include "kernel/model/llm_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace mirvak::kernel::model {

enum class RetryOutcome : std::uint8_t { Ok, RetryAfter, Exhausted };

/// The name stored for a provider failure kind ("Transient", "RateLimit", ...).
[[nodiscard]] std::string provider_failure_kind_name(ports::LlmError::Kind kind);

/// One retry decision of the model call retry policy.
struct RetryAttempted {
  std::uint32_t turn = 0;
  std::uint32_t attempt = 0;
  std::string classification;
  std::uint64_t backoff_ms = 0;
  RetryOutcome outcome = RetryOutcome::Ok;

  [[nodiscard]] static RetryAttempted make(std::uint32_t turn, std::uint32_t attempt, ports::LlmError::Kind kind,
                                           std::uint64_t backoff_ms, RetryOutcome outcome);
  friend bool operator==(const RetryAttempted&, const RetryAttempted&) = default;
};

/// What is left after transient provider failures.
struct ProviderTransientFailure {
  std::uint32_t turn = 0;
  std::uint32_t total_attempts = 0;
  std::string last_kind;
  std::optional<std::uint16_t> last_status;

  [[nodiscard]] static ProviderTransientFailure make(std::uint32_t turn, std::uint32_t total_attempts,
                                                     ports::LlmError::Kind kind,
                                                     std::optional<std::uint16_t> last_status);
  friend bool operator==(const ProviderTransientFailure&, const ProviderTransientFailure&) = default;
};

/// A streamed reply had already emitted `byte_count` bytes.
struct StreamPartialEmitted {
  std::uint32_t turn = 0;
  std::uint64_t byte_count = 0;
  friend bool operator==(const StreamPartialEmitted&, const StreamPartialEmitted&) = default;
};

/// A fact about a workflow stage instance.
struct WorkflowFact {
  std::string instance_id;
  std::string workflow_id;
  std::string req_id;
  std::string kind;
  std::optional<std::string> stage_id;
  std::optional<std::string> detail;
  friend bool operator==(const WorkflowFact&, const WorkflowFact&) = default;
};

using AuditEventVariant = std::variant<RetryAttempted, ProviderTransientFailure, StreamPartialEmitted, WorkflowFact>;

/// Untagged: written as the chosen record's own object; read by trying the records in this order.
struct AuditEvent : AuditEventVariant {
  using AuditEventVariant::AuditEventVariant;
  using AuditEventVariant::operator=;
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

MIRVAK_JSON_DECLARE(RetryOutcome);
MIRVAK_JSON_DECLARE(RetryAttempted);
MIRVAK_JSON_DECLARE(ProviderTransientFailure);
MIRVAK_JSON_DECLARE(StreamPartialEmitted);
MIRVAK_JSON_DECLARE(WorkflowFact);
MIRVAK_JSON_DECLARE(AuditEvent);

}  // namespace mirvak::kernel::model
