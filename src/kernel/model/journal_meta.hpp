// Journal meta records: the session, turn, usage, context, sub-agent and tool-action facts the engine
// journals besides chat messages, tool call records and interaction facts (33 kinds tagged by "type").
#pragma once

#include "kernel/json/fwd.hpp"
#include "kernel/model/checkpoint_audit.hpp"
#include "kernel/model/context_checkpoint.hpp"
#include "kernel/model/feedback.hpp"
#include "kernel/model/semantic_memory.hpp"
#include "kernel/model/tool_execution.hpp"
#include "kernel/model/sub_agent.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirvak::kernel::model {

/// The kinds, one struct each, in declaration order. `ts` is whole seconds since the Unix epoch;
/// every kind writes it last except `SessionStart`, which writes it first.
namespace meta {

/// "session_start"
struct SessionStart {
  // A brace list fills these structs by position, and ts comes first here, as in
  // SessionStart{1000, "/work"}, while the other kinds take it last. The default 0 is itself a
  // valid time, the epoch, so a forgotten assignment looks like a record from 1970 and not like a
  // missing value.
  std::uint64_t ts = 0;
  std::string workspace;
  // Compares member by member, ts included, so two records of the same fact stamped a second apart
  // are unequal. A defaulted comparison becomes deleted when a member's type has no == of its own,
  // so a member type added to any kind must bring one.
  friend bool operator==(const SessionStart&, const SessionStart&) = default;
};
/// "session_end"
struct SessionEnd {
  // The six counters match the first six of StatsDelta in name, width and order. StatsDelta also
  // counts dropped messages, action rejections and boundary episodes; those have no field here and
  // cannot be read from this record.
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t llm_errors = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};
/// "turn_start"
struct TurnStart {
  std::uint32_t turn = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const TurnStart&, const TurnStart&) = default;
};
/// "turn_end"
struct TurnEnd {
  std::uint32_t turn = 0;
  // Milliseconds, while ts counts whole seconds, so convert before combining the two: 2500 here is
  // 2.5 s, which ts cannot express. The 64-bit width matters, since 32 bits of milliseconds run
  // out after about 49.7 days.
  std::uint64_t duration_ms = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const TurnEnd&, const TurnEnd&) = default;
};
/// "tool_error"
struct ToolError {
  std::string call_id;
  std::string name;
  std::string error;
  std::uint64_t ts = 0;
  friend bool operator==(const ToolError&, const ToolError&) = default;
};
/// "llm_error"
struct LlmError {
  std::uint32_t turn = 0;
  std::string error;
  std::uint64_t ts = 0;
  friend bool operator==(const LlmError&, const LlmError&) = default;
};
/// "token_usage"
struct TokenUsage {
  std::uint32_t turn = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  // A plain number, unlike the optional cached_tokens in PromptTokenDetails of the chat reply, so
  // a count that was not reported and a reported 0 look the same once stored here.
  std::uint32_t cached_tokens = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};
