// Journal application: identity and head, messages, statistics, times and the family rules.
#include "kernel/engine/events/subscriber.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "kernel/json/canonical_digest.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/usable_cpus.hpp"

namespace mirvak::kernel::engine {

namespace meta = model::meta;

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

void apply_meta(const Session& session, const model::JournalMetaFull& record, const std::string& txn_id,
                const std::optional<std::string>& previous_head) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, meta::TurnStart>) {
          // A step begins: steers accepted during the previous one join the history before its request.
          session.release_held_steers();
        } else if constexpr (std::is_same_v<T, meta::ProviderContextUsage>) {
          session.register_provider_context_usage({r.request_id, r.response_id, r.history_anchor_message_id,
                                                   r.window_digest, r.request_overhead_tokens, r.epoch,
                                                   r.epoch_prefix_digest, r.prompt_tokens});
        } else if constexpr (std::is_same_v<T, meta::ExternalInteractionStarted>) {
          session.register_external_interaction_started(r.interaction_id, r.user_message_txn_id);
        } else if constexpr (std::is_same_v<T, meta::ExternalInteractionCompleted>) {
          session.register_external_interaction_completed(r.interaction_id, r.final_message_txn_id);
        } else if constexpr (std::is_same_v<T, meta::ContextProjectionCheckpoint>) {
          session.register_pressure_checkpoint(
              {r.strategy_digest, r.external_interaction_id, r.pressure_boundary_id, r.dropped_unit_ids});
        } else if constexpr (std::is_same_v<T, meta::EpochCommitted>) {
          session.apply_epoch_committed(r.checkpoint);
        } else if constexpr (std::is_same_v<T, meta::ContextCheckpointAudited>) {
          session.apply_context_checkpoint_audited(r.projection, previous_head);
        } else if constexpr (std::is_same_v<T, meta::SemanticMemoryRecorded>) {
          (void)session.register_semantic_memory_event(r.event);
        } else if constexpr (std::is_same_v<T, meta::ContentBlobStored>) {
          session.apply_content_blob_stored(r.reference, txn_id);
        } else if constexpr (std::is_same_v<T, meta::SubAgentForkPrepared>) {
          session.apply_sub_agent_fork_prepared(r, previous_head);
        } else if constexpr (std::is_same_v<T, meta::SubAgentTerminalObserved>) {
          session.apply_sub_agent_terminal_observed(r);
        } else if constexpr (std::is_same_v<T, meta::SubAgentMergePrepared>) {
          session.apply_sub_agent_merge_prepared(r, txn_id, previous_head);
        } else if constexpr (std::is_same_v<T, meta::SubAgentMergeCommitted>) {
          session.apply_sub_agent_merge_committed(r, previous_head);
        } else if constexpr (std::is_same_v<T, meta::GenerationRecoveryCheckpoint>) {
          session.register_generation_recovery_checkpoint({r.strategy_digest, r.assistant_message_txn_id,
                                                           r.continuation_message_txn_id, r.finish_reason, r.reason});
        } else if constexpr (std::is_same_v<T, meta::ToolExecutionPrepared>) {
          session.apply_tool_execution_prepared(r);
        } else if constexpr (std::is_same_v<T, meta::ToolExecutionReconciled>) {
          session.apply_tool_execution_reconciled(r.reconciliation);
        } else if constexpr (std::is_same_v<T, meta::ActionBoundaryEpisode>) {
          session.apply_action_boundary_episode(r);
        } else if constexpr (std::is_same_v<T, meta::ObservationBatchNormalized>) {
          session.apply_observation_batch_normalized(r);
        } else if constexpr (std::is_same_v<T, meta::RecoveryToolProjectionActivated>) {
          session.apply_recovery_tool_projection_activated(r);
        } else if constexpr (std::is_same_v<T, meta::RecoveryToolProjectionCleared>) {
          session.apply_recovery_tool_projection_cleared(r);
        }
        // Every other kind changes only the times.
      },
      record);
}

// The payload is the entry's last member: its encoding runs from just after the first "payload" key
// (the members before it hold a UUID text and numbers, whose writing escapes every quote) to the
// entry's closing brace.
std::string_view payload_text(std::string_view entry_text) {
  constexpr std::string_view kKey = "\"payload\":";
  const std::size_t at = entry_text.find(kKey) + kKey.size();
  return entry_text.substr(at, entry_text.size() - 1 - at);
}

}  // namespace

SessionSubscriber::SessionSubscriber(const std::shared_ptr<Session>& session)
    : shell_(*session), cells_(session->cells_) {
  shell_.cells_.reset();
}

