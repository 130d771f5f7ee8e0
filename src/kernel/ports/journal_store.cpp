// Default operations of the message journal port.
#include "kernel/ports/journal_store.hpp"

#include "kernel/model/journal_entry.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::ports {

// Builds the entry operations on the message-level append and load, so a store that keeps only
// messages can still serve callers that work with entries; other payloads are passed over with
// success.
boost::asio::awaitable<JournalResult<void>> JournalStore::append_entry(model::JournalEntryFull entry) {
  if (const auto* message = std::get_if<model::Message>(&entry.payload)) {
    co_return co_await append(*message);
  }
  co_return JournalResult<void>{};
}

boost::asio::awaitable<JournalResult<std::vector<model::JournalEntryFull>>> JournalStore::load_entries() {
  auto messages = co_await load();
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  std::vector<model::JournalEntryFull> entries;
  entries.reserve(messages->size());
  for (auto& message : *messages) {
    model::JournalEntryFull entry;
    // The ids are made anew on each load, so they cannot match entries between two loads.
    entry.txn_id = util::random_uuid_v4();
    entry.payload = std::move(message);
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

}  // namespace mirvak::kernel::ports
