// The runtime handle: try-only sends and snapshot readers over the shared session.
#include "kernel/runtime/runtime_handle.hpp"

#include "kernel/engine/session/session.hpp"

namespace mirvak::kernel::runtime {

void RuntimeInterrupt::operator()() const {
  // The stop first: the turn that the cancel ends must find it set.
  live_->stop().cancel();
  // The runtime resets this token between turns, so on its own it would end one turn and let the
  // next begin; the stop token is what lasts.
  turn_.cancel();
}

RuntimeHandle::RuntimeHandle(std::string session_id, async::QueueSender<RuntimeIntent> sender,
                             std::shared_ptr<RuntimeEventFeed> events, async::CancellationToken cancel,
                             std::shared_ptr<RuntimeLiveState> live, std::shared_ptr<engine::Session> session)
    : session_id_(std::move(session_id)),
      sender_(std::move(sender)),
      events_(std::move(events)),
      cancel_(std::move(cancel)),
      live_(std::move(live)),
      session_(std::move(session)) {}

std::expected<void, RuntimeHandleError> RuntimeHandle::send(RuntimeIntent intent) const {
  // Read before the intent is moved into the queue.
  const bool cancels = std::holds_alternative<intent::CancelCurrentTurn>(intent);
  // Counted before the send, because the runtime may take the intent at once and must not be seen
  // to have taken more than was offered.
  live_->intent_offered();
  if (auto sent = sender_.try_send(std::move(intent)); !sent) {
    // Undoes the count for an intent that never entered the queue. Otherwise the offered count
    // would stay above the taken count and settled() could not become true again.
    live_->intent_withdrawn();
    return std::unexpected(sent.error() == async::SendError::full ? RuntimeHandleError::QueueFull
                                                                  : RuntimeHandleError::ChannelClosed);
  }
  // Only after the queue accepted it: the runtime resets the token when it applies this intent
  // with no step active.
  if (cancels) cancel_.cancel();
  return {};
}

std::optional<model::SessionGoal> RuntimeHandle::goal_snapshot() const { return session_->goal_snapshot(); }
std::optional<model::SideChat> RuntimeHandle::side_chat_snapshot() const { return session_->side_chat_snapshot(); }
model::InteractionProjection RuntimeHandle::interaction_snapshot() const { return session_->interaction_snapshot(); }

bool RuntimeHandle::side_chat_open() const {
  auto side = session_->side_chat_snapshot();
  return side && side->open;
}

bool RuntimeHandle::side_chat_selected() const {
  auto side = session_->side_chat_snapshot();
  // The selection counts only while the side chat is open.
  return side && side->open && side->selected;
}

async::BroadcastReceiver<SharedEnvelope> RuntimeHandle::subscribe_events() const { return events_->subscribe(); }

}  // namespace mirvak::kernel::runtime
