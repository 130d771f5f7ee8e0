// The engine's in-memory picture of one agent session: a cheap handle over separately locked
// cells, changed by the journal entries the SessionSubscriber applies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/engine/session/session_state.hpp"
#include "kernel/error/error.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/model/journal_meta.hpp"
#include "kernel/model/semantic_memory.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/ports/tool_session.hpp"

namespace mirvak::kernel::ports {
class InteractionFactWriter;
}  // namespace mirvak::kernel::ports

namespace mirvak::kernel::engine {

class SessionSubscriber;
class KeptModelView;

/// The cap of the context history: eviction keeps it at this size when it can.
inline constexpr std::size_t kContextHistoryCap = 4096;
/// The plain message cap of a new session and of one rebuilt from its journal.
inline constexpr std::size_t kNewSessionMaxMessages = 200;
inline constexpr std::size_t kResumedSessionMaxMessages = 4096;

/// Thread safety: every cell has its own lock; an operation holds a lock only for its own copy
/// or update, never across a port call. Fixed order where two are held: context before
/// semantic memory and before volatile reasoning; messages before last sweep. Copies of the
/// handle share every cell.
class Session final : public ports::ToolSession {
 public:
  /// `new_with_max` with the cap 200.
  [[nodiscard]] static Session new_session(std::string session_id, std::filesystem::path workspace,
                                           TaskStore task_store, bool resumed);
  /// Every cell empty, the interaction projection in its initial state.
  [[nodiscard]] static Session new_with_max(std::string session_id, std::filesystem::path workspace,
                                            TaskStore task_store, bool resumed, std::size_t max_messages);

  [[nodiscard]] const std::filesystem::path& workspace() const { return fixed_->workspace; }
  [[nodiscard]] const std::string& session_id() const { return fixed_->session_id; }
  [[nodiscard]] std::size_t max_messages() const { return max_messages_; }
  [[nodiscard]] bool resumed() const { return resumed_; }

  // ---- readers: each takes only its own lock and returns a copy ----
  [[nodiscard]] TaskStore task_store() const override;
  [[nodiscard]] std::vector<model::Message> snapshot_messages() const;
  /// The tool-call ids whose results the sweeps removed since the last call; leaves it empty.
  [[nodiscard]] std::vector<std::string> take_last_sweep() const;
  [[nodiscard]] std::uint64_t dropped_messages() const;
  /// How many messages of its context history the latest model request left out (0 before any).
  [[nodiscard]] std::uint32_t request_left_out() const;
  /// How many of those belong to abandoned turns (`ModelViewMessage::abandoned_turn`).
  [[nodiscard]] std::uint32_t request_left_out_of_abandoned_turns() const;
  void note_request_left_out(std::uint32_t messages, std::uint32_t of_abandoned_turns = 0) const;
  [[nodiscard]] SessionTotals totals() const;
  [[nodiscard]] SessionTimes times() const;

  [[nodiscard]] std::optional<model::SessionGoal> goal_snapshot() const override;
  [[nodiscard]] std::vector<model::AcceptedSteer> pending_steers() const;
  [[nodiscard]] std::vector<model::AcceptedSteer> pending_steers_for_turn(std::uint32_t turn) const;
  [[nodiscard]] std::optional<model::SideChat> side_chat_snapshot() const;
  [[nodiscard]] model::InteractionProjection interaction_snapshot() const override;
  [[nodiscard]] std::optional<std::string> last_rejected_interaction_fact() const;

  [[nodiscard]] std::optional<std::string> latest_journal_event_id() const override;
  [[nodiscard]] std::optional<std::string> latest_context_message_id() const;
  [[nodiscard]] std::optional<std::string> latest_context_checkpoint_id() const;
  [[nodiscard]] std::optional<std::string> current_external_interaction_id() const;
  /// The prompt of the newest interaction while it has no answer: the next prompt leaves it out of the
  /// model view (an abandoned interaction's prompt is hidden).
  [[nodiscard]] std::optional<std::string> unanswered_prompt() const;
  [[nodiscard]] std::optional<std::string> integrity_failure() const;
  [[nodiscard]] bool history_incomplete() const;

