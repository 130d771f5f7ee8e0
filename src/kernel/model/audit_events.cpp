/*
 * Turns retry decisions, provider failures, partial streams and workflow facts into JSON through
 * schemas that pair struct members with stored key names. The two `make` helpers fill their
 * records from a typed failure kind, which they store as text. The record schemas serve as the
 * alternatives behind the untagged `AuditEvent` union. Each schema is a function-local static,
 * built on first use and then reused.
 */
#include "kernel/model/audit_events.hpp"

#include "kernel/json/record.hpp"

namespace mirvak::kernel::model {

std::string provider_failure_kind_name(ports::LlmError::Kind kind) { return ports::LlmError::kind_name(kind); }

RetryAttempted RetryAttempted::make(std::uint32_t turn, std::uint32_t attempt, ports::LlmError::Kind kind,
                                    std::uint64_t backoff_ms, RetryOutcome outcome) {
  // Aggregate initialisation goes by position, so the values must follow the member order in the
  // header; `turn` and `attempt` share a type, and swapping them would still compile.
  return RetryAttempted{turn, attempt, provider_failure_kind_name(kind), backoff_ms, outcome};
}

ProviderTransientFailure ProviderTransientFailure::make(std::uint32_t turn, std::uint32_t total_attempts,
                                                        ports::LlmError::Kind kind,
                                                        std::optional<std::uint16_t> last_status) {
  return ProviderTransientFailure{turn, total_attempts, provider_failure_kind_name(kind), last_status};
}

MIRVAK_JSON_DECLARE(RetryOutcome) {
  // Only names are given, so they must stay in the enumerator order of `RetryOutcome`.
  static const auto s = json::enumeration<RetryOutcome>("RetryOutcome", {"Ok", "RetryAfter", "Exhausted"});
  return s;
}

MIRVAK_JSON_DECLARE(RetryAttempted) {
  using json::field;
  using R = RetryAttempted;
  static const auto s =
      json::record<R>("RetryAttempted", {field<&R::turn>("turn"), field<&R::attempt>("attempt"),
                                         field<&R::classification>("classification"),
                                         field<&R::backoff_ms>("backoff_ms"), field<&R::outcome>("outcome")});
  return s;
}

MIRVAK_JSON_DECLARE(ProviderTransientFailure) {
  using json::field;
  using P = ProviderTransientFailure;
  // An absent `last_status` is asked for as an explicit null, unlike the optional `stage_id` and
  // `detail` of `WorkflowFact`, which name no such option.
  static const auto s =
      json::record<P>("ProviderTransientFailure", {field<&P::turn>("turn"), field<&P::total_attempts>("total_attempts"),
                                                   field<&P::last_kind>("last_kind"),
                                                   field<&P::last_status>("last_status", json::null_when_absent)});
  return s;
}

MIRVAK_JSON_DECLARE(StreamPartialEmitted) {
  using json::field;
  using S = StreamPartialEmitted;
  static const auto s =
      json::record<S>("StreamPartialEmitted", {field<&S::turn>("turn"), field<&S::byte_count>("byte_count")});
  return s;
}

MIRVAK_JSON_DECLARE(WorkflowFact) {
  using json::field;
  using W = WorkflowFact;
  static const auto s =
      json::record<W>("WorkflowFact", {field<&W::instance_id>("instance_id"), field<&W::workflow_id>("workflow_id"),
                                       field<&W::req_id>("req_id"), field<&W::kind>("kind"),
                                       field<&W::stage_id>("stage_id"), field<&W::detail>("detail")});
  return s;
}

MIRVAK_JSON_DECLARE(AuditEvent) {
  // No tag tells the alternatives apart, so the variant's order and the records' key sets decide
  // which one a text is read as.
  static const auto s = json::untagged_union<AuditEvent>("AuditEvent");
  return s;
}

}  // namespace mirvak::kernel::model
