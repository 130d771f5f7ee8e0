// An in-memory event store for tests: keeps every appended event, feeds subscribers, fails on request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/model/envelope.hpp"
#include "kernel/async/broadcast.hpp"
#include "kernel/model/event.hpp"
#include "kernel/ports/event_store.hpp"

namespace mirvak::test_support {

/// Keeps appended events in order and hands each envelope to subscribers. While `fail` is set every
/// append fails with an I/O error and nothing is kept.
///
/// Thread safety: the port operations and the readers may be called from any thread; set `fail`
/// only while nothing appends.
class MemoryEventStore final : public kernel::ports::EventStore {
 public:
  MemoryEventStore() : feed_(kernel::async::make_broadcast<kernel::model::Envelope>(64).first) {}

  boost::asio::awaitable<kernel::ports::EventStoreResult<kernel::model::Envelope>> append(
      kernel::model::CoreEvent event) override {
    kernel::model::Envelope envelope;
    {
      std::lock_guard lock(mu_);
      if (fail) co_return std::unexpected(kernel::ports::EventStoreError::io("disk full"));
      envelope.offset = events_.size();
      envelope.event = event;
      events_.push_back(std::move(event));
    }
    feed_.send(envelope);
    co_return envelope;
  }
  boost::asio::awaitable<kernel::ports::EventStoreResult<std::vector<kernel::model::Envelope>>> scan() override {
    co_return std::vector<kernel::model::Envelope>{};
  }
  boost::asio::awaitable<kernel::ports::EventStoreResult<std::vector<kernel::model::Envelope>>> scan_from(
      std::uint64_t) override {
    co_return std::vector<kernel::model::Envelope>{};
  }
  kernel::async::BroadcastReceiver<kernel::model::Envelope> subscribe() override { return feed_.subscribe(); }
  /// Receivers of the feed that still exist.
  [[nodiscard]] std::size_t subscribers() const { return feed_.receiver_count(); }
  boost::asio::awaitable<kernel::ports::EventStoreResult<void>> flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    co_return kernel::ports::EventStoreResult<void>{};
  }
  std::filesystem::path session_dir() const override { return "/sessions/s1"; }

  [[nodiscard]] std::vector<kernel::model::CoreEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  /// The tags of the events in order.
  [[nodiscard]] std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.emplace_back(kernel::model::event_tag_name(e));
    return out;
  }
  /// The events of one kind, in order.
  template <class Kind>
  [[nodiscard]] std::vector<Kind> of() const {
    std::vector<Kind> out;
    for (const auto& e : events()) {
      if (const auto* k = std::get_if<Kind>(&e.value())) out.push_back(*k);
    }
    return out;
  }
  [[nodiscard]] int flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }

  bool fail = false;

 private:
  mutable std::mutex mu_;
  std::vector<kernel::model::CoreEvent> events_;
  int flushes_ = 0;
  kernel::async::BroadcastSender<kernel::model::Envelope> feed_;
};

}  // namespace mirvak::test_support