/// "correlated_token_usage"
struct CorrelatedTokenUsage {
  // Apart from this leading id the members are those of TokenUsage in the same order. The two are
  // still unrelated types with their own tags, so code that visits token counts has to handle
  // both.
  std::string request_id;
  std::uint32_t turn = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const CorrelatedTokenUsage&, const CorrelatedTokenUsage&) = default;
};
/// "provider_context_usage"
struct ProviderContextUsage {
  // Five members of this kind are plain strings, and the first two are neighbours: swapping
  // request_id and response_id in a brace list still compiles. Designated initializers avoid that.
  std::string request_id;
  std::string response_id;
  std::uint32_t turn = 0;
  std::string history_anchor_message_id;
  std::string window_digest;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t request_overhead_tokens = 0;
  std::uint32_t epoch = 0;
  std::string epoch_prefix_digest;
  std::uint64_t ts = 0;
  friend bool operator==(const ProviderContextUsage&, const ProviderContextUsage&) = default;
};
/// "streaming_started"
struct StreamingStarted {
  // Same shape as TurnStart, yet never equal to one inside the variant, because the alternative's
  // index is compared before its members.
  std::uint32_t turn = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const StreamingStarted&, const StreamingStarted&) = default;
};
/// "streaming_completed"
struct StreamingCompleted {
  std::uint32_t turn = 0;
  std::uint32_t token_count = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const StreamingCompleted&, const StreamingCompleted&) = default;
};
/// "external_interaction_started"
struct ExternalInteractionStarted {
  std::string interaction_id;
  std::string user_message_txn_id;
  std::uint64_t ts = 0;
  friend bool operator==(const ExternalInteractionStarted&, const ExternalInteractionStarted&) = default;
};
/// "external_interaction_completed"
struct ExternalInteractionCompleted {
  std::string interaction_id;
  std::string final_message_txn_id;
  std::uint64_t ts = 0;
  friend bool operator==(const ExternalInteractionCompleted&, const ExternalInteractionCompleted&) = default;
};
/// "context_projection_checkpoint"
struct ContextProjectionCheckpoint {
  std::string strategy_digest;
  // Absent and empty are different values: nullopt does not equal an engaged "". Use nullopt when
  // there is no id, so that readers can test for presence alone.
  std::optional<std::string> external_interaction_id;
  std::string pressure_boundary_id;
  // Equality of the list depends on order and on repeats: {"a", "b"} differs from {"b", "a"} and
  // from {"a", "b", "b"}. Whoever builds it needs a stable order if records are to be compared.
  std::vector<std::string> dropped_unit_ids;
  std::uint64_t ts = 0;
  friend bool operator==(const ContextProjectionCheckpoint&, const ContextProjectionCheckpoint&) = default;
};
/// "epoch_committed"
struct EpochCommitted {
  // Held by value, so this header needs the complete type and not just a forward declaration, and
  // copying the record copies the checkpoint with it.
  ContextCheckpoint checkpoint;
  std::uint64_t ts = 0;
  friend bool operator==(const EpochCommitted&, const EpochCommitted&) = default;
};
/// "context_checkpoint_audited"
struct ContextCheckpointAudited {
  ContextCheckpointAuditProjection projection;
  std::uint64_t ts = 0;
  friend bool operator==(const ContextCheckpointAudited&, const ContextCheckpointAudited&) = default;
};
/// "semantic_memory_recorded"
struct SemanticMemoryRecorded {
  SemanticMemoryEvent event;
  std::uint64_t ts = 0;
  friend bool operator==(const SemanticMemoryRecorded&, const SemanticMemoryRecorded&) = default;
};
/// "content_blob_stored"
struct ContentBlobStored {
  ContextBlobRef reference;
  std::uint64_t ts = 0;
  friend bool operator==(const ContentBlobStored&, const ContentBlobStored&) = default;
};
/// "sub_agent_fork_prepared"
struct SubAgentForkPrepared {
  std::string branch_id;
  std::string parent_session_id;
  // Optional here but required in SubAgentMergePrepared, so a fork without a parent event cannot
  // simply pass this value on when its merge is recorded.
  std::optional<std::string> parent_event_id;
  std::string child_session_id;
  ports::SubAgentAuthorityGrant authority_grant;
  // The digest sits beside the grant itself only in this kind. The terminal and merge-prepared
  // records repeat the digest alone, so the full grant has to be looked up here, through
  // branch_id. Nothing in the struct ties the two members together; the code that fills them must
  // keep them in step.
  std::string authority_grant_digest;
  std::uint64_t ts = 0;
  friend bool operator==(const SubAgentForkPrepared&, const SubAgentForkPrepared&) = default;
};
/// "sub_agent_terminal_observed"
struct SubAgentTerminalObserved {
  std::string branch_id;
  std::string child_session_id;
  std::string authority_grant_digest;
  std::optional<std::string> child_terminal_event_id;
  // A default-constructed record already says Completed, so set the status explicitly on every
  // path that reports another outcome.
  SubAgentTerminalStatus status = SubAgentTerminalStatus::Completed;
  // The merge-prepared and merge-committed records carry a field of the same name, which lets a
  // reader compare the result across all three steps of one branch_id.
  std::string result_digest;
  std::uint64_t ts = 0;
  friend bool operator==(const SubAgentTerminalObserved&, const SubAgentTerminalObserved&) = default;
};
/// "sub_agent_merge_prepared"
struct SubAgentMergePrepared {
  std::string merge_id;
  std::string branch_id;
  std::string parent_event_id;
  std::optional<std::string> child_terminal_event_id;
  std::string authority_grant_digest;
  std::string result_digest;
  std::uint64_t ts = 0;
  friend bool operator==(const SubAgentMergePrepared&, const SubAgentMergePrepared&) = default;
};
/// "sub_agent_merge_committed"
struct SubAgentMergeCommitted {
  std::string merge_id;
  std::string branch_id;
  // Together with merge_id this points back to the preparing step. The committed record has no
  // authority_grant_digest or child_terminal_event_id, so a reader who needs them must go back to
  // SubAgentMergePrepared.
  std::string prepared_event_id;
  std::string result_digest;
  std::uint64_t ts = 0;
  friend bool operator==(const SubAgentMergeCommitted&, const SubAgentMergeCommitted&) = default;
};
/// "generation_recovery_checkpoint"
struct GenerationRecoveryCheckpoint {
  std::string strategy_digest;
  std::string assistant_message_txn_id;
  std::string continuation_message_txn_id;
  // May be absent here, whereas BoundedResponseRejected always holds a finish_reason string; code
  // shared by the two kinds must handle the missing case.
  std::optional<std::string> finish_reason;
  std::string reason;
  std::uint64_t ts = 0;
  friend bool operator==(const GenerationRecoveryCheckpoint&, const GenerationRecoveryCheckpoint&) = default;
};
/// "bounded_response_rejected"
struct BoundedResponseRejected {
  std::uint32_t turn = 0;
  std::optional<std::string> interaction_id;
  std::string strategy_digest;
  std::string finish_reason;
  std::string reason;
  std::uint32_t content_chars = 0;
  std::uint32_t shingle_words = 0;
  std::uint32_t total_shingles = 0;
  // Only 16 bits wide, so the largest value is 65535. Compute in a wider type and narrow at the
  // end, since a larger result assigned here would wrap.
  std::uint16_t duplicate_shingle_bps = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const BoundedResponseRejected&, const BoundedResponseRejected&) = default;
};
/// "action_prepared"
struct ActionPrepared {
  std::uint32_t turn = 0;
  std::string call_id;
  std::string tool;
  // ActionDecision repeats this digest, while ToolExecutionPrepared carries only the normalized
  // one. A decision is therefore matched on the raw digest and an execution on
  // normalized_args_sha256, and this record is the one that holds both.
  std::string raw_args_sha256;
  std::string scope_digest;
  std::string access;
  std::string scope_ref;
  // With eight strings this is among the largest kinds, and a variant is at least as big as its
  // largest alternative. Where a std::string takes 32 bytes this struct needs 272, and even a
  // small TurnStart held in JournalMetaFull occupies that much.
  std::string normalized_target;
  std::string normalized_args_sha256;
  std::uint64_t ts = 0;
  friend bool operator==(const ActionPrepared&, const ActionPrepared&) = default;
};
/// "action_decision"
struct ActionDecision {
  std::uint32_t turn = 0;
  std::string call_id;
  std::string tool;
  std::string raw_args_sha256;
  // The default is an allowing status, so a record whose status was never assigned reads as
  // permission given. Assign it on every path, above all on the rejecting ones.
  ToolActionDecisionStatus status = ToolActionDecisionStatus::PolicyAllowed;
  std::optional<std::string> boundary;
  std::optional<std::string> code;
  std::optional<std::string> episode_id;
  std::string decision_authority;
  std::uint64_t ts = 0;
  friend bool operator==(const ActionDecision&, const ActionDecision&) = default;
};
/// "tool_execution_prepared"
struct ToolExecutionPrepared {
  std::string execution_id;
  std::uint32_t turn = 0;
  std::string call_id;
  std::string tool;
  // Both transaction ids are optional, so a reader must not assume that an execution has a
  // prepared action or a decision to look up.
  std::optional<std::string> action_prepared_txn_id;
  std::optional<std::string> action_decision_txn_id;
  std::string normalized_args_sha256;
  std::string tool_contract_digest;
  std::uint64_t ts = 0;
  friend bool operator==(const ToolExecutionPrepared&, const ToolExecutionPrepared&) = default;
};
/// "tool_execution_reconciled"
struct ToolExecutionReconciled {
  ToolExecutionReconciliation reconciliation;
  std::uint64_t ts = 0;
  friend bool operator==(const ToolExecutionReconciled&, const ToolExecutionReconciled&) = default;
};
/// "action_boundary_episode"
struct ActionBoundaryEpisode {
  std::uint32_t turn = 0;
  std::string episode_id;
  std::string signature;
  std::string primary_call_id;
  // The struct does not enforce whether primary_call_id also appears in this list, so check before
  // adding the two up to count calls.
  std::vector<std::string> rejected_call_ids;
  std::string boundary;
  std::string scope_id;
  std::uint64_t ts = 0;
  friend bool operator==(const ActionBoundaryEpisode&, const ActionBoundaryEpisode&) = default;
};
/// "observation_batch_normalized"
struct ObservationBatchNormalized {
  std::uint32_t turn = 0;
  std::string episode_id;
  std::string signature;
  // The three counts are stored independently. Nothing here checks them against each other or
  // against the length of suppressed_calls, so any such check belongs to the code that builds or
  // reads the record.
  std::uint32_t raw_call_count = 0;
  std::uint32_t projected_call_count = 0;
  std::uint32_t suppressed_call_count = 0;
  std::string raw_batch_sha256;
  std::string repeated_core_sha256;
  std::vector<std::string> repeated_core_effect_sha256s;
  std::vector<std::string> representative_call_ids;
  std::vector<SuppressedToolCallDigest> suppressed_calls;
  std::uint64_t ts = 0;
  friend bool operator==(const ObservationBatchNormalized&, const ObservationBatchNormalized&) = default;
};
/// "recovery_tool_projection_activated"
struct RecoveryToolProjectionActivated {
  std::uint32_t turn = 0;
  std::string episode_id;
  // The applied record carries a projection of the same type, so what was activated and what was
  // used for a request can be compared directly with ==.
  RecoveryToolDefinitionProjection projection;
  std::uint64_t ts = 0;
  friend bool operator==(const RecoveryToolProjectionActivated&, const RecoveryToolProjectionActivated&) = default;
};
/// "recovery_tool_projection_applied"
struct RecoveryToolProjectionApplied {
  std::uint32_t turn = 0;
  std::string request_id;
  std::string episode_id;
  RecoveryToolDefinitionProjection projection;
  std::uint64_t ts = 0;
  friend bool operator==(const RecoveryToolProjectionApplied&, const RecoveryToolProjectionApplied&) = default;
};
/// "recovery_tool_projection_cleared"
struct RecoveryToolProjectionCleared {
  std::uint32_t turn = 0;
  // Activated, applied and cleared records share this id, which is how a clearing is matched to
  // its activation; turn may differ between them.
  std::string episode_id;
  std::string reason;
  std::uint64_t ts = 0;
  friend bool operator==(const RecoveryToolProjectionCleared&, const RecoveryToolProjectionCleared&) = default;
};

}  // namespace meta

