// Test fakes for the write path: a session wired to an in-memory journal, and entry builders.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/engine/events/hub.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/util/uuid.hpp"
#include "support/memory_wal.hpp"
#include "support/test_clocks.hpp"

namespace mirvak::kernel::engine::testing {

using test_support::FixedClock;
using test_support::MemoryWal;

// Builds a session with the fixed id session-1 and an empty task store, so sessions made here
// differ only in the message cap and the resumed flag. Replay tests pass
// kResumedSessionMaxMessages and true.
inline std::shared_ptr<Session> new_session(std::size_t max_messages = kNewSessionMaxMessages, bool resumed = false) {
  return std::make_shared<Session>(
      Session::new_with_max("session-1", "/work", TaskStore::empty("session-1"), resumed, max_messages));
}

/// A session wired to a memory journal the way the turn runner wires it.
struct Wired {
  // The test keeps its own handle to the journal that the context also holds, so what is written
  // through the context can be read back with wal->entries() and replayed.
  std::shared_ptr<MemoryWal> wal = std::make_shared<MemoryWal>();
  std::shared_ptr<Session> session = new_session();
  LoopWriteContext context;

  // The context gets its journal, hub and clock before the session is registered, because
  // registration is handed that same context. The clock stands still at 1700000000 seconds after
  // the epoch.
  Wired() {
    context.wal = wal;
    context.hub = std::make_shared<MessageHub>();
    context.clock = std::make_shared<FixedClock>(std::chrono::system_clock::from_time_t(1700000000));
    register_session_subscriber(context, session);
  }
};

inline model::JournalEntryFull entry(std::string txn, model::EntryPayload payload,
                                     std::optional<model::StatsDelta> stats = std::nullopt) {
  return {std::move(txn), std::move(stats), std::move(payload)};
}

inline model::JournalEntryFull message_entry(std::string txn, model::Message message,
                                             std::optional<model::StatsDelta> stats = std::nullopt) {
  return entry(std::move(txn), model::EntryPayload(std::move(message)), stats);
}

inline model::JournalEntryFull meta_entry(std::string txn, model::JournalMetaFull meta,
                                          std::optional<model::StatsDelta> stats = std::nullopt) {
  return entry(std::move(txn), model::EntryPayload(std::move(meta)), stats);
}

/// Distinct canonical transaction ids.
inline std::string txn(int n) {
  // The text is 36 characters plus the terminator, so 40 bytes are enough: no int needs more than
  // 12 places. For example, txn(7) ends in 000000000007.
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

inline void apply(Session& session, const model::JournalEntryFull& e) {
  // Calls the subscriber directly, without a hub or a journal write. The shared_ptr has an empty
  // owner and merely points at the session, so nothing is deleted here and the caller must keep
  // the session alive for the call.
  SessionSubscriber(std::shared_ptr<Session>(std::shared_ptr<Session>{}, &session)).on_entry(e);
}

inline model::ToolCall call(std::string id, std::string name = "read_file", std::string args = "{}") {
  return model::ToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
}

/// An assistant message calling read_file once per id, in order.
inline model::Message assistant_calls(std::vector<std::string> ids) {
  std::vector<model::ToolCall> calls;
  for (auto& id : ids) calls.push_back(call(std::move(id)));
  return model::Message::assistant("", std::move(calls));
}

}  // namespace mirvak::kernel::engine::testing
