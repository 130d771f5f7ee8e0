// The hosted sessions' activity turned into queued projections: engine events, committed history,
// interaction snapshots and the interaction coordinator's cards.
#include "app/companion/gateway/mobile_gateway.hpp"

#include "app/companion/projection/core_event_projection.hpp"
#include "app/companion/projection/history_projection.hpp"
#include "app/companion/projection/interaction_card.hpp"
#include "app/companion/projection/interaction_projection.hpp"
#include "app/companion/wire/command_checks.hpp"
#include "mobile_projection/mobile_projection.hpp"
#include "kernel/model/event.hpp"

namespace mirvak::app::companion::gateway {

namespace mp = frontends::mobile_projection;

// Plans outside the lock, then queues the whole plan under one hold of it, so another thread's
// projections cannot land in between. An error part way leaves the projections already queued, and
// any target remembered, in place.
std::expected<void, Error> MirvakMobileGateway::observe_core_event(const std::string& session_id,
                                                                   const kernel::model::CoreEvent& event) {
  auto plan = projection::plan_core_event(event);
  if (plan.projections.empty()) return {};
  std::lock_guard lock(mutex_);
  // A plan without projections has already returned, so a target is stored only when something is
  // queued with it. A repeated id overwrites the earlier target.
  if (plan.remember) {
    state_.tool_targets[{session_id, plan.remember->first}] = std::move(plan.remember->second);
  }
  bool first = true;
  for (auto& p : plan.projections) {
    auto queued = queue_locked(std::move(p.kind), session_id, std::move(p.turn_id), std::move(p.item_id),
                               std::move(p.payload), p.durable);
    if (!queued) return std::unexpected(std::move(queued.error()));
    // Only the first projection triggers the forget step. A plan of A and B that forgets a tool is
    // therefore queued as A, the file change summary, B.
    if (!first || !plan.forget) {
      first = false;
      continue;
    }
    first = false;
    // The entry leaves the map whether or not a summary follows, so a repeated event for the same
    // id yields no second summary. An unknown id gives an empty node and is simply passed over.
    auto node = state_.tool_targets.extract({session_id, *plan.forget});
    if (plan.file_change && !node.empty() && node.mapped().path) {
      auto summary = projection::file_change_summary(plan.turn_id, *plan.forget, node.mapped());
      auto change = queue_locked(std::move(summary.kind), session_id, std::move(summary.turn_id),
                                 std::move(summary.item_id), std::move(summary.payload), summary.durable);
      if (!change) return std::unexpected(std::move(change.error()));
    }
  }
  return {};
}

// Queues the rewrapped item first and then, for a committed user message with a command id,
// advances that command's receipt. An item that cannot be rewrapped counts as success and touches
// no receipt.
std::expected<void, Error> MirvakMobileGateway::ingest_session_projection(const mp::MobileProjection& item) {
  auto planned = projection::rewrap_history_item(item);
  if (!planned) return {};
  {
    std::lock_guard lock(mutex_);
    auto queued = queue_locked(std::move(planned->kind), item.session_id, std::nullopt, std::move(planned->item_id),
                               std::move(planned->payload), planned->durable);
    if (!queued) return std::unexpected(std::move(queued.error()));
  }
  if (item.kind != mp::MobileProjectionKind::committedUserMessage || !item.command_id) return {};

  // The input reached the session's history: its receipt moves on to "committed", once, and only
  // the receipt of the device that sent it.
  std::vector<std::pair<std::string, SessionCommandOutcome>> committing;  // (device id, outcome)
  {
    // Matches are copied out under the lock and handled after its release, so finish_command and
    // queue_command_receipt run without mutex_ held and no reference into the map outlives the
    // lock.
    std::lock_guard lock(mutex_);
    for (const auto& [key, command] : state_.accepted) {
      // Running and failed commands have no outcome and are skipped. One already committed is
      // skipped too, so a repeated history item queues no further receipt.
      if (key.second != *item.command_id || !command.outcome || command.outcome->state == "committed") continue;
      // An item without an origin matches no device. Since accepted is keyed by device and
      // command, at most one entry can pass both checks.
      if (!item.origin || key.first != *item.origin) continue;
      if (item.session_id && command.outcome->session_id != item.session_id) continue;
      SessionCommandOutcome outcome = *command.outcome;
      outcome.state = "committed";
      committing.emplace_back(key.first, std::move(outcome));
    }
  }
  for (const auto& [device_id, outcome] : committing) {
    // The finish has to precede the receipt: on replay, GatewayState::rebuild_receipt assigns a
    // receipt to the command that finished last.
    if (auto finished = finish_command(device_id, *item.command_id, outcome, std::nullopt); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    auto receipt = queue_command_receipt(device_id, *item.command_id, outcome, std::nullopt);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
  }
  return {};
}

std::expected<void, Error> MirvakMobileGateway::ingest_interaction_snapshot(
    const SessionInteractionSnapshot& snapshot) {
  const std::string& session_id = snapshot.session_id;
  if (auto valid = wire::validate_id(session_id, "Session"); !valid) return std::unexpected(valid.error());
  auto payload = projection::interaction_state_payload(snapshot);
  auto digest = projection::interaction_state_digest(payload);
  if (!digest) return std::unexpected(std::move(digest.error()));

  std::lock_guard lock(mutex_);
  auto known = state_.interaction_digests.find(session_id);
  // Only the last digest is kept, so payloads X, X, Y, X are queued three times: the second is
  // dropped, but the return to X counts as a change.
  if (known == state_.interaction_digests.end() || known->second != *digest) {
    auto queued = queue_locked("interactionState", session_id, std::nullopt, projection::kInteractionStateItem,
                               std::move(payload), /*durable=*/true);
    if (!queued) return std::unexpected(std::move(queued.error()));
    // Stored only after queueing succeeded; a failed snapshot is thus still seen as new when it
    // comes again.
    state_.interaction_digests[session_id] = *digest;
  }
  if (!snapshot.side_chat) return {};
  const auto& chat = *snapshot.side_chat;
  for (const auto& message : chat.messages) {
    // Side chat messages are checked even if the state payload was unchanged. The key holds
    // session and side chat as well, so equal message ids in two chats stay distinct.
    GatewayState::SideChatMessageKey key{session_id, chat.side_chat_id, message.message_id};
    if (state_.side_chat_messages_seen.contains(key)) continue;
    auto p = projection::side_chat_message_projection(chat.side_chat_id, message);
    auto queued = queue_locked(std::move(p.kind), session_id, std::nullopt, std::move(p.item_id), std::move(p.payload),
                               p.durable);
    if (!queued) return std::unexpected(std::move(queued.error()));
    // Marked one by one: if queueing m2 of m1, m2, m3 fails, the next snapshot skips m1 and tries
    // m2 and m3.
    state_.side_chat_messages_seen.insert(std::move(key));
  }
  return {};
}

std::expected<void, Error> MirvakMobileGateway::ingest_interaction_projection(
    const interaction::InteractionProjectionItem& item) {
  auto card = projection::interaction_card(item);
  if (!card) return std::unexpected(std::move(card.error()));
  auto queued = queue_projection(std::move(card->kind), projection::interaction_item_session(item), std::nullopt,
                                 std::move(card->item_id), std::move(card->payload), card->durable);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return {};
}

}  // namespace mirvak::app::companion::gateway