using JournalMetaVariant =
    std::variant<meta::SessionStart, meta::SessionEnd, meta::TurnStart, meta::TurnEnd, meta::ToolError, meta::LlmError,
                 meta::TokenUsage, meta::CorrelatedTokenUsage, meta::ProviderContextUsage, meta::StreamingStarted,
                 meta::StreamingCompleted, meta::ExternalInteractionStarted, meta::ExternalInteractionCompleted,
                 meta::ContextProjectionCheckpoint, meta::EpochCommitted, meta::ContextCheckpointAudited,
                 meta::SemanticMemoryRecorded, meta::ContentBlobStored, meta::SubAgentForkPrepared,
                 meta::SubAgentTerminalObserved, meta::SubAgentMergePrepared, meta::SubAgentMergeCommitted,
                 meta::GenerationRecoveryCheckpoint, meta::BoundedResponseRejected, meta::ActionPrepared,
                 meta::ActionDecision, meta::ToolExecutionPrepared, meta::ToolExecutionReconciled,
                 meta::ActionBoundaryEpisode, meta::ObservationBatchNormalized, meta::RecoveryToolProjectionActivated,
                 meta::RecoveryToolProjectionApplied, meta::RecoveryToolProjectionCleared>;

/// One journal meta record; the alternative's index is the kind's position in the tag table.
struct JournalMetaFull : JournalMetaVariant {
  using JournalMetaVariant::JournalMetaVariant;
  using JournalMetaVariant::operator=;
  // Compares the variant base: first the index, then the members of the held kind. TurnStart{3,
  // 100} has index 2 and StreamingStarted{3, 100} has index 9, so they differ despite equal
  // numbers. Inserting a kind in the middle of the list shifts every later index, and the tag
  // table must shift in the same way.
  friend bool operator==(const JournalMetaFull&, const JournalMetaFull&) = default;
};

/// The tag written for a record ("epoch_committed" for `EpochCommitted`).
[[nodiscard]] std::string_view journal_meta_tag(const JournalMetaFull& meta);

// When an entry payload is read, this type is tried third, after Message and AssistantToolCalls. A
// kind given a top-level "role" field could therefore be taken for a chat message on reading, so
// keep that key out of the meta records.
MIRVAK_JSON_DECLARE(JournalMetaFull);

}  // namespace mirvak::kernel::model
