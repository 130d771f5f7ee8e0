// The event store port: the session's hash-chained event log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/ports/port_errors.hpp"

namespace mirvak::kernel::model {
struct Envelope;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::model {
struct CoreEvent;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::async {
template <class T>
class BroadcastReceiver;
}  // namespace mirvak::kernel::async

namespace mirvak::kernel::ports {

template <class T>
using EventStoreResult = std::expected<T, EventStoreError>;

/// Thread safety: shared between tasks; appends are serialised by the implementation. The engine
/// ignores a failed append (the event still reaches the output sink).
class EventStore {
 public:
  virtual ~EventStore() = default;
  /// Seals the event into the chain and appends it; returns its envelope.
  [[nodiscard]] virtual boost::asio::awaitable<EventStoreResult<kernel::model::Envelope>> append(
      model::CoreEvent event) = 0;
  /// Appends the events in order, as many `append` calls one after another would, and returns one
  /// result per event. A store may write them together (one write, one sync); each envelope still
  /// reaches the subscribers only once it is durable. By default, one `append` per event.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<EventStoreResult<kernel::model::Envelope>>> append_batch(
      std::vector<model::CoreEvent> events);
  /// Every envelope of the log, in order.
  [[nodiscard]] virtual boost::asio::awaitable<EventStoreResult<std::vector<kernel::model::Envelope>>> scan() = 0;
  /// The envelopes from `offset` on.
  [[nodiscard]] virtual boost::asio::awaitable<EventStoreResult<std::vector<kernel::model::Envelope>>> scan_from(
      std::uint64_t offset) = 0;
  /// A new receiver of the envelopes appended from now on.
  [[nodiscard]] virtual async::BroadcastReceiver<kernel::model::Envelope> subscribe() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<EventStoreResult<void>> flush() = 0;
  /// The session folder that holds the log.
  [[nodiscard]] virtual std::filesystem::path session_dir() const = 0;
  /// Where the events are stored, as a notice names it. Default: the session folder.
  [[nodiscard]] virtual std::filesystem::path location() const { return session_dir(); }
};

}  // namespace mirvak::kernel::ports
