// Replaying the gateway log into memory, and the queries over the projection queue.
#include "app/companion/gateway/gateway_state.hpp"

#include <algorithm>
#include <limits>

#include "kernel/json/value_tree.hpp"
#include "kernel/util/overloaded.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::companion::gateway {

namespace {

bool sequence_before(const wire::MirvakAgentProjection& a, const wire::MirvakAgentProjection& b) {
  return a.sequence < b.sequence;
}

}  // namespace

void GatewayState::apply(const wire::MirvakGatewayFact& fact) {
  std::visit(kernel::util::Overloaded{
                 [&](const wire::CommandAccepted& f) {
                   // A repeated fact never replaces the first acceptance.
                   accepted.try_emplace(CommandKey{f.device_id, f.command_id},
                                        AcceptedCommand{f.payload_sha256, std::nullopt, std::nullopt});
                 },
                 [&](const wire::CommandFinished& f) {
                   auto it = accepted.find(CommandKey{f.device_id, f.command_id});
                   // A finish without a known acceptance is dropped and leaves last_finished_
                   // alone, so facts have to be applied in log order.
                   if (it == accepted.end()) return;
                   last_finished_ = it->first;
                   it->second.error_class = f.error_class;
                   // Error class and outcome exclude each other. A later finish replaces the
                   // earlier one, which is how "committed" supersedes a previous state.
                   if (f.error_class) {
                     it->second.outcome.reset();
                   } else {
                     it->second.outcome = SessionCommandOutcome{f.state, f.session_id, f.turn_id, f.epoch};
                   }
                 },
                 [&](const wire::ProjectionQueued& f) {
                   // The maximum keeps the counter from moving back: sequences 9 and then 7 leave
                   // it at 9.
                   last_sequence = std::max(last_sequence, f.projection.sequence);
                   rebuild_bookkeeping(f.projection);
                   // The size before the push is the index the new element will get.
                   // rebuild_receipt runs after the push because it takes the last element's
                   // index.
                   unacknowledged[f.projection.projection_id] = history.size();
                   history.push_back(f.projection);
                   rebuild_receipt(history.back());
                 },
                 [&](const wire::ProjectionAcknowledged& f) {
                   // Only the pending entry goes; the projection stays in history, so indexes held
                   // elsewhere remain valid and replay can still return it.
                   unacknowledged.erase(f.projection_id);
                   acknowledged.insert(f.projection_id);
                 },
             },
             fact);
}

// Restores from a logged projection what was noted when it was queued. Later facts overwrite
// earlier digests and versions, leaving the latest per session; projections without a session are
// ignored.
void GatewayState::rebuild_bookkeeping(const wire::MirvakAgentProjection& projection) {
  if (!projection.session_id) return;
  const std::string& session = *projection.session_id;
  const nlohmann::json& payload = projection.payload;
  if (projection.kind == "interactionState") {
    // This digest has to equal what projection::interaction_state_digest gives for the same
    // payload; otherwise the first unchanged snapshot after a restart would be queued again.
    if (auto text = kernel::json::value_text(payload)) interaction_digests[session] = kernel::util::sha256_hex(*text);
  } else if (projection.kind == "controllerState") {
    if (payload.is_object()) {
      auto version = payload.find("controllerVersion");
      // A negative, fractional or non-numeric version is ignored and the previous one kept.
      if (version != payload.end() && version->is_number_unsigned()) {
        controller_versions[session] = version->get<std::uint64_t>();
      }
    }
  } else if (projection.kind == "sideChatMessage") {
    if (payload.is_object()) {
      auto chat = payload.find("sideChatId");
      auto message = payload.find("messageId");
      if (chat != payload.end() && message != payload.end() && chat->is_string() && message->is_string()) {
        side_chat_messages_seen.emplace(session, chat->get<std::string>(), message->get<std::string>());
      }
    }
  }
}

std::uint64_t GatewayState::next_sequence() const {
  // Adding one to the largest value would wrap to 0 and put new projections behind the old ones.
  if (last_sequence == std::numeric_limits<std::uint64_t>::max()) return last_sequence;
  return last_sequence + 1;
}

// The sequence is assigned without a comparison, so projections must be recorded in ascending
// sequence order.
void GatewayState::record_durable(wire::MirvakAgentProjection projection) {
  last_sequence = projection.sequence;
  unacknowledged[projection.projection_id] = history.size();
  history.push_back(std::move(projection));
}

