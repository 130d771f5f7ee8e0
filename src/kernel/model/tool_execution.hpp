// Tool execution records: the journal's tool call record with its terminal receipt, the outcome and
// effect enumerations, and the reconciliation that later settles an execution whose effect was unknown.
#pragma once

#include "kernel/json/fwd.hpp"
#include "kernel/model/feedback.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirvak::kernel::model {

enum class ToolExecutionOutcome : std::uint8_t { Completed, Rerouted, Denied, Cancelled, TimedOut, Errored };
/// Note the order: "unreported" comes second.
enum class ToolEffectState : std::uint8_t { Verified, Unreported, OutcomeUnknown, NotExecuted };
enum class SubAgentTerminalStatus : std::uint8_t { Completed, Incomplete, Failed };
enum class ToolActionDecisionStatus : std::uint8_t { PolicyAllowed, PolicyDenied, Rejected };

/// The terminal receipt of one execution.
struct ToolExecutionReceipt {
  std::string execution_id;
  std::uint32_t turn = 0;
  std::optional<std::string> action_prepared_txn_id;
  std::optional<std::string> action_decision_txn_id;
  std::string normalized_args_sha256;
  std::string tool_contract_digest;
  std::string terminal_args_sha256;
  std::string model_projection_sha256;
  ToolExecutionOutcome outcome = ToolExecutionOutcome::Completed;
  ToolEffectState effect_state = ToolEffectState::OutcomeUnknown;
  std::vector<ToolEffectAttestation> accepted_evidence;
  std::vector<std::string> rejected_claim_digests;
  friend bool operator==(const ToolExecutionReceipt&, const ToolExecutionReceipt&) = default;
};

/// The journal record of one tool call made by the model, with what became of it.
struct AssistantToolCalls {
  std::optional<ToolExecutionReceipt> execution;
  std::string call_id;
  std::string name;
  /// Free-form: a value tree, written with its keys sorted.
  nlohmann::json args;
  std::uint64_t ts = 0;
  std::optional<std::string> result;
  bool action_progress = false;
  bool projects_tool_message = false;
  friend bool operator==(const AssistantToolCalls&, const AssistantToolCalls&) = default;
};

/// One tool call suppressed when an observation batch was normalized.
struct SuppressedToolCallDigest {
  std::string call_id;
  std::string tool;
  std::string arguments_sha256;
  friend bool operator==(const SuppressedToolCallDigest&, const SuppressedToolCallDigest&) = default;
};

/// The settlement of an execution whose terminal effect was unknown.
struct ToolExecutionReconciliation {
  std::uint8_t schema_version = 1;
  std::string reconciliation_id;
  std::string execution_id;
  std::string unknown_terminal_digest;
  ToolEffectState resolved_effect_state = ToolEffectState::NotExecuted;
  std::string host_evidence_digest;
  std::vector<ToolEffectAttestation> accepted_evidence;
  friend bool operator==(const ToolExecutionReconciliation&, const ToolExecutionReconciliation&) = default;

  [[nodiscard]] static std::expected<void, std::string> validate_integrity(
      const ToolExecutionReconciliation& reconciliation);
  /// Validates, then the tagged digest of the compact JSON; lower-case hex.
  [[nodiscard]] static std::expected<std::string, std::string> digest(
      const ToolExecutionReconciliation& reconciliation);
};

MIRVAK_JSON_DECLARE(ToolExecutionOutcome);
MIRVAK_JSON_DECLARE(ToolEffectState);
MIRVAK_JSON_DECLARE(SubAgentTerminalStatus);
MIRVAK_JSON_DECLARE(ToolActionDecisionStatus);
MIRVAK_JSON_DECLARE(ToolExecutionReceipt);
MIRVAK_JSON_DECLARE(AssistantToolCalls);
MIRVAK_JSON_DECLARE(SuppressedToolCallDigest);
MIRVAK_JSON_DECLARE(ToolExecutionReconciliation);

}  // namespace mirvak::kernel::model
