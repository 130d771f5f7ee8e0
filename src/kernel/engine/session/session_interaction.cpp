// Goals, steers and side chats: committing interaction facts and applying the journaled ones.
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/session/session_cells.hpp"

#include <utility>
#include <variant>

namespace mirvak::kernel::engine {

std::optional<model::SessionGoal> Session::goal_snapshot() const {
  std::lock_guard lock(cells_->interaction_mu);
  return cells_->interaction.projection.goal;
}

// Returns copies of the accepted steers whose ids are not yet in the applied set, in the order of
// the projection.
std::vector<model::AcceptedSteer> Session::pending_steers() const {
  std::lock_guard lock(cells_->interaction_mu);
  const auto& projection = cells_->interaction.projection;
  std::vector<model::AcceptedSteer> out;
  for (const auto& steer : projection.steers) {
    if (!projection.applied_steer_ids.contains(steer.steer_id)) out.push_back(steer);
  }
  return out;
}

// Filters the copy from `pending_steers`, so the lock is no longer held here and steers for other
// turns stay pending in the session.
std::vector<model::AcceptedSteer> Session::pending_steers_for_turn(std::uint32_t turn) const {
  auto steers = pending_steers();
  std::erase_if(steers, [&](const model::AcceptedSteer& s) { return s.expected_turn != turn; });
  return steers;
}

std::optional<model::SideChat> Session::side_chat_snapshot() const {
  std::lock_guard lock(cells_->interaction_mu);
  return cells_->interaction.projection.side_chat;
}

model::InteractionProjection Session::interaction_snapshot() const {
  std::lock_guard lock(cells_->interaction_mu);
  return cells_->interaction.projection;
}

std::optional<std::string> Session::last_rejected_interaction_fact() const {
  std::lock_guard lock(cells_->interaction_mu);
  return cells_->interaction.last_rejected_fact;
}

// Tries the fact on a copy of the projection and, if it fits, hands it to the writer. The
// session's own projection is not changed here. That happens in `apply_interaction_fact`, so a
// failed append leaves no trace in it.
std::expected<void, error::Error> Session::commit_interaction_fact(const model::InteractionFact& fact) const {
  model::InteractionProjection copy;
  {
    std::lock_guard lock(cells_->interaction_mu);
    copy = cells_->interaction.projection;
  }
  if (auto checked = copy.apply(fact); !checked) return std::unexpected(error::Error::session(checked.error()));

  std::shared_ptr<ports::InteractionFactWriter> writer;
  {
    std::lock_guard lock(cells_->writer_mu);
    // Copying the shared pointer keeps the writer alive during the append even if the session's
    // writer is replaced meanwhile.
    writer = cells_->interaction_writer;
  }
  if (!writer) return std::unexpected(error::Error::session("interactive fact writer is unavailable"));
  // The writer's publication re-enters this session through the hub, so no lock is held here.
  return writer->append(fact);
}

// Applies a fact to the projection and decides when its message enters the conversation. An
// accepted steer is held back, so that it does not land in the middle of a running step.
void Session::apply_interaction_fact(const model::InteractionFact& fact, std::string_view txn_id) const {
  std::optional<model::InteractionMessage> produced;
  std::vector<std::pair<std::string, model::Message>> released;
  {
    std::lock_guard lock(cells_->interaction_mu);
    auto& interaction = cells_->interaction;
    auto applied = interaction.projection.apply(fact);
    if (!applied) {
      // A fact that does not fit leaves only its error text behind, and no message is pushed or
      // released.
      interaction.last_rejected_fact = std::move(applied.error());
      return;
    }
    produced = std::move(*applied);
    if (produced && std::holds_alternative<model::TurnSteerAccepted>(fact)) {
      // The id is fixed now, from the transaction that accepted the steer, and not from the one
      // that later releases it. Transaction "t9" with key "k" gives "interaction:t9:k".
      interaction.held_steers.emplace_back("interaction:" + std::string(txn_id) + ":" + produced->key,
                                           std::move(produced->message));
      produced.reset();
    } else if (produced || std::holds_alternative<model::TurnSteerApplied>(fact)) {
      // An applied steer marks the end of its step; a goal continuation starts a new turn.
      released = std::exchange(interaction.held_steers, {});
    }
  }
  // Messages are pushed after `interaction_mu` is released. Held steers go first, so they stand
  // before the message this fact produced, in the order they were accepted.
  for (auto& [id, message] : released) push_message_with_id(std::move(message), id);
  if (produced) {
    push_message_with_id(std::move(produced->message), "interaction:" + std::string(txn_id) + ":" + produced->key);
  }
}

// Pushes the held steers without waiting for another fact. The exchange empties the list under the
// lock, so two callers cannot push the same steer twice.
void Session::release_held_steers() const {
  std::vector<std::pair<std::string, model::Message>> released;
  {
    std::lock_guard lock(cells_->interaction_mu);
    released = std::exchange(cells_->interaction.held_steers, {});
  }
  for (auto& [id, message] : released) push_message_with_id(std::move(message), id);
}

}  // namespace mirvak::kernel::engine