void GatewayState::record_ephemeral(wire::MirvakAgentProjection projection) {
  last_sequence = projection.sequence;
  ephemeral.push_back(std::move(projection));
}

// The pointer leads into the history vector, and a later push_back may invalidate it. Use it under
// the same hold of the gateway's lock, or copy the projection.
const wire::MirvakAgentProjection* GatewayState::find_receipt(const CommandKey& key) const {
  auto found = receipts.find(key);
  if (found == receipts.end() || found->second >= history.size()) return nullptr;
  return &history[found->second];
}

// Call this right after record_durable for the receipt; another durable projection in between
// would be taken for it. Ephemeral ones do not matter, as they never enter history.
void GatewayState::remember_receipt(const CommandKey& key) {
  if (!history.empty()) receipts[key] = history.size() - 1;
}

void GatewayState::rebuild_receipt(const wire::MirvakAgentProjection& projection) {
  if (projection.kind != "commandReceipt" || !projection.payload.is_object()) return;
  auto id = projection.payload.find("commandId");
  if (id == projection.payload.end() || !id->is_string()) return;
  const auto& command_id = id->get_ref<const std::string&>();
  // A command's receipt is logged right after its commandFinished; a receipt repeated for a command
  // is the only one of that id when a single device used it.
  if (last_finished_ && last_finished_->second == command_id) {
    receipts[*last_finished_] = history.size() - 1;
    // One finish is paired with one receipt. A repeated receipt for the same command then goes
    // through the search below.
    last_finished_.reset();
    return;
  }
  std::optional<CommandKey> only;
  // The map is ordered by device first, so finding a command id across devices takes a full walk.
  for (const auto& [key, command] : accepted) {
    if (key.second != command_id) continue;
    if (only) return;  // several devices used this id: the receipt cannot be told apart
    only = key;
  }
  if (only) receipts[*only] = history.size() - 1;
}

std::vector<wire::MirvakAgentProjection> GatewayState::pending() const {
  std::vector<wire::MirvakAgentProjection> out;
  out.reserve(unacknowledged.size() + ephemeral.size());
  for (const auto& [id, index] : unacknowledged) out.push_back(history[index]);
  std::sort(out.begin(), out.end(), sequence_before);  // the map has no order of its own
  out.insert(out.end(), ephemeral.begin(), ephemeral.end());
  // Durable 5 and 2 with ephemeral 3 become 2, 5, then 2, 5, 3, and here 2, 3, 5. Stability puts a
  // durable projection before an ephemeral one of equal sequence.
  std::stable_sort(out.begin(), out.end(), sequence_before);
  return out;
}

void GatewayState::forget_sent(const wire::MirvakAgentProjection& projection) {
  auto it = std::find_if(ephemeral.begin(), ephemeral.end(), [&](const wire::MirvakAgentProjection& p) {
    // Both fields must match, so a newer ephemeral projection under the same id stays queued. A
    // durable or unknown projection changes nothing.
    return p.projection_id == projection.projection_id && p.sequence == projection.sequence;
  });
  if (it != ephemeral.end()) ephemeral.erase(it);
}

// Both bounds are exclusive, and acknowledged projections are included. A full snapshot lifts only
// the lower bound; session, upper bound and limit still apply.
std::vector<wire::MirvakAgentProjection> GatewayState::replay(const ReplayWindow& window) const {
  std::vector<wire::MirvakAgentProjection> selected;
  for (const auto& p : history) {
    if (window.session_id && p.session_id != window.session_id) continue;
    if (!window.full_snapshot && p.sequence <= window.after_sequence) continue;
    if (window.before_sequence && p.sequence >= *window.before_sequence) continue;
    selected.push_back(p);
  }
  std::stable_sort(selected.begin(), selected.end(), sequence_before);
  const std::size_t limit = window.limit;
  if (selected.size() > limit) {
    // Paging backwards keeps the newest, paging forwards the oldest. For sequences 1 to 10, after
    // 2 and limit 3, a bound of before 9 gives 6, 7, 8; without it the result is 3, 4, 5.
    if (window.before_sequence) {
      selected.erase(selected.begin(), selected.end() - static_cast<std::ptrdiff_t>(limit));
    } else {
      selected.resize(limit);
    }
  }
  return selected;
}

}  // namespace mirvak::app::companion::gateway
