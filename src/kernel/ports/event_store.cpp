// The event store port's default batch append: the events one after another.
#include "kernel/ports/event_store.hpp"

#include <utility>

#include "kernel/model/envelope.hpp"
#include "kernel/model/event.hpp"

namespace mirvak::kernel::ports {

boost::asio::awaitable<std::vector<EventStoreResult<kernel::model::Envelope>>> EventStore::append_batch(
    std::vector<model::CoreEvent> events) {
  std::vector<EventStoreResult<kernel::model::Envelope>> results;
  results.reserve(events.size());
  for (auto& event : events) {
    auto appending = append(std::move(event));
    results.push_back(co_await std::move(appending));
  }
  co_return results;
}

}  // namespace mirvak::kernel::ports
