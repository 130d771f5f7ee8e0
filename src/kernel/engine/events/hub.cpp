// Fan-out of durable journal entries.
#include "kernel/engine/events/hub.hpp"

namespace mirvak::kernel::engine {

// Keeps a mutex-guarded list of shared subscribers and delivers entries to a snapshot of it,
// walked after the lock is released, so `on_entry` may itself subscribe or publish without
// deadlock.
void MessageHub::subscribe(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(mu_);
  subscribers_.push_back(std::move(subscriber));
}

void MessageHub::publish(const model::JournalEntryFull& entry) const {
  std::vector<std::shared_ptr<Subscriber>> copy;
  {
    std::lock_guard lock(mu_);
    copy = subscribers_;
  }
  for (const auto& subscriber : copy) subscriber->on_entry(entry);
}

}  // namespace mirvak::kernel::engine
