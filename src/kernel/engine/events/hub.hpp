// The message hub: hands every durable journal entry to its subscribers in subscription order.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace mirvak::kernel::model {
struct JournalEntryFull;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::engine {

/// Receives each published entry, synchronously, on the publishing thread.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_entry(const model::JournalEntryFull& entry) = 0;
};

/// Thread safety: the lock is held only while copying the subscriber list, so a subscriber may
/// publish again and several tasks may publish at once. Subscribers are never removed.
class MessageHub {
 public:
  MessageHub() = default;
  MessageHub(const MessageHub&) = delete;
  MessageHub& operator=(const MessageHub&) = delete;

  void subscribe(std::shared_ptr<Subscriber> subscriber);
  /// Calls `on_entry` on a copy of the list, in subscription order; a subscriber added meanwhile
  /// first sees the next entry.
  void publish(const model::JournalEntryFull& entry) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace mirvak::kernel::engine
