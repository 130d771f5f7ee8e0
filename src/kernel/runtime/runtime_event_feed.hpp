// A session's feed of sealed events for front ends, forwarded from its event store.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/async/broadcast.hpp"

namespace mirvak::kernel::model {
struct Envelope;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::ports {
class EventStore;
}  // namespace mirvak::kernel::ports

namespace mirvak::kernel::runtime {

/// The items of a session's event feed: sealed envelopes, shared rather than copied per receiver.
using SharedEnvelope = std::shared_ptr<const kernel::model::Envelope>;
/// Capacity of the event broadcast; a receiver further behind loses the oldest items.
inline constexpr std::size_t kEventBroadcastCapacity = 64;

/// The broadcast that front ends subscribe to. The task that forwards the store's appends to it starts
/// with the first subscriber, so a session nobody watches (a headless run) wakes no task per append.
///
/// Thread safety: `subscribe` may be called from any thread.
class RuntimeEventFeed {
 public:
  /// Without an executor or a store nothing is ever forwarded. The store is not kept alive by the feed.
  RuntimeEventFeed(std::weak_ptr<ports::EventStore> store, std::optional<boost::asio::any_io_executor> executor);

  /// A new receiver; it sees what is appended after this call.
  [[nodiscard]] async::BroadcastReceiver<SharedEnvelope> subscribe();

 private:
  std::mutex mu_;
  bool forwarding_ = false;
  std::weak_ptr<ports::EventStore> store_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::shared_ptr<async::BroadcastSender<SharedEnvelope>> out_;
};

}  // namespace mirvak::kernel::runtime