  /// One per prepared execution, in execution id order.
  [[nodiscard]] std::vector<UnresolvedToolExecution> unresolved_tool_executions() const;
  /// Those whose terminal receipt is already recorded with an unknown outcome (a tool still running has
  /// no receipt yet), in the same order.
  [[nodiscard]] std::vector<UnresolvedToolExecution> receipted_unresolved_tool_executions() const;
  [[nodiscard]] bool has_unresolved_tool_executions() const;
  /// Matched blob references not yet verified, in list order.
  [[nodiscard]] std::vector<model::ContextBlobRef> unverified_content_blob_refs() const;
  /// The first matched reference to each blob (digest, size and media type) among those not yet verified,
  /// each with its position in the list, in list order; with `mark_content_blobs_verified_before`, what
  /// verifying each unverified reference in turn does, without a copy of each.
  [[nodiscard]] UnverifiedBlobs unverified_content_blobs() const;
  /// Marks verified every matched reference before `position`.
  void mark_content_blobs_verified_before(std::uint32_t position) const;
  /// Whether the blobs a resumed session referred to when it was read have all been read back since
  /// (`note_stored_content_blobs_read_back`); true for a session that was not resumed.
  [[nodiscard]] bool stored_content_blobs_read_back() const;
  void note_stored_content_blobs_read_back() const;
  /// The first matched reference to each blob, in list order.
  [[nodiscard]] std::vector<model::ContextBlobRef> content_blobs() const;
  /// The same among the references whose message the history holds.
  [[nodiscard]] std::vector<model::ContextBlobRef> content_blobs_in_history() const;
  [[nodiscard]] bool has_open_action_boundary() const;
  [[nodiscard]] ActionBoundaryState action_boundary() const;
  [[nodiscard]] std::optional<ActiveRecoveryToolProjection> active_recovery_tool_projection() const;
  /// Sorted and duplicate-free; empty before binding.
  [[nodiscard]] std::vector<std::string> effective_tool_inventory() const override;
  [[nodiscard]] std::optional<model::ToolRegistry> effective_tool_registry() const override;
  [[nodiscard]] model::SemanticMemoryProjection semantic_memory_projection() const;
  /// The held semantic events in the order the reducer recorded them.
  [[nodiscard]] std::vector<model::SemanticMemoryEvent> semantic_memory_events() const;

  [[nodiscard]] ContextHistorySnapshot snapshot_context_history() const;
  /// The routes the tool results of the current exchange name, in history order, each with whether a later
  /// result came from its required tool. The exchange starts after the user message of the latest external
  /// interaction when it is in the history, else after the last user message, else at the first entry.
  /// Taken from the history's index, which read each result once when it was added.
  [[nodiscard]] std::vector<IndexedRoute> exchange_routes() const;
  /// The history as the model sees it: abandoned external interactions and the tool results of
  /// calls that became invisible left out, assistant reasoning taken from volatile memory only.
  [[nodiscard]] ContextHistorySnapshot snapshot_model_context_history() const;
  [[nodiscard]] std::vector<model::Message> snapshot_model_context_messages() const;
  /// The model view of the first `count` entries of the history: each message with whether it belongs to
  /// an abandoned turn (`ModelViewMessage::abandoned_turn`).
  [[nodiscard]] std::vector<std::pair<model::Message, bool>> snapshot_model_view_of_first(std::size_t count) const;
  /// Runs `read` on the model view in place, with the history's `history_incomplete` flag, under the
  /// context and volatile reasoning locks: for a reader that copies only the messages it keeps.
  /// `read` must not call the session.
  void read_model_context(
      const std::function<void(std::span<const ModelViewMessage>, bool history_incomplete)>& read) const;

  /// Runs `read` on the model view read in place through the facts kept of each message, with the
  /// history's `history_incomplete` flag, under the same locks, when the view shows the whole history (no
  /// turn's prompt hidden, no result whose call is gone, calls carried only by assistant messages); else
  /// returns false without calling it. `read` must not call the session.
  bool read_kept_model_view(const std::function<void(const KeptModelView&, bool history_incomplete)>& read) const;

