// The one write path of journal facts: append to the write-ahead journal, then (with no wait in
// between) hand the same entry to the message hub. Used by the turn loop, the model call and the
// tool planner.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/engine/turn/agent_error.hpp"
#include "kernel/engine/events/hub.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/ports/content_blob.hpp"
#include "kernel/ports/interaction_fact_writer.hpp"

namespace mirvak::kernel::model {
struct ContextDecision;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::ports {
class Clock;
class OutputSink;
class Wal;
}  // namespace mirvak::kernel::ports

namespace mirvak::kernel::engine {

class Session;

/// The members of the engine context the write path reads. The engine context owns one; the
/// runtime session swaps in a fresh hub of its own.
struct LoopWriteContext {
  std::shared_ptr<ports::Wal> wal;
  std::shared_ptr<MessageHub> hub;
  std::shared_ptr<const ports::Clock> clock;
  std::optional<ports::ContentProjectionPolicy> content_projection_policy;
  std::shared_ptr<ports::ContentBlobStore> content_blob_store;
  std::shared_ptr<ports::OutputSink> output_sink;
};

/// Appends the entry, then publishes it. A journal failure is `AgentError::Io` "wal append: {}"
/// and no subscriber sees the entry.
[[nodiscard]] std::expected<void, AgentError> publish_entry(const LoopWriteContext& context,
                                                            const model::JournalEntryFull& entry);
/// Under a fresh random UUID; returns it.
[[nodiscard]] std::expected<std::string, AgentError> publish_message(const LoopWriteContext& context,
                                                                     model::Message message,
                                                                     std::optional<model::StatsDelta> stats);
[[nodiscard]] std::expected<std::string, AgentError> publish_message_with_txn(const LoopWriteContext& context,
                                                                              model::Message message,
                                                                              std::optional<model::StatsDelta> stats,
                                                                              std::string txn_id);
[[nodiscard]] std::expected<void, AgentError> publish_meta(const LoopWriteContext& context, model::JournalMetaFull meta,
                                                           std::optional<model::StatsDelta> stats);
[[nodiscard]] std::expected<void, AgentError> publish_audit_event(const LoopWriteContext& context,
                                                                  model::AuditEvent event);
/// The context clock in whole seconds since the epoch; 0 before it.
[[nodiscard]] std::uint64_t now_ts(const LoopWriteContext& context);

/// The text to store for a long user or tool text: unchanged, or projected with its blob stored
/// and a `content_blob_stored` fact journaled for the source transaction.
[[nodiscard]] std::expected<std::string, AgentError> project_durable_text(const LoopWriteContext& context,
                                                                          std::string_view source_txn_id,
                                                                          std::string_view role, std::string_view text);
/// True when the decision has no pressure boundary or the checkpoint was journaled.
[[nodiscard]] bool publish_pressure_checkpoint(const LoopWriteContext& context, std::string_view strategy_digest,
                                               const model::ContextDecision& decision);
/// Makes the decision's epoch checkpoint durable before the request that uses it: journals
/// `epoch_committed`, then its `context_checkpoint_audited` projection over the system prompt,
/// the offered tool definitions and the request's messages. True when the decision asks for no
/// checkpoint or the session holds the committed checkpoint with its audit.
[[nodiscard]] bool publish_context_epoch_checkpoint(const LoopWriteContext& context, const Session& session,
                                                    const model::ContextDecision& decision,
                                                    std::string_view system_prompt,
                                                    const std::vector<model::ToolDef>& tool_definitions,
                                                    const std::vector<model::Message>& messages);
/// Journals `recovery_tool_projection_cleared` when a projection is active; otherwise nothing.
[[nodiscard]] std::expected<void, AgentError> clear_recovery_tool_projection(const LoopWriteContext& context,
                                                                             const Session& session, std::uint32_t step,
                                                                             std::string_view reason);
/// Journals `external_interaction_completed` for the current external interaction, if any.
[[nodiscard]] std::expected<void, AgentError> publish_external_interaction_completed(
    const LoopWriteContext& context, const Session& session, std::string_view final_message_txn_id);
/// Subscribes a SessionSubscriber, then an OutputSinkSubscriber, then attaches the WAL writer.
void register_session_subscriber(const LoopWriteContext& context, const std::shared_ptr<Session>& session);
void attach_wal_interaction_writer(const LoopWriteContext& context, const Session& session);
/// The `tool_consistency_drop` events ("assistant_drained") for the tool-call ids the sweeps
/// removed since the last call, in order; the turn loop emits them. Drains the session's list.
[[nodiscard]] std::vector<model::CoreEvent> drained_tool_call_events(const Session& session, std::uint32_t turn);

/// Interaction facts through the write path.
class WalInteractionFactWriter final : public ports::InteractionFactWriter {
 public:
  WalInteractionFactWriter(std::shared_ptr<ports::Wal> wal, std::shared_ptr<MessageHub> hub)
      : wal_(std::move(wal)), hub_(std::move(hub)) {}
  /// On a journal failure: `Error::session` "persist interaction fact: {}"; nothing published.
  [[nodiscard]] std::expected<void, error::Error> append(const model::InteractionFact& fact) override;
  [[nodiscard]] std::string debug() const override { return "WalInteractionFactWriter"; }

 private:
  std::shared_ptr<ports::Wal> wal_;
  std::shared_ptr<MessageHub> hub_;
};

}  // namespace mirvak::kernel::engine
