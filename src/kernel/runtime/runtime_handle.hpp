// The only way a front end drives a runtime session: offer commands, watch events, read state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kernel/async/mpsc_queue.hpp"
#include "kernel/model/interaction_projection.hpp"
#include "kernel/async/cancellation_token.hpp"
#include "kernel/runtime/runtime_event_feed.hpp"
#include "kernel/runtime/runtime_handle_error.hpp"
#include "kernel/runtime/runtime_intent.hpp"
#include "kernel/runtime/runtime_live_state.hpp"

namespace mirvak::kernel::engine {
class Session;
}  // namespace mirvak::kernel::engine

namespace mirvak::kernel::runtime {

/// Stops a runtime session as an interrupt does: its running turn is cancelled and nothing starts
/// after it (no queued prompt, steer recovery or goal continuation), so the runtime closes its
/// records and ends without waiting for its intent channel to close. It holds no sender of that
/// channel. Thread safety: callable from any thread, also from a blocking reader.
class RuntimeInterrupt {
 public:
  RuntimeInterrupt(async::CancellationToken turn, std::shared_ptr<RuntimeLiveState> live)
      : turn_(std::move(turn)), live_(std::move(live)) {}
  void operator()() const;

 private:
  async::CancellationToken turn_;
  std::shared_ptr<RuntimeLiveState> live_;
};

/// Every handle of one runtime session refers to the same channel, event feed, token, live state and
/// session. Thread safety: usable from any task; `send` never blocks.
class RuntimeHandle {
 public:
  RuntimeHandle(std::string session_id, async::QueueSender<RuntimeIntent> sender,
                std::shared_ptr<RuntimeEventFeed> events, async::CancellationToken cancel,
                std::shared_ptr<RuntimeLiveState> live, std::shared_ptr<engine::Session> session);

  /// Offers the intent without waiting: "intent queue full" at capacity, "runtime channel closed" once
  /// the runtime task is gone (the intent is dropped). An accepted `CancelCurrentTurn` cancels the
  /// token at once, so a cancel takes effect while the task is busy.
  [[nodiscard]] std::expected<void, RuntimeHandleError> send(RuntimeIntent intent) const;

  [[nodiscard]] const std::string& session_id() const { return session_id_; }
  [[nodiscard]] std::optional<std::uint32_t> active_turn() const { return live_->active_turn(); }
  /// Some intent offered is not applied yet, or a prompt waits for its turn.
  [[nodiscard]] bool prompts_ahead() const { return live_->prompts_ahead(); }
  /// The runtime has applied everything offered and nothing runs or waits to run.
  [[nodiscard]] bool settled() const { return live_->settled(); }
  /// The runtime task has ended (an interrupt, a finish, an error).
  [[nodiscard]] bool ended() const { return live_->ended(); }
  /// The live state alone, for a reader that must not keep the session's intent channel open.
  [[nodiscard]] std::shared_ptr<const RuntimeLiveState> live_state() const { return live_; }
  [[nodiscard]] std::optional<model::SessionGoal> goal_snapshot() const;
  [[nodiscard]] std::optional<model::SideChat> side_chat_snapshot() const;
  [[nodiscard]] model::InteractionProjection interaction_snapshot() const;
  /// True when a side chat exists and is open.
  [[nodiscard]] bool side_chat_open() const;
  /// True when a side chat exists, is open and is selected for plain input.
  [[nodiscard]] bool side_chat_selected() const;
  /// The session's interrupt, for a caller that must not keep the intent channel open.
  [[nodiscard]] RuntimeInterrupt interrupter() const { return RuntimeInterrupt(cancel_, live_); }
  /// A new receiver of the event feed; it sees what is sent after this call.
  [[nodiscard]] async::BroadcastReceiver<SharedEnvelope> subscribe_events() const;

 private:
  std::string session_id_;
  async::QueueSender<RuntimeIntent> sender_;
  std::shared_ptr<RuntimeEventFeed> events_;
  async::CancellationToken cancel_;
  std::shared_ptr<RuntimeLiveState> live_;
  std::shared_ptr<engine::Session> session_;
};

}  // namespace mirvak::kernel::runtime
