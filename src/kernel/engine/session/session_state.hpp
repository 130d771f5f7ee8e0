// The records a Session keeps: its context history with every journal-derived index, running
// totals, the action-boundary episode and the snapshots readers take.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/engine/session/blob_ref_list.hpp"
#include "kernel/engine/session/compact_ids.hpp"
#include "kernel/engine/session/history_index.hpp"
#include "kernel/model/checkpoint_audit.hpp"
#include "kernel/model/context_checkpoint.hpp"
#include "kernel/model/feedback.hpp"
#include "kernel/model/interaction_projection.hpp"
#include "kernel/model/message.hpp"
#include "kernel/model/task.hpp"
#include "kernel/model/tool_execution.hpp"

namespace mirvak::kernel::engine {

/// The in-memory task list of a session.
using TaskStore = model::TaskStoreSchema;

/// What follows a terminal record's transaction id in the id of the tool result it projects.
inline constexpr std::string_view kToolResultIdSuffix = ":tool-result";

/// One message of the context history with the journal id it was recorded under.
struct ContextEntry {
  std::string id;
  model::Message message;
  friend bool operator==(const ContextEntry&, const ContextEntry&) = default;
};

struct ExternalInteractionRecord {
  std::string interaction_id;
  std::string user_message_txn_id;
  std::optional<std::string> final_message_txn_id;
  friend bool operator==(const ExternalInteractionRecord&, const ExternalInteractionRecord&) = default;
};

struct PressureCheckpointRecord {
  std::string strategy_digest;
  std::optional<std::string> external_interaction_id;
  std::string pressure_boundary_id;
  std::vector<std::string> dropped_unit_ids;
  friend bool operator==(const PressureCheckpointRecord&, const PressureCheckpointRecord&) = default;
};

struct GenerationRecoveryCheckpointRecord {
  std::string strategy_digest;
  std::string assistant_message_txn_id;
  std::string continuation_message_txn_id;
  std::optional<std::string> finish_reason;
  std::string reason;
  friend bool operator==(const GenerationRecoveryCheckpointRecord&,
                         const GenerationRecoveryCheckpointRecord&) = default;
};

struct ProviderContextUsageRecord {
  std::string request_id;
  std::string response_id;
  std::string history_anchor_message_id;
  std::string window_digest;
  std::uint32_t request_overhead_tokens = 0;
  std::uint32_t epoch = 0;
  std::string epoch_prefix_digest;
  /// The prompt tokens the provider reported; the epoch pack estimates from them.
  std::uint32_t prompt_tokens = 0;
  friend bool operator==(const ProviderContextUsageRecord&, const ProviderContextUsageRecord&) = default;
};

/// What a `tool_execution_prepared` record promised; the terminal receipt must match it.
struct PreparedExecution {
  std::string call_id;
  std::string tool;
  std::string normalized_args_sha256;
  std::string tool_contract_digest;
  std::uint32_t turn = 0;
  std::optional<std::string> action_prepared_txn_id;
  std::optional<std::string> action_decision_txn_id;
  friend bool operator==(const PreparedExecution&, const PreparedExecution&) = default;
};

struct UnresolvedToolExecution {
  std::string execution_id;
  std::string call_id;
  std::string tool;
  friend bool operator==(const UnresolvedToolExecution&, const UnresolvedToolExecution&) = default;
};

struct SubAgentBranch {
  std::string child_session_id;
  std::string authority_grant_digest;
  std::optional<std::string> child_terminal_event_id;
  std::optional<std::string> result_digest;
  std::optional<model::SubAgentTerminalStatus> terminal_status;
  std::optional<std::string> merge_id;
  bool merged = false;
  friend bool operator==(const SubAgentBranch&, const SubAgentBranch&) = default;
};

struct SubAgentMerge {
  std::string branch_id;
  std::string prepared_event_id;
  std::string result_digest;
  bool committed = false;
  friend bool operator==(const SubAgentMerge&, const SubAgentMerge&) = default;
};

/// Everything behind the session's `context` lock. What the journal rules consult for every entry
/// of a long session is kept in compact form: a closed branch, an audited checkpoint and a receipt by
/// their ids and digests, a matched blob reference in its bytes.
struct SessionContextState {
  std::deque<ContextEntry> history;
  /// Follows `history`: every append and erase goes through it.
  HistoryIndex history_index;
  std::vector<ExternalInteractionRecord> external_interactions;
  /// The history id of the first goal continuation after the latest interaction's prompt: while that
  /// interaction has no answer, the continuation leaves its prompt behind as an abandoned one.
  std::optional<std::string> continuation_after_prompt;
  /// By interaction id, its position in `external_interactions`.
  std::unordered_map<std::string, std::size_t> interaction_positions;
  std::vector<PressureCheckpointRecord> pressure_checkpoints;
  /// The last committed checkpoint of each strategy digest, in commit order: the last one is the
  /// session's latest.
  std::vector<model::ContextCheckpoint> checkpoints;
  std::vector<GenerationRecoveryCheckpointRecord> generation_recovery_checkpoints;
  BlobRefList blob_refs;
  /// Every reference there was when a resumed session was read has been verified since.
  bool stored_blobs_read_back = false;
  std::optional<std::string> integrity_failure;
  std::optional<std::string> checkpoint_awaiting_audit;
  std::optional<ProviderContextUsageRecord> provider_context_usage;
  std::optional<std::string> latest_journal_event_id;
  /// By checkpoint transaction id, the first committed checkpoint's binding: what its audit must name.
  CompactIdMap<Digest32> checkpoint_bindings;
  /// By checkpoint transaction id, the digest of its audit projection.
  CompactIdMap<Digest32> audits;
  std::map<std::string, PreparedExecution> prepared_executions;
  /// By execution id, the head of its receipt's terminal digest.
  CompactIdMap<Digest8> execution_receipts;
  /// By execution id, the whole terminal digest of a receipt whose outcome is unknown: its
  /// reconciliation must name it.
  std::map<std::string, std::string> unknown_outcome_receipts;
  std::map<std::string, std::string> reconciliations;
  std::map<std::string, model::ContextBlobRef, std::less<>> pending_blob_refs;
  std::set<std::string, std::less<>> pending_blob_event_ids;
  /// Branches not yet merged; a merged one keeps only its ids below.
  std::map<std::string, SubAgentBranch> branches;
  CompactIdMap<Present> merged_branch_ids;
  /// The child session of every fork.
  CompactIdMap<Present> child_session_ids;
  /// Merges prepared and not committed; every merge id below.
  std::map<std::string, SubAgentMerge> merges;
  CompactIdMap<Present> merge_ids;
  bool history_incomplete = false;
};

/// One message of the model view of the history, read in place: the stored message and the reasoning
/// the view gives it (an assistant message's comes from volatile memory only).
struct ModelViewMessage {
  const model::Message* message = nullptr;
  bool reasoning_replaced = false;
  /// The volatile reasoning of an assistant message; null when it has none.
  const std::string* reasoning = nullptr;
  /// Part of a turn whose prompt the view hides: an interaction the next one began before it was answered.
  bool abandoned_turn = false;