  /// None when a model request may be built, else the first blocking condition's text.
  [[nodiscard]] std::optional<std::string> validate_context_projection() const;
  /// validate_context_projection's text for the first prepared execution whose terminal receipt is
  /// already recorded with an unknown outcome (a tool still running has no receipt yet); none otherwise.
  [[nodiscard]] std::optional<std::string> receipted_unknown_outcome() const;

  // ---- writers ----
  /// Appends to the context history (evicting whole unprotected exchanges at the cap) and to
  /// the plain message list (cap, then sweep of orphaned tool results).
  void push_message_with_id(model::Message message, std::string_view id) const;
  /// Keeps reasoning in memory only; an empty text is dropped.
  void attach_volatile_reasoning(std::string_view id, std::string_view reasoning) const;
  void attach_interaction_writer(std::shared_ptr<ports::InteractionFactWriter> writer) const;
  /// Sets `history_incomplete`; stores the text only when no failure is kept (the first wins).
  void record_integrity_failure(std::string_view failure) const;
  /// Packs what the session keeps of every journal entry into its compact form and gives back what
  /// gathering it held: for a reader of a stored session, once the journal is read.
  void compact_journal_facts() const;
  /// Forgets the external interactions whose user message left the history; the latest stays.
  void forget_interactions_out_of_history() const;

  // Interaction facts.
  /// Checks the fact against a copy of the projection, then writes it through the attached writer.
  [[nodiscard]] std::expected<void, error::Error> commit_interaction_fact(
      const model::InteractionFact& fact) const override;
  /// The rule for interaction-fact payloads: a refusal is kept as the last rejected fact. An accepted
  /// steer's message is held back until the next request boundary (its application, the next step's
  /// start, the next user message or goal continuation), where it joins the history.
  void apply_interaction_fact(const model::InteractionFact& fact, std::string_view txn_id) const;
  /// Moves the held steer messages into the history, in acceptance order: a request boundary.
  void release_held_steers() const;

  // Semantic memory, external interactions, content blobs.
  [[nodiscard]] std::expected<void, std::string> validate_semantic_memory_event(
      const model::SemanticMemoryEvent& event) const;
  [[nodiscard]] std::expected<void, std::string> register_semantic_memory_event(model::SemanticMemoryEvent event) const;
  /// Turns verified effects into artifact events; all or nothing.
  [[nodiscard]] std::expected<void, std::string> apply_tool_effect_evidence(
      std::string_view execution_id, const std::vector<model::ToolEffectAttestation>& attestations) const;
  void register_external_interaction_started(std::string_view interaction_id,
                                             std::string_view user_message_txn_id) const;
  void register_external_interaction_completed(std::string_view interaction_id,
                                               std::string_view final_message_txn_id) const;
  /// Marks the matched reference with this event id verified; refused (and kept as the session's integrity
  /// failure) when no matched reference has it.
  [[nodiscard]] std::expected<void, std::string> mark_content_blob_verified(std::string_view event_id) const;
  /// The `content_blob_stored` rule for reference `reference` journaled under `txn_id`.
  void apply_content_blob_stored(const model::ContextBlobRef& reference, std::string_view txn_id) const;

  // Tool executions, action boundaries, recovery tool projection.
  [[nodiscard]] std::expected<void, std::string> bind_effective_tool_inventory(
      const model::ToolRegistry& registry) const;
  void record_action_boundary_episode(std::string episode_id, std::string signature, bool observation,
                                      std::uint32_t turn, std::optional<std::string> repeated_core,
                                      std::vector<std::string> repeated_core_effects) const;
  /// Resets the episode and clears the recovery tool projection.
  void close_action_boundary() const;
  void apply_tool_execution_prepared(const model::meta::ToolExecutionPrepared& record) const;
  /// The terminal record rule for one tool call journaled under `txn_id`. `digest` is the SHA-256 of
  /// the record's canonical JSON (the journal entry's encoding already holds it).
  void apply_tool_terminal(model::AssistantToolCalls record, std::string_view txn_id, const std::string& digest) const;
  void apply_tool_execution_reconciled(const model::ToolExecutionReconciliation& reconciliation) const;
  void apply_action_boundary_episode(const model::meta::ActionBoundaryEpisode& record) const;
  void apply_observation_batch_normalized(const model::meta::ObservationBatchNormalized& record) const;
  void apply_recovery_tool_projection_activated(const model::meta::RecoveryToolProjectionActivated& record) const;
  void apply_recovery_tool_projection_cleared(const model::meta::RecoveryToolProjectionCleared& record) const;

