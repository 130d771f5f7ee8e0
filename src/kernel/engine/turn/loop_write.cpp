// Journal publication: WAL first, then the hub, never with a wait between the two.
#include "kernel/engine/turn/loop_write.hpp"

#include "kernel/model/context_decision.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/ports/wal.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::engine {

std::expected<void, AgentError> publish_entry(const LoopWriteContext& context, const model::JournalEntryFull& entry) {
  if (auto appended = context.wal->append(entry); !appended) {
    return std::unexpected(AgentError::io("wal append: " + appended.error().to_string()));
  }
  // Reached only once the append has succeeded, so what subscribers build from the hub cannot run
  // ahead of the journal. Keep the two calls adjacent: a suspension point between them could let
  // another coroutine append and publish its own entry first, and subscribers would then see
  // entries in a different order from the journal.
  context.hub->publish(entry);
  return {};
}

std::expected<std::string, AgentError> publish_message(const LoopWriteContext& context, model::Message message,
                                                       std::optional<model::StatsDelta> stats) {
  return publish_message_with_txn(context, std::move(message), stats, util::random_uuid_v4());
}

std::expected<std::string, AgentError> publish_message_with_txn(const LoopWriteContext& context, model::Message message,
                                                                std::optional<model::StatsDelta> stats,
                                                                std::string txn_id) {
  // The id is copied into the entry rather than moved, because the same string is handed back to
  // the caller after the publish succeeds. The message is not needed again, so it is moved.
  model::JournalEntryFull entry{txn_id, stats, model::EntryPayload(std::move(message))};
  if (auto published = publish_entry(context, entry); !published) return std::unexpected(published.error());
  return txn_id;
}

std::expected<void, AgentError> publish_meta(const LoopWriteContext& context, model::JournalMetaFull meta,
                                             std::optional<model::StatsDelta> stats) {
  return publish_entry(context, {util::random_uuid_v4(), stats, model::EntryPayload(std::move(meta))});
}

std::expected<void, AgentError> publish_audit_event(const LoopWriteContext& context, model::AuditEvent event) {
  return publish_entry(context, {util::random_uuid_v4(), std::nullopt, model::EntryPayload(std::move(event))});
}

std::uint64_t now_ts(const LoopWriteContext& context) { return ports::epoch_secs(context.clock->now()); }

std::expected<std::string, AgentError> project_durable_text(const LoopWriteContext& context,
                                                            std::string_view source_txn_id, std::string_view role,
                                                            std::string_view text) {
  // Policy and blob store are only meaningful as a pair. With neither, the text passes through
  // unchanged; with just one of them, the call fails instead of quietly storing the full text or
  // cutting it with nowhere to keep the original.
  if (!context.content_projection_policy) {
    if (context.content_blob_store) {
      return std::unexpected(AgentError::session("content blob store is configured without a projection policy"));
    }
    return std::string(text);
  }
  if (!context.content_blob_store) {
    return std::unexpected(AgentError::session("content projection policy requires a blob store"));
  }
  auto projected = ports::project_text_content(*context.content_blob_store, text, ports::kProjectedTextMediaType,
                                               *context.content_projection_policy);
  if (!projected) return std::unexpected(AgentError::io("project durable content: " + projected.error().to_string()));
  // No projection means there is no blob to refer to, so the text goes back without a journal
  // entry.
  if (!projected->projection) return std::move(projected->text);

  const auto& p = *projected->projection;
  model::ContextBlobRef reference;
  reference.schema_version = 1;
  // This id serves twice: inside the reference and, further down, as the transaction id of the
  // journal entry that carries it. The source transaction id is a separate field that links back
  // to the message the text belongs to.
  reference.event_id = util::random_uuid_v4();
  reference.source_txn_id = std::string(source_txn_id);
  reference.source_role = std::string(role);
  reference.blob_sha256 = p.blob.sha256;
  reference.blob_bytes = p.blob.bytes;
  reference.media_type = p.blob.media_type;
  // Hashes the shortened text that the caller will store, whereas `blob_sha256` comes from the
  // blob record. Changing `projected->text` after this line would make the reference disagree with
  // the stored message.
  reference.projection_sha256 = util::sha256_hex(projected->text);
  reference.prefix_bytes = p.prefix.bytes.size();
  reference.suffix_bytes = p.suffix.bytes.size();
  reference.omitted_bytes = p.omitted_bytes;
  // Checked before the entry is built, so a reference that fails its own integrity rules never
  // reaches the journal.
  if (auto valid = model::ContextBlobRef::validate_integrity(reference); !valid) {
    return std::unexpected(AgentError::session(valid.error()));
  }
  // Copied out first because `reference`, including its `event_id`, is moved into the payload
  // below.
  const std::string event_id = reference.event_id;
  model::JournalEntryFull entry{event_id, std::nullopt,
                                model::EntryPayload(model::JournalMetaFull(
                                    model::meta::ContentBlobStored{std::move(reference), now_ts(context)}))};
  // The projected text is released only after the fact is journaled. If journaling fails, the
  // caller gets an error and no text, so it cannot store a shortened message whose blob reference
  // was never recorded.
  if (auto published = publish_entry(context, entry); !published) return std::unexpected(published.error());
  return std::move(projected->text);
}