  /// The message as the model view holds it.
  [[nodiscard]] model::Message copy() const;
  /// The bytes of the reasoning the view gives it.
  [[nodiscard]] std::size_t reasoning_bytes() const;
};

/// A copy of the context history and what the strategies need beside it.
struct ContextHistorySnapshot {
  std::vector<ContextEntry> history;
  std::vector<ExternalInteractionRecord> external_interactions;
  std::vector<PressureCheckpointRecord> pressure_checkpoints;
  std::vector<model::ContextCheckpoint> checkpoints;
  std::vector<GenerationRecoveryCheckpointRecord> generation_recovery_checkpoints;
  std::vector<UnresolvedToolExecution> unresolved_tool_executions;
  std::vector<model::ContextBlobRef> blob_refs;
  std::vector<std::pair<std::string, SubAgentBranch>> branches;
  std::optional<std::string> integrity_failure;
  std::optional<ProviderContextUsageRecord> provider_context_usage;
  bool history_incomplete = false;
};

/// The eight running totals; every addition saturates at the u32 maximum.
struct SessionTotals {
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t llm_errors = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t action_rejections = 0;
  std::uint32_t action_boundary_episodes = 0;
  friend bool operator==(const SessionTotals&, const SessionTotals&) = default;
};

/// Journal time stamps (seconds since the epoch) of the session's milestones.
struct SessionTimes {
  std::optional<std::uint64_t> session_start;
  std::optional<std::uint64_t> last_meta;
  std::optional<std::uint64_t> last_turn_start;
  std::optional<std::uint64_t> last_turn_end;
  friend bool operator==(const SessionTimes&, const SessionTimes&) = default;
};

/// The current episode of repeated tool calls that made no progress.
struct ActionBoundaryState {
  std::optional<std::string> episode_id;
  std::optional<std::string> signature;
  bool observation = false;
  std::optional<std::uint32_t> turn;
  std::optional<std::string> repeated_core;
  std::vector<std::string> repeated_core_effects;
  std::uint32_t repeat_count = 0;
  friend bool operator==(const ActionBoundaryState&, const ActionBoundaryState&) = default;
};

struct ActiveRecoveryToolProjection {
  std::string episode_id;
  model::RecoveryToolDefinitionProjection projection;
  friend bool operator==(const ActiveRecoveryToolProjection&, const ActiveRecoveryToolProjection&) = default;
};

/// The session's `interaction` cell. The side-chat state lives inside the projection.
struct InteractionState {
  model::InteractionProjection projection;
  /// The refusal of the last durable fact the projection refused.
  std::optional<std::string> last_rejected_fact;
  /// Accepted steers' messages, in acceptance order, waiting for the next request boundary: a steer
  /// arrives while the model streams or tools run, and its text must follow that step's answer and
  /// tool results, never split them.
  std::vector<std::pair<std::string, model::Message>> held_steers;
};

}  // namespace mirvak::kernel::engine
