// The session's event feed, forwarded from the store once somebody listens.
#include "kernel/runtime/runtime_event_feed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/model/envelope.hpp"
#include "kernel/ports/event_store.hpp"

namespace mirvak::kernel::runtime {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> forward_event_feed(async::BroadcastReceiver<kernel::model::Envelope> feed,
                                         std::shared_ptr<async::BroadcastSender<SharedEnvelope>> out) {
  for (;;) {
    auto receiving = feed.recv();
    auto got = co_await std::move(receiving);
    if (got.is_closed()) co_return;
    if (got.is_item()) out->send(std::make_shared<const kernel::model::Envelope>(std::move(*got.item)));
  }
}

}  // namespace

RuntimeEventFeed::RuntimeEventFeed(std::weak_ptr<ports::EventStore> store,
                                   std::optional<asio::any_io_executor> executor)
    : store_(std::move(store)),
      executor_(std::move(executor)),
      out_(std::make_shared<async::BroadcastSender<SharedEnvelope>>(
          async::make_broadcast<SharedEnvelope>(kEventBroadcastCapacity).first)) {}

async::BroadcastReceiver<SharedEnvelope> RuntimeEventFeed::subscribe() {
  std::lock_guard lock(mu_);
  // The store is subscribed to before the caller's receiver is made: whatever is appended once this
  // returns reaches that receiver.
  if (!forwarding_ && executor_) {
    if (auto store = store_.lock()) {
      forwarding_ = true;
      asio::co_spawn(*executor_, forward_event_feed(store->subscribe(), out_), asio::detached);
    }
  }
  return out_->subscribe();
}

}  // namespace mirvak::kernel::runtime