  // Context checkpoints (the records the journal application needs).
  [[nodiscard]] std::expected<void, std::string> validate_context_checkpoint(
      const model::ContextCheckpoint& checkpoint) const;
  [[nodiscard]] std::expected<void, std::string> register_context_checkpoint(model::ContextCheckpoint checkpoint) const;
  void register_pressure_checkpoint(PressureCheckpointRecord record) const;
  void register_generation_recovery_checkpoint(GenerationRecoveryCheckpointRecord record) const;
  void register_provider_context_usage(ProviderContextUsageRecord record) const;
  void apply_epoch_committed(const model::ContextCheckpoint& checkpoint) const;
  /// The audit projection that binds a committed checkpoint to the sources it was built from: the
  /// messages and tasks it names, the semantic events and blobs, the system prompt and tool
  /// definitions, and the messages sent with it. Records nothing.
  [[nodiscard]] std::expected<model::ContextCheckpointAuditProjection, std::string> build_checkpoint_audit_projection(
      const model::ContextCheckpoint& checkpoint, std::string_view system_prompt,
      const std::vector<model::ToolDef>& tool_definitions, const std::vector<model::Message>& prefix) const;
  /// True when an audit projection is held for the checkpoint committed under `checkpoint_txn_id`.
  [[nodiscard]] bool has_checkpoint_audit(std::string_view checkpoint_txn_id) const;
  void apply_context_checkpoint_audited(const model::ContextCheckpointAuditProjection& projection,
                                        const std::optional<std::string>& previous_head) const;

  // Sub-agent branches.
  void apply_sub_agent_fork_prepared(const model::meta::SubAgentForkPrepared& record,
                                     const std::optional<std::string>& previous_head) const;
  void apply_sub_agent_terminal_observed(const model::meta::SubAgentTerminalObserved& record) const;
  void apply_sub_agent_merge_prepared(const model::meta::SubAgentMergePrepared& record, std::string_view txn_id,
                                      const std::optional<std::string>& previous_head) const;
  void apply_sub_agent_merge_committed(const model::meta::SubAgentMergeCommitted& record,
                                       const std::optional<std::string>& previous_head) const;

 private:
  friend class SessionSubscriber;
  struct Cells;

  Session(std::string session_id, std::filesystem::path workspace, TaskStore task_store, bool resumed,
          std::size_t max_messages);

  /// What the identity step found for an entry.
  enum class EntryIdentity { Fresh, Repeat, Conflict };
  /// Registers (txn, digest) and moves the head; returns the head before it for a fresh entry.
  std::pair<EntryIdentity, std::optional<std::string>> admit_journal_entry(
      const std::string& txn_id, const std::array<std::uint8_t, 32>& digest) const;
  void add_stats_delta(const model::StatsDelta& delta) const;
  void record_meta_time(const model::JournalMetaFull& meta) const;
  /// Sets `history_incomplete` and replaces any kept failure.
  void replace_integrity_failure(std::string_view failure) const;
  void mark_history_incomplete() const;
  void lock_task_store_and_run(void (*fn)(TaskStore&, void*), void* arg) const override;

  /// Shared by every copy of the handle: the journal application takes one per entry.
  struct Fixed {
    std::filesystem::path workspace;
    std::string session_id;
  };
  std::shared_ptr<const Fixed> fixed_;
  std::shared_ptr<Cells> cells_;
  std::size_t max_messages_ = kNewSessionMaxMessages;
  bool resumed_ = false;
};

/// "tool outcome unknown for {call_id} ({tool}) requires explicit reconciliation": why a session with an
/// unresolved tool execution may not ask the model.
[[nodiscard]] std::string unknown_tool_outcome_text(std::string_view call_id, std::string_view tool);

}  // namespace mirvak::kernel::engine