/// What an entry's application needs from its encoding.
struct SessionSubscriber::Digests {
  /// Of the whole entry: its identity.
  std::expected<std::array<std::uint8_t, 32>, json::WriteError> entry;
  /// Of a tool terminal's payload, when it carries an execution receipt; else empty.
  std::string terminal;

  static Digests of(const model::JournalEntryFull& entry) {
    const auto* terminal = std::get_if<model::AssistantToolCalls>(&entry.payload);
    std::string terminal_digest;
    auto digest = json::canonical_sha256(entry, [&](std::string_view text) {
      if (terminal != nullptr && terminal->execution) terminal_digest = util::sha256_hex(payload_text(text));
    });
    return {std::move(digest), std::move(terminal_digest)};
  }
};

void SessionSubscriber::on_entry(const model::JournalEntryFull& entry) { apply(entry, Digests::of(entry)); }

std::optional<std::size_t> SessionSubscriber::replay(std::span<const model::JournalEntryFull> entries) {
  return replay_entries(entries);
}

std::optional<std::size_t> SessionSubscriber::replay_taking(std::span<model::JournalEntryFull> entries) {
  return replay_entries(entries);
}

template <class Entry>
std::optional<std::size_t> SessionSubscriber::replay_entries(std::span<Entry> entries) {
  // The entry that gave the session the failure it has once these are applied: a later rule may
  // replace the text an earlier entry gave it, and the entry named must be the one whose text it is.
  std::optional<std::size_t> failed_at;
  std::optional<std::string> failure;
  if (const auto cells = cells_.lock()) {
    Session session = shell_;
    session.cells_ = cells;
    failure = session.integrity_failure();
  }
  const auto take = [&](std::size_t i, Digests digests) {
    // A copy of a const entry; the entry itself when it may be taken.
    if (auto after = apply(std::move(entries[i]), std::move(digests), /*watch=*/true); after != failure) {
      failure = std::move(after);
      failed_at = i;
    }
  };
  // Fewer than this many entries per thread are not worth a thread.
  constexpr std::size_t kPerThread = 2048;
  const std::size_t threads = std::min(util::usable_cpus(), entries.size() / kPerThread);
  if (threads < 2) {
    for (std::size_t i = 0; i < entries.size(); ++i) take(i, Digests::of(entries[i]));
    return failed_at;
  }
  std::vector<Digests> digests(entries.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    const std::size_t chunk = (entries.size() + threads - 1) / threads;
    const auto work = [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) digests[i] = Digests::of(entries[i]);
    };
    for (std::size_t first = 0; first < entries.size(); first += chunk) {
      const std::size_t last = std::min(entries.size(), first + chunk);
      try {
        workers.emplace_back(work, first, last);
      } catch (const std::system_error&) {
        work(first, last);  // no thread to be had: this one does the part
      }
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) take(i, std::move(digests[i]));
  return failed_at;
}

std::optional<std::string> SessionSubscriber::apply(model::JournalEntryFull entry, Digests digests, bool watch) {
  Session session = shell_;
  session.cells_ = cells_.lock();
  if (!session.cells_) return std::nullopt;
  const auto failed = [&] { return watch ? session.integrity_failure() : std::nullopt; };
  if (!digests.entry) {
    session.record_integrity_failure("encode journal event identity: " + digests.entry.error().message);
    return failed();
  }
  const std::string& txn_id = entry.txn_id;
  auto [identity, previous_head] = session.admit_journal_entry(txn_id, *digests.entry);
  if (identity != Session::EntryIdentity::Fresh) return failed();

  if (auto* message = std::get_if<model::Message>(&entry.payload)) {
    // A user message opens a new exchange: a steer still held was accepted before it.
    if (message->role == "user") session.release_held_steers();
    session.push_message_with_id(std::move(*message), txn_id);
  }
  if (entry.stats_delta) session.add_stats_delta(*entry.stats_delta);

  std::visit(Overload{
                 [&](const model::InteractionFact& fact) { session.apply_interaction_fact(fact, txn_id); },
                 [&](const model::JournalMetaFull& record) {
                   session.record_meta_time(record);
                   apply_meta(session, record, txn_id, previous_head);
                 },
                 [&](model::AssistantToolCalls& record) {
                   session.apply_tool_terminal(std::move(record), txn_id, digests.terminal);
                 },
                 [](const model::Message&) {},
                 [](const model::AuditEvent&) {},
             },
             static_cast<model::EntryPayloadVariant&>(entry.payload));
  return failed();
}

}  // namespace mirvak::kernel::engine