bool publish_pressure_checkpoint(const LoopWriteContext& context, std::string_view strategy_digest,
                                 const model::ContextDecision& decision) {
  // This test also guards the dereference of the optional boundary id below.
  if (!decision.pressure_boundary_id) return true;
  model::meta::ContextProjectionCheckpoint record{std::string(strategy_digest), decision.external_interaction_id,
                                                  *decision.pressure_boundary_id,
                                                  decision.pressure_dropped_unit_ids.items(), now_ts(context)};
  // The result is reduced to a bool, so the text of a journal error is lost here and the caller
  // learns only that the checkpoint is not durable.
  return publish_entry(context, {util::random_uuid_v4(), std::nullopt,
                                 model::EntryPayload(model::JournalMetaFull(std::move(record)))})
      .has_value();
}

bool publish_context_epoch_checkpoint(const LoopWriteContext& context, const Session& session,
                                      const model::ContextDecision& decision, std::string_view system_prompt,
                                      const std::vector<model::ToolDef>& tool_definitions,
                                      const std::vector<model::Message>& messages) {
  if (!decision.epoch_checkpoint_required) return true;
  if (!decision.context_checkpoint) return false;
  const model::ContextCheckpoint& checkpoint = *decision.context_checkpoint;
  // Validation comes before the first write, so a checkpoint the session refuses leaves no
  // `epoch_committed` entry behind.
  if (!session.validate_context_checkpoint(checkpoint)) return false;
  if (!publish_meta(context, model::meta::EpochCommitted{checkpoint, now_ts(context)}, std::nullopt)) return false;
  // Nothing in this function updates the session directly; the check confirms that the entry just
  // published has been applied to it. It therefore needs a hub that feeds this same session and
  // has delivered the entry by the time the publish returns.
  if (session.latest_context_checkpoint_id() != checkpoint.checkpoint_id) return false;
  auto projection = session.build_checkpoint_audit_projection(checkpoint, system_prompt, tool_definitions, messages);
  // From the commit onwards, a false return does not roll anything back: `epoch_committed` stays
  // in the journal without its audit entry.
  if (!projection) return false;
  if (!publish_meta(context, model::meta::ContextCheckpointAudited{std::move(*projection), now_ts(context)},
                    std::nullopt)) {
    return false;
  }
  // The same kind of confirmation for the second entry, this time keyed by the checkpoint's
  // transaction id rather than by `checkpoint_id`.
  return session.has_checkpoint_audit(checkpoint.checkpoint_txn_id);
}

std::expected<void, AgentError> clear_recovery_tool_projection(const LoopWriteContext& context, const Session& session,
                                                               std::uint32_t step, std::string_view reason) {
  auto active = session.active_recovery_tool_projection();
  if (!active) return {};
  return publish_meta(
      context,
      model::meta::RecoveryToolProjectionCleared{step, active->episode_id, std::string(reason), now_ts(context)},
      std::nullopt);
}

std::expected<void, AgentError> publish_external_interaction_completed(const LoopWriteContext& context,
                                                                       const Session& session,
                                                                       std::string_view final_message_txn_id) {
  auto interaction_id = session.current_external_interaction_id();
  if (!interaction_id) return {};
  return publish_meta(context,
                      model::meta::ExternalInteractionCompleted{std::move(*interaction_id),
                                                                std::string(final_message_txn_id), now_ts(context)},
                      std::nullopt);
}

void register_session_subscriber(const LoopWriteContext& context, const std::shared_ptr<Session>& session) {
  context.hub->subscribe(std::make_shared<SessionSubscriber>(session));
  context.hub->subscribe(std::make_shared<OutputSinkSubscriber>(context.output_sink));
  attach_wal_interaction_writer(context, *session);
}

void attach_wal_interaction_writer(const LoopWriteContext& context, const Session& session) {
  // The writer keeps its own references to the journal and hub held by the context at this moment.
  // If the context is later given another hub, the writer goes on publishing to the old one until
  // this function is called again.
  session.attach_interaction_writer(std::make_shared<WalInteractionFactWriter>(context.wal, context.hub));
}

std::vector<model::CoreEvent> drained_tool_call_events(const Session& session, std::uint32_t turn) {
  std::vector<model::CoreEvent> events;
  // Taking the list empties it in the session, and the events are only built here, neither
  // journaled nor emitted. A caller that drops the returned vector loses them for good.
  for (auto& call_id : session.take_last_sweep()) {
    events.emplace_back(model::events::ToolConsistencyDrop{turn, std::move(call_id), "assistant_drained"});
  }
  return events;
}

// Follows the same append-then-publish order as `publish_entry`, but works from its own members
// and reports `error::Error`, the type its interface demands, instead of `AgentError`.
std::expected<void, error::Error> WalInteractionFactWriter::append(const model::InteractionFact& fact) {
  model::JournalEntryFull entry{util::random_uuid_v4(), std::nullopt, model::EntryPayload(fact)};
  if (auto appended = wal_->append(entry); !appended) {
    return std::unexpected(error::Error::session("persist interaction fact: " + appended.error().to_string()));
  }
  hub_->publish(entry);
  return {};
}

}  // namespace mirvak::kernel::engine
