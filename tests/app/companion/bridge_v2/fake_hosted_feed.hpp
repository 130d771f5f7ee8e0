// Hosted sessions for the bridge loop tests: the test queues updates, cards and snapshots, the loop's
// collect tick takes them.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "app/companion/bridge_v2/hosted_session_feed.hpp"

namespace mirvak::app::companion::bridge_v2::test {

/// Thread safety: every member may be called from any thread.
class FakeHostedFeed final : public HostedSessionFeed {
 public:
  explicit FakeHostedFeed(bool relays_elicitation = false) : relays_(relays_elicitation) {}

  void push(HostedSessionUpdate update) {
    std::lock_guard lock(mutex_);
    updates_.push_back(std::move(update));
  }
  // Cards go to a queue of their own, so the order between a pushed card and a pushed update is
  // not kept; only the order within each queue is.
  void push(interaction::InteractionProjectionItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  void set_snapshots(std::vector<gateway::SessionInteractionSnapshot> snapshots) {
    std::lock_guard lock(mutex_);
    snapshots_ = std::move(snapshots);
  }
  /// How many collect ticks ran.
  [[nodiscard]] int collects() const { return collects_.load(); }

  std::vector<interaction::InteractionProjectionItem> drain_interaction_projections() override {
    std::lock_guard lock(mutex_);
    // The exchange leaves an empty queue behind, so each card is handed out once.
    return std::exchange(items_, {});
  }
  boost::asio::awaitable<std::vector<HostedSessionUpdate>> collect_session_updates() override {
    // Counted before the queue is taken and even when it is empty, so a higher count alone does
    // not show that an earlier push has been taken.
    collects_.fetch_add(1);
    std::vector<HostedSessionUpdate> taken;
    {
      // The inner scope releases the mutex before the coroutine returns its result.
      std::lock_guard lock(mutex_);
      taken = std::exchange(updates_, {});
    }
    co_return taken;
  }
  gateway::PortResult<std::vector<gateway::SessionInteractionSnapshot>> interaction_snapshots() override {
    std::vector<gateway::SessionInteractionSnapshot> copy;
    {
      std::lock_guard lock(mutex_);
      // Copied, not taken: repeated calls return the same snapshots until set_snapshots replaces
      // them.
      copy = snapshots_;
    }
    co_return copy;
  }
  bool relays_mcp_elicitation() const override { return relays_; }

 private:
  const bool relays_;
  mutable std::mutex mutex_;
  std::vector<HostedSessionUpdate> updates_;
  std::vector<interaction::InteractionProjectionItem> items_;
  std::vector<gateway::SessionInteractionSnapshot> snapshots_;
  // Atomic, so collects() can read it without the mutex while a tick is adding to it.
  std::atomic<int> collects_{0};
};

}  // namespace mirvak::app::companion::bridge_v2::test
