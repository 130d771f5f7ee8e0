// The subscribers of the message hub: the one that applies journal entries to a Session, and the
// output-sink holder that ignores them.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kernel/engine/events/hub.hpp"
#include "kernel/engine/session/session.hpp"

namespace mirvak::kernel::ports {
class OutputSink;
}  // namespace mirvak::kernel::ports

namespace mirvak::kernel::engine {

/// The only road by which journal facts reach a Session, live and on resume. Never refuses an
/// entry: a rule violation becomes the session's integrity failure.
///
/// It refers to the session's cells weakly: the session holds the interaction writer, which holds
/// the hub, which holds this subscriber, so a strong reference would keep every session alive
/// for ever. Once the last handle of the session is gone, entries are no longer applied.
class SessionSubscriber final : public Subscriber {
 public:
  explicit SessionSubscriber(const std::shared_ptr<Session>& session);
  void on_entry(const model::JournalEntryFull& entry) override;
  /// The same as `on_entry` for each entry in order. The entries' digests, which depend on nothing
  /// but the entry, are taken first on several threads when there are many: resuming a long
  /// session spends most of its applying time in them. Returns the position in `entries` of the
  /// entry whose application gave the session the integrity failure it then has (set, or its text
  /// replaced by a later rule), when one did here.
  std::optional<std::size_t> replay(std::span<const model::JournalEntryFull> entries);
  /// As `replay`, moving the entries' messages and tool results into the session instead of copying
  /// them: the entries are left valid but their texts unspecified.
  std::optional<std::size_t> replay_taking(std::span<model::JournalEntryFull> entries);

 private:
  struct Digests;
  template <class Entry>
  std::optional<std::size_t> replay_entries(std::span<Entry> entries);
  /// With `watch`, the session's integrity failure once the entry is applied; else none.
  std::optional<std::string> apply(model::JournalEntryFull entry, Digests digests, bool watch = false);

  /// The session's fixed fields, without its cells.
  Session shell_;
  std::weak_ptr<Session::Cells> cells_;
};

/// Keeps the context's output sink alive beside the hub; does nothing with an entry.
class OutputSinkSubscriber final : public Subscriber {
 public:
  explicit OutputSinkSubscriber(std::shared_ptr<ports::OutputSink> sink) : sink_(std::move(sink)) {}
  void on_entry(const model::JournalEntryFull&) override {}

 private:
  std::shared_ptr<ports::OutputSink> sink_;
};

}  // namespace mirvak::kernel::engine
