// The message journal port: the session's chat messages, one per line.
#pragma once

#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/model/message.hpp"
#include "kernel/ports/port_errors.hpp"

namespace mirvak::kernel::model {
struct JournalEntryFull;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::ports {

template <class T>
using JournalResult = std::expected<T, JournalStoreError>;

/// Thread safety: shared between tasks.
class JournalStore {
 public:
  virtual ~JournalStore() = default;

  [[nodiscard]] virtual boost::asio::awaitable<JournalResult<void>> append(model::Message message) = 0;
  /// The messages in file order.
  [[nodiscard]] virtual boost::asio::awaitable<JournalResult<std::vector<model::Message>>> load() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<bool> exists() = 0;

  /// Default: a chat-message entry is appended as its message; any other entry is skipped and
  /// reported as done.
  [[nodiscard]] virtual boost::asio::awaitable<JournalResult<void>> append_entry(model::JournalEntryFull entry);
  /// Default: `load`, each message as a chat-message entry (fresh transaction id, no statistics).
  [[nodiscard]] virtual boost::asio::awaitable<JournalResult<std::vector<model::JournalEntryFull>>> load_entries();
};

}  // namespace mirvak::kernel::ports
