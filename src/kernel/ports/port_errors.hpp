// Errors of the storage and process ports. Each carries any system error already as text,
// so all of them are plain values that can be copied and compared.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak::kernel::ports {

/// Returned by `Wal`: "io: {}" or "malformed: {}".
struct WalError {
  enum class Kind { Io, Malformed };
  Kind kind;
  std::string message;

  [[nodiscard]] static WalError io(std::string_view text) { return {Kind::Io, std::string(text)}; }
  [[nodiscard]] static WalError malformed(std::string_view text) { return {Kind::Malformed, std::string(text)}; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const WalError&, const WalError&) = default;
};

/// Returned by `SessionLock`: "contended" (another holder has the lock) or "io: {}".
struct LockError {
  enum class Kind { Contended, Io };
  Kind kind;
  std::string message;  ///< empty for `Contended`

  [[nodiscard]] static LockError contended() { return {Kind::Contended, {}}; }
  [[nodiscard]] static LockError io(std::string_view text) { return {Kind::Io, std::string(text)}; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const LockError&, const LockError&) = default;
};

/// Returned by `JournalStore`: "io: {}", "malformed line {line}: {}" or "not found"
/// (the session's journal file does not exist).
struct JournalStoreError {
  enum class Kind { Io, MalformedLine, NotFound };
  Kind kind;
  std::uint64_t line = 0;  ///< the file line at which reading stopped; `MalformedLine` only
  std::string message;

  [[nodiscard]] static JournalStoreError io(std::string_view text) { return {Kind::Io, 0, std::string(text)}; }
  [[nodiscard]] static JournalStoreError malformed_line(std::uint64_t line, std::string_view text) {
    return {Kind::MalformedLine, line, std::string(text)};
  }
  [[nodiscard]] static JournalStoreError not_found() { return {Kind::NotFound, 0, {}}; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const JournalStoreError&, const JournalStoreError&) = default;
};

/// Returned by `TaskStoreBackend`: "io: {}" or "parse: {}".
struct TaskStoreError {
  enum class Kind { Io, Parse };
  Kind kind;
  std::string message;

  [[nodiscard]] static TaskStoreError io(std::string_view text) { return {Kind::Io, std::string(text)}; }
  [[nodiscard]] static TaskStoreError parse(std::string_view text) { return {Kind::Parse, std::string(text)}; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const TaskStoreError&, const TaskStoreError&) = default;
};

/// Returned by `SubprocessRunner`: "spawn: {}", "io: {}", "timeout after {}" (the duration's
/// short form, such as 30s or 250ms) or "killed".
struct SubprocessError {
  enum class Kind { Spawn, Io, Timeout, Killed };
  Kind kind;
  std::string message;                  ///< `Spawn` and `Io`
  std::chrono::nanoseconds timeout{0};  ///< `Timeout`

  [[nodiscard]] static SubprocessError spawn(std::string_view text) { return {Kind::Spawn, std::string(text), {}}; }
  [[nodiscard]] static SubprocessError io(std::string_view text) { return {Kind::Io, std::string(text), {}}; }
  [[nodiscard]] static SubprocessError timed_out(std::chrono::nanoseconds after) { return {Kind::Timeout, {}, after}; }
  [[nodiscard]] static SubprocessError killed() { return {Kind::Killed, {}, {}}; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const SubprocessError&, const SubprocessError&) = default;
};

/// Returned by `EventStore`: "io: {}", "chain broken at line {line}: {}" or "not found"
/// (the session's event log does not exist).
struct EventStoreError {
  enum class Kind { Io, ChainBroken, NotFound };
  Kind kind;
  std::uint64_t line = 0;  ///< the file line at which reading stopped; `ChainBroken` only
  std::string message;

  [[nodiscard]] static EventStoreError io(std::string_view text) { return {Kind::Io, 0, std::string(text)}; }
  [[nodiscard]] static EventStoreError chain_broken(std::uint64_t line, std::string_view text) {
    return {Kind::ChainBroken, line, std::string(text)};
  }
  [[nodiscard]] static EventStoreError not_found() { return {Kind::NotFound, 0, {}}; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const EventStoreError&, const EventStoreError&) = default;
};

}  // namespace mirvak::kernel::ports
